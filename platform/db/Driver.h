// The driver interface of the database layer: errors, connection parameters, one live link per
// DriverConnection, and the registry that finds a driver by its id ("SQLite", "PG", ...).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db/DataSet.h"
#include "platform/db/Params.h"
#include "platform/db/SqlParams.h"
#include "platform/db/SqlTokenizer.h"

namespace tessel::db {

// Every failure of the database layer's connections and statements. A database's own error keeps the
// driver's message word for word; nativeCode / sqlState carry its codes when the driver has them.
class DatabaseError : public std::runtime_error {
  public:
    explicit DatabaseError(const std::string& message, std::string driverId = {}, int nativeCode = 0,
                           std::string sqlState = {})
        : std::runtime_error(message),
          driverId_(std::move(driverId)),
          nativeCode_(nativeCode),
          sqlState_(std::move(sqlState)) {}
    const std::string& DriverId() const noexcept { return driverId_; }
    int NativeCode() const noexcept { return nativeCode_; }
    const std::string& SqlState() const noexcept { return sqlState_; }

  private:
    std::string driverId_;
    int nativeCode_;
    std::string sqlState_;
};

// The driver id names no driver of this build, or its client library could not be loaded.
class DriverNotAvailableError : public DatabaseError {
  public:
    using DatabaseError::DatabaseError;
};

// A link could not be opened. what() names the driver and gives the server's own reason (and, once the
// connection layer has added it, the definition's name): the text for remote callers, which must not
// learn where the database lives. LogText() adds the database, host, port and login that were tried,
// for the operator's log. Neither ever holds the password.
class ConnectFailedError : public DatabaseError {
  public:
    ConnectFailedError(const std::string& message, std::string logText, std::string reason,
                       std::string driverId = {}, int nativeCode = 0, std::string sqlState = {})
        : DatabaseError(message, std::move(driverId), nativeCode, std::move(sqlState)),
          logText_(std::move(logText)),
          reason_(std::move(reason)) {}
    const std::string& LogText() const noexcept { return logText_; }
    // The server's (or client library's) reason alone, without the driver id or any location.
    const std::string& Reason() const noexcept { return reason_; }

  private:
    std::string logText_;
    std::string reason_;
};

// The text of a failure for the operator's log: LogText() of a failed connect, what() otherwise.
std::string LogTextOf(const std::exception& e);

// The link to the server broke (server gone, network cut). The connection is unusable; the next use
// of the owning Connection opens a new one.
class ConnectionLostError : public DatabaseError {
  public:
    using DatabaseError::DatabaseError;
};

// A statement ran longer than its CmdExecTimeout and was cancelled. The link stays usable; a
// transaction it ran in may have been ended by the server (PostgreSQL aborts it): roll it back.
class StatementTimeoutError : public DatabaseError {
  public:
    using DatabaseError::DatabaseError;
};

// A definition's parameters: `Key=Value;...` entries in their order. Keys are compared without case;
// a key given twice keeps its last value. Values cannot contain ";" (the text has no quoting).
class ConnectionParams {
  public:
    ConnectionParams() = default;
    // Entries without "=" are ignored; keys and values are taken as written (no trimming).
    static ConnectionParams Parse(std::string_view text);

    std::optional<std::string> Find(std::string_view key) const;
    std::string Get(std::string_view key, std::string_view fallback = {}) const;
    bool Has(std::string_view key) const { return Find(key).has_value(); }
    // "True"/"False" (any case) or a number (0 = false). Another text throws DatabaseError
    // naming the key and the value.
    bool GetBool(std::string_view key, bool fallback) const;
    // A decimal integer; another text throws DatabaseError naming the key and the value.
    std::int64_t GetInt(std::string_view key, std::int64_t fallback) const;
    void Set(std::string_view key, std::string value);
    bool Remove(std::string_view key);

    const std::vector<std::pair<std::string, std::string>>& Items() const noexcept { return items_; }
    // The definition text again, `Key=Value;...`.
    std::string ToString() const;
    // The same with the values of secret keys (Password, ...) replaced by "*****": for messages and logs.
    std::string MaskedText() const;
    static bool IsSecretKey(std::string_view key);

