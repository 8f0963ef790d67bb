// Base component of the system's own components, the utility layer's error classes, and the
// hand-over of work to the program's main thread.
#pragma once

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

namespace tessel {

// Root of the utility layer's failures.
class ESystemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// A text that is not a number, a date or a version where one is expected.
class EConvertError : public ESystemError {
public:
    using ESystemError::ESystemError;
};
// A value outside the range an operation accepts (a bit index, a digit count).
class ERangeError : public ESystemError {
public:
    using ESystemError::ESystemError;
};
// A file or folder operation failed; the message names the path and the system's reason.
class EInOutError : public ESystemError {
public:
    using ESystemError::ESystemError;
};

// Base of the system's components (thread timers and the like). Holds the last error a
// component caught on one of its own threads. Not thread-safe beyond what a subclass adds.
class TBaseComponent {
public:
    TBaseComponent() = default;
    virtual ~TBaseComponent() = default;
    TBaseComponent(const TBaseComponent&) = delete;
    TBaseComponent& operator=(const TBaseComponent&) = delete;

    // Version of the component set, always "21.8.11".
    static const char* SDKVersion() noexcept { return "21.8.11"; }

    std::string LastError() const;
    void SetLastError(std::string text);

private:
    mutable std::mutex FLastErrorLock;  // a worker thread may set it while another reads it
    std::string FLastError;
};

// ---- Main thread -----------------------------------------------------------------------------
// Some handlers must run on the program's main thread (the desktop window's). The program that
// has such a thread installs a dispatcher that queues a task onto it (Qt: a queued invocation);
// the main thread itself calls MarkMainThread() once at start.

using TMainThreadDispatcher = std::function<void(std::function<void()> task)>;

// Installs (or, with an empty function, removes) the dispatcher. Thread-safe.
void SetMainThreadDispatcher(TMainThreadDispatcher dispatcher);
// Records the calling thread as the main thread.
void MarkMainThread();
bool IsMainThread();

// Runs task on the main thread and waits for it to finish. Runs it at once on the calling
// thread when that is the main thread or when no dispatcher is installed (a console program).
// An exception thrown by the task is rethrown here. Pitfall: waiting for a main thread that is
// itself waiting for the caller deadlocks; use the abandon predicate to give up (checked every
// 50 ms, the task, kept by a copy, then runs later or never and must not rely on the caller).
void Synchronize(std::function<void()> task, const std::function<bool()>& abandon = {});
// Queues task for the main thread without waiting (runs it at once when there is no dispatcher).
void Queue(std::function<void()> task);

}  // namespace tessel
