// Thread timers: a timer whose tick handlers run on a worker thread of its own (or, on request,
// on the main thread), every interval while enabled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "system/Classes.h"

namespace tessel {

class TCustomThreadTimer;
using TTimerEvent = std::function<void(TCustomThreadTimer* sender)>;  // "method" handler
using TAnonTimerProc = std::function<void()>;                         // anonymous handler

// Period = interval + the handler's run time (the wait starts after the handlers return).
// A change of the interval applies at the next wait. Disabling keeps the worker thread alive
// and idle; destroying the timer ends it at once. A handler that throws does not stop the timer:
// the message goes to LastError(). All members are thread-safe; a handler may disable or even
// destroy its own timer (the worker then ends after the handler returns).
class TCustomThreadTimer : public TBaseComponent {
public:
    TCustomThreadTimer();
    ~TCustomThreadTimer() override;

    // A new stopped timer with that handler, interval (ms) and thread choice.
    static std::unique_ptr<TCustomThreadTimer> New(TTimerEvent handler, std::uint32_t interval,
                                                   bool runOnMainThread = false);
    static std::unique_ptr<TCustomThreadTimer> New(TAnonTimerProc handler, std::uint32_t interval,
                                                   bool runOnMainThread = false);

    bool Enabled() const;
    void SetEnabled(bool value);
    std::uint32_t Interval() const;
    void SetInterval(std::uint32_t milliseconds);
    bool RunOnMainThread() const;
    void SetRunOnMainThread(bool value);
    void SetOnTimer(TTimerEvent handler);
    void SetOnAnonTimer(TAnonTimerProc handler);

    // True once the worker thread exists (it is created on the first enable).
    bool HasWorkThread() const;

private:
    // Everything the worker touches lives here, shared with the worker, so that a timer destroyed
    // from its own handler leaves the worker something valid to finish with.
    struct TState;
    static void Execute(std::shared_ptr<TState> state);
    static void Tick(const std::shared_ptr<TState>& state, std::unique_lock<std::mutex>& lock);
    std::shared_ptr<TState> FState;
};

// The plain timer the system uses everywhere.
class TSimpleThreadTimer : public TCustomThreadTimer {
public:
    using TCustomThreadTimer::TCustomThreadTimer;
    static std::unique_ptr<TSimpleThreadTimer> New(TTimerEvent handler, std::uint32_t interval,
                                                   bool runOnMainThread = false);
    static std::unique_ptr<TSimpleThreadTimer> New(TAnonTimerProc handler, std::uint32_t interval,
                                                   bool runOnMainThread = false);
};

}  // namespace tessel
