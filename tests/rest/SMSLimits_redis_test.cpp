// The SMS send limits of a cluster, counted in Redis: every limit holds for all instances at once.
#include <gtest/gtest.h>

#include <filesystem>

#include "RedisTestSupport.h"
#include "rest/SMSPlugins.h"
#include "server/Cluster.h"

namespace tessel {
namespace {

TEST(SmsLimitsInRedis, EveryLimitCountsTheSendsOfAllInstances) {
    NIMBO_SKIP_WITHOUT_REDIS();
    const auto dir = std::filesystem::temp_directory_path() / ("nimbo-smslimits-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    TSettings settings((dir / "NimboConsole.ini").string());
    const redis::Address a = redistest::SharedAddress();
    settings.SetRedisUrl("redis://:" + a.password + "@" + a.host + ":" + std::to_string(a.port) + "/0");
    settings.SetClusterKeyPrefix(redistest::UniquePrefix());
    auto cluster = TCluster::FromSettings(settings);
    ASSERT_EQ(TCluster::Active(), cluster.get());
    // Two limiters: two instances' own objects, one count.
    TSmsSendLimiter one, two;
    struct Step {
        TSmsSendLimiter* limiter;
        const char* phone;
        const char* peer;
        bool sent;
        int waitAtLeast;
    };
    one.Configure(0, 2, 3);
    two.Configure(0, 2, 3);
    const Step steps[] = {
        {&one, "p1", "peer", true, 0},
        {&two, "p1", "peer", true, 0},
        {&one, "p1", "other", false, 86000},  // the number's two a day are used
        {&two, "p2", "peer", true, 0},
        {&one, "p3", "peer", false, 3500},  // the peer's three an hour are used
        {&two, "p3", "other", true, 0},
    };
    for (const Step& s : steps) {
        const int wait = s.limiter->Reserve(s.phone, s.peer);
        if (s.sent) {
            EXPECT_EQ(wait, 0) << s.phone << " " << s.peer;
        } else {
            EXPECT_GE(wait, s.waitAtLeast) << s.phone << " " << s.peer;
        }
    }
    one.Configure(60, 0, 0);
    two.Configure(60, 0, 0);
    EXPECT_EQ(one.Reserve("p4", "x"), 0);
    EXPECT_GT(two.Reserve("p4", "y"), 55) << "the interval since the send through the other";
    cluster.reset();
    EXPECT_EQ(TCluster::Active(), nullptr);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessel
