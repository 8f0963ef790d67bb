// The in-process session store: ids, expiry, address locks and the one-call-at-a-time hold.
#include "platform/http/SessionStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "system/Utils.h"

namespace tessel::http {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
    std::shared_ptr<std::atomic<std::int64_t>> seconds =
        std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
    MemorySessionStore::Clock Fn() const {
        auto s = seconds;
        return [s] { return SessionClock::time_point(std::chrono::seconds(s->load())); };
    }
    void Advance(std::int64_t by) { *seconds += by; }
};

const SessionPeer kPeer{"10.0.0.5", ""};

TEST(SessionStore, IdsAre128RandomBitsInUpperCaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = NewSessionId();
        ASSERT_EQ(id.size(), 32u);
        for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(SessionStore, ValuesLiveWithTheSessionAndIdsMatchExactly) {
    MemorySessionStore store;
    std::string id;
    {
        SessionHandle s = store.Open(kPeer, SessionLock::None, 60s);
        id = s->Id();
        s->Values().SetText("UserName", "alice");
        s->Values().SetBoolean("CheckSign", true);
    }
    SessionHandle again = store.Find(id, kPeer);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Values().AsText("username"), "alice");
    EXPECT_TRUE(again->Values().AsBoolean("CheckSign"));
    again.Reset();
    const std::string lower = LowerCase(id);
    EXPECT_FALSE(store.Find(lower, kPeer));  // callers upper-case tokens themselves where they want that
    EXPECT_FALSE(store.Find("", kPeer));
    EXPECT_EQ(store.Count(), 1u);
}

TEST(SessionStore, IdleAndFinalExpiry) {
    FakeClock clock;
    MemorySessionStore store(30s, clock.Fn());
    auto open = [&](std::chrono::seconds keepAlive) {
        SessionHandle s = store.Open(kPeer, SessionLock::None, keepAlive);
        return s->Id();
    };
    std::string idle = open(60s);
    std::string used = open(60s);
    std::string final = open(3600s);
    {
        SessionHandle s = store.Find(final, kPeer);
        s->SetFinalExpire(SessionClock::time_point(std::chrono::seconds(*clock.seconds + 90)));
        EXPECT_EQ(s->ExpireTime(), SessionClock::time_point(std::chrono::seconds(*clock.seconds + 3600)));
    }
    clock.Advance(45);
    EXPECT_TRUE(store.Find(used, kPeer));  // a use moves the idle expiry on
    EXPECT_TRUE(store.Find(final, kPeer));
    clock.Advance(30);  // 75 s after opening
    EXPECT_FALSE(store.Exists(idle));
    EXPECT_FALSE(store.Find(idle, kPeer));
    EXPECT_TRUE(store.Exists(used));
    EXPECT_TRUE(store.Exists(final));
    clock.Advance(20);  // 95 s: past the final expiry although used 50 s ago
    EXPECT_FALSE(store.Exists(final));
    EXPECT_EQ(store.Sweep(), 1u);  // the final one; the idle one was dropped by Find
    EXPECT_EQ(store.Count(), 1u);
    clock.Advance(61);
    EXPECT_EQ(store.Sweep(), 1u);
    EXPECT_EQ(store.Count(), 0u);
}

struct LockCase {
    SessionLock lock;
    SessionPeer caller;
    bool found;
};

TEST(SessionStore, AddressLocks) {
    const SessionPeer owner{"10.0.0.5", "192.168.1.9"};
    const LockCase cases[] = {
        {SessionLock::None, {"10.9.9.9", "1.1.1.1"}, true},
        {SessionLock::ClientAddress, {"10.0.0.5", "1.1.1.1"}, true},
        {SessionLock::ClientAddress, {"10.0.0.6", "192.168.1.9"}, false},
        {SessionLock::ForwardedAddress, {"10.0.0.6", "192.168.1.9"}, true},
        {SessionLock::ForwardedAddress, {"10.0.0.5", ""}, false},
        {SessionLock::Both, {"10.0.0.5", "192.168.1.9"}, true},
        {SessionLock::Both, {"10.0.0.5", "192.168.1.8"}, false},
        {SessionLock::Both, {"10.0.0.4", "192.168.1.9"}, false},
    };
    MemorySessionStore store;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.lock));
        SCOPED_TRACE(c.caller.clientAddress + " / " + c.caller.forwardedAddress);
        std::string id = store.Open(owner, c.lock, 60s)->Id();
        EXPECT_EQ(static_cast<bool>(store.Find(id, c.caller)), c.found);
        EXPECT_TRUE(store.Exists(id));  // a refused caller does not end the session
    }
}

TEST(SessionStore, OneCallAtATimeHoldsASession) {
    MemorySessionStore store(10s);
    std::string id = store.Open(kPeer, SessionLock::None, 60s)->Id();
    constexpr int kThreads = 8, kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                SessionHandle s = store.Find(id, kPeer);
                Record& v = s->Values();
                // Unprotected read-modify-write: correct only when the hold is exclusive.
                int n = v.AsInteger("n");
                std::this_thread::yield();
                v.SetInteger("n", n + 1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(store.Find(id, kPeer)->Values().AsInteger("n"), kThreads * kRounds);
}

TEST(SessionStore, AWaitBeyondTheLimitFailsAndCloseWaitsForTheHolder) {
    MemorySessionStore store(50ms);
    SessionHandle held = store.Open(kPeer, SessionLock::None, 60s);
    std::string id = held->Id();
    std::thread other([&] { EXPECT_THROW(store.Find(id, kPeer), SessionError); });
    other.join();
    EXPECT_TRUE(store.Exists(id));
    store.Close(id);  // held: ends when the holder lets go
    EXPECT_FALSE(store.Exists(id));
    EXPECT_EQ(store.Count(), 1u);
    held.Reset();
    EXPECT_EQ(store.Count(), 0u);
    EXPECT_FALSE(store.Find(id, kPeer));

    // Closing from inside the call.
    SessionHandle s = store.Open(kPeer, SessionLock::None, 60s);
    std::string id2 = s->Id();
    s->Close();
    s.Reset();
    EXPECT_FALSE(store.Exists(id2));
    EXPECT_EQ(store.Count(), 0u);
}

TEST(SessionStore, HandleOutlivingTheStoreIsSafe) {
    SessionHandle s;
    {
        MemorySessionStore store;
        s = store.Open(kPeer, SessionLock::None, 60s);
    }
    s->Values().SetText("a", "b");
    s.Reset();
    EXPECT_FALSE(s);
}

}  // namespace
}  // namespace tessel::http
