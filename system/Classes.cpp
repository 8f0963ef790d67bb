/*
 * Keeps one process-wide record of the main thread's id and of the dispatcher that reaches it,
 * guarded by one mutex, and hands tasks over through it. Synchronize and Queue copy the dispatcher
 * under the lock and call it unlocked; without one they run the task in place. TBaseComponent's
 * error text has a lock of its own.
 */
#include "system/Classes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <thread>

namespace tessel {

std::string TBaseComponent::LastError() const {
    std::lock_guard lock(FLastErrorLock);
    return FLastError;
}

void TBaseComponent::SetLastError(std::string text) {
    std::lock_guard lock(FLastErrorLock);
    FLastError = std::move(text);
}

namespace {

struct MainThreadState {
    std::mutex lock;
    TMainThreadDispatcher dispatcher;
    std::thread::id mainId;
    // Stays false until MarkMainThread runs, and until then IsMainThread answers false on every
    // thread.
    bool marked = false;
};

MainThreadState& State() {
    static MainThreadState state;
    return state;
}

// Returns a copy so that the dispatcher runs without s.lock held: it may itself call IsMainThread,
// and the mutex is not recursive.
TMainThreadDispatcher CurrentDispatcher() {
    auto& s = State();
    std::lock_guard lock(s.lock);
    return s.dispatcher;
}

}  // namespace

void SetMainThreadDispatcher(TMainThreadDispatcher dispatcher) {
    auto& s = State();
    std::lock_guard lock(s.lock);
    s.dispatcher = std::move(dispatcher);
}

void MarkMainThread() {
    auto& s = State();
    std::lock_guard lock(s.lock);
    s.mainId = std::this_thread::get_id();
    s.marked = true;
}

bool IsMainThread() {
    auto& s = State();
    std::lock_guard lock(s.lock);
    return s.marked && s.mainId == std::this_thread::get_id();
}

void Synchronize(std::function<void()> task, const std::function<bool()>& abandon) {
    if (!task) return;
    TMainThreadDispatcher dispatcher = CurrentDispatcher();
    if (!dispatcher || IsMainThread()) {
        task();
        return;
    }
    struct Pending {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::exception_ptr error;
        std::function<void()> task;
    };
    // Shared ownership keeps the task and its result alive after an abandoned wait, when this
    // stack frame is gone.
    auto pending = std::make_shared<Pending>();
    pending->task = std::move(task);
    dispatcher([pending] {
        std::exception_ptr error;
        try {
            pending->task();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(pending->lock);
        pending->error = error;
        pending->finished = true;
        pending->done.notify_all();
    });
    std::unique_lock lock(pending->lock);
    while (!pending->finished) {
        if (pending->done.wait_for(lock, std::chrono::milliseconds(50), [&] { return pending->finished; }))
            break;
        // Runs with pending->lock held, so a finishing task cannot report back until the predicate
        // returns.
        if (abandon && abandon()) return;
    }
    if (pending->error) std::rethrow_exception(pending->error);
}

void Queue(std::function<void()> task) {
    if (!task) return;
    TMainThreadDispatcher dispatcher = CurrentDispatcher();
    if (!dispatcher) {
        task();
        return;
    }
    dispatcher(std::move(task));
}

}  // namespace tessel
