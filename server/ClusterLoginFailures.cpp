#include "server/ClusterLoginFailures.h"

#include <algorithm>

namespace tessel {

namespace {

// KEYS[1] the key; ARGV now, lock at, lock for, forget after (ms). A lock that has run out starts
// the count over; answers {count, last, locked until}.
constexpr const char* kAddFailure = R"(
local now = tonumber(ARGV[1])
local lockAt = tonumber(ARGV[2])
local lockFor = tonumber(ARGV[3])
local forget = tonumber(ARGV[4])
local v = redis.call('HMGET', KEYS[1], 'count', 'locked')
local count = tonumber(v[1]) or 0
local locked = tonumber(v[2]) or 0
if locked ~= 0 and locked <= now then
  count = 0
  locked = 0
end
count = count + 1
if lockAt > 0 and count >= lockAt then locked = now + lockFor end
redis.call('HSET', KEYS[1], 'count', count, 'last', now, 'locked', locked)
redis.call('PEXPIRE', KEYS[1], math.max(forget, locked - now, 1))
return {count, now, locked}
)";

std::int64_t Ms(TLoginClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
TLoginClock::time_point FromMs(std::int64_t ms) {
  return ms == 0 ? TLoginClock::time_point{}
                 : TLoginClock::time_point(
                       std::chrono::duration_cast<TLoginClock::duration>(std::chrono::milliseconds(ms)));
}
std::int64_t Number(const redis::Reply& r) {
  if (r.kind == redis::Reply::Kind::Integer) return r.integer;
  if (r.kind == redis::Reply::Kind::String) {
    try {
      return std::stoll(r.text);
    } catch (const std::exception&) {
    }
  }
  return 0;
}

}  // namespace

TClusterLoginFailureStore::TClusterLoginFailureStore(std::shared_ptr<redis::Client> AClient, std::string AKeyPrefix)
    : FClient(std::move(AClient)), FPrefix(std::move(AKeyPrefix) + "login:") {}

TLoginFailures TClusterLoginFailureStore::Get(const std::string& AKey) {
  TLoginFailures f;
  try {
    const redis::Reply r = FClient->Command({"HMGET", FPrefix + AKey, "count", "last", "locked"});
    if (r.elements.size() == 3) {
      f.Count = static_cast<std::int32_t>(Number(r.elements[0]));
      f.LastFailure = FromMs(Number(r.elements[1]));
      f.LockedUntil = FromMs(Number(r.elements[2]));
    }
  } catch (const redis::RedisError&) {
  }
  return f;
}

TLoginFailures TClusterLoginFailureStore::AddFailure(const std::string& AKey, TLoginClock::time_point ANow,
                                                     std::int32_t ALockAt, std::chrono::seconds ALockFor,
                                                     std::chrono::seconds AForgetAfter) {
  TLoginFailures f;
  f.Count = 1;
  f.LastFailure = ANow;
  try {
    const redis::Reply r = FClient->Command(
        {"EVAL", kAddFailure, "1", FPrefix + AKey, std::to_string(Ms(ANow)), std::to_string(std::max(0, ALockAt)),
         std::to_string(ALockFor.count() * 1000), std::to_string(std::max<std::int64_t>(1, AForgetAfter.count()) * 1000)});
    if (r.elements.size() == 3) {
      f.Count = static_cast<std::int32_t>(Number(r.elements[0]));
      f.LastFailure = FromMs(Number(r.elements[1]));
      f.LockedUntil = FromMs(Number(r.elements[2]));
    }
  } catch (const redis::RedisError&) {
  }
  return f;
}

void TClusterLoginFailureStore::Clear(const std::string& AKey) {
  try {
    FClient->Command({"DEL", FPrefix + AKey});
  } catch (const redis::RedisError&) {
  }
}

}  // namespace tessel
