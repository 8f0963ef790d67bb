#include "system/ThreadTimer.h"

#include <atomic>
#include <chrono>
#include <exception>

namespace tessel {

struct TCustomThreadTimer::TTickState {
    std::mutex lock;                      // held while a main-thread tick runs
    TCustomThreadTimer* owner = nullptr;  // null once the timer is being destroyed
    std::atomic<bool> terminated{false};
};

TCustomThreadTimer::TCustomThreadTimer() : FTickState(std::make_shared<TTickState>()) {
    FTickState->owner = this;
}

TCustomThreadTimer::~TCustomThreadTimer() {
    {
        // A tick queued for the main thread may still run later; it finds no owner.
        std::lock_guard state(FTickState->lock);
        FTickState->owner = nullptr;
        FTickState->terminated = true;
    }
    std::thread worker;
    {
        std::lock_guard lock(FLock);
        FOnTimer = nullptr;
        FOnAnonTimer = nullptr;
        FEnabled = false;
        FTerminated = true;
        worker = std::move(FWorkThread);
    }
    FWake.notify_all();
    if (worker.joinable()) {
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach();  // destroyed from its own handler: nothing left to wait for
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
    std::lock_guard lock(FLock);
    return FEnabled;
}

void TCustomThreadTimer::SetEnabled(bool value) {
    {
        std::lock_guard lock(FLock);
        if (FEnabled == value || FTerminated) return;
        FEnabled = value;
        if (value && !FWorkThread.joinable()) FWorkThread = std::thread([this] { Execute(); });
    }
    FWake.notify_all();
}

std::uint32_t TCustomThreadTimer::Interval() const {
    std::lock_guard lock(FLock);
    return FInterval;
}

void TCustomThreadTimer::SetInterval(std::uint32_t milliseconds) {
    std::lock_guard lock(FLock);
    FInterval = milliseconds;
}

bool TCustomThreadTimer::RunOnMainThread() const {
    std::lock_guard lock(FLock);
    return FRunOnMainThread;
}

void TCustomThreadTimer::SetRunOnMainThread(bool value) {
    std::lock_guard lock(FLock);
    FRunOnMainThread = value;
}

void TCustomThreadTimer::SetOnTimer(TTimerEvent handler) {
    std::lock_guard lock(FLock);
    FOnTimer = std::move(handler);
}

void TCustomThreadTimer::SetOnAnonTimer(TAnonTimerProc handler) {
    std::lock_guard lock(FLock);
    FOnAnonTimer = std::move(handler);
}

bool TCustomThreadTimer::HasWorkThread() const {
    std::lock_guard lock(FLock);
    return FWorkThread.joinable();
}

void TCustomThreadTimer::Execute() {
    std::unique_lock lock(FLock);
    while (!FTerminated) {
        // Idle until enabled (or shut down).
        FWake.wait(lock, [&] { return FEnabled || FTerminated; });
        if (FTerminated) break;
        // One interval; disabling or destroying cuts it short, and a re-enable starts afresh.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FInterval);
        FWake.wait_until(lock, deadline, [&] { return FTerminated || !FEnabled; });
        if (FTerminated || !FEnabled) continue;
        Tick(lock);
    }
}

void TCustomThreadTimer::Tick(std::unique_lock<std::mutex>& lock) {
    TTimerEvent onTimer = FOnTimer;
    TAnonTimerProc onAnon = FOnAnonTimer;
    bool onMain = FRunOnMainThread;
    lock.unlock();
    // Each handler is guarded on its own: one that throws neither stops the timer nor the other.
    auto runHandlers = [this](const TTimerEvent& a, const TAnonTimerProc& b) {
        auto guarded = [this](auto&& call) {
            try {
                call();
            } catch (const std::exception& e) {
                SetLastError(e.what());
            } catch (...) {
                SetLastError("thread timer handler raised an unknown exception");
            }
        };
        if (a) guarded([&] { a(this); });
        if (b) guarded([&] { b(); });
    };
    if (!onMain) {
        runHandlers(onTimer, onAnon);
    } else {
        std::shared_ptr<TTickState> state = FTickState;
        try {
            Synchronize(
                [state, runHandlers, onTimer, onAnon] {
                    std::lock_guard guard(state->lock);
                    if (state->owner) runHandlers(onTimer, onAnon);
                },
                [state] { return state->terminated.load(); });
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
