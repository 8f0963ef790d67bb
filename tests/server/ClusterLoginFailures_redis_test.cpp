// Login failure counters in Redis: two stores (two instances) count one key together.
#include <gtest/gtest.h>

#include <thread>

#include "RedisTestSupport.h"
#include "server/ClusterLoginFailures.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;

TEST(ClusterLoginFailures, TriesOnTwoInstancesCountAsOneAndLockForBoth) {
    NIMBO_SKIP_WITHOUT_REDIS();
    const std::string prefix = redistest::UniquePrefix();
    TClusterLoginFailureStore a(redistest::SharedClient(), prefix), b(redistest::SharedClient(), prefix);
    // Times are kept to the millisecond.
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(TLoginClock::now());
    EXPECT_EQ(a.Get("user:ann").Count, 0);
    EXPECT_EQ(a.AddFailure("user:ann", now, 3, 60s, 600s).Count, 1);
    EXPECT_EQ(b.AddFailure("user:ann", now, 3, 60s, 600s).Count, 2);
    const TLoginFailures locked = a.AddFailure("user:ann", now, 3, 60s, 600s);
    EXPECT_EQ(locked.Count, 3);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(locked.LockedUntil - now), 60s);
    const TLoginFailures seen = b.Get("user:ann");
    EXPECT_EQ(seen.Count, 3);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(seen.LockedUntil.time_since_epoch()),
              std::chrono::duration_cast<std::chrono::milliseconds>(locked.LockedUntil.time_since_epoch()));
    EXPECT_EQ(b.Get("user:bob").Count, 0) << "keys are counted apart";
    b.Clear("user:ann");
    EXPECT_EQ(a.Get("user:ann").Count, 0);
}

TEST(ClusterLoginFailures, ARunOutLockStartsOverAndQuietKeysAreForgotten) {
    NIMBO_SKIP_WITHOUT_REDIS();
    const std::string prefix = redistest::UniquePrefix();
    TClusterLoginFailureStore a(redistest::SharedClient(), prefix);
    const auto now = TLoginClock::now();
    a.AddFailure("k", now, 1, 10s, 600s);
    EXPECT_EQ(a.AddFailure("k", now + 11s, 1, 10s, 600s).Count, 1) << "the lock ran out: a fresh count";
    a.AddFailure("quiet", now, 0, 0s, 1s);
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(a.Get("quiet").Count, 0);
}

TEST(ClusterLoginFailures, ConcurrentFailuresAreNeverLost) {
    NIMBO_SKIP_WITHOUT_REDIS();
    const std::string prefix = redistest::UniquePrefix();
    TClusterLoginFailureStore a(redistest::SharedClient(), prefix), b(redistest::SharedClient(), prefix);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) (t % 2 ? a : b).AddFailure("k", TLoginClock::now(), 0, 0s, 600s);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(a.Get("k").Count, 300);
}

}  // namespace
}  // namespace tessel
