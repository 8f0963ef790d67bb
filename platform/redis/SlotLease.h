// One of a fixed number of numbered slots, held in Redis by one owner at a time and renewed while
// it is held (the Snowflake worker ids of a cluster's instances).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/redis/RedisClient.h"

namespace tessel::redis {

// The slot is the key "<keyPrefix><n>" holding the owner's text, with the lease's lifetime; a
// thread renews it every third of the lifetime. A slot whose owner died frees itself when its key
// expires. Destruction stops the renewal and gives the slot back.
class SlotLease {
  public:
    // Takes `preferred` when it is free (and within [0, count)), else the lowest free slot. Throws
    // RedisError "no free slot ..." when all are held, or when Redis cannot be reached.
    SlotLease(std::shared_ptr<Client> client, std::string keyPrefix, int count, int preferred, std::string owner,
              std::chrono::milliseconds lifetime = std::chrono::seconds(30),
              std::function<void(const std::string&)> warn = {});
    ~SlotLease();
    SlotLease(const SlotLease&) = delete;
    SlotLease& operator=(const SlotLease&) = delete;

    int Slot() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::redis
