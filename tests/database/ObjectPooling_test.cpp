// The worker pool: lending and growth, misuse texts, the bounded wait of Stop, and workers given back
// clean (SQLite files in a temp folder).
#include "database/ObjectPooling.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "platform/db/ConnectionManager.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class ObjectPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static std::atomic<int> serial{0};
        FFolder = fs::temp_directory_path() /
                  ("nimbo_pool_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
        fs::create_directories(FFolder);
        FManager.AddDefinition("Name=POOLDB;DriverID=SQLite;Pooled=True;Database=" + (FFolder / "pool.db").string());
        InstallEvents(FPool);
    }
    void TearDown() override {
        if (FPool.Active()) FPool.Stop();
        std::error_code ec;
        fs::remove_all(FFolder, ec);
    }

    void InstallEvents(TObjectPool& APool) {
        APool.SetOnCreateObject([this](TObjectPool&, std::unique_ptr<TDBHelper>& AObject) {
            AObject = std::make_unique<TDBHelper>("", &FManager);
            ++FCreated;
        });
        APool.SetOnDestroyObject([this](TObjectPool&, std::unique_ptr<TDBHelper> AObject) {
            AObject.reset();
            ++FDestroyed;
        });
    }

    // The message of the EObjectPoolError that AWork raises, or "" when it raises none.
    static std::string MisuseText(const std::function<void()>& AWork) {
        try {
            AWork();
        } catch (const EObjectPoolError& e) {
            return e.what();
        }
        return {};
    }

    fs::path FFolder;
    db::ConnectionManager FManager;
    TObjectPool FPool;
    std::atomic<int> FCreated{0};
    std::atomic<int> FDestroyed{0};
};

TEST_F(ObjectPoolTest, StartNeedsBothEvents) {
    struct Case {
        bool create, destroy;
        const char* text;
    };
    for (const Case& c : {Case{false, true, "There must be an OnCreateObject event before calling Start"},
                          Case{true, false, "There must be an OnDestroyObject event before calling Start"},
                          Case{false, false, "There must be an OnCreateObject event before calling Start"}}) {
        TObjectPool pool;
        InstallEvents(pool);
        if (!c.create) pool.SetOnCreateObject(nullptr);
        if (!c.destroy) pool.SetOnDestroyObject(nullptr);
        // Raised whatever the raising flag says.
        EXPECT_EQ(MisuseText([&] { pool.Start(false); }), c.text);
        EXPECT_FALSE(pool.Active());
    }
}

TEST_F(ObjectPoolTest, LendsDistinctWorkersAndGrowsByOneWhenAllAreOut) {
    FPool.Start(true);
    EXPECT_EQ(FCreated, 5);
    std::set<TDBHelper*> held;
    for (int i = 0; i < 5; ++i) held.insert(FPool.Acquire("POOLDB"));
    EXPECT_EQ(held.size(), 5u);
    EXPECT_EQ(FPool.PoolSize(), 5);

    TDBHelper* sixth = FPool.Acquire("POOLDB");
    TDBHelper* seventh = FPool.Acquire("POOLDB");
    EXPECT_EQ(FPool.PoolSize(), 7);
    EXPECT_EQ(FCreated, 7);
    EXPECT_EQ(FPool.UsageCount(), 7);
    EXPECT_FALSE(held.count(sixth) || held.count(seventh) || sixth == seventh);

    // A returned worker is lent again before the pool grows.
    FPool.Release(sixth);
    EXPECT_EQ(FPool.Acquire("POOLDB"), sixth);
    EXPECT_EQ(FPool.PoolSize(), 7);

    for (TDBHelper* w : held) FPool.Release(w);
    FPool.Release(sixth);
    FPool.Release(seventh);
    EXPECT_EQ(FPool.UsageCount(), 0);
    FPool.Stop();
    EXPECT_EQ(FDestroyed, 7);
}

