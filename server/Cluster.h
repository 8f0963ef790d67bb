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
    // This instance's Snowflake worker id in the data centre, leased once (APreferred first when
    // free, else the lowest free one) and renewed until the cluster object goes. Throws
    // std::runtime_error with one line for the operator when none of the 32 is free or Redis
    // cannot be reached: ids of two instances must never collide.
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
