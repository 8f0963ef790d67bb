// The provider-event pool: grows on demand up to its bound, runs everything, shrinks when idle.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/http/WorkerPool.h"
#include "tests/platform/http/HttpTestSupport.h"

namespace tessel::http {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;

TEST(WorkerPoolTest, BoundedGrowthRunsEveryTaskAndIdleThreadsEnd) {
    WorkerPool pool(3, 100ms);
    std::atomic<int> inside{0}, peak{0}, done{0};
    std::atomic<bool> release{false};
    for (int i = 0; i < 20; ++i) {
        pool.Submit([&] {
            const int now = ++inside;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            WaitFor([&] { return release.load(); }, 5s);
            --inside;
            ++done;
        });
    }
    ASSERT_TRUE(WaitFor([&] { return inside.load() == 3; }));
    EXPECT_EQ(pool.Threads(), 3u);
    EXPECT_EQ(pool.Pending(), 17u);
    release = true;
    ASSERT_TRUE(WaitFor([&] { return done.load() == 20; }));
    EXPECT_EQ(peak.load(), 3);
    ASSERT_TRUE(WaitFor([&] { return pool.Threads() == 0; }, 3s));  // idle threads ended
    std::atomic<bool> again{false};
    pool.Submit([&] { again = true; });  // and the pool still works afterwards
    ASSERT_TRUE(WaitFor([&] { return again.load(); }));
    pool.Stop();
    pool.Submit([&] { again = false; });  // ignored once stopped
    EXPECT_TRUE(again.load());
}

}  // namespace
}  // namespace tessel::http
