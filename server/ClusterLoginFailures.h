// The login failure counters of a cluster, kept in Redis so that tries spread over the instances
// count as one.
#pragma once

#include <memory>
#include <string>

#include "platform/redis/RedisClient.h"
#include "server/LoginGuard.h"

namespace tessel {

// One hash per key, "<prefix>login:<key>" (count, last failure, lock end in ms), changed by one
// script per failure so that two instances never lose a count; the key lives as long as its
// forget period or its lock. Redis unreachable: reads as no failures (a login then cannot open a
// session anyway) and the client warns. Blocking: worker threads only, as the logins run.
class TClusterLoginFailureStore : public ILoginFailureStore {
  public:
    TClusterLoginFailureStore(std::shared_ptr<redis::Client> AClient, std::string AKeyPrefix);
    TLoginFailures Get(const std::string& AKey) override;
    TLoginFailures AddFailure(const std::string& AKey, TLoginClock::time_point ANow, std::int32_t ALockAt,
                              std::chrono::seconds ALockFor, std::chrono::seconds AForgetAfter) override;
    void Clear(const std::string& AKey) override;

  private:
    std::shared_ptr<redis::Client> FClient;
    std::string FPrefix;
};

}  // namespace tessel
