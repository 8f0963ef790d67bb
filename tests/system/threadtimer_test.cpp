// Thread timers: period, enable/disable, handler order and failures, main-thread ticks, shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "system/ThreadTimer.h"

using namespace tessel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace

TEST(ThreadTimer, StartsStoppedAndTicksEveryIntervalOnItsOwnThread) {
    std::mutex lock;
    std::vector<Clock::time_point> ticks;
    std::thread::id tickThread;
    TSimpleThreadTimer* seen = nullptr;
    auto timer = TSimpleThreadTimer::New(
        [&](TCustomThreadTimer* sender) {
            std::lock_guard l(lock);
            ticks.push_back(Clock::now());
            tickThread = std::this_thread::get_id();
            seen = static_cast<TSimpleThreadTimer*>(sender);
        },
        100);
    EXPECT_FALSE(timer->Enabled());
    EXPECT_FALSE(timer->HasWorkThread());
    EXPECT_EQ(timer->Interval(), 100u);
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(ticks.empty());

    auto start = Clock::now();
    timer->SetEnabled(true);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard l(lock);
        return ticks.size() >= 4;
    }));
    timer->SetEnabled(false);
    std::lock_guard l(lock);
    EXPECT_EQ(seen, timer.get());
    EXPECT_NE(tickThread, std::this_thread::get_id());
    // About one interval apart, never faster.
    EXPECT_GE(ticks[0] - start, 95ms);
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_GE(ticks[i] - ticks[i - 1], 95ms) << i;
        EXPECT_LT(ticks[i] - ticks[i - 1], 3000ms) << i;  // still ticking, even on a loaded machine
    }
}

TEST(ThreadTimer, DisablingStopsTicksButKeepsTheWorker) {
    std::atomic<int> count{0};
    auto timer = TSimpleThreadTimer::New([&] { ++count; }, 30);
    timer->SetEnabled(true);
    ASSERT_TRUE(WaitFor([&] { return count >= 2; }));
    timer->SetEnabled(false);
    // Ticks run one at a time, so at most the one already under way finishes after this point;
    // a timer that kept ticking every 30 ms would add several in the next 200 ms.
    const int atDisable = count;
    std::this_thread::sleep_for(200ms);
    const int stopped = count;
    EXPECT_LE(stopped, atDisable + 1);
    EXPECT_TRUE(timer->HasWorkThread());
    timer->SetEnabled(true);  // the same worker resumes
    ASSERT_TRUE(WaitFor([&] { return count >= stopped + 2; }));
    timer->SetInterval(2000);  // applies at the next wait
}

TEST(ThreadTimer, HandlersRunInOrderAndAFailureIsKeptNotFatal) {
    std::mutex lock;
    std::vector<std::string> order;
    std::atomic<int> anon{0};
    auto timer = std::make_unique<TSimpleThreadTimer>();
    timer->SetInterval(20);
    timer->SetOnTimer([&](TCustomThreadTimer*) {
        std::lock_guard l(lock);
        order.push_back("method");
        throw std::runtime_error("handler failed");
    });
    timer->SetOnAnonTimer([&] {
        std::lock_guard l(lock);
        order.push_back("anon");
        ++anon;
    });
    timer->SetEnabled(true);
    // The method handler throws every time; the anonymous one still runs after it, and ticks go on.
    ASSERT_TRUE(WaitFor([&] { return anon >= 3; }));
    timer->SetEnabled(false);
    EXPECT_EQ(timer->LastError(), "handler failed");
    std::lock_guard l(lock);
    ASSERT_GE(order.size(), 6u);
    for (std::size_t i = 0; i + 1 < order.size(); i += 2) {
        EXPECT_EQ(order[i], "method") << i;
        EXPECT_EQ(order[i + 1], "anon") << i;
    }
}

