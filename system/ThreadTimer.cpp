#include "system/ThreadTimer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace tessel {

struct TCustomThreadTimer::TState {
    std::mutex lock;
    std::condition_variable wake;  // the delay and signal events of the worker
    bool enabled = false;          // the signal event: set while enabled
    bool terminated = false;       // set once, at destruction
    std::uint32_t interval = 1000;
    bool runOnMainThread = false;
    TTimerEvent onTimer;
    TAnonTimerProc onAnonTimer;
    std::thread worker;
    // Guards owner for ticks handed to the main thread, which may run after a wait gave up.
    std::recursive_mutex ownerLock;  // recursive: a main-thread handler may destroy its timer
    // Null once the timer is being destroyed. Written under ownerLock, read by ticks under lock
    // (which the destructor does not hold while it writes), hence atomic.
    std::atomic<TCustomThreadTimer*> owner{nullptr};
    std::atomic<bool> gone{false};
};

TCustomThreadTimer::TCustomThreadTimer() : FState(std::make_shared<TState>()) { FState->owner = this; }

TCustomThreadTimer::~TCustomThreadTimer() {
    {
        std::lock_guard owner(FState->ownerLock);  // waits for a main-thread tick that is running
        FState->owner = nullptr;
        FState->gone = true;
    }
    std::thread worker;
    {
        std::lock_guard lock(FState->lock);
        FState->onTimer = nullptr;
        FState->onAnonTimer = nullptr;
        FState->enabled = false;
        FState->terminated = true;
        worker = std::move(FState->worker);
    }
    FState->wake.notify_all();
    if (worker.joinable()) {
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach();  // destroyed by its own handler: the worker ends when that returns
        else
            worker.join();
    }
}

std::unique_ptr<TCustomThreadTimer> TCustomThreadTimer::New(TTimerEvent handler, std::uint32_t interval,
                                                            bool runOnMainThread) {
    auto timer = std::make_unique<TCustomThreadTimer>();
    timer->SetOnTimer(std::move(handler));
    timer->SetInterval(interval);
    timer->SetRunOnMainThread(runOnMainThread);
    return timer;
}

std::unique_ptr<TCustomThreadTimer> TCustomThreadTimer::New(TAnonTimerProc handler, std::uint32_t interval,
                                                            bool runOnMainThread) {
    auto timer = std::make_unique<TCustomThreadTimer>();
    timer->SetOnAnonTimer(std::move(handler));
    timer->SetInterval(interval);
    timer->SetRunOnMainThread(runOnMainThread);
    return timer;
}

bool TCustomThreadTimer::Enabled() const {
    std::lock_guard lock(FState->lock);
    return FState->enabled;
}

void TCustomThreadTimer::SetEnabled(bool value) {
    std::lock_guard lock(FState->lock);
    if (FState->enabled == value || FState->terminated) return;
    FState->enabled = value;
    if (value && !FState->worker.joinable())
        FState->worker = std::thread(&TCustomThreadTimer::Execute, FState);
    // Woken under the lock: once it is released, a tick on the worker may destroy this timer, and
    // the worker's end then frees the state and its condition variable.
    FState->wake.notify_all();
}

std::uint32_t TCustomThreadTimer::Interval() const {
    std::lock_guard lock(FState->lock);
    return FState->interval;
}

void TCustomThreadTimer::SetInterval(std::uint32_t milliseconds) {
    std::lock_guard lock(FState->lock);
    FState->interval = milliseconds;
}

bool TCustomThreadTimer::RunOnMainThread() const {
    std::lock_guard lock(FState->lock);
    return FState->runOnMainThread;
}

void TCustomThreadTimer::SetRunOnMainThread(bool value) {
    std::lock_guard lock(FState->lock);
    FState->runOnMainThread = value;
}

void TCustomThreadTimer::SetOnTimer(TTimerEvent handler) {
    std::lock_guard lock(FState->lock);
    FState->onTimer = std::move(handler);
}

void TCustomThreadTimer::SetOnAnonTimer(TAnonTimerProc handler) {
    std::lock_guard lock(FState->lock);
    FState->onAnonTimer = std::move(handler);
}

bool TCustomThreadTimer::HasWorkThread() const {
    std::lock_guard lock(FState->lock);
    return FState->worker.joinable();
}

void TCustomThreadTimer::Execute(std::shared_ptr<TState> state) {
    std::unique_lock lock(state->lock);
    while (!state->terminated) {
        // Idle until enabled (or shut down).
        state->wake.wait(lock, [&] { return state->enabled || state->terminated; });
        if (state->terminated) break;
        // One interval; disabling or destroying cuts it short, and a re-enable starts afresh.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(state->interval);
        state->wake.wait_until(lock, deadline, [&] { return state->terminated || !state->enabled; });
        if (state->terminated || !state->enabled) continue;
        Tick(state, lock);
    }
}

void TCustomThreadTimer::Tick(const std::shared_ptr<TState>& state, std::unique_lock<std::mutex>& lock) {
    TTimerEvent onTimer = state->onTimer;
    TAnonTimerProc onAnon = state->onAnonTimer;
    bool onMain = state->runOnMainThread;
    TCustomThreadTimer* sender = state->owner.load();
    lock.unlock();
    // Each handler is guarded on its own: one that throws neither stops the timer nor the other.
    // Failures are recorded while the timer still exists.
    auto runHandlers = [state, onTimer, onAnon](TCustomThreadTimer* self) {
        auto guarded = [&](auto&& call) {
            std::string error;
            try {
                call();
                return;
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                error = "thread timer handler raised an unknown exception";
            }
            if (!state->gone && self) self->SetLastError(error);
        };
        if (onTimer) guarded([&] { onTimer(self); });
        if (onAnon && !state->gone) guarded([&] { onAnon(); });
    };
    if (!onMain) {
        if (sender && !state->gone) runHandlers(sender);
    } else {
        try {
            Synchronize(
                [state, runHandlers] {
                    std::lock_guard guard(state->ownerLock);
                    if (auto* owner = state->owner.load()) runHandlers(owner);
                },
                [state] { return state->gone.load(); });
        } catch (...) {
            // runHandlers catches everything; a failing dispatcher leaves nothing to report.
        }
    }
    lock.lock();
}

std::unique_ptr<TSimpleThreadTimer> TSimpleThreadTimer::New(TTimerEvent handler, std::uint32_t interval,
                                                            bool runOnMainThread) {
    auto timer = std::make_unique<TSimpleThreadTimer>();
    timer->SetOnTimer(std::move(handler));
    timer->SetInterval(interval);
    timer->SetRunOnMainThread(runOnMainThread);
    return timer;
}

std::unique_ptr<TSimpleThreadTimer> TSimpleThreadTimer::New(TAnonTimerProc handler, std::uint32_t interval,
                                                            bool runOnMainThread) {
    auto timer = std::make_unique<TSimpleThreadTimer>();
    timer->SetOnAnonTimer(std::move(handler));
    timer->SetInterval(interval);
    timer->SetRunOnMainThread(runOnMainThread);
    return timer;
}

}  // namespace tessel
