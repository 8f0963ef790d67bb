// ConnectionManager: the process-wide registry of named connection definitions and their pools.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/db/Driver.h"

namespace tessel::db {

// Kinds of trace events (ordinals fixed: settings keep them as bit numbers).
enum class MonitorEventKind : std::uint8_t {
    ekLiveCycle,
    ekError,
    ekConnConnect,
    ekConnTransact,
    ekConnService,
    ekCmdPrepare,
    ekCmdExecute,
    ekCmdDataIn,
    ekCmdDataOut,
    ekAdaptUpdate,
    ekVendor,
    ekComponent,
};
std::string_view MonitorEventKindName(MonitorEventKind kind);  // "ekCmdExecute"

// The trace link of connections whose definition says MonitorBy=Custom. The owner installs an output
// and chooses what is reported; Notify is called on the thread that did the work. Parameter values
// are never traced (they may be passwords): only their names, types and sizes.
// Thread-safe; the output is called without the link's lock held.
class MonitorLink {
  public:
    using Output = std::function<void(MonitorEventKind kind, std::string_view className,
                                      std::string_view objectName, std::string_view message)>;
    // Reported before anything is set: errors, connects, prepares, executes, data in/out, updates.
    static constexpr std::uint32_t kDefaultKinds =
        (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7) | (1u << 8) | (1u << 9);

    void SetTracing(bool on) noexcept { tracing_ = on; }
    bool Tracing() const noexcept { return tracing_; }
    // Bit n set = kind n is reported.
    void SetEventKinds(std::uint32_t mask) noexcept { kinds_ = mask; }
    std::uint32_t EventKinds() const noexcept { return kinds_; }
    void SetOutput(Output output);
    bool Wants(MonitorEventKind kind) const noexcept {
        return tracing_ && ((kinds_.load() >> static_cast<unsigned>(kind)) & 1u);
    }
    void Notify(MonitorEventKind kind, std::string_view className, std::string_view objectName,
                std::string_view message) const;

  private:
    std::atomic<bool> tracing_ = false;
    std::atomic<std::uint32_t> kinds_ = kDefaultKinds;
    mutable std::mutex lock_;
    std::shared_ptr<const Output> output_;
};

// Pool settings of one definition, read from its parameters.
struct PoolSettings {
    bool pooled = false;             // Pooled
    std::int64_t maximumItems = 200;  // POOL_MaximumItems: most links open at once (lent + idle)
    std::int64_t expireMs = 90000;   // POOL_ExpireTimeout: an idle link older than this is closed
    std::int64_t cleanupMs = 30000;  // POOL_CleanupTimeout: how often idle links are checked
    // Throws DatabaseError for a malformed value (naming the key and the value).
    static PoolSettings From(const ConnectionParams& params);
};

// A link lent by the manager. Give it back with Release (Connection does this for you).
struct PooledLink {
    std::unique_ptr<DriverConnection> link;
    std::string definition;        // registered name as written
    std::uint64_t generation = 0;  // the pool's generation when lent
    bool pooled = false;
};

// Definitions are `Key=Value;...` texts (ConnectionParams); names are compared without case. There is
// no definition file: definitions live from AddDefinition until RemoveDefinition or the end of the process.
//
// Pooling (Pooled=True): links are kept open after use and lent again; at most POOL_MaximumItems are
// open at once (a borrower waits up to SetAcquireWait, then fails); idle links unused for
// POOL_ExpireTimeout ms are closed by a cleanup that runs every POOL_CleanupTimeout ms; a link idle for
// more than a few seconds is checked (Ping) before it is lent again, and a dead one is replaced.
// Without pooling every Acquire opens a new link and Release closes it.
//
// Thread-safe. Links are opened and closed outside the lock.
class ConnectionManager {
  public:
    ConnectionManager();
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // The process-wide manager. Touch it at program start so that it outlives every Connection.
    static ConnectionManager& Instance();

