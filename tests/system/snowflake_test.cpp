// Snowflake ids: layout, sequence within a millisecond, clock checks, epoch rules, uniqueness.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "system/Snowflake.h"

using namespace tessel;

TEST(Snowflake, SameMillisecondDiffersOnlyInSequence) {
    auto now = std::make_shared<std::int64_t>(1700000000000);
    TSnowflakeIdWorker w([now] { return *now; });
    w.SetWorkerID(9);
    w.SetDatacenterId(9);
    std::int64_t a = w.NextId(), b = w.NextId();
    EXPECT_EQ(a >> 12, b >> 12);
    EXPECT_EQ(TSnowflakeIdWorker::IdSequence(a), 0u);
    EXPECT_EQ(TSnowflakeIdWorker::IdSequence(b), 1u);
    *now += 1;
    std::int64_t c = w.NextId();
    EXPECT_EQ(TSnowflakeIdWorker::IdSequence(c), 0u);
    EXPECT_GT(c, b);
    for (std::int64_t id : {a, b, c}) {
        EXPECT_GT(id, 0);
        EXPECT_EQ((id >> 12) & 0x3FF, 9 + 9 * 32);
        EXPECT_EQ(TSnowflakeIdWorker::IdWorker(id), 9u);
        EXPECT_EQ(TSnowflakeIdWorker::IdDatacenter(id), 9u);
    }
    EXPECT_EQ(TSnowflakeIdWorker::IdTimeOffset(c) + TSnowflakeIdWorker::DefaultEpochMs, *now);
}

TEST(Snowflake, The4097thIdOfAMillisecondWaitsForTheNext) {
    std::atomic<std::int64_t> now{1700000000000};
    std::atomic<int> reads{0};
    TSnowflakeIdWorker w([&] {
        // The clock moves on after the 4096 ids of the first millisecond have been handed out.
        if (++reads > 4100) return now.load() + 1;
        return now.load();
    });
    std::int64_t last = 0;
    for (int i = 0; i < 4096; ++i) {
        std::int64_t id = w.NextId();
        ASSERT_EQ(TSnowflakeIdWorker::IdSequence(id), static_cast<std::uint32_t>(i));
        ASSERT_GT(id, last);
        last = id;
    }
    std::int64_t next = w.NextId();
    EXPECT_EQ(TSnowflakeIdWorker::IdSequence(next), 0u);
    EXPECT_EQ(TSnowflakeIdWorker::IdTimeOffset(next), TSnowflakeIdWorker::IdTimeOffset(last) + 1);
}

TEST(Snowflake, RefusesAClockThatWentBack) {
    auto now = std::make_shared<std::int64_t>(1700000000000);
    TSnowflakeIdWorker w([now] { return *now; });
    w.NextId();
    *now -= 50;
    try {
        w.NextId();
        ADD_FAILURE() << "no error";
    } catch (const ESnowflakeError& e) {
        EXPECT_STREQ(e.what(), "Clock moved backwards. Refusing to generate id for 50 milliseconds");
    }
    *now += 50;
    EXPECT_NO_THROW(w.NextId());
}

TEST(Snowflake, IdsStayPositiveOrAreRefusedAtTheEdgesOfTheTimeBits) {
    auto now = std::make_shared<std::int64_t>(0);
    TSnowflakeIdWorker w([now] { return *now; });
    w.SetWorkerID(31);
    w.SetDatacenterId(31);
    const std::int64_t epoch = TSnowflakeIdWorker::DefaultEpochMs, span = std::int64_t{1} << 41;
    struct Case {
        std::int64_t offset;
        bool ok;
    } cases[] = {{0, true}, {span - 1, true}, {-1, false}, {span, false}, {2 * span, false}};
    for (const Case& c : cases) {
        TSnowflakeIdWorker fresh([now] { return *now; });
        *now = epoch + c.offset;
        if (c.ok) {
            std::int64_t id = fresh.NextId();
            EXPECT_GE(id, 0) << c.offset;
            EXPECT_EQ(TSnowflakeIdWorker::IdTimeOffset(id), c.offset);
        } else {
            EXPECT_THROW(fresh.NextId(), ESnowflakeError) << c.offset;
        }
    }
    *now = epoch + span - 1;
    EXPECT_GT(w.NextId(), 0);
}