    friend bool operator==(const ConnectionParams&, const ConnectionParams&) = default;

  private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// The rights a definition text gives its connections: EnableInsert, EnableUpdate, EnableDelete and
// EnableDDL, each on unless its value holds the text "False" (with this case), the rule the server
// reads the same keys by. A definition with all four off is read-only: its links are opened
// read-only at the database as well (see each driver).
struct DefinitionRights {
    bool insert = true;
    bool update = true;
    bool del = true;
    bool ddl = true;
    bool ReadOnly() const noexcept { return !insert && !update && !del && !ddl; }
    static DefinitionRights Of(const ConnectionParams& params);
    friend bool operator==(const DefinitionRights&, const DefinitionRights&) = default;
};

// One execution asked of a driver.
struct ExecRequest {
    std::string_view sql;            // may hold several statements and `:name` marks
    const Params* params = nullptr;  // values looked up by name (without case); missing names bind NULL
    std::size_t firstRow = 0;        // array execution: parameter rows firstRow .. firstRow+rowCount-1
    std::size_t rowCount = 1;
    // Rows of each result set to skip and keep (-1 = all). The driver lets the database apply the
    // window when it can (LIMIT/OFFSET on a plain SELECT) and skips while fetching otherwise.
    std::int64_t skip = 0;
    std::int64_t max = -1;
    bool describeFields = true;  // fill required/key/auto-increment flags (may cost catalog reads)
    // Most milliseconds the execution may take (ResourceOptions.CmdExecTimeout); 0 = no limit. A
    // statement past it is cancelled by the server or the driver; the Connection reports that as
    // StatementTimeoutError.
    std::int64_t timeoutMs = 0;
    // What the caller already knows of `sql`, so that nobody reads the text again for it: its
    // `:name` marks (ParseSqlParams of sql under the default dialect) and its kinds of work (at
    // least those of ClassifySql). Unset: whoever needs them reads them from the text.
    const SqlParamList* marks = nullptr;
    std::optional<SqlAccessSet> access;
    // A NULL parameter value stands for DEFAULT, the column's own value, as if the INSERT left the
    // column out. Only for requests of ExecuteBatch on a link whose BindsDefaults() is true.
    bool nullIsDefault = false;
};

struct ExecResult {
    DataSetList sets;               // one per statement that returned columns, in order
    std::int64_t rowsAffected = 0;  // summed over the statements (and parameter rows)
    std::optional<std::int64_t> lastInsertId;
    // Values of output and input-output parameters that the driver read back itself (ODBC bound
    // output buffers), by parameter name, in mark order. Empty where the values come back as a
    // row (PG RETURNING and CALL, the out-parameter row of a MariaDB CALL): see
    // detail::WriteBackOutputs.
    std::vector<std::pair<std::string, Variant>> outputs;
};

// What DriverConnection::ExecuteBatch gives back.
struct BatchResult {
    std::vector<ExecResult> results;  // one per request that ran, in request order
    // The failure of request results.size() (a ConnectionLostError when the link broke); null when
    // every request ran. No request after it took effect.
    std::exception_ptr error;
    bool Ok() const noexcept { return !error; }
};

// A stored procedure or function as the database describes it.
struct ProcedureInfo {
    std::string qualifiedName;  // quoted by the database, ready to be put into a statement
    bool isFunction = true;     // false: a procedure (run with CALL)
    bool returnsSet = false;    // returns rows (a table or a set)
    // The signature in order: a scalar function's value first as "Result" (ptResult), then the
    // arguments with their kinds (input, output, input-output) and types; values null.
    Params params;
    std::vector<std::string> nativeTypes;  // the database's type name of each entry of params
};

// One open link to a database. Used by one thread at a time. The destructor closes the link.
class DriverConnection {
  public:
    virtual ~DriverConnection() = default;
    virtual std::string_view DriverId() const noexcept = 0;

