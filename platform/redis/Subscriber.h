// A subscriber to Redis publish/subscribe channels: one connection of its own and one thread that
// hands every message to a callback, reconnecting with backoff and subscribing again while the
// server is away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/redis/RedisClient.h"

namespace tessel::redis {

struct SubscriberOptions {
    Address address;
    std::chrono::milliseconds timeout{200};  // connecting, and each answer of the server
    std::chrono::milliseconds backoffMax{2000};
    // A PING this often on a quiet connection; no answer within the timeout (at least the ping
    // interval: a busy server is not taken for a dead one) means the connection is dead (a server
    // that vanished without closing it).
    std::chrono::milliseconds pingInterval{1000};
    // An operator line: at most one a minute while the server is away, one when it is back.
    std::function<void(const std::string&)> warn;
};

// Messages published while the subscriber is not connected are lost (Redis keeps none).
class Subscriber {
  public:
    // Called on the subscriber's thread, one message at a time, in the order they arrived. An
    // exception it throws is reported through warn and the message is dropped.
    using MessageHandler = std::function<void(const std::string& channel, const std::string& message)>;

    // Starts the thread at once; it connects and subscribes to the channels (exact names, no
    // patterns) in the background.
    Subscriber(SubscriberOptions options, std::vector<std::string> channels, MessageHandler onMessage);
    // Stops: the thread ends within about the timeout, even while a handler call would follow.
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // Whether the connection is up and every channel is subscribed now.
    bool Subscribed() const;
    // Waits until Subscribed() or the time is up; answers Subscribed().
    bool WaitSubscribed(std::chrono::milliseconds limit) const;
    // How many times the channels were subscribed (1 after the first time, +1 per reconnection).
    std::uint64_t Subscriptions() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::redis
