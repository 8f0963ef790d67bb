// The bounded thread pool on which provider events run, apart from the network threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tessel::http {

// Starts with no thread and adds one whenever a task waits and no thread is idle, up to the
// maximum; a thread that found no work for `idleExit` ends, so a burst does not leave its threads
// behind. Tasks must not throw (an escaping exception is swallowed).
class WorkerPool {
  public:
    explicit WorkerPool(unsigned maxThreads, std::chrono::milliseconds idleExit = std::chrono::seconds(60));
    ~WorkerPool();  // Stop()
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a task; ignored after Stop().
    void Submit(std::function<void()> task);
    // Runs the tasks already queued, then joins every thread. Not from a pool thread.
    void Stop();
    unsigned Threads() const;  // threads alive now
    unsigned MaxThreads() const { return max_; }
    std::size_t Pending() const;

  private:
    void Run();
    void ReapLocked();

    const unsigned max_;
    const std::chrono::milliseconds idleExit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::list<std::thread> threads_;
    std::vector<std::thread::id> exited_;  // ended on idleness, still to be joined
    unsigned live_ = 0;
    unsigned idle_ = 0;
    bool stopping_ = false;
};

}  // namespace tessel::http
