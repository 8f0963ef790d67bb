// Sessions in Redis seen from two stores with their own clients, as two instances see them.
#include <gtest/gtest.h>

#include <thread>

#include "RedisTestSupport.h"
#include "platform/redis/RedisSessionStore.h"

namespace tessel::redis {
namespace {

using namespace std::chrono_literals;
using http::SessionLock;
using http::SessionPeer;

class RedisSessions : public testing::Test {
  protected:
    void SetUp() override {
        NIMBO_SKIP_WITHOUT_REDIS();
        prefix_ = redistest::UniquePrefix();
        a_ = std::make_unique<RedisSessionStore>(redistest::SharedClient(), prefix_, 300ms);
        b_ = std::make_unique<RedisSessionStore>(redistest::SharedClient(), prefix_, 300ms);
    }
    std::string prefix_;
    std::unique_ptr<RedisSessionStore> a_, b_;
    SessionPeer peer_{"10.0.0.1", "172.16.0.9"};
};

TEST_F(RedisSessions, ASessionOpenedOnOneIsFoundWithItsValuesOnTheOther) {
    std::string id;
    {
        auto h = a_->Open(peer_, SessionLock::None, 60s);
        id = h->Id();
        h->Values().SetText("user", "alice");
        h->Values().SetInteger("rights", 3);
    }
    ASSERT_EQ(id.size(), 32u);
    EXPECT_TRUE(b_->Exists(id));
    {
        auto h = b_->Find(id, peer_);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->Values().AsText("user"), "alice");
        h->Values().SetInteger("rights", 4);
    }
    auto h = a_->Find(id, peer_);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Values().AsInteger("rights"), 4);
    EXPECT_EQ(a_->Count(), 1u);
}

TEST_F(RedisSessions, CloseOnOneEndsItOnAllEvenWhileACallHoldsIt) {
    auto h = a_->Open(peer_, SessionLock::None, 60s);
    const std::string id = h->Id();
    h.Reset();
    auto held = b_->Find(id, peer_);
    ASSERT_TRUE(held);
    a_->Close(id);
    EXPECT_FALSE(a_->Exists(id));
    held->Values().SetText("late", "write");
    held.Reset();  // the write-back must not bring it back
    EXPECT_FALSE(b_->Exists(id));
    EXPECT_FALSE(a_->Find(id, peer_));
}

TEST_F(RedisSessions, TheAddressLockAppliesOnEveryInstance) {
    auto h = a_->Open(peer_, SessionLock::ClientAddress, 60s);
    const std::string id = h->Id();
    h.Reset();
    EXPECT_FALSE(b_->Find(id, {"10.0.0.2", "172.16.0.9"}));
    EXPECT_TRUE(b_->Find(id, {"10.0.0.1", "other"}));
    EXPECT_FALSE(b_->Find(id + "0", peer_));
    EXPECT_FALSE(b_->Find(std::string(id).replace(0, 1, "*"), peer_));
}

TEST_F(RedisSessions, KeepAliveIsTheKeyLifetimeAndUseMovesIt) {
    auto h = a_->Open(peer_, SessionLock::None, 1s);
    const std::string id = h->Id();
    h.Reset();
    for (int i = 0; i < 4; ++i) {  // 1.6 s of use keeps it alive
        std::this_thread::sleep_for(400ms);
        ASSERT_TRUE(b_->Find(id, peer_)) << "round " << i;
    }
    std::this_thread::sleep_for(1200ms);
    EXPECT_FALSE(a_->Exists(id));
    EXPECT_FALSE(a_->Find(id, peer_));
}

TEST_F(RedisSessions, FinalExpiryEndsItWhateverTheUse) {
    auto h = a_->Open(peer_, SessionLock::None, 60s);
    const std::string id = h->Id();
    h->SetFinalExpire(http::SessionClock::now() + 800ms);
    h.Reset();
    auto ttl = redistest::SharedClient()->Command({"PTTL", prefix_ + "session:" + id}).integer;
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 800);
    std::this_thread::sleep_for(1000ms);
    EXPECT_FALSE(b_->Find(id, peer_));
}

TEST_F(RedisSessions, CallsOnOneInstanceTakeTurns) {
    auto h = a_->Open(peer_, SessionLock::None, 60s);
    const std::string id = h->Id();
    EXPECT_THROW(a_->Find(id, peer_), http::SessionError);  // held longer than the 300 ms wait
    std::thread later([&] {
        std::this_thread::sleep_for(100ms);
        h.Reset();
    });
    EXPECT_TRUE(a_->Find(id, peer_));
    later.join();
}

