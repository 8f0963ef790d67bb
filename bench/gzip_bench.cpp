// gzip at the fastest level of 64 MiB of mixed text: CompressBytes against "gzip -1" on the same
// data. Prints "gzip_vs_gzip1 <gzip time / our time> x" (higher is better; best of three runs).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "system/Compression.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Log- and SQL-like lines with numbers, names and some Chinese text.
std::string MixedText(std::size_t size) {
    static const char* words[] = {"SELECT", "FROM", "WHERE", "users", "orders", "id", "name", "客户", "订单",
                                  "数据库", "INFO", "ERROR", "2024-06-15", "status", "value", "GET", "/api/test"};
    std::mt19937 rng(7);
    std::string s;
    s.reserve(size + 64);
    while (s.size() < size) {
        int n = 4 + static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) {
            s += words[rng() % (sizeof words / sizeof *words)];
            s += (rng() % 4 == 0) ? "=" : " ";
            if (rng() % 3 == 0) s += std::to_string(rng() % 100000);
        }
        s += '\n';
    }
    s.resize(size);
    return s;
}

}  // namespace

int main() {
    const char* work = std::getenv("NIMBO_BENCH_WORK");
    const std::string path = std::string(work && *work ? work : "/tmp") + "/gzip_bench.txt";
    const std::string data = MixedText(64u << 20);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) {
            std::cerr << "gzip_bench: cannot write " << path << "\n";
            return 1;
        }
    }
    double ours = 1e9, theirs = 1e9;
    std::size_t packedSize = 0;
    for (int round = 0; round < 3; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        int rc = std::system(("gzip -1 -c '" + path + "' > /dev/null").c_str());
        theirs = std::min(theirs, Seconds(t0));
        if (rc != 0) {
            std::cerr << "gzip_bench: gzip -1 failed\n";
            return 1;
        }
        auto t1 = std::chrono::steady_clock::now();
        std::string packed = tessel::CompressBytes(data, tessel::caGZip, "", tessel::zcFastest);
        ours = std::min(ours, Seconds(t1));
        packedSize = packed.size();
    }
    std::remove(path.c_str());
    if (packedSize == 0 || packedSize >= data.size()) {
        std::cerr << "gzip_bench: implausible compressed size " << packedSize << "\n";
        return 1;
    }
    std::printf("gzip_vs_gzip1 %.2f x\n", theirs / ours);
    return 0;
}
