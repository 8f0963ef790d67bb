// The Redis URL parser: what each form yields, what is refused, and that no message shows a password.
#include <gtest/gtest.h>

#include "platform/redis/RedisClient.h"

namespace tessel::redis {
namespace {

struct UrlCase {
    const char* url;
    const char* host;
    int port;
    int db;
    const char* user;
    const char* password;
};

class RedisUrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(RedisUrlTest, Parses) {
    const UrlCase& c = GetParam();
    Address a = ParseRedisUrl(c.url);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(a.db, c.db);
    EXPECT_EQ(a.user, c.user);
    EXPECT_EQ(a.password, c.password);
    EXPECT_EQ(a.Text().find("s3cr"), std::string::npos) << a.Text();
}

INSTANTIATE_TEST_SUITE_P(Forms, RedisUrlTest,
                         testing::Values(UrlCase{"redis://10.0.0.5:6380/2", "10.0.0.5", 6380, 2, "", ""},
                                         UrlCase{"redis://cache", "cache", 6379, 0, "", ""},
                                         UrlCase{"redis://cache/", "cache", 6379, 0, "", ""},
                                         UrlCase{"redis://:s3cr%40t@cache:7000/1", "cache", 7000, 1, "", "s3cr@t"},
                                         UrlCase{"redis://s3cret@cache", "cache", 6379, 0, "", "s3cret"},
                                         UrlCase{"redis://nimbo:s3cret@cache/3", "cache", 6379, 3, "nimbo", "s3cret"},
                                         UrlCase{"redis://[::1]:6379/0", "::1", 6379, 0, "", ""}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(RedisUrl, RefusesWhatItCannotUseWithoutShowingThePassword) {
    for (const char* url : {"http://cache:6379", "rediss://:s3cret@cache:6380", "redis://:s3cret@cache:99999",
                            "redis://:s3cret@cache:port", "redis://:s3cret@cache/db1", "redis://:s3cret@cache/-1",
                            "not a url"}) {
        try {
            ParseRedisUrl(url);
            ADD_FAILURE() << "accepted " << url;
        } catch (const RedisError& e) {
            EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
        }
    }
}

TEST(RedisUrl, TextNamesTheServerOnly) {
    EXPECT_EQ(ParseRedisUrl("redis://u:s3cret@cache:7000/4").Text(), "cache:7000/4");
}

}  // namespace
}  // namespace tessel::redis
