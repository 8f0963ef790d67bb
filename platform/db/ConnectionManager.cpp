#include "platform/db/ConnectionManager.h"

#include <algorithm>
#include "system/Utils.h"

namespace tessel::db {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string_view MonitorEventKindName(MonitorEventKind kind) {
    static constexpr std::string_view kNames[] = {
        "ekLiveCycle",  "ekError",     "ekConnConnect", "ekConnTransact", "ekConnService", "ekCmdPrepare",
        "ekCmdExecute", "ekCmdDataIn", "ekCmdDataOut",  "ekAdaptUpdate",  "ekVendor",      "ekComponent"};
    const auto i = static_cast<std::size_t>(kind);
    return i < std::size(kNames) ? kNames[i] : std::string_view("ekUnknown");
}

void MonitorLink::SetOutput(Output output) {
    auto shared = output ? std::make_shared<const Output>(std::move(output)) : nullptr;
    std::lock_guard guard(lock_);
    output_ = std::move(shared);
}

void MonitorLink::Notify(MonitorEventKind kind, std::string_view className, std::string_view objectName,
                         std::string_view message) const {
    if (!Wants(kind)) return;
    std::shared_ptr<const Output> out;
    {
        std::lock_guard guard(lock_);
        out = output_;
    }
    if (out) (*out)(kind, className, objectName, message);
}

PoolSettings PoolSettings::From(const ConnectionParams& p) {
    PoolSettings s;
    s.pooled = p.GetBool("Pooled", false);
    s.maximumItems = std::max<std::int64_t>(p.GetInt("POOL_MaximumItems", s.maximumItems), 1);
    s.expireMs = std::max<std::int64_t>(p.GetInt("POOL_ExpireTimeout", s.expireMs), 0);
    s.cleanupMs = std::max<std::int64_t>(p.GetInt("POOL_CleanupTimeout", s.cleanupMs), 10);
    return s;
}

ConnectionManager::ConnectionManager() {
    cleaner_ = std::jthread([this](std::stop_token stop) { CleanupLoop(stop); });
}

ConnectionManager::~ConnectionManager() {
    cleaner_.request_stop();
    changed_.notify_all();
    if (cleaner_.joinable()) cleaner_.join();
    // Idle links close with the pools.
}

ConnectionManager& ConnectionManager::Instance() {
    static ConnectionManager manager;
    return manager;
}

std::string ConnectionManager::Key(std::string_view name) {
    return UpperCase(name);
}

std::string ConnectionManager::AddDefinition(std::string_view text) {
    ConnectionParams params = ConnectionParams::Parse(text);
    const std::string name = params.Get("Name");
    if (name.empty()) throw DatabaseError("connection definition has no Name entry: " + params.MaskedText());
    AddDefinition(name, params);
    return name;
}

void ConnectionManager::AddDefinition(std::string_view name, const ConnectionParams& given) {
    if (name.empty()) throw DatabaseError("connection definition name is empty");
    ConnectionParams params = given;
    params.Set("Name", std::string(name));
    const PoolSettings settings = PoolSettings::From(params);
    std::deque<Idle> closing;
    {
        std::lock_guard guard(lock_);
        const std::string key = Key(name);
        auto it = pools_.find(key);
        if (it == pools_.end()) {
            Pool pool;
            pool.generation = retired_.count(key) ? retired_[key] + 1 : 1;
            pool.born = pool.generation;
            retired_.erase(key);
            it = pools_.emplace(key, std::move(pool)).first;
        } else if (!(it->second.params == params)) {
            // Changed parameters: links opened with the old ones are not lent again.
            closing.swap(it->second.idle);
            ++it->second.generation;
        }
        it->second.name = std::string(name);
        it->second.params = std::move(params);
        it->second.settings = settings;
        settingsChanged_ = true;
    }
    changed_.notify_all();
}

bool ConnectionManager::RemoveDefinition(std::string_view name) {
    std::deque<Idle> closing;
    {
        std::lock_guard guard(lock_);
        auto it = pools_.find(Key(name));
        if (it == pools_.end()) return false;
        closing.swap(it->second.idle);
        retired_[it->first] = it->second.generation;
        pools_.erase(it);
    }
    changed_.notify_all();
    return true;
}

bool ConnectionManager::HasDefinition(std::string_view name) const {
    std::lock_guard guard(lock_);
    return pools_.count(Key(name)) > 0;
}

std::optional<ConnectionParams> ConnectionManager::FindDefinition(std::string_view name) const {
    std::lock_guard guard(lock_);
    auto it = pools_.find(Key(name));
    if (it == pools_.end()) return std::nullopt;
    return it->second.params;
}

ConnectionParams ConnectionManager::Definition(std::string_view name) const {
    auto p = FindDefinition(name);
    if (!p) throw DatabaseError("connection definition '" + std::string(name) + "' is not registered");
    return *p;
}

std::optional<PoolSettings> ConnectionManager::PoolSettingsOf(std::string_view name) const {
    std::lock_guard guard(lock_);
    auto it = pools_.find(Key(name));
    if (it == pools_.end()) return std::nullopt;
    return it->second.settings;
}

std::vector<std::string> ConnectionManager::DefinitionNames() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> names;
    for (const auto& [key, pool] : pools_) names.push_back(pool.name);
    return names;
}

void ConnectionManager::CloseDefinition(std::string_view name) {
    std::deque<Idle> closing;
    {
        std::lock_guard guard(lock_);
        auto it = pools_.find(Key(name));
        if (it == pools_.end()) return;
        closing.swap(it->second.idle);
        ++it->second.generation;
    }
    changed_.notify_all();
}

