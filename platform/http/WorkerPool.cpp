#include "platform/http/WorkerPool.h"

#include <algorithm>

namespace tessel::http {

WorkerPool::WorkerPool(unsigned maxThreads) : max_(std::max(1u, maxThreads)) {}

WorkerPool::~WorkerPool() {
    Stop();
}

void WorkerPool::Submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size() || threads_.size() >= max_) {
        wake_.notify_one();
        return;
    }
    threads_.emplace_back([this] { Run(); });
}

void WorkerPool::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        while (tasks_.empty() && !stopping_) {
            ++idle_;
            wake_.wait(lock);
            --idle_;
        }
        if (tasks_.empty()) return;  // stopping and drained
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
        }
        task = nullptr;  // release captures outside the lock
        lock.lock();
    }
}

void WorkerPool::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& t : threads)
        if (t.joinable()) t.join();
    std::lock_guard lock(mutex_);
    tasks_.clear();
}

unsigned WorkerPool::Threads() const {
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(threads_.size());
}

std::size_t WorkerPool::Pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

}  // namespace tessel::http
