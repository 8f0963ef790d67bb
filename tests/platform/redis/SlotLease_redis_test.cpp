// Numbered leases: each slot has one owner at a time, renewal keeps it, a dead owner's slot frees.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "RedisTestSupport.h"
#include "platform/redis/SlotLease.h"

namespace tessel::redis {
namespace {

using namespace std::chrono_literals;

TEST(SlotLease, EachSlotHasOneOwnerAndAFullSetIsRefused) {
    NIMBO_SKIP_WITHOUT_REDIS();
    auto client = redistest::SharedClient();
    const std::string prefix = redistest::UniquePrefix() + "slot:";
    auto a = std::make_unique<SlotLease>(client, prefix, 4, 2, "a");
    auto b = std::make_unique<SlotLease>(client, prefix, 4, 2, "b");
    SlotLease c(client, prefix, 4, -1, "c");
    SlotLease d(client, prefix, 4, 9, "d");
    EXPECT_EQ(a->Slot(), 2);
    EXPECT_EQ(b->Slot(), 0);
    EXPECT_EQ(c.Slot(), 1);
    EXPECT_EQ(d.Slot(), 3);
    try {
        SlotLease e(client, prefix, 4, 0, "e");
        FAIL() << "a fifth lease of four slots";
    } catch (const RedisError& e) {
        EXPECT_NE(std::string(e.what()).find("no free slot among the 4"), std::string::npos) << e.what();
    }
    b.reset();  // gives slot 0 back
    SlotLease e(client, prefix, 4, -1, "e");
    EXPECT_EQ(e.Slot(), 0);
}

TEST(SlotLease, RenewalKeepsItAndADeadOwnersSlotFreesWhenItsLeaseRunsOut) {
    NIMBO_SKIP_WITHOUT_REDIS();
    auto client = redistest::SharedClient();
    const std::string prefix = redistest::UniquePrefix() + "slot:";
    SlotLease held(client, prefix, 2, 0, "alive", 300ms);
    client->Command({"SET", prefix + "1", "dead", "PX", "300"});  // an owner that stopped renewing
    EXPECT_THROW(SlotLease(client, prefix, 2, -1, "new", 300ms), RedisError);
    std::this_thread::sleep_for(900ms);
    EXPECT_GT(client->Command({"PTTL", prefix + "0"}).integer, 0) << "renewed three times meanwhile";
    SlotLease next(client, prefix, 2, -1, "new", 300ms);
    EXPECT_EQ(next.Slot(), 1);
}

// Redis away at the start: no slot, no throw, and one taken once it answers; away later for most
// of the lifetime: the slot stops counting (another owner may take it once the key runs out).
TEST(SlotLease, HeldOnlyWhileRedisConfirmsIt) {
    NIMBO_SKIP_WITHOUT_REDIS();
    redistest::PrivateRedis server;
    ClientOptions o;
    o.address.port = server.Port();
    o.timeout = 100ms;
    o.backoffMax = 200ms;
    auto client = std::make_shared<Client>(o);
    SlotLease lease(client, "nimbo:snowflake:1:", 4, 2, "a", 600ms);
    EXPECT_EQ(lease.Slot(), -1);
    server.Start();
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (lease.Slot() < 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(lease.Slot(), 2) << "the preferred slot, taken once Redis answers";
    server.Stop();
    std::this_thread::sleep_for(700ms);  // more than five sixths of the lifetime unconfirmed
    EXPECT_EQ(lease.Slot(), -1);
    server.Start();  // a fresh server: the slot is free again and taken back
    const auto back = std::chrono::steady_clock::now() + 3s;
    while (lease.Slot() < 0 && std::chrono::steady_clock::now() < back) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(lease.Slot(), 2);
}

}  // namespace
}  // namespace tessel::redis