TEST(Snowflake, EpochRulesAndRanges) {
    TSnowflakeIdWorker w;
    EXPECT_EQ(w.EpochMs(), 1576108800000);
    EXPECT_EQ(w.WorkerID(), 1u);
    EXPECT_EQ(w.DatacenterId(), 1u);
    w.SetEpochUnix(1544572800);
    EXPECT_EQ(w.EpochMs(), 1544572800000);
    EXPECT_EQ(DateTimeToISO8601(w.Epoch()), "2018-12-12T00:00:00");
    try {
        w.SetEpoch(NowUTC() + 1);
        ADD_FAILURE() << "future epoch accepted";
    } catch (const ESnowflakeError& e) {
        EXPECT_STREQ(e.what(), "Epoch can not be greater than current");
    }
    w.SetEpoch(NowUTC() - 71 * 365.25);  // too far back: ignored
    EXPECT_EQ(w.EpochMs(), 1544572800000);
    w.SetEpoch(NowUTC() - 69 * 365.25);
    EXPECT_NE(w.EpochMs(), 1544572800000);
    EXPECT_THROW(w.SetWorkerID(32), ERangeError);
    EXPECT_THROW(w.SetDatacenterId(40), ERangeError);
}

TEST(Snowflake, RealClockCarriesLocalMillisecondsAndIdsAreUniqueAcrossThreads) {
    TSnowflakeIdWorker& w = TSnowflakeIdWorker::GetInstance();
    EXPECT_EQ(&w, &TSnowflakeIdWorker::GetInstance());
    std::int64_t before = DateTimeToUnixMs(Now());
    std::int64_t id = w.NextId();
    std::int64_t after = DateTimeToUnixMs(Now());
    std::int64_t at = TSnowflakeIdWorker::IdTimeOffset(id) + w.EpochMs();
    EXPECT_GE(at, before - 5);
    EXPECT_LE(at, after + 5);

    std::vector<std::vector<std::int64_t>> got(4);
    std::vector<std::thread> threads;
    for (auto& list : got)
        threads.emplace_back([&w, &list] {
            for (int i = 0; i < 20000; ++i) list.push_back(w.NextId());
        });
    for (auto& t : threads) t.join();
    std::set<std::int64_t> all;
    for (const auto& list : got) {
        for (std::size_t i = 1; i < list.size(); ++i) ASSERT_GT(list[i], list[i - 1]);
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), 80000u);
}

// A worker id on lease: every id asks it; no id goes out while it answers none.
TEST(Snowflake, ALeasedWorkerIdIsAskedForEveryIdAndNoneGoesOutWithoutOne) {
    std::int64_t now = TSnowflakeIdWorker::DefaultEpochMs + 1000;
    TSnowflakeIdWorker worker([&] { return now; });
    std::atomic<int> leased{-1};
    worker.SetWorkerLease([&](std::string& why) {
        if (leased < 0) why = "no worker id leased from Redis at 10.0.0.10:6379/0";
        return leased.load();
    });
    try {
        worker.NextId();
        FAIL() << "an id without a lease";
    } catch (const ESnowflakeError& e) {
        EXPECT_STREQ(e.what(), "no worker id leased from Redis at 10.0.0.10:6379/0");
    }
    leased = 7;
    EXPECT_EQ(TSnowflakeIdWorker::IdWorker(worker.NextId()), 7u);
    leased = 3;  // lost and another one taken: the next id says so
    ++now;
    EXPECT_EQ(TSnowflakeIdWorker::IdWorker(worker.NextId()), 3u);
    worker.SetWorkerLease({});
    worker.SetWorkerID(1);
    EXPECT_EQ(TSnowflakeIdWorker::IdWorker(worker.NextId()), 1u);
}