TEST(ThreadTimer, DestroyingEndsTheWorkerAtOnce) {
    std::atomic<int> count{0};
    auto timer = TSimpleThreadTimer::New([&] { ++count; }, 60000);
    timer->SetEnabled(true);
    std::this_thread::sleep_for(20ms);
    auto start = Clock::now();
    timer.reset();
    EXPECT_LT(Clock::now() - start, 5s);  // far below the 60 s interval it would otherwise sit out
    EXPECT_EQ(count, 0);
}

TEST(ThreadTimer, RunsOnTheMainThreadWhenAsked) {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    SetMainThreadDispatcher([&](std::function<void()> t) {
        std::lock_guard l(lock);
        tasks.push_back(std::move(t));
        cv.notify_all();
    });
    MarkMainThread();  // this test's thread plays the main thread
    std::atomic<int> onMain{0}, elsewhere{0};
    auto timer = TSimpleThreadTimer::New(
        [&] {
            if (IsMainThread())
                ++onMain;
            else
                ++elsewhere;
        },
        20, true);
    EXPECT_TRUE(timer->RunOnMainThread());
    timer->SetEnabled(true);
    auto end = Clock::now() + 5s;
    while (onMain < 3 && Clock::now() < end) {
        std::unique_lock l(lock);
        cv.wait_for(l, 10ms, [&] { return !tasks.empty(); });
        while (!tasks.empty()) {
            auto t = std::move(tasks.front());
            tasks.pop_front();
            l.unlock();
            t();
            l.lock();
        }
    }
    EXPECT_GE(onMain, 3);
    EXPECT_EQ(elsewhere, 0);
    // The worker now waits for a main thread that does not answer; destruction must not hang.
    auto start = Clock::now();
    timer.reset();
    EXPECT_LT(Clock::now() - start, 5s);
    SetMainThreadDispatcher({});
    std::lock_guard l(lock);
    for (auto& t : tasks) t();  // a late tick of a destroyed timer does nothing
    EXPECT_EQ(elsewhere, 0);
}

TEST(ThreadTimer, AHandlerMayDisableOrDestroyItsOwnTimer) {
    std::atomic<int> count{0};
    std::unique_ptr<TSimpleThreadTimer> timer;
    timer = TSimpleThreadTimer::New([&](TCustomThreadTimer* self) {
        ++count;
        self->SetEnabled(false);
    }, 10);
    timer->SetEnabled(true);
    ASSERT_TRUE(WaitFor([&] { return count == 1 && !timer->Enabled(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count, 1);

    std::atomic<bool> destroyed{false};
    std::unique_ptr<TSimpleThreadTimer>* holder = new std::unique_ptr<TSimpleThreadTimer>();
    *holder = TSimpleThreadTimer::New([&, holder] {
        delete holder;  // destroys the timer from its own tick
        destroyed = true;
    }, 10);
    (*holder)->SetEnabled(true);
    ASSERT_TRUE(WaitFor([&] { return destroyed.load(); }));
    std::this_thread::sleep_for(50ms);  // the worker ends by itself; the sanitizers watch it
}

// The tightest timings of the two cases above, repeated: a zero interval makes the first tick run
// while the enabling call may still be returning, and the tick destroys the timer; and timers
// destroyed from another thread while they tick back to back. The sanitizer builds catch a use of
// the freed timer or an unguarded read of its owner.
TEST(ThreadTimer, DestroyedByItsFirstTickOrWhileTickingWithoutAnInterval) {
    for (int round = 0; round < 200; ++round) {
        std::atomic<bool> destroyed{false};
        auto* holder = new std::unique_ptr<TSimpleThreadTimer>();
        *holder = TSimpleThreadTimer::New(
            [&destroyed, holder] {
                delete holder;
                destroyed = true;
            },
            0);
        (*holder)->SetEnabled(true);
        ASSERT_TRUE(WaitFor([&] { return destroyed.load(); })) << round;
    }
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> ticks{0};
        auto timer = TSimpleThreadTimer::New(
            [&](TCustomThreadTimer* self) {
                if (self) ++ticks;
            },
            0);
        timer->SetEnabled(true);
        ASSERT_TRUE(WaitFor([&] { return ticks > 0; })) << round;
        timer.reset();
    }
}
