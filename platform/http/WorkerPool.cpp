#include "platform/http/WorkerPool.h"

#include <algorithm>

namespace tessel::http {

WorkerPool::WorkerPool(unsigned maxThreads, std::chrono::milliseconds idleExit)
    : max_(std::max(1u, maxThreads)), idleExit_(idleExit) {}

WorkerPool::~WorkerPool() {
    Stop();
}

void WorkerPool::ReapLocked() {
    // A thread in exited_ has left Run() and needs no lock any more: joining here is quick.
    for (const auto id : exited_) {
        auto it = std::find_if(threads_.begin(), threads_.end(),
                               [&](const std::thread& t) { return t.get_id() == id; });
        if (it != threads_.end()) {
            it->join();
            threads_.erase(it);
        }
    }
    exited_.clear();
}

void WorkerPool::Submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    ReapLocked();
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size() || live_ >= max_) {
        wake_.notify_one();
        return;
    }
    ++live_;
    threads_.emplace_back([this] { Run(); });
}

void WorkerPool::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        while (tasks_.empty() && !stopping_) {
            ++idle_;
            const bool woke =
                wake_.wait_for(lock, idleExit_, [this] { return !tasks_.empty() || stopping_; });
            --idle_;
            if (!woke) {
                --live_;
                exited_.push_back(std::this_thread::get_id());
                return;
            }
        }
        if (tasks_.empty()) {  // stopping and drained
            --live_;
            return;
        }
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
    std::list<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
        exited_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads)
        if (t.joinable()) t.join();
    std::lock_guard lock(mutex_);
    tasks_.clear();
}

unsigned WorkerPool::Threads() const {
    std::lock_guard lock(mutex_);
    return live_;
}

std::size_t WorkerPool::Pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

}  // namespace tessel::http
