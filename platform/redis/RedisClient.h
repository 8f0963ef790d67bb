// A blocking client of one Redis server: a pool of connections, a timeout on every command, and
// reconnection with backoff while the server is away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::redis {

// Any failure: unreachable server, timeout, refused password, or an error reply.
class RedisError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Where the server is: "redis://[[user]:password@]host[:port][/db]". Text() never shows the password.
struct Address {
    std::string host = "127.0.0.1";
    int port = 6379;
    int db = 0;
    std::string user;  // empty: the default user
    std::string password;
    std::string Text() const;  // "host:port/db"
};

// Throws RedisError naming what is wrong (never the password); "rediss://" is refused: this build
// has no TLS to Redis.
Address ParseRedisUrl(std::string_view url);

struct Reply {
    enum class Kind { Nil, Status, Integer, String, Array };
    Kind kind = Kind::Nil;
    std::int64_t integer = 0;
    std::string text;  // Status, String
    std::vector<Reply> elements;
    bool IsNil() const { return kind == Kind::Nil; }
};

struct ClientOptions {
    Address address;
    std::chrono::milliseconds timeout{200};  // connect and every command
    std::chrono::milliseconds backoffMax{2000};
    std::size_t maxIdle = 32;  // connections kept open between commands
    // An operator line: at most one a minute while the server is away, one when it is back.
    std::function<void(const std::string&)> warn;
};

// Thread-safe; every call blocks its thread for at most about the timeout, so call it only from
// threads that may wait (the worker pool, timers), never from a network thread. While the server is
// away, calls fail at once until the backoff allows the next connection try.
class Client {
  public:
    // Loads the hiredis library on the first one made in the process: throws RedisError naming
    // the library when it cannot be loaded.
    explicit Client(ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One command, its arguments binary-safe. An error reply throws RedisError with its text.
    Reply Command(const std::vector<std::string>& args);
    // Several commands on one connection in one round trip; the replies in order (an error reply
    // throws, after every reply was read).
    std::vector<Reply> Pipeline(const std::vector<std::vector<std::string>>& commands);
    // A PING: false when the server cannot be reached now (no throw).
    bool Ping();
    // The last known state: false from a failed try until a call succeeds again.
    bool Up() const;
    const Address& ServerAddress() const;
    std::chrono::milliseconds Timeout() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::redis
