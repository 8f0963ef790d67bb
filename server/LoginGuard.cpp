#include "server/LoginGuard.h"

#include <algorithm>

#include <fmt/format.h>

#include "server/LogWriter.h"
#include "system/Utils.h"

namespace tessel {

// ---- TMemoryLoginFailureStore ---------------------------------------------------------------------

TLoginFailures TMemoryLoginFailureStore::Get(const std::string& AKey) {
    std::lock_guard lock(FLock);
    const auto it = FEntries.find(AKey);
    return it == FEntries.end() ? TLoginFailures{} : it->second.Failures;
}

TLoginFailures TMemoryLoginFailureStore::AddFailure(const std::string& AKey, TLoginClock::time_point ANow,
                                                    std::int32_t ALockAt, std::chrono::seconds ALockFor,
                                                    std::chrono::seconds AForgetAfter) {
    std::lock_guard lock(FLock);
    if (++FAddsSinceSweep >= 1024) {
        FAddsSinceSweep = 0;
        std::erase_if(FEntries, [&](const auto& AEntry) { return AEntry.second.ForgetAt <= ANow; });
    }
    TEntry& entry = FEntries[AKey];
    TLoginFailures& f = entry.Failures;
    // Quiet long enough, or a lock that has run out: the count starts over.
    if (entry.ForgetAt <= ANow || (f.LockedUntil != TLoginClock::time_point{} && f.LockedUntil <= ANow)) f = {};
    ++f.Count;
    f.LastFailure = ANow;
    if (ALockAt > 0 && f.Count >= ALockAt) f.LockedUntil = ANow + ALockFor;
    entry.ForgetAt = std::max(ANow + AForgetAfter, f.LockedUntil);
    return f;
}

void TMemoryLoginFailureStore::Clear(const std::string& AKey) {
    std::lock_guard lock(FLock);
    FEntries.erase(AKey);
}

std::size_t TMemoryLoginFailureStore::Size() {
    std::lock_guard lock(FLock);
    return FEntries.size();
}

// ---- TLoginGuard ----------------------------------------------------------------------------------

TLoginGuard::TLoginGuard(std::shared_ptr<ILoginFailureStore> AStore)
    : FClock([] { return TLoginClock::now(); }), FStore(std::move(AStore)) {}

void TLoginGuard::SetPolicy(const TLoginThrottlePolicy& APolicy) {
    std::lock_guard lock(FLock);
    FPolicy = APolicy;
}

TLoginThrottlePolicy TLoginGuard::Policy() const {
    std::lock_guard lock(FLock);
    return FPolicy;
}

void TLoginGuard::SetClock(std::function<TLoginClock::time_point()> AClock) {
    std::lock_guard lock(FLock);
    FClock = std::move(AClock);
}

void TLoginGuard::SetLockLog(TLockLog ALog) {
    std::lock_guard lock(FLock);
    FLockLog = std::move(ALog);
}

void TLoginGuard::SetStore(std::shared_ptr<ILoginFailureStore> AStore) {
    std::lock_guard lock(FLock);
    FStore = std::move(AStore);
}

std::chrono::seconds TLoginGuard::WaitAfter(std::int32_t ACount, const TLoginThrottlePolicy& APolicy) {
    if (ACount <= APolicy.FreeTries || APolicy.DelayMax.count() <= 0) return std::chrono::seconds(0);
    const std::int32_t doublings = std::min(ACount - APolicy.FreeTries - 1, 30);
    return std::min(APolicy.DelayMax, std::chrono::seconds(std::int64_t{1} << doublings));
}

std::vector<std::string> TLoginGuard::KeysOf(const TLoginKeys& AKeys) const {
    std::vector<std::string> keys;
    if (!AKeys.User.empty()) keys.push_back(AKeys.User);
    if (!AKeys.Address.empty()) keys.push_back(AKeys.Address);
    return keys;
}

TLoginAdmission TLoginGuard::Admit(const TLoginKeys& AKeys) {
    std::unique_lock lock(FLock);
    const TLoginThrottlePolicy policy = FPolicy;
    const auto now = FClock();
    const auto store = FStore;
    lock.unlock();
    TLoginAdmission result;
    for (const std::string& key : KeysOf(AKeys)) {
        const TLoginFailures f = store->Get(key);
        if (f.LockedUntil > now) {
            result.Admitted = false;
            result.Locked = true;
            result.Wait = std::max(result.Wait, std::chrono::ceil<std::chrono::seconds>(f.LockedUntil - now));
            continue;
        }
        const auto next = f.LastFailure + WaitAfter(f.Count, policy);
        if (f.Count > 0 && next > now) {
            result.Admitted = false;
            result.Wait = std::max(result.Wait, std::chrono::ceil<std::chrono::seconds>(next - now));
        }
    }
    return result;
}

void TLoginGuard::Failed(const TLoginKeys& AKeys) {
    std::unique_lock lock(FLock);
    const TLoginThrottlePolicy policy = FPolicy;
    const auto now = FClock();
    const auto store = FStore;
    const TLockLog log = FLockLog;
    lock.unlock();
    const std::chrono::seconds forget = std::max(policy.LockTime, std::chrono::seconds(60)) + policy.DelayMax;
    for (const std::string& key : KeysOf(AKeys)) {
        const TLoginFailures f = store->AddFailure(key, now, policy.LockTries, policy.LockTime, forget);
        if (policy.LockTries > 0 && f.Count == policy.LockTries && log) log(key, policy.LockTime);
    }
}

void TLoginGuard::Succeeded(const TLoginKeys& AKeys) {
    std::unique_lock lock(FLock);
    const auto store = FStore;
    lock.unlock();
    if (!AKeys.User.empty()) store->Clear(AKeys.User);
}

void TLoginGuard::Forget(const std::string& AKey) {
    std::unique_lock lock(FLock);
    const auto store = FStore;
    lock.unlock();
    store->Clear(AKey);
}

TLoginGuard& GetLoginGuard() {
    static TLoginGuard guard;
    static std::once_flag once;
    std::call_once(once, [] {
        guard.SetLockLog([](const std::string& AKey, std::chrono::seconds ALockTime) {
            GetLogWriter().Write(ltWarning,
                                 fmt::format("登录失败次数过多，{} 已被锁定 {} 秒", AKey, ALockTime.count()));
        });
    });
    return guard;
}

std::string LoginUserKey(std::string_view ADefinition, std::string_view AUserName) {
    return fmt::format("user {}/{}", UpperCase(ADefinition), LowerCase(AUserName));
}

std::string LoginAddressKey(std::string_view AAddress) {
    return fmt::format("login address {}", AAddress);
}

std::string TokenAddressKey(std::string_view AAddress) {
    return fmt::format("token address {}", AAddress);
}

}  // namespace tessel
