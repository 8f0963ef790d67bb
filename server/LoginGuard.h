// Login guessing throttle: failure counters per user name and per address, a growing wait between
// tries and a temporary lock, behind a small store interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

using TLoginClock = std::chrono::system_clock;

// The failures of one key (a user name, an address) since it was last cleared.
struct TLoginFailures {
    std::int32_t Count = 0;
    TLoginClock::time_point LastFailure{};
    TLoginClock::time_point LockedUntil{};  // in the past: not locked
};

// Where the counters live. The in-process store below is the default; a shared store (for several
// servers behind one address) implements the same three calls, each atomic for its key.
class ILoginFailureStore {
  public:
    virtual ~ILoginFailureStore() = default;
    // The counters of the key; a key never seen, or forgotten, reads as zero failures.
    virtual TLoginFailures Get(const std::string& AKey) = 0;
    // Adds one failure at ANow and, when the count reaches ALockAt (> 0), locks the key until
    // ANow + ALockFor. Answers the counters after the change. Counters quiet for AForgetAfter start
    // over at zero.
    virtual TLoginFailures AddFailure(const std::string& AKey, TLoginClock::time_point ANow, std::int32_t ALockAt,
                                      std::chrono::seconds ALockFor, std::chrono::seconds AForgetAfter) = 0;
    virtual void Clear(const std::string& AKey) = 0;
};

// Thread-safe map; entries quiet for longer than their forget period are dropped as others are added.
class TMemoryLoginFailureStore : public ILoginFailureStore {
  public:
    TLoginFailures Get(const std::string& AKey) override;
    TLoginFailures AddFailure(const std::string& AKey, TLoginClock::time_point ANow, std::int32_t ALockAt,
                              std::chrono::seconds ALockFor, std::chrono::seconds AForgetAfter) override;
    void Clear(const std::string& AKey) override;
    std::size_t Size();

  private:
    struct TEntry {
        TLoginFailures Failures;
        TLoginClock::time_point ForgetAt{};
    };
    std::mutex FLock;
    std::map<std::string, TEntry> FEntries;
    std::size_t FAddsSinceSweep = 0;
};

// The rules ([login] settings): FreeTries failures are answered at once; after each further one
// the key waits 1 s, 2 s, 4 s, ... up to DelayMax before a try is checked again; LockTries
// failures lock it for LockTime. 0 for LockTries: never locked; 0 for DelayMax: no waits.
struct TLoginThrottlePolicy {
    std::int32_t FreeTries = 5;
    std::chrono::seconds DelayMax{30};
    std::int32_t LockTries = 20;
    std::chrono::seconds LockTime{15 * 60};
};

// The keys of one login path's try: the user name (with the definition it is looked up in) and
// the peer address. A token check uses the address alone.
struct TLoginKeys {
    std::string User;     // "" when the try names no user
    std::string Address;  // the peer address as the listener saw it
};

// Whether a try may be checked at all. A refused try is answered with the path's usual failure
// state, whatever the password or token (a right one is refused too), and is not counted.
struct TLoginAdmission {
    bool Admitted = true;
    bool Locked = false;
    std::chrono::seconds Wait{0};  // until the next try is checked
};

class TLoginGuard {
  public:
    using TLockLog = std::function<void(const std::string& AKey, std::chrono::seconds ALockTime)>;
    explicit TLoginGuard(std::shared_ptr<ILoginFailureStore> AStore = std::make_shared<TMemoryLoginFailureStore>());

    void SetPolicy(const TLoginThrottlePolicy& APolicy);
    TLoginThrottlePolicy Policy() const;
    void SetClock(std::function<TLoginClock::time_point()> AClock);
    // Called once for each key that a failure locks (the server writes one log line).
    void SetLockLog(TLockLog ALog);
    void SetStore(std::shared_ptr<ILoginFailureStore> AStore);

    TLoginAdmission Admit(const TLoginKeys& AKeys);
    // A checked try that failed: counted for the user name and the address.
    void Failed(const TLoginKeys& AKeys);
    // A checked try that succeeded: the user name's counters start over (the address keeps its
    // own, so one good account does not clear guesses at others).
    void Succeeded(const TLoginKeys& AKeys);
    // Drops the counters of one key.
    void Forget(const std::string& AKey);

    // The wait after ACount failures under the policy.
    static std::chrono::seconds WaitAfter(std::int32_t ACount, const TLoginThrottlePolicy& APolicy);

  private:
    std::vector<std::string> KeysOf(const TLoginKeys& AKeys) const;

    mutable std::mutex FLock;
    TLoginThrottlePolicy FPolicy;
    std::function<TLoginClock::time_point()> FClock;
    TLockLog FLockLog;
    std::shared_ptr<ILoginFailureStore> FStore;
};

// The process-wide guard of every login path (remote Login, REST login, upload account check,
// session tokens), created on first use.
TLoginGuard& GetLoginGuard();

// Keys: a user of a definition (shared by every path that checks that Users table), the address
// of login tries, and the address of unknown-token tries (kept apart from the login address so
// that stale tokens do not lock logins).
std::string LoginUserKey(std::string_view ADefinition, std::string_view AUserName);
std::string LoginAddressKey(std::string_view AAddress);
std::string TokenAddressKey(std::string_view AAddress);

}  // namespace tessel