TEST_F(ObjectPoolTest, SixAndSevenConcurrentCallsGrowThePool) {
    FPool.Start(false);
    constexpr int kCalls = 7;
    std::atomic<int> holding{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> calls;
    for (int i = 0; i < kCalls; ++i) {
        calls.emplace_back([&] {
            TPooledDBHelper worker(FPool, "POOLDB");
            ++holding;
            const auto deadline = Clock::now() + milliseconds(5000);
            while (!go && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
        });
    }
    const auto deadline = Clock::now() + milliseconds(5000);
    while (holding < kCalls && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(holding, kCalls);
    EXPECT_EQ(FPool.PoolSize(), kCalls);
    EXPECT_EQ(FPool.UsageCount(), kCalls);
    go = true;
    for (auto& t : calls) t.join();
    EXPECT_EQ(FPool.UsageCount(), 0);
}

TEST_F(ObjectPoolTest, NeverLendsOneWorkerToTwoThreads) {
    FPool.Start(true);
    std::mutex ownersLock;
    std::map<TDBHelper*, int> owners;
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                TDBHelper* w = FPool.Acquire("POOLDB");
                {
                    std::lock_guard lock(ownersLock);
                    if (owners[w]++ != 0) ++clashes;
                }
                std::this_thread::yield();
                {
                    std::lock_guard lock(ownersLock);
                    --owners[w];
                }
                FPool.Release(w);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(clashes, 0);
    EXPECT_EQ(FPool.UsageCount(), 0);
    EXPECT_LE(FPool.PoolSize(), 16);
    EXPECT_EQ(FCreated, FPool.PoolSize());
}

TEST_F(ObjectPoolTest, GrowthStopsAtTheBoundAndNothingIsCountedForARefusal) {
    struct Case {
        bool autoGrow;
        int32_t growTo;
        int32_t most;  // workers the pool lends at once
    };
    for (const Case& c : {Case{false, 0, 5}, Case{true, 6, 6}, Case{true, 5, 5}, Case{true, 3, 5}}) {
        TObjectPool pool;
        InstallEvents(pool);
        pool.SetAutoGrow(c.autoGrow);
        pool.SetGrowToSize(c.growTo);
        pool.Start(true);
        std::vector<TDBHelper*> held;
        for (int i = 0; i < c.most; ++i) held.push_back(pool.Acquire("POOLDB"));
        EXPECT_EQ(MisuseText([&] { pool.Acquire("POOLDB"); }), "There are no available objects in the pool")
            << "autoGrow " << c.autoGrow << " growTo " << c.growTo;
        EXPECT_EQ(pool.UsageCount(), c.most);
        EXPECT_EQ(pool.PoolSize(), c.most);
        for (TDBHelper* w : held) pool.Release(w);
        EXPECT_EQ(pool.UsageCount(), 0);

        // With raising off the refusal answers nothing and still counts nothing.
        pool.Stop();
        pool.Start(false);
        held.clear();
        for (int i = 0; i < c.most; ++i) held.push_back(pool.Acquire("POOLDB"));
        EXPECT_EQ(pool.Acquire("POOLDB"), nullptr);
        EXPECT_EQ(pool.UsageCount(), c.most);
        for (TDBHelper* w : held) pool.Release(w);
        pool.Stop();
    }
}

TEST_F(ObjectPoolTest, MisuseRaisesWhileRaisingIsOnAndIsIgnoredOtherwise) {
    TDBHelper foreign("POOLDB", &FManager);  // a worker of its own, as the REST plugins make
    struct Case {
        const char* name;
        bool start;
        std::function<void(TObjectPool&, TDBHelper*)> work;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"acquire before start", false, [](TObjectPool& p, TDBHelper*) { p.Acquire("POOLDB"); },
         "Cannot acquire an object before calling Start"},
        {"release before start", false, [&](TObjectPool& p, TDBHelper*) { p.Release(&foreign); },
         "Cannot release an object before calling Start"},
        {"release nothing", true, [](TObjectPool& p, TDBHelper*) { p.Release(nullptr); },
         "Cannot release an object before calling Start"},
        {"release a foreign worker", true, [&](TObjectPool& p, TDBHelper*) { p.Release(&foreign); },
         "Cannot release an object that is not in the pool"},
        {"release twice", true, [](TObjectPool& p, TDBHelper* w) { p.Release(w); },
         "Cannot release an object that was not acquired"},
    };
    for (const Case& c : cases) {
        for (bool raise : {true, false}) {
            TObjectPool pool;
            InstallEvents(pool);
            TDBHelper* returned = nullptr;
            TDBHelper* held = nullptr;
            if (c.start) {
                pool.Start(raise);
                returned = pool.Acquire("POOLDB");
                pool.Release(returned);
                held = pool.Acquire("POOLDB");
                ASSERT_EQ(held, returned);  // the first free slot again
                pool.Release(held);
                held = pool.Acquire("POOLDB");  // keep one out; `returned` ends up given back
                returned = pool.Acquire("POOLDB");
                pool.Release(returned);
            } else if (!raise) {
                continue;  // a pool that never started raises
            }
            const int usage = pool.UsageCount();
            const int size = pool.PoolSize();
            EXPECT_EQ(MisuseText([&] { c.work(pool, returned); }), raise ? c.text : "")
                << c.name << (raise ? " (raising)" : " (silent)");
            EXPECT_EQ(pool.UsageCount(), usage) << c.name;
            EXPECT_EQ(pool.PoolSize(), size) << c.name;
            if (held) {
                // The worker still lent out is untouched by the misuse and goes back normally.
                EXPECT_EQ(held->ConnectionDefName(), "POOLDB");
                pool.Release(held);
                EXPECT_EQ(pool.UsageCount(), 0);
            }
        }
    }
    EXPECT_EQ(foreign.ConnectionDefName(), "POOLDB");
}

TEST_F(ObjectPoolTest, StopTurnsRaisingOnAgain) {
    FPool.Start(false);
    EXPECT_FALSE(FPool.RaiseExceptions());
    FPool.Stop();
    EXPECT_TRUE(FPool.RaiseExceptions());
    EXPECT_FALSE(FPool.Active());
    EXPECT_EQ(MisuseText([&] { FPool.Acquire("POOLDB"); }), "Cannot acquire an object before calling Start");
    // Started again it builds its workers anew.
    FPool.Start(false);
    EXPECT_EQ(FCreated, 10);
    TPooledDBHelper w(FPool, "POOLDB");
    EXPECT_EQ(FPool.UsageCount(), 1);
}

TEST_F(ObjectPoolTest, StopWaitsForAWorkerThatComesBackInTime) {
    FPool.Start(false);
    TDBHelper* w = FPool.Acquire("POOLDB");
    std::thread late([&] {
        std::this_thread::sleep_for(milliseconds(100));
        FPool.Release(w);
    });
    const auto start = Clock::now();
    FPool.Stop();
    const auto waited = Clock::now() - start;
    late.join();
    EXPECT_GE(waited, milliseconds(80));
    EXPECT_LT(waited, milliseconds(2000));
    EXPECT_EQ(FDestroyed, 5);  // the late one too, after it came back
}

TEST_F(ObjectPoolTest, StopGivesUpAfterAboutFourHundredMillisecondsWithoutPullingTheWorkerAway) {
    FPool.Start(false);
    TDBHelper* w = FPool.Acquire("POOLDB");
    w->Query().SetSQL("SELECT 1 AS one");
    const auto start = Clock::now();
    FPool.Stop();
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, milliseconds(350));
    EXPECT_LT(waited, milliseconds(3000));
    EXPECT_FALSE(FPool.Active());
    EXPECT_EQ(FDestroyed, 4);

    // The borrower still owns a working worker and can finish its call.
    w->Query().Open();
    EXPECT_EQ(w->Query().Data().Value(0, std::size_t{0}).AsInt64(), 1);
    FPool.Release(w);  // no misuse: the pool knows it was out
    EXPECT_EQ(FDestroyed, 5);
    EXPECT_EQ(MisuseText([&] { FPool.Acquire("POOLDB"); }), "Cannot acquire an object before calling Start");
}

TEST_F(ObjectPoolTest, FailingCreateEventLeavesThePoolAsItWas) {
    int budget = 3;
    FPool.SetOnCreateObject([&](TObjectPool&, std::unique_ptr<TDBHelper>& AObject) {
        if (budget-- <= 0) throw std::runtime_error("cannot build a worker for POOLDB");
        AObject = std::make_unique<TDBHelper>("", &FManager);
    });
    try {
        FPool.Start(true);
        ADD_FAILURE() << "Start succeeded with a failing create event";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot build a worker for POOLDB");
    }
    EXPECT_FALSE(FPool.Active());
    EXPECT_EQ(MisuseText([&] { FPool.Acquire("POOLDB"); }), "Cannot acquire an object before calling Start");

    budget = 5;
    FPool.Start(true);
    std::vector<TDBHelper*> held;
    for (int i = 0; i < 5; ++i) held.push_back(FPool.Acquire("POOLDB"));
    EXPECT_THROW(FPool.Acquire("POOLDB"), std::runtime_error);  // growth fails
    EXPECT_EQ(FPool.UsageCount(), 5);
    EXPECT_EQ(FPool.PoolSize(), 5);
    for (TDBHelper* w : held) FPool.Release(w);

    // A create event that builds nothing is an error, not a null worker.
    FPool.Stop();
    FPool.SetOnCreateObject([](TObjectPool&, std::unique_ptr<TDBHelper>&) {});
    EXPECT_EQ(MisuseText([&] { FPool.Start(false); }), "The OnCreateObject event built no object");
}

TEST_F(ObjectPoolTest, TheNextBorrowerFindsNoTraceOfTheLastCall) {
    FPool.Start(false);
    {
        TPooledDBHelper setup(FPool, "POOLDB");
        setup->Command().SetSQL("CREATE TABLE Users (UserName TEXT, Secret TEXT)");
        setup->Command().Execute();
        setup->Command().SetSQL("INSERT INTO Users VALUES ('alice', 'a-secret')");
        setup->Command().Execute();
    }
    TDBHelper* first = nullptr;
    try {
        TPooledDBHelper call(FPool, "POOLDB");
        first = call.Get();
        call->StartTransaction();
        call->Command().SetSQL("INSERT INTO Users VALUES ('mallory', 'm')");
        call->Command().Execute();
        call->Query().SetSQL("SELECT * FROM Users WHERE UserName = :UserName");
        call->Query().Parameters().ParamByName("UserName").SetValue(db::Variant("alice"));
        call->Query().Options().fetch.RecsMax = 1;
        call->Query().Open();
        throw std::runtime_error("the call fails inside its transaction");
    } catch (const std::runtime_error&) {
    }
    TPooledDBHelper next(FPool, "POOLDB");
    ASSERT_EQ(next.Get(), first);
    EXPECT_FALSE(next->Connection().InTransaction());
    EXPECT_FALSE(next->Connection().Connected());
    EXPECT_FALSE(next->Query().Active());
    EXPECT_EQ(next->Query().SQL(), "");
    EXPECT_TRUE(next->Query().Parameters().empty());
    EXPECT_EQ(next->Query().Options().fetch.RecsMax, -1);

    // The same statement without parameters of its own binds nothing left by the last caller.
    next->Query().SetSQL("SELECT * FROM Users WHERE UserName = :UserName");
    next->Query().Open();
    EXPECT_EQ(next->Query().Data().RowCount(), 0u);
    next->Query().SetSQL("SELECT COUNT(*) FROM Users");
    next->Query().Open();
    EXPECT_EQ(next->Query().Data().Value(0, std::size_t{0}).AsInt64(), 1);  // the insert was rolled back
}

TEST_F(ObjectPoolTest, AcquireBindsTheWorkerToTheNamedDefinition) {
    FManager.AddDefinition("Name=Other;DriverID=SQLite;Database=" + (FFolder / "other.db").string());
    FPool.Start(true);
    TPooledDBHelper a(FPool, "POOLDB");
    EXPECT_EQ(a->ConnectionDefName(), "POOLDB");
    a->Command().SetSQL("CREATE TABLE marker (x INT)");
    a->Command().Execute();
    a.Release();
    TPooledDBHelper b(FPool, "Other");
    EXPECT_EQ(b->ConnectionDefName(), "Other");
    EXPECT_TRUE(b->Connection().TableNames().empty());  // the other database file
}

TEST_F(ObjectPoolTest, GuardThrowsRatherThanHoldingNothing) {
    FPool.SetAutoGrow(false);
    FPool.Start(false);
    std::vector<std::unique_ptr<TPooledDBHelper>> held;
    for (int i = 0; i < 5; ++i) held.push_back(std::make_unique<TPooledDBHelper>(FPool, "POOLDB"));
    EXPECT_EQ(MisuseText([&] { TPooledDBHelper none(FPool, "POOLDB"); }),
              "Cannot acquire an object before calling Start");
    EXPECT_EQ(FPool.UsageCount(), 5);
    held.clear();
    EXPECT_EQ(FPool.UsageCount(), 0);
}

TEST(ObjectPoolAccessor, OnePoolPerProcessLeftRunningUntilExit) {
    TObjectPool& pool = GetObjectPool();
    EXPECT_EQ(&pool, &GetObjectPool());
    EXPECT_FALSE(pool.Active());
    EXPECT_EQ(pool.PoolSize(), 5);

    // Workers on the process-wide definition manager, as the server builds them; the pool is left
    // started with an open pooled link so that freeing it at exit is exercised too.
    const fs::path file = fs::temp_directory_path() / ("nimbo_pool_global_" + std::to_string(::getpid()) + ".db");
    db::ConnectionManager::Instance().AddDefinition("Name=GLOBALPOOL;DriverID=SQLite;Pooled=True;Database=" +
                                                    file.string());
    pool.SetOnCreateObject([](TObjectPool&, std::unique_ptr<TDBHelper>& AObject) {
        AObject = std::make_unique<TDBHelper>();
    });
    pool.SetOnDestroyObject([](TObjectPool&, std::unique_ptr<TDBHelper>) {});
    pool.Start(false);
    {
        TPooledDBHelper worker("GLOBALPOOL");
        worker->Query().SetSQL("SELECT 42 AS answer");
        worker->Query().Open();
        EXPECT_EQ(worker->Query().Data().Value(0, std::size_t{0}).AsInt64(), 42);
    }
    EXPECT_EQ(pool.UsageCount(), 0);
    std::error_code ec;
    fs::remove(file, ec);
}

}  // namespace
}  // namespace tessel
