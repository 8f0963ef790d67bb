// The hiredis library, loaded when the first Redis client is made: a process that never talks to
// Redis never loads it (the cluster mode is the only user). For this folder's sources only: they
// call hiredis as lib::redisCommandArgv(...) instead of the library's own names.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <hiredis/hiredis.h>

namespace tessel::redis::lib {

struct Api {
    decltype(&::redisConnectWithTimeout) connectWithTimeout;
    decltype(&::redisSetTimeout) setTimeout;
    decltype(&::redisEnableKeepAlive) enableKeepAlive;
    decltype(&::redisCommandArgv) commandArgv;
    decltype(&::redisAppendCommandArgv) appendCommandArgv;
    decltype(&::redisAppendCommand) appendCommand;
    decltype(&::redisGetReply) getReply;
    decltype(&::redisGetReplyFromReader) getReplyFromReader;
    decltype(&::redisBufferRead) bufferRead;
    decltype(&::redisBufferWrite) bufferWrite;
    decltype(&::redisFree) free;
    decltype(&::freeReplyObject) freeReplyObject;
};

// The library's functions; loads it on the first call. Throws RedisError naming the library and
// its Debian package when it cannot be loaded (then the next call tries again). Thread-safe.
const Api& Load();

inline redisContext* redisConnectWithTimeout(const char* ip, int port, const struct timeval tv) {
    return Load().connectWithTimeout(ip, port, tv);
}
inline int redisSetTimeout(redisContext* c, const struct timeval tv) { return Load().setTimeout(c, tv); }
inline int redisEnableKeepAlive(redisContext* c) { return Load().enableKeepAlive(c); }
inline void* redisCommandArgv(redisContext* c, int argc, const char** argv, const size_t* argvlen) {
    return Load().commandArgv(c, argc, argv, argvlen);
}
inline int redisAppendCommandArgv(redisContext* c, int argc, const char** argv, const size_t* argvlen) {
    return Load().appendCommandArgv(c, argc, argv, argvlen);
}
inline int redisAppendCommand(redisContext* c, const char* command) { return Load().appendCommand(c, "%s", command); }
inline int redisGetReply(redisContext* c, void** reply) { return Load().getReply(c, reply); }
inline int redisGetReplyFromReader(redisContext* c, void** reply) { return Load().getReplyFromReader(c, reply); }
inline int redisBufferRead(redisContext* c) { return Load().bufferRead(c); }
inline int redisBufferWrite(redisContext* c, int* done) { return Load().bufferWrite(c, done); }
inline void redisFree(redisContext* c) { Load().free(c); }
inline void freeReplyObject(void* reply) { Load().freeReplyObject(reply); }

}  // namespace tessel::redis::lib

namespace tessel::redis {

// Owners of the library's connections and replies.
struct ContextFree {
    void operator()(redisContext* c) const { lib::redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
    void operator()(redisReply* r) const { lib::freeReplyObject(r); }
};
using RawReply = std::unique_ptr<redisReply, ReplyFree>;

inline timeval ToTimeval(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(ms.count() / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((ms.count() % 1000) * 1000);
    return tv;
}

// What went wrong on a connection, in an operator's words; empty when nothing did. A read that
// timed out says so (the library gives an empty text or the system's "Resource temporarily
// unavailable").
inline std::string ContextFailure(const redisContext* c) {
    if (c->err == 0) return {};
    if (c->err == REDIS_ERR_IO &&
        (c->errstr[0] == 0 || std::string_view(c->errstr).find("Resource temporarily") != std::string_view::npos))
        return "no answer within the timeout";
    return c->errstr;
}

}  // namespace tessel::redis
