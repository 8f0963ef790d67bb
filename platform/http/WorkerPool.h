// The bounded thread pool on which provider events run, apart from the network threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessel::http {

// Starts with no thread and adds one whenever a task waits and no thread is idle, up to the
// maximum; threads stay until Stop(). Tasks must not throw (an escaping exception is swallowed).
class WorkerPool {
  public:
    explicit WorkerPool(unsigned maxThreads);
    ~WorkerPool();  // Stop()
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a task; ignored after Stop().
    void Submit(std::function<void()> task);
    // Runs the tasks already queued, then joins every thread. Not from a pool thread.
    void Stop();
    unsigned Threads() const;
    unsigned MaxThreads() const { return max_; }
    std::size_t Pending() const;

  private:
    void Run();

    const unsigned max_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    unsigned idle_ = 0;
    bool stopping_ = false;
};

}  // namespace tessel::http
