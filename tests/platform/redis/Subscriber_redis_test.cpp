// The subscriber against real Redis servers: messages of its channels in order and byte for byte,
// a server that goes away and comes back (one warning, subscribed again, messages flow again), a
// server that never answers, and a stop that does not wait for any of them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "RedisTestSupport.h"
#include "platform/redis/Subscriber.h"

namespace tessel::redis {
namespace {

using namespace std::chrono_literals;

// What the subscriber delivered and warned, for the test thread to wait on.
struct Inbox {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<std::string> warnings;

    Subscriber::MessageHandler Handler() {
        return [this](const std::string& channel, const std::string& message) {
            std::lock_guard lock(mutex);
            messages.emplace_back(channel, message);
        };
    }
    std::function<void(const std::string&)> Warn() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            warnings.push_back(line);
        };
    }
    std::size_t Count() {
        std::lock_guard lock(mutex);
        return messages.size();
    }
    bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (Count() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    std::vector<std::string> Warnings() {
        std::lock_guard lock(mutex);
        return warnings;
    }
};

TEST(Subscriber, DeliversTheMessagesOfItsChannelsInOrderByteForByte) {
    NIMBO_SKIP_WITHOUT_REDIS();
    auto client = redistest::SharedClient();
    const std::string prefix = redistest::UniquePrefix();
    Inbox inbox;
    SubscriberOptions options;
    options.address = redistest::SharedAddress();
    options.warn = inbox.Warn();
    Subscriber subscriber(options, {prefix + "a", prefix + "b"}, inbox.Handler());
    ASSERT_TRUE(subscriber.WaitSubscribed(5s));
    const std::string binary("line\none\0two\r\n", 14);
    EXPECT_EQ(client->Command({"PUBLISH", prefix + "a", "first"}).integer, 1);
    client->Command({"PUBLISH", prefix + "other", "not subscribed"});
    client->Command({"PUBLISH", prefix + "b", binary});
    client->Command({"PUBLISH", prefix + "a", std::string(300000, 'x')});  // more than one read
    ASSERT_TRUE(inbox.WaitFor(3));
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(inbox.mutex);
    ASSERT_EQ(inbox.messages.size(), 3u);
    EXPECT_EQ(inbox.messages[0], std::make_pair(prefix + "a", std::string("first")));
    EXPECT_EQ(inbox.messages[1], std::make_pair(prefix + "b", binary));
    EXPECT_EQ(inbox.messages[2].second, std::string(300000, 'x'));
    EXPECT_TRUE(inbox.warnings.empty());
    EXPECT_EQ(subscriber.Subscriptions(), 1u);
}

TEST(Subscriber, SubscribesAgainWhenTheServerComesBackWithOneWarningMeanwhile) {
    NIMBO_SKIP_WITHOUT_REDIS();  // a private server of the same redis-server
    redistest::PrivateRedis server;
    server.Start();
    ClientOptions clientOptions;
    clientOptions.address.port = server.Port();
    Client client(clientOptions);
    Inbox inbox;
    SubscriberOptions options;
    options.address.port = server.Port();
    options.pingInterval = 200ms;
    options.backoffMax = 200ms;
    options.warn = inbox.Warn();
    Subscriber subscriber(options, {"push"}, inbox.Handler());
    ASSERT_TRUE(subscriber.WaitSubscribed(5s));
    client.Command({"PUBLISH", "push", "before"});
    ASSERT_TRUE(inbox.WaitFor(1));

    server.Stop();
    const auto down = std::chrono::steady_clock::now() + 5s;
    while (subscriber.Subscribed() && std::chrono::steady_clock::now() < down) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(subscriber.Subscribed());
    std::this_thread::sleep_for(1s);  // several backoff rounds
    ASSERT_EQ(inbox.Warnings().size(), 1u) << "one warning while it is away";
    EXPECT_NE(inbox.Warnings()[0].find("Redis at 127.0.0.1:" + std::to_string(server.Port()) + "/0: the subscription "
                                       "to push is lost"),
              std::string::npos)
        << inbox.Warnings()[0];

    server.Start();
    ASSERT_TRUE(subscriber.WaitSubscribed(5s));
    EXPECT_EQ(subscriber.Subscriptions(), 2u);
    EXPECT_EQ(client.Command({"PUBLISH", "push", "after"}).integer, 1);
    ASSERT_TRUE(inbox.WaitFor(2));
    {
        std::lock_guard lock(inbox.mutex);
        EXPECT_EQ(inbox.messages[1].second, "after");
    }
    ASSERT_EQ(inbox.Warnings().size(), 2u);
    EXPECT_NE(inbox.Warnings()[1].find("subscribed again to push"), std::string::npos) << inbox.Warnings()[1];
}

TEST(Subscriber, AConnectionThatStaysOpenButSilentIsTakenForDeadAfterAnUnansweredPing) {
    NIMBO_SKIP_WITHOUT_REDIS();  // a private server of the same redis-server
    redistest::PrivateRedis server;
    server.Start();
    Inbox inbox;
    SubscriberOptions options;
    options.address.port = server.Port();
    options.timeout = 100ms;
    options.pingInterval = 200ms;
    options.backoffMax = 200ms;
    options.warn = inbox.Warn();
    Subscriber subscriber(options, {"push"}, inbox.Handler());
    ASSERT_TRUE(subscriber.WaitSubscribed(5s));
    server.Pause();
    const auto paused = std::chrono::steady_clock::now();
    while (subscriber.Subscribed() && std::chrono::steady_clock::now() - paused < 5s)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(subscriber.Subscribed());
    // The warning follows the state on the subscriber's thread.
    while (inbox.Warnings().empty() && std::chrono::steady_clock::now() - paused < 5s)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(inbox.Warnings().empty());
    EXPECT_NE(inbox.Warnings()[0].find("no answer to a PING within 200 ms"), std::string::npos) << inbox.Warnings()[0];
    server.Resume();
    ASSERT_TRUE(subscriber.WaitSubscribed(5s));
    ClientOptions clientOptions;
    clientOptions.address.port = server.Port();
    Client client(clientOptions);
    EXPECT_GE(client.Command({"PUBLISH", "push", "awake"}).integer, 1);
    ASSERT_TRUE(inbox.WaitFor(1));
}

TEST(Subscriber, AServerThatNeverAnswersIsLeftAndStoppingWaitsForNothing) {
    // A listening socket that accepts and never says a word.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    Inbox inbox;
    SubscriberOptions options;
    options.address.port = ntohs(a.sin_port);
    options.timeout = 100ms;
    options.warn = inbox.Warn();
    auto subscriber = std::make_unique<Subscriber>(options, std::vector<std::string>{"push"}, inbox.Handler());
    EXPECT_FALSE(subscriber->WaitSubscribed(400ms));
    ASSERT_FALSE(inbox.Warnings().empty());
    EXPECT_NE(inbox.Warnings()[0].find("no answer within the timeout"), std::string::npos) << inbox.Warnings()[0];
    const auto started = std::chrono::steady_clock::now();
    subscriber.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    ::close(listener);
}

}  // namespace
}  // namespace tessel::redis