    // Runs the statements of the request. Throws DatabaseError with the database's message, or
    // ConnectionLostError when the link broke.
    virtual ExecResult Execute(const ExecRequest& request) = 0;
    // Runs the requests in order, each as Execute would (its own text, parameters and rows), with the
    // results read back in the same order, in as few round trips as the driver can: PostgreSQL sends
    // them in one pipeline, MariaDB runs consecutive requests of the same single-row INSERT as one
    // bulk execution. The first request that fails ends the batch: its error is returned in
    // BatchResult::error, never thrown, and no later request takes effect; what the requests before
    // it did stays (in the open transaction). Outside a transaction the batch runs in one of its
    // own, so that a failure leaves nothing of it behind. Throws only when the batch cannot start
    // or its own transaction cannot be committed. The default runs Execute per request.
    virtual BatchResult ExecuteBatch(std::span<const ExecRequest> requests);
    // Checks the statement text with the database without running it (syntax, names).
    virtual void Prepare(std::string_view sql) = 0;
    // Prepare, and give the parameters of unknown type the types the database infers for them. A driver
    // whose database infers none only prepares (the types stay unknown).
    virtual void DescribeParams(std::string_view sql, Params& params) {
        (void)params;
        Prepare(sql);
    }

    virtual void StartTransaction() = 0;
    virtual void Commit() = 0;
    virtual void Rollback() = 0;
    virtual bool InTransaction() const noexcept = 0;

    // The server product behind the link: the driver id, or for ODBC what the driver reports
    // ("PostgreSQL", "SQLite", "Microsoft SQL Server").
    virtual std::string DbmsName() const { return std::string(DriverId()); }

    // A round trip to the server; false when the link is gone (never throws).
    virtual bool Ping() noexcept = 0;
    virtual std::string ServerVersionText() = 0;
    // Major * 10000 + minor style number: PostgreSQL 15.18 -> 150018, SQLite 3.40.1 -> 3040001.
    virtual std::int64_t ServerVersion() = 0;
    // The character the server quotes identifiers with ("x"; '[' stands for [x]). Not pure: the
    // default is the standard double quote; a driver whose server reports or uses another one
    // (ODBC asks the driver) overrides it. Never a blank: a server without quoting answers '"'.
    virtual char IdentifierQuoteChar() const noexcept { return '"'; }
    // Whether ExecuteBatch honours ExecRequest::nullIsDefault (MariaDB: indicator arrays).
    virtual bool BindsDefaults() { return false; }

    // Metadata. Names are returned as the database spells them; an empty pattern means all, otherwise
    // a LIKE mask. Tables proper only (no views, no temporary or system tables).
    virtual std::vector<std::string> TableNames(std::string_view catalog, std::string_view schema,
                                                std::string_view pattern) = 0;
    virtual std::vector<std::string> FieldNames(std::string_view catalog, std::string_view schema,
                                                std::string_view table, std::string_view pattern) = 0;
    virtual std::vector<std::string> KeyFieldNames(std::string_view catalog, std::string_view schema,
                                                   std::string_view table) = 0;

