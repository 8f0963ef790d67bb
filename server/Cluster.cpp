#include "server/Cluster.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/redis/RedisSessionStore.h"
#include "server/LogWriter.h"
#include "system/Snowflake.h"

namespace tessel {

std::string DefaultInstanceName(int APort) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) std::snprintf(host, sizeof host, "localhost");
  return std::string(host) + ":" + std::to_string(APort);
}

namespace {
std::atomic<TCluster*> gActive{nullptr};
constexpr std::chrono::milliseconds kSessionReadCache{50};
}  // namespace

TCluster* TCluster::Active() { return gActive.load(); }

TCluster::~TCluster() {
  if (FWorkerLease) TSnowflakeIdWorker::GetInstance().SetWorkerLease({});
  TCluster* self = this;
  gActive.compare_exchange_strong(self, nullptr);
}

std::unique_ptr<TCluster> TCluster::FromSettings(const TSettings& ASettings) {
  const std::string url = ASettings.RedisUrl();
  if (url.empty()) return nullptr;
  redis::ClientOptions options;
  try {
    options.address = redis::ParseRedisUrl(url);
  } catch (const redis::RedisError& e) {
    throw std::runtime_error(std::string("[cluster] redis_url cannot be used: ") + e.what());
  }
  options.timeout = std::chrono::milliseconds(std::clamp(ASettings.ClusterCommandTimeout(), 10, 10000));
  options.warn = [](const std::string& ALine) { GetLogWriter().Write(ltWarning, ALine); };
  auto cluster = std::unique_ptr<TCluster>(new TCluster);
  try {
    cluster->FRedis = std::make_shared<redis::Client>(std::move(options));
  } catch (const redis::RedisError& e) {
    throw std::runtime_error(std::string("[cluster] redis_url is set, but ") + e.what());
  }
  cluster->FKeyPrefix = ASettings.ClusterKeyPrefix();
  cluster->FInstanceName = ASettings.ClusterInstanceName();
  if (cluster->FInstanceName.empty()) cluster->FInstanceName = DefaultInstanceName(ASettings.Port());
  // A session read from Redis serves this instance's calls for 50 ms: a Logout on another instance
  // holds here within that.
  cluster->FSessions = std::make_shared<redis::RedisSessionStore>(cluster->FRedis, cluster->FKeyPrefix,
                                                                  std::chrono::seconds(30), kSessionReadCache);
  cluster->FSmsSessions =
      std::make_shared<redis::RedisSessionStore>(cluster->FRedis, cluster->FKeyPrefix + "sms:", std::chrono::seconds(5));
  gActive = cluster.get();
  GetLogWriter().Write(ltInfo, "cluster mode: instance " + cluster->FInstanceName + ", shared state in Redis at " +
                                   cluster->FRedis->ServerAddress().Text());
  return cluster;
}

int TCluster::SnowflakeWorker(int ADatacenter, int APreferred) {
  if (!FWorkerLease) {
    const std::string prefix = FKeyPrefix + "snowflake:" + std::to_string(ADatacenter) + ":";
    try {
      FWorkerLease = std::make_unique<redis::SlotLease>(
          FRedis, prefix, 32, APreferred, FInstanceName, std::chrono::seconds(30),
          [](const std::string& ALine) { GetLogWriter().Write(ltError, "Snowflake worker id: " + ALine); });
    } catch (const redis::RedisError& e) {
      throw std::runtime_error("cannot lease a Snowflake worker id of data centre " + std::to_string(ADatacenter) +
                               " from Redis, not starting: " + e.what());
    }
    // Every id asks the lease first: none goes out while this instance is not sure of its worker id.
    const std::string refusal = "no Snowflake worker id of data centre " + std::to_string(ADatacenter) +
                                " is leased from " + "Redis at " + FRedis->ServerAddress().Text() +
                                " now (Redis not reachable, or none of the 32 free): no ids until one is";
    TSnowflakeIdWorker::GetInstance().SetWorkerLease([lease = FWorkerLease.get(), refusal](std::string& AWhy) {
      const int slot = lease->Slot();
      if (slot < 0) AWhy = refusal;
      return slot;
    });
    if (FWorkerLease->Slot() >= 0)
      GetLogWriter().Write(ltInfo, "cluster mode: Snowflake worker id " + std::to_string(FWorkerLease->Slot()) +
                                       " of data centre " + std::to_string(ADatacenter) + " leased by " + FInstanceName);
    else
      GetLogWriter().Write(ltWarning, "cluster mode: " + refusal + "; it is leased once Redis answers");
  }
  const int slot = FWorkerLease->Slot();
  return slot >= 0 ? slot : std::clamp(APreferred, 0, 31);
}

std::string TCluster::NotReadyReason() {
  if (FRedis->Ping()) return {};
  return "Redis at " + FRedis->ServerAddress().Text() + " not reachable";
}

}  // namespace tessel
