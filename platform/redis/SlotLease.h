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
//
// Slot() counts only while the lease is sure to hold: it is -1 from the moment the last confirmed
// renewal is older than five sixths of the lifetime (Redis away: another owner may take the slot
// once the key runs out), and until a slot is taken again. While none is held, a slot is tried
// for every half second: the one held before, else the lowest free one.
class SlotLease {
  public:
    // Takes `preferred` when it is free (and within [0, count)), else the lowest free slot. Throws
    // RedisError "no free slot ..." when Redis answers and all are held; when Redis cannot be
    // reached, starts without a slot (Slot() -1) and takes one once Redis answers.
    SlotLease(std::shared_ptr<Client> client, std::string keyPrefix, int count, int preferred, std::string owner,
              std::chrono::milliseconds lifetime = std::chrono::seconds(30),
              std::function<void(const std::string&)> warn = {});
    ~SlotLease();
    SlotLease(const SlotLease&) = delete;
    SlotLease& operator=(const SlotLease&) = delete;

    // The slot held now, or -1 (see above). Thread-safe.
    int Slot() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::redis