    // Stored procedures. `package` is the schema where the database has no packages; `overload` picks
    // one of several routines of that name (1 = the first; 0 = the only one, an error when there are
    // several). Throws DatabaseError naming the routine when it does not exist.
    virtual ProcedureInfo DescribeProcedure(std::string_view package, std::string_view name,
                                            int overload) = 0;
    // Runs the routine with the input values of `params` (matched to the signature by name, without
    // case, else by position), writes output and result values back into `params`, and returns the rows
    // it produced (a set-returning function's rows, or the one row of output values). `timeoutMs` > 0
    // limits the call as ExecRequest::timeoutMs limits a statement.
    virtual ExecResult ExecProcedure(const ProcedureInfo& routine, Params& params, std::int64_t timeoutMs = 0) = 0;
};

// A driver: opens links for one driver id.
class Driver {
  public:
    virtual ~Driver() = default;
    virtual std::string_view Id() const noexcept = 0;
    // Opens a link with the definition's parameters; throws DatabaseError with the server's message
    // (never with the password).
    virtual std::unique_ptr<DriverConnection> Open(const ConnectionParams& params) const = 0;
};

// The driver for an id, compared without case. Throws DriverNotAvailableError
// "database driver 'X' is not available" for ids without a driver in this build.
std::shared_ptr<const Driver> FindDriver(std::string_view id);
// Adds or replaces a driver (by id). Thread-safe.
void RegisterDriver(std::shared_ptr<const Driver> driver);
std::vector<std::string> DriverIds();

// Helpers shared by the drivers.
namespace detail {
// The statement with a LIMIT/OFFSET window appended when it is one plain SELECT that has none of
// its own (and no FOR UPDATE / INTO); nullopt when the window must be applied while fetching.
// `allRows` is what the dialect writes for "no limit" ("ALL", "-1").
std::optional<std::string> WithRowWindow(std::string_view sql, std::int64_t skip, std::int64_t max,
                                         std::string_view allRows);
// Counts the rows of a fetch against the window: Skip() while rows are to be skipped, Full() when
// no more are wanted.
struct RowWindow {
    std::int64_t skip = 0;
    std::int64_t max = -1;
    std::int64_t seen = 0;
    std::int64_t kept = 0;
    bool Full() const noexcept { return max >= 0 && kept >= max; }
    // True when this row is skipped; counts it either way.
    bool Skip() noexcept {
        if (seen++ < skip) return true;
        ++kept;
        return false;
    }
};
// The parameter named `name` (without case) in the request, or nullptr.
const Param* FindParam(const ExecRequest& request, std::string_view name);
// The caller's parameter for signature entry `index`: the one of the same name, else (when the
// signature entry has no name or no caller's parameter has it) the one at the same position.
Param* MatchParam(Params& given, const Params& signature, std::size_t index);
// Makes the field names of a result distinct (without case) and non-empty: a field with no name,
// or named `unnamed` when that is given, becomes "COLUMN<n>" (n from 1); a name met before gets
// the first free suffix "_1", "_2", ...
void UniqueFieldNames(std::vector<FieldDef>& defs, std::string_view unnamed = {});
// The value of `p` for batch row `row`; a DatabaseError of driver `driverId` when `p` has fewer
// values than that.
const Variant& ParamValueAt(const Param& p, std::size_t row, std::string_view driverId);
// Calls `fire` on a thread of its own when `ms` milliseconds pass before the watchdog is
// destroyed, and again every 200 ms until it is (the destructor waits for a running `fire`). `ms` <= 0: nothing is started. For
// drivers whose server cancels a running statement on a call from another thread.
class Watchdog {
  public:
    Watchdog(std::int64_t ms, std::function<void()> fire);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    bool Fired() const noexcept { return fired_; }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    std::atomic<bool> fired_ = false;
    std::thread thread_;
};
// The reason of a failed connect as a driver over libpq reports it, without where it went: the
// `connection to server at "HOST" (ADDR), port N failed: ` (or `on socket "PATH"`) that starts each
// attempt's line and the host name it could not resolve are cut; the rest, the server's own message
// included, is kept, its lines joined into one.
std::string ConnectReason(std::string_view message);
// Whether an SQLSTATE says that the link is gone: class 08 (connection exception) and PostgreSQL's
// 57P01 (terminated by an administrator), 57P02 (crash of another backend) and 57P03 (cannot
// connect now). A statement that failed with one of them may not have run; the link cannot be used.
bool IsLostLinkState(std::string_view sqlState);
// Whether a driver's error is the cancellation of a statement that ran past its time limit (or
// was interrupted on purpose): PG/psqlODBC 57014, MySQL 1969/3024 and 1317, SQLite SQLITE_INTERRUPT,
// ODBC HYT00/HY008.
bool IsCancellation(const DatabaseError& e);
// Writes the output values of one execution of a statement text back into `params`: every
// parameter of kind output, input-output or result gets, for parameter rows firstRow ..
// firstRow+rowCount-1, the value the driver read for it (ExecResult::outputs, by name) or else
// the value of the result row: for one execution the first row of the last result set, for an
// array execution the first row of each of the last rowCount sets. A row's field is found by the
// parameter's name (without case), else by the parameter's place among the output parameters.
// Parameters without a value to take keep theirs.
void WriteBackOutputs(Params& params, const ExecResult& result, std::size_t firstRow, std::size_t rowCount);
// `v` converted to the declared type of `p` (left as it is when null, when `p` has no type or a
// type that takes any value); a DatabaseError of driver `driverId` when it does not convert.
Variant ConvertedForParam(const Param& p, Variant v, std::string_view driverId);
}  // namespace detail

}  // namespace tessel::db
