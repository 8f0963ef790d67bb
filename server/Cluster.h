// The cluster mode: the Redis server that the instances of one service share, and what each
// instance keeps there.
#pragma once

#include <memory>
#include <string>

#include "config/Settings.h"
#include "platform/http/SessionStore.h"
#include "platform/redis/RedisClient.h"
#include "platform/redis/SlotLease.h"

namespace tessel {

class TCluster {
  public:
    // Null when [cluster] redis_url is empty (nothing of Redis is used then). Throws
    // std::runtime_error with one line for the operator when the settings cannot be used. An
    // unreachable server does not stop the start: it is warned about and retried.
    static std::unique_ptr<TCluster> FromSettings(const TSettings& ASettings);
    // The process's cluster while one exists (the last made), else null; for services that keep
    // process-wide state of their own (the SMS code sessions).
    static TCluster* Active();
    ~TCluster();

    redis::Client& Redis() { return *FRedis; }
    const std::shared_ptr<redis::Client>& RedisShared() const { return FRedis; }
    const std::string& KeyPrefix() const { return FKeyPrefix; }
    const std::string& InstanceName() const { return FInstanceName; }
    // The sessions of the remote functions and the REST plugins, in Redis.
    const std::shared_ptr<http::SessionStore>& Sessions() const { return FSessions; }
    // The SMS code sessions (code, number, tries), in Redis under "<prefix>sms:".
    const std::shared_ptr<http::SessionStore>& SmsSessions() const { return FSmsSessions; }
    // "" when Redis answers a PING now; else why not, naming the address (for /ready). Blocks up to
    // the command timeout: worker threads only.
    std::string NotReadyReason();
    // Leases this instance's Snowflake worker id in the data centre once (APreferred first when
    // free, else the lowest free one), renewed until the cluster object goes, and makes the
    // process's Snowflake worker ask the lease before every id: while none is sure to be held
    // (Redis away for most of the lease's 30 s, or at the start) ids are refused with one clear
    // message, so ids of two instances never collide. Answers the worker id held now (APreferred
    // while none is). Throws std::runtime_error with one line for the operator when Redis answers
    // and none of the 32 is free.
    int SnowflakeWorker(int ADatacenter, int APreferred);

  private:
    std::shared_ptr<redis::Client> FRedis;
    std::unique_ptr<redis::SlotLease> FWorkerLease;
    std::string FKeyPrefix;
    std::string FInstanceName;
    std::shared_ptr<http::SessionStore> FSessions;
    std::shared_ptr<http::SessionStore> FSmsSessions;
};

// "host:port" of this machine for instance_name's default.
std::string DefaultInstanceName(int APort);

}  // namespace tessel
