// The Redis server of scripts/test-services.sh, and private servers for tests that stop one.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "platform/redis/RedisClient.h"

namespace tessel::redistest {

inline std::string Env(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

// The shared server's address, password included.
inline redis::Address SharedAddress() {
    redis::Address a;
    a.host = Env("NIMBO_REDIS_HOST", "127.0.0.1");
    a.port = std::atoi(Env("NIMBO_REDIS_PORT", "0").c_str());
    a.password = Env("NIMBO_REDIS_PASSWORD");
    return a;
}

inline std::shared_ptr<redis::Client> SharedClient(std::chrono::milliseconds timeout = std::chrono::milliseconds(500)) {
    redis::ClientOptions o;
    o.address = SharedAddress();
    o.timeout = timeout;
    return std::make_shared<redis::Client>(o);
}

// A key prefix no other test (or run) uses.
inline std::string UniquePrefix() {
    std::random_device rd;
    return "test:" + std::to_string(rd()) + std::to_string(rd()) + ":";
}

inline int FreePort() {
    // Bind to port 0 and read the port back through a throwaway Redis-free socket.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// A Redis server of the test's own (no password, nothing on disk), stopped by Stop or at the end.
class PrivateRedis {
  public:
    PrivateRedis() : port_(FreePort()) {}
    ~PrivateRedis() { Stop(); }
    int Port() const { return port_; }
    void Start() {
        const std::string server = Env("NIMBO_REDIS_SERVER", "/usr/bin/redis-server");
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string port = std::to_string(port_);
            ::execl(server.c_str(), server.c_str(), "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
                    "--appendonly", "no", "--dir", "/tmp", "--loglevel", "warning", "--logfile", "/dev/null",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        redis::ClientOptions o;
        o.address.port = port_;
        redis::Client probe(o);
        for (int i = 0; i < 100 && !probe.Ping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The server keeps its connections open and answers nothing until Resume (SIGSTOP, SIGCONT).
    void Pause() { ::kill(pid_, SIGSTOP); }
    void Resume() { ::kill(pid_, SIGCONT); }
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    int port_;
    pid_t pid_ = -1;
};

}  // namespace tessel::redistest

#define NIMBO_SKIP_WITHOUT_REDIS()                                                             \
    do {                                                                                       \
        if (!std::getenv("NIMBO_REDIS_PORT"))                                                  \
            GTEST_SKIP() << "NIMBO_REDIS_PORT not set (run through scripts/test-services.sh)"; \
    } while (0)
