// Loading hiredis at run time.
#include "platform/redis/Hiredis.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/redis/RedisClient.h"

#ifndef NIMBO_HIREDIS_SONAME
#error "NIMBO_HIREDIS_SONAME names the hiredis library to load (platform/redis/CMakeLists.txt sets it)"
#endif

namespace tessel::redis::lib {

namespace {

std::mutex gLock;
std::atomic<const Api*> gApi{nullptr};

template <class F>
void Resolve(void* handle, F& slot, const char* name) {
    void* symbol = ::dlsym(handle, name);
    if (!symbol)
        throw RedisError(std::string("the hiredis library " NIMBO_HIREDIS_SONAME " has no function ") + name +
                         " (another version than this build's?)");
    slot = reinterpret_cast<F>(symbol);
}

}  // namespace

const Api& Load() {
    if (const Api* api = gApi.load(std::memory_order_acquire)) return *api;
    std::lock_guard lock(gLock);
    if (const Api* api = gApi.load()) return *api;
    void* handle = ::dlopen(NIMBO_HIREDIS_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        throw RedisError(std::string("the cluster mode needs the hiredis library " NIMBO_HIREDIS_SONAME
                                     " (Debian package " NIMBO_HIREDIS_PACKAGE "), which cannot be loaded: ") +
                         (why ? why : "unknown error"));
    }
    auto api = new Api{};  // lives as long as the process, as the library does
    try {
        Resolve(handle, api->connectWithTimeout, "redisConnectWithTimeout");
        Resolve(handle, api->setTimeout, "redisSetTimeout");
        Resolve(handle, api->enableKeepAlive, "redisEnableKeepAlive");
        Resolve(handle, api->commandArgv, "redisCommandArgv");
        Resolve(handle, api->appendCommandArgv, "redisAppendCommandArgv");
        Resolve(handle, api->appendCommand, "redisAppendCommand");
        Resolve(handle, api->getReply, "redisGetReply");
        Resolve(handle, api->getReplyFromReader, "redisGetReplyFromReader");
        Resolve(handle, api->bufferRead, "redisBufferRead");
        Resolve(handle, api->bufferWrite, "redisBufferWrite");
        Resolve(handle, api->free, "redisFree");
        Resolve(handle, api->freeReplyObject, "freeReplyObject");
    } catch (...) {
        delete api;
        ::dlclose(handle);
        throw;
    }
    gApi.store(api, std::memory_order_release);
    return *api;
}

}  // namespace tessel::redis::lib