void ConnectionManager::CloseAll() {
    std::vector<std::deque<Idle>> closing;
    {
        std::lock_guard guard(lock_);
        for (auto& [key, pool] : pools_) {
            closing.push_back(std::move(pool.idle));
            pool.idle.clear();
            ++pool.generation;
        }
    }
    changed_.notify_all();
}

ConnectionManager::PoolState ConnectionManager::StateOf(std::string_view name) const {
    std::lock_guard guard(lock_);
    auto it = pools_.find(Key(name));
    if (it == pools_.end()) return {};
    return PoolState{it->second.idle.size(), it->second.lent};
}

void ConnectionManager::Cleanup() {
    std::vector<Idle> closing;
    {
        std::lock_guard guard(lock_);
        const auto now = Clock::now();
        for (auto& [key, pool] : pools_) {
            const auto expire = std::chrono::milliseconds(pool.settings.expireMs);
            auto& idle = pool.idle;
            for (auto it = idle.begin(); it != idle.end();) {
                if (now - it->since >= expire) {
                    closing.push_back(std::move(*it));
                    it = idle.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    if (!closing.empty()) changed_.notify_all();
}

void ConnectionManager::CleanupLoop(std::stop_token stop) {
    std::unique_lock guard(lock_);
    auto last = Clock::now();
    while (!stop.stop_requested()) {
        std::int64_t interval = 30000;
        for (const auto& [key, pool] : pools_)
            if (pool.settings.pooled) interval = std::min(interval, pool.settings.cleanupMs);
        // A settings change wakes the loop to take the new interval; the sweep stays due from the last one.
        const bool changed = changed_.wait_until(guard, stop, last + std::chrono::milliseconds(interval),
                                                 [this] { return settingsChanged_; });
        if (stop.stop_requested()) break;
        settingsChanged_ = false;
        if (changed) continue;
        guard.unlock();
        Cleanup();
        guard.lock();
        last = Clock::now();
    }
}

PooledLink ConnectionManager::Acquire(std::string_view name) {
    const std::string key = Key(name);
    std::unique_lock guard(lock_);
    const auto deadline = Clock::now() + acquireWait_.load();
    // Gives back the slot counted in `lent` for a link that did not come about (lock held).
    auto releaseSlot = [&] {
        if (auto again = pools_.find(key); again != pools_.end() && again->second.lent > 0)
            --again->second.lent;
    };
    for (;;) {
        auto it = pools_.find(key);
        if (it == pools_.end())
            throw DatabaseError("connection definition '" + std::string(name) + "' is not registered");
        Pool& pool = it->second;
        PooledLink lease;
        lease.definition = pool.name;
        lease.generation = pool.generation;
        lease.pooled = pool.settings.pooled;
        if (!pool.settings.pooled) {
            const ConnectionParams params = pool.params;
            ++pool.lent;
            guard.unlock();
            try {
                lease.link = FindDriver(params.Get("DriverID"))->Open(params);
            } catch (...) {
                guard.lock();
                releaseSlot();
                throw;
            }
            return lease;
        }
        if (!pool.idle.empty()) {
            Idle idle = std::move(pool.idle.back());
            pool.idle.pop_back();
            ++pool.lent;
            guard.unlock();
            if ((!idle.suspect && Clock::now() - idle.since < idleCheckAfter_.load()) || idle.link->Ping()) {
                lease.link = std::move(idle.link);
                return lease;
            }
            idle.link.reset();  // dead: close it and look again
            guard.lock();
            releaseSlot();
            continue;
        }
        if (static_cast<std::int64_t>(pool.lent) < pool.settings.maximumItems) {
            const ConnectionParams params = pool.params;
            ++pool.lent;
            guard.unlock();
            try {
                lease.link = FindDriver(params.Get("DriverID"))->Open(params);
            } catch (...) {
                guard.lock();
                releaseSlot();
                guard.unlock();
                changed_.notify_all();
                throw;
            }
            return lease;
        }
        const std::int64_t max = pool.settings.maximumItems;
        ++acquiring_;
        const std::cv_status waited = changed_.wait_until(guard, deadline);
        --acquiring_;
        if (waited == std::cv_status::timeout && Clock::now() >= deadline) {
            auto again = pools_.find(key);
            if (again != pools_.end() && again->second.idle.empty() &&
                static_cast<std::int64_t>(again->second.lent) >= again->second.settings.maximumItems)
                throw DatabaseError("connection pool of definition '" + std::string(name) +
                                    "' is exhausted: all " + std::to_string(max) +
                                    " links (POOL_MaximumItems) are in use");
        }
    }
}

void ConnectionManager::Release(PooledLink lease, bool reusable) noexcept {
    std::unique_ptr<DriverConnection> closing;
    bool wake = false;
    {
        std::lock_guard guard(lock_);
        wake = acquiring_ > 0;
        auto it = pools_.find(Key(lease.definition));
        if (it == pools_.end()) {
            closing = std::move(lease.link);
        } else {
            Pool& pool = it->second;
            if (pool.lent > 0 && lease.generation >= pool.born) --pool.lent;
            if (reusable && lease.link && pool.settings.pooled && lease.generation == pool.generation &&
                !lease.link->InTransaction()) {
                pool.idle.push_back(Idle{std::move(lease.link), Clock::now()});
            } else {
                closing = std::move(lease.link);
                // A link given up (lost, or left in a state it cannot be reused in) says that the
                // server may have ended its siblings too: each idle one is pinged before it is lent,
                // so that a statement run again after a loss does not meet a second dead link.
                if (!reusable)
                    for (Idle& idle : pool.idle) idle.suspect = true;
            }
        }
    }
    // Only callers waiting for a link care (waking the cleanup thread on every return would cost a
    // thread switch per call).
    if (wake) changed_.notify_all();
    // `closing` closes the link here, outside the lock.
}

}  // namespace tessel::db