    // Lost links are reopened on the next use of a Connection (default on).
    void SetAutoReconnect(bool on) noexcept { autoReconnect_ = on; }
    bool AutoReconnect() const noexcept { return autoReconnect_; }
    // A pooled link idle for longer than this is pinged before it is lent (default 5000 ms).
    void SetIdleCheckAfter(std::chrono::milliseconds after) noexcept { idleCheckAfter_ = after; }

    // The trace link for definitions with MonitorBy=Custom (always present).
    MonitorLink& CustomMonitor() noexcept { return monitor_; }

    // How long Acquire waits for a link when a pool is exhausted (default 10000 ms).
    void SetAcquireWait(std::chrono::milliseconds wait) noexcept { acquireWait_ = wait; }

    // Adds or replaces the definition named by the text's Name entry; returns that name. Throws
    // DatabaseError when the text has no Name, or a pool setting is malformed.
    std::string AddDefinition(std::string_view text);
    // Adds or replaces a definition under `name` (the text's Name entry is set to it).
    void AddDefinition(std::string_view name, const ConnectionParams& params);
    // Removes the definition and closes its idle links; lent links are closed when they come back.
    bool RemoveDefinition(std::string_view name);
    bool HasDefinition(std::string_view name) const;
    std::optional<ConnectionParams> FindDefinition(std::string_view name) const;
    // Throws DatabaseError "connection definition 'X' is not registered".
    ConnectionParams Definition(std::string_view name) const;
    std::vector<std::string> DefinitionNames() const;
    // The pool settings as this manager read them from the definition; nullopt for an unknown name.
    std::optional<PoolSettings> PoolSettingsOf(std::string_view name) const;

    // Closes the pooled links of one definition (idle now, lent ones when given back). The definition
    // stays registered. Unknown names are ignored.
    void CloseDefinition(std::string_view name);
    void CloseAll();

    struct PoolState {
        std::size_t idle = 0;
        std::size_t lent = 0;
    };
    PoolState StateOf(std::string_view name) const;

    // Closes idle links older than their definition's POOL_ExpireTimeout (the cleanup thread calls it).
    void Cleanup();

    // A link for the definition: an idle pooled one or a new one. Throws DatabaseError for an unknown
    // definition, the driver's error when opening fails, or when the pool stays exhausted.
    PooledLink Acquire(std::string_view name);
    // Gives a link back. `reusable` false (the link broke, or its state is unknown) closes it.
    void Release(PooledLink lease, bool reusable) noexcept;

  private:
    struct Idle {
        std::unique_ptr<DriverConnection> link;
        std::chrono::steady_clock::time_point since;
        bool suspect = false;  // pinged before it is lent, whatever its idle time
    };
    struct Pool {
        std::string name;
        ConnectionParams params;
        PoolSettings settings;
        std::deque<Idle> idle;  // most recently returned at the back
        std::size_t lent = 0;
        std::uint64_t generation = 1;
        std::uint64_t born =
            1;  // generation when this definition was added (leases before it are not counted)
    };

    static std::string Key(std::string_view name);
    void CleanupLoop(std::stop_token stop);

    mutable std::mutex lock_;
    std::condition_variable_any changed_;           // a link came back, or settings changed
    bool settingsChanged_ = false;                  // wakes the cleanup thread to re-read its interval
    std::size_t acquiring_ = 0;                     // callers of Acquire waiting for a link to come back
    std::map<std::string, Pool> pools_;             // by upper-cased name
    std::map<std::string, std::uint64_t> retired_;  // generations of removed definitions
    std::atomic<bool> autoReconnect_ = true;
    std::atomic<std::chrono::milliseconds> acquireWait_ = std::chrono::milliseconds(10000);
    std::atomic<std::chrono::milliseconds> idleCheckAfter_ = std::chrono::milliseconds(5000);
    MonitorLink monitor_;
    std::jthread cleaner_;
};

}  // namespace tessel::db
