// Which X-Forwarded-For is believed, and which of its addresses is the client.
#include <gtest/gtest.h>

#include "platform/http/Error.h"
#include "platform/http/TrustedProxies.h"

namespace tessel::http {
namespace {

TEST(TrustedProxies, OnlyAListedPeersHeaderCountsAndOnlyItsRightmostUnlistedAddress) {
    const TrustedProxies proxies = TrustedProxies::Parse("10.0.0.2, 10.0.0.3 ::1");
    struct Case {
        const char* peer;
        const char* forwardedFor;
        const char* client;
    };
    const Case cases[] = {
        {"198.51.100.9", "203.0.113.7", "198.51.100.9"},  // a client that forges the header
        {"10.0.0.2", "203.0.113.7", "203.0.113.7"},       // what the balancer saw
        {"10.0.0.2", "192.0.2.1, 203.0.113.7", "203.0.113.7"},  // the client's own entry stays left
        {"10.0.0.2", "203.0.113.7, 10.0.0.3", "203.0.113.7"},   // a chain of listed proxies
        {"10.0.0.2", "10.0.0.3", "10.0.0.3"},
        {"10.0.0.2", "", "10.0.0.2"},
        {"10.0.0.2", "203.0.113.7, unknown", "10.0.0.2"},  // not written by a proxy: nothing taken
        {"10.0.0.2", " [2001:db8::7] ", "2001:db8::7"},
        {"10.0.0.2", "::ffff:203.0.113.7", "203.0.113.7"},
        {"::1", "2001:DB8:0:0::7", "2001:db8::7"},
        {"::ffff:10.0.0.3", "203.0.113.8", "203.0.113.8"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(proxies.ClientAddress(c.peer, c.forwardedFor), c.client) << c.peer << " / " << c.forwardedFor;
    EXPECT_EQ(TrustedProxies().ClientAddress("10.0.0.2", "203.0.113.7"), "10.0.0.2") << "empty: no one is trusted";
    EXPECT_TRUE(TrustedProxies::Parse("").Empty());
    EXPECT_THROW(TrustedProxies::Parse("10.0.0.2,balancer.local"), Error);
    EXPECT_THROW(TrustedProxies::Parse("10.0.0.0/8"), Error);
}

}  // namespace
}  // namespace tessel::http
