// Worker pool throughput: 16 threads borrowing and returning workers (Acquire + Release, including
// the worker's reset) as fast as they can. Prints "pool_pairs_per_s <value> pairs/s".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "database/ObjectPooling.h"
#include "platform/db/ConnectionManager.h"

int main() {
    constexpr int kThreads = 16;
    constexpr int kPairsPerThread = 200000;

    tessel::db::ConnectionManager manager;
    manager.AddDefinition("Name=BENCH;DriverID=SQLite;Database=:memory:");
    tessel::TObjectPool pool;
    pool.SetOnCreateObject([&manager](tessel::TObjectPool&, std::unique_ptr<tessel::TDBHelper>& AObject) {
        AObject = std::make_unique<tessel::TDBHelper>("", &manager);
    });
    pool.SetOnDestroyObject([](tessel::TObjectPool&, std::unique_ptr<tessel::TDBHelper>) {});
    pool.Start(false);

    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<long long> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ++ready;
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            for (int i = 0; i < kPairsPerThread; ++i) {
                tessel::TDBHelper* worker = pool.Acquire("BENCH");
                if (!worker) {
                    ++failures;
                    continue;
                }
                pool.Release(worker);
            }
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int size = pool.PoolSize();
    pool.Stop();

    if (failures.load() != 0) {
        std::fprintf(stderr, "pool_bench: %lld acquisitions answered no worker\n", failures.load());
        return 1;
    }
    std::fprintf(stderr, "pool_bench: %d threads, pool grew to %d workers\n", kThreads, size);
    std::printf("pool_pairs_per_s %.0f pairs/s\n", static_cast<double>(kThreads) * kPairsPerThread / seconds);
    return 0;
}
