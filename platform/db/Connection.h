// Connection: a database connection bound to a named definition (or private parameters), opened on
// demand from the definition's pool, with transactions, metadata and automatic reconnection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/ConnectionManager.h"
#include "platform/db/Driver.h"
#include "platform/db/Options.h"

namespace tessel::db {

// The four option groups that commands copy from their connection.
struct CommandOptions {
    ResourceOptions resource;
    UpdateOptions update;
    FormatOptions format;
    FetchOptions fetch;
    void RestoreDefaults() { *this = CommandOptions{}; }
    friend bool operator==(const CommandOptions&, const CommandOptions&) = default;
};

// Not thread-safe: one thread at a time (a pooled worker is lent to one call at a time).
//
// Tracing: when the definition says MonitorBy=Custom, connects, transactions, prepares, executions,
// parameters (names and types, never values), results and errors are reported to the manager's
// CustomMonitor() link.
//
// Reconnection: when the driver reports a lost link, the link is dropped. A statement that only
// reads (and every metadata call) is then retried once on a new link; any other statement fails
// with the driver's message, because it may have been carried out before the link broke, and the
// next use opens a new link. A transaction that was open is gone in either case (the error says so).
class Connection {
  public:
    // `definition` names a definition of `manager` (the process-wide one when null); may be empty
    // until SetDefinitionName or SetParams.
    explicit Connection(std::string definition = {}, ConnectionManager* manager = nullptr);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& DefinitionName() const noexcept { return definition_; }
    // Closes the connection when the name changes.
    void SetDefinitionName(std::string name);
    // Private parameters used instead of a registered definition (never pooled). Closes when changed.
    void SetParams(ConnectionParams params);

    // Opens a link now (a no-op when open). Throws the driver's error, or DatabaseError for an unknown
    // definition or an unavailable driver.
    void Open();
    // Rolls back an open transaction and gives the link back (to the pool when pooled). Never throws.
    void Close() noexcept;
    bool Connected() const noexcept { return lease_.link != nullptr; }

    bool AutoReconnect() const noexcept { return autoReconnect_; }
    void SetAutoReconnect(bool on) noexcept { autoReconnect_ = on; }

    void StartTransaction();
    void Commit();
    void Rollback();
    bool InTransaction() const noexcept;

    // The driver id of the definition ("SQLite", "PG"), read without opening.
    std::string DriverId() const;
    std::int64_t ServerVersion();
    // DriverConnection::DbmsName of the link (opens it).
    std::string DbmsName();
    std::string ServerVersionText();
    // The character the server quotes identifiers with (DriverConnection::IdentifierQuoteChar);
    // opens the link when it is not open.
    char IdentifierQuoteChar();
    // DriverConnection::BindsDefaults of the link (opens it).
    bool BindsDefaults();

    std::vector<std::string> TableNames(std::string_view catalog = {}, std::string_view schema = {},
                                        std::string_view pattern = {});
    std::vector<std::string> FieldNames(std::string_view catalog, std::string_view schema,
                                        std::string_view table, std::string_view pattern = {});
    std::vector<std::string> KeyFieldNames(std::string_view catalog, std::string_view schema,
                                           std::string_view table);

    // Stored procedures (see DriverConnection). Running one is never repeated after a lost link.
    ProcedureInfo DescribeProcedure(std::string_view package, std::string_view name, int overload = 0);
    // `timeoutMs` > 0 limits the call (StatementTimeoutError past it), as for Execute.
    ExecResult ExecProcedure(const ProcedureInfo& routine, Params& params, std::int64_t timeoutMs = 0);

    // Runs a request on the link (opening it when needed).
    ExecResult Execute(const ExecRequest& request);
    void Prepare(std::string_view sql, Params* params = nullptr);
    // Runs requests in as few round trips as the driver can (DriverConnection::ExecuteBatch). Each
    // request is traced as its own execution; `adaptRowStates`, when given, names the change-set row
    // state of each request for the ekAdaptUpdate trace. A lost link is dropped as by Execute and
    // comes back as the batch's error (never repeated); other errors come back there too.
    BatchResult ExecuteBatch(std::span<const ExecRequest> requests,
                             std::span<const std::string_view> adaptRowStates = {});

    // Defaults copied into the commands of this connection; RestoreDefaultOptions resets them (and
    // lifts a LimitChanges).
    CommandOptions& DefaultOptions() noexcept { return options_; }
    const CommandOptions& DefaultOptions() const noexcept { return options_; }
    void RestoreDefaultOptions() {
        options_.RestoreDefaults();
        limit_ = ChangeRights{};
    }

    // The kinds of change-set rows an apply on this connection may write (ApplyChanges refuses the
    // others whatever its own UpdateOptions say): the rights of the definition text
    // (DefinitionRights), narrowed by LimitChanges. A limit lasts until RestoreDefaultOptions or a
    // change of the definition name.
    struct ChangeRights {
        bool insert = true;
        bool update = true;
        bool del = true;
        friend bool operator==(const ChangeRights&, const ChangeRights&) = default;
    };
    void LimitChanges(ChangeRights rights) noexcept { limit_ = rights; }
    // Reads the definition (throws DatabaseError for an unknown one).
    ChangeRights AllowedChanges() const;

  private:
    template <typename Fn>
    auto Use(Fn&& fn, bool retryAfterLoss);
    void DropLink() noexcept;
    ConnectionParams CurrentParams() const;
    template <typename MakeMessage>
    void Trace(MonitorEventKind kind, MakeMessage&& make) const;
    // Runs `work`, tracing `what` + `text` under `kind` before and the error (ekError) when it throws.
    template <typename Work>
    auto Traced(MonitorEventKind kind, std::string_view what, std::string_view text, Work&& work);
    void TraceResult(const ExecResult& r) const;

    ConnectionManager* manager_;
    std::string definition_;
    std::optional<ConnectionParams> private_;
    PooledLink lease_;
    MonitorLink* monitor_ = nullptr;  // set while open, for MonitorBy=Custom
    bool autoReconnect_ = true;
    CommandOptions options_;
    ChangeRights limit_;
};

}  // namespace tessel::db
