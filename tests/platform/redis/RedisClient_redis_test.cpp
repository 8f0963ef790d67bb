// The Redis client against a real server: commands, refusals, and an outage with its recovery.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "RedisTestSupport.h"

namespace tessel::redis {
namespace {

using namespace std::chrono_literals;
using redistest::PrivateRedis;

TEST(RedisClient, CommandsAreBinarySafeAndErrorRepliesLeaveTheConnectionUsable) {
    NIMBO_SKIP_WITHOUT_REDIS();
    auto c = redistest::SharedClient();
    const std::string key = redistest::UniquePrefix() + "k";
    const std::string bytes("a\0b\r\n\xff", 6);
    EXPECT_EQ(c->Command({"SET", key, bytes, "PX", "5000"}).text, "OK");
    Reply got = c->Command({"GET", key});
    EXPECT_EQ(got.kind, Reply::Kind::String);
    EXPECT_EQ(got.text, bytes);
    EXPECT_THROW(c->Command({"INCR", key}), RedisError);  // not an integer
    EXPECT_TRUE(c->Command({"GET", key + "none"}).IsNil());
    auto replies = c->Pipeline({{"INCR", key + "n"}, {"INCR", key + "n"}, {"PEXPIRE", key + "n", "5000"}});
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[1].integer, 2);
    EXPECT_TRUE(c->Up());
}

TEST(RedisClient, AWrongPasswordIsRefusedWithoutShowingIt) {
    NIMBO_SKIP_WITHOUT_REDIS();
    ClientOptions o;
    o.address = redistest::SharedAddress();
    o.address.password = "wrong-s3cret";
    Client c(o);
    try {
        c.Command({"PING"});
        FAIL() << "a wrong password was accepted";
    } catch (const RedisError& e) {
        EXPECT_NE(std::string(e.what()).find("refused the password"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("wrong-s3cret"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(c.Up());
}

// Down: calls fail within the timeout (then at once during the backoff), one warning names the
// address; back: the same client works again and says so.
TEST(RedisClient, OutageFailsFastWarnsOnceAndRecoversWithoutANewClient) {
    NIMBO_SKIP_WITHOUT_REDIS();
    PrivateRedis server;
    server.Start();
    std::mutex m;
    std::vector<std::string> lines;
    ClientOptions o;
    o.address.port = server.Port();
    o.timeout = 200ms;
    o.backoffMax = 500ms;
    o.warn = [&](const std::string& line) {
        std::lock_guard lock(m);
        lines.push_back(line);
    };
    Client c(o);
    ASSERT_TRUE(c.Ping());
    server.Stop();
    for (int i = 0; i < 20; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_THROW(c.Command({"PING"}), RedisError);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    }
    EXPECT_FALSE(c.Up());
    {
        std::lock_guard lock(m);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("Redis at 127.0.0.1:" + std::to_string(server.Port()) + "/0 is unreachable"),
                  std::string::npos)
            << lines[0];
    }
    server.Start();
    bool back = false;
    for (int i = 0; i < 50 && !back; ++i) {
        back = c.Ping();
        if (!back) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(back);
    EXPECT_TRUE(c.Up());
    std::lock_guard lock(m);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("reachable again"), std::string::npos) << lines[1];
}

// Idle connections that a restarted server closed are noticed before use: no command fails for them.
TEST(RedisClient, AServerRestartedWhileIdleCostsNoFailedCommand) {
    NIMBO_SKIP_WITHOUT_REDIS();
    PrivateRedis server;
    server.Start();
    int warnings = 0;
    ClientOptions o;
    o.address.port = server.Port();
    o.warn = [&](const std::string&) { ++warnings; };
    Client c(o);
    ASSERT_EQ(c.Pipeline({{"PING"}, {"PING"}}).size(), 2u);
    server.Stop();
    server.Start();
    EXPECT_EQ(c.Command({"PING"}).text, "PONG");
    EXPECT_EQ(warnings, 0);
}

TEST(RedisClient, ManyThreadsShareOneClient) {
    NIMBO_SKIP_WITHOUT_REDIS();
    auto c = redistest::SharedClient();
    const std::string key = redistest::UniquePrefix() + "count";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) c->Command({"INCR", key});
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(c->Command({"GET", key}).text, "1600");
    c->Command({"DEL", key});
}

}  // namespace
}  // namespace tessel::redis