// Two instances that keep a copy of what they read for 50 ms, with a 100 ms command timeout (so a
// use is written at once only when the key would lapse within 300 ms).
class CachedRedisSessions : public testing::Test {
  protected:
    void SetUp() override {
        NIMBO_SKIP_WITHOUT_REDIS();
        prefix_ = redistest::UniquePrefix();
        a_ = std::make_unique<RedisSessionStore>(redistest::SharedClient(100ms), prefix_, 300ms, 50ms);
        b_ = std::make_unique<RedisSessionStore>(redistest::SharedClient(100ms), prefix_, 300ms, 50ms);
    }
    std::string Open(std::chrono::seconds keepAlive) {
        auto h = a_->Open(peer_, SessionLock::None, keepAlive);
        h->Values().SetText("user", "alice");
        return h->Id();
    }
    std::int64_t StoredUse(const std::string& id) {
        return std::atoll(raw_->Command({"HGET", prefix_ + "session:" + id, "u"}).text.c_str());
    }
    std::string prefix_;
    std::unique_ptr<RedisSessionStore> a_, b_;
    std::shared_ptr<Client> raw_ = redistest::SharedClient();
    SessionPeer peer_{"10.0.0.1", ""};
};

TEST_F(CachedRedisSessions, ACopyServesOnlyBriefly_LogoutAndChangesOnOneHoldOnTheOtherWithin100ms) {
    const std::string id = Open(60s);
    ASSERT_TRUE(b_->Find(id, peer_));
    EXPECT_FALSE(b_->WouldBlock(id));  // the copy just read serves the next call
    EXPECT_TRUE(b_->WouldBlock(id + "0"));
    {
        auto h = a_->Find(id, peer_);
        ASSERT_TRUE(h);
        h->Values().SetText("user", "bob");  // a change is written at once
    }
    std::this_thread::sleep_for(60ms);
    {
        auto h = b_->Find(id, peer_);  // from Redis, or from the copy the background read again
        ASSERT_TRUE(h);
        EXPECT_EQ(h->Values().AsText("user"), "bob");
    }
    EXPECT_FALSE(b_->WouldBlock(id)) << "a session in use keeps a fresh copy";
    a_->Close(id);
    EXPECT_FALSE(a_->Find(id, peer_));  // at once where it was closed
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(b_->Find(id, peer_));
    EXPECT_FALSE(b_->Exists(id));
    // A session not used for a while is not read again: its copy ages out.
    const std::string idle = Open(60s);
    ASSERT_TRUE(b_->Find(idle, peer_));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(b_->WouldBlock(idle));
}

TEST_F(CachedRedisSessions, UsesAreWrittenCoalescedAndKeepTheKeyAliveForEveryInstance) {
    const std::string id = Open(1s);
    const std::int64_t opened = StoredUse(id);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(a_->Find(id, peer_));
    a_->Flush();  // the background flush, now: one write for the 50 uses
    const std::int64_t flushed = StoredUse(id);
    EXPECT_GT(flushed, opened);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(a_->Find(id, peer_));
    EXPECT_EQ(StoredUse(id), flushed) << "a use that only moved the expiry was written at once";
    // Used on one instance every 250 ms for 2.5 s with a keep-alive of 1 s: the other sees it
    // throughout, and it lapses about a second after the last use.
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(250ms);
        ASSERT_TRUE(a_->Find(id, peer_)) << "round " << i;
        ASSERT_TRUE(b_->Exists(id)) << "round " << i;
        const auto ttl = raw_->Command({"PTTL", prefix_ + "session:" + id}).integer;
        ASSERT_GT(ttl, 300) << "round " << i;  // never let close to lapsing while in use
    }
    std::this_thread::sleep_for(1300ms);
    EXPECT_FALSE(b_->Exists(id));
    EXPECT_FALSE(a_->Find(id, peer_));
}

TEST_F(CachedRedisSessions, ALaterUseWrittenByOneInstanceIsNeverMovedBackByAnother) {
    const std::string id = Open(60s);
    ASSERT_TRUE(a_->Find(id, peer_));  // a's use, pending
    std::this_thread::sleep_for(20ms);
    {
        auto h = b_->Find(id, peer_);
        ASSERT_TRUE(h);
        h->Values().SetInteger("n", 1);  // b writes its later use at once
    }
    const std::int64_t later = StoredUse(id);
    a_->Flush();  // a's earlier use arrives after it
    EXPECT_EQ(StoredUse(id), later);
    const auto ttl = raw_->Command({"PTTL", prefix_ + "session:" + id}).integer;
    EXPECT_GT(ttl, 59000);
}

TEST(RedisSessionsOutage, FailsClosedAndComesBack) {
    NIMBO_SKIP_WITHOUT_REDIS();
    redistest::PrivateRedis server;
    server.Start();
    ClientOptions o;
    o.address.port = server.Port();
    o.timeout = 200ms;
    o.backoffMax = 300ms;
    RedisSessionStore store(std::make_shared<Client>(o), "nimbo:");
    const SessionPeer peer{"10.0.0.1", ""};
    std::string id;
    {
        auto h = store.Open(peer, SessionLock::None, 60s);
        id = h->Id();
    }
    server.Stop();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(store.Find(id, peer));
    EXPECT_FALSE(store.Exists(id));
    EXPECT_THROW(store.Open(peer, SessionLock::None, 60s), http::SessionError);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    server.Start();  // a fresh server: the old sessions are gone, new ones work
    bool back = false;
    for (int i = 0; i < 50 && !back; ++i) {
        try {
            back = static_cast<bool>(store.Open(peer, SessionLock::None, 60s));
        } catch (const http::SessionError&) {
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_TRUE(back);
}

}  // namespace
}  // namespace tessel::redis
