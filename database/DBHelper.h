// TDBHelper: the database worker of the remote database functions - one connection with the query,
// stored-procedure, command and script objects that work on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/Command.h"
#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "platform/db/SqlScript.h"
#include "server/Global.h"

namespace tessel {

namespace http {
class Record;
}

// The stored-procedure object of a worker: names one routine of the database (package or schema,
// name, overload) and runs it through the connection with its parameters. Not thread-safe.
class TDBStoredProc {
  public:
    explicit TDBStoredProc(db::Connection& AConnection);

    db::Connection& GetConnection() noexcept { return *FConnection; }
    std::string PackageName;
    std::string StoredProcName;
    int32_t Overload = 0;  // 1 = the first of several routines of the name; 0 = the only one

    db::Params& Parameters() noexcept { return FParams; }
    const db::Params& Parameters() const noexcept { return FParams; }
    db::CommandOptions& Options() noexcept { return FOptions; }
    const db::CommandOptions& Options() const noexcept { return FOptions; }
    // Options back to the connection's defaults.
    void RestoreDefaults() { FOptions = FConnection->DefaultOptions(); }

    // Reads the routine's signature from the database; the parameter list becomes that signature
    // (result first, then the arguments with their kinds and types), keeping the values already
    // given for parameters of the same name. Throws the database layer's error naming the routine.
    void Prepare();
    // Runs the routine with the input values of Parameters(); output and result values are
    // written back into them. Describes the routine first when the names changed since the last
    // Prepare. Returns the rows affected.
    int64_t ExecProc();
    // Runs the routine and keeps the rows it returns (the first set is current).
    void Open();
    void Close() noexcept;
    bool Active() const noexcept { return FActive; }
    // The current result set. Throws db::DatabaseError when not open.
    db::DataSet& Data();
    const db::DataSetList& ResultSets() const noexcept { return FSets; }
    bool NextRecordSet() noexcept;
    int64_t RowsAffected() const noexcept { return FRowsAffected; }

    // Back to a fresh object: no names, no parameters, closed (options stay).
    void ClearProcedure();

  private:
    const db::ProcedureInfo& Routine();
    db::ExecResult Run();

    db::Connection* FConnection;
    db::Params FParams;
    db::CommandOptions FOptions;
    std::optional<db::ProcedureInfo> FRoutine;
    std::string FRoutineKey;  // package, name and overload the routine was described for
    db::DataSetList FSets;
    std::size_t FCurrent = 0;
    bool FActive = false;
    int64_t FRowsAffected = 0;
};

// The script processor of a worker: one script of statements run in order on the worker's
// connection, split under the lexical rules of that connection's driver (see db::SqlScript: quotes,
// comments, $tag$ bodies, DELIMITER and SET TERM). The rules follow the connection's definition,
// which the pool may change between calls. `:name` marks of every statement are bound by name from
// Parameters() (missing names bind NULL).
class TDBScript {
  public:
    explicit TDBScript(db::Connection& AConnection);

    // Replaces the script of an earlier call. Never throws: a script that cannot run is reported by
    // Validate and ExecuteAll.
    void SetSQL(std::string AScript);
    const std::string& SQL() const noexcept { return FScript.Text(); }
    db::Params& Parameters() noexcept { return FScript.Parameters(); }
    const db::Params& Parameters() const noexcept { return FScript.Parameters(); }
    // Only resource, format and fetch options apply to scripts.
    db::CommandOptions& Options() noexcept { return FOptions; }

    // The statements and the kinds of work of the script under the rules of the connection's driver
    // (reads the definition; throws the database layer's error for an unknown one).
    const std::vector<db::ScriptStatement>& Statements();
    db::SqlAccessSet Access();

    // Throws db::SqlScriptError for an unterminated string, quoted name, comment or $tag$ body or a
    // malformed delimiter command, naming its line, column and statement; then std::runtime_error
    // "script holds no statement" for a script without statements.
    void Validate();
    // Runs every statement in order inside whatever transaction the caller holds (none is started
    // or ended here: wrap the call to undo the earlier statements). Checks the text first, as
    // Validate does, except that a script without statements runs nothing and returns 0. The first
    // failing statement stops the run with db::SqlScriptError carrying its index, position and the
    // database's message. Returns the rows affected, summed. Options().resource.CmdExecTimeout
    // limits each statement.
    int64_t ExecuteAll();
    int64_t RowsAffected() const noexcept { return FScript.RowsAffected(); }

    // No script, no parameters (options stay as they are).
    void Clear();

  private:
    // Splits by the rules of the connection's current driver; throws when the definition cannot be
    // read. SetSQL uses the quiet form, which keeps the rules it has when it cannot.
    void FollowDriver();
    void TryFollowDriver() noexcept;

    db::Connection* FConnection;
    db::SqlScript FScript;
    std::optional<std::string> FDriverId;  // the driver whose rules FScript splits by
    db::CommandOptions FOptions;
};

// Not thread-safe: a worker is used by one thread at a time (the pool lends it to one call).
// The connection is opened by its first use and closed by RestoreDefaults; the command objects are
// created on first use and live as long as the worker.
class TDBHelper {
  public:
    // AConnectionDefName may be empty (set later by the pool's Acquire). AManager: the database
    // layer's definition manager; the process-wide one when null.
    explicit TDBHelper(std::string AConnectionDefName = {}, db::ConnectionManager* AManager = nullptr);
    ~TDBHelper();
    TDBHelper(const TDBHelper&) = delete;
    TDBHelper& operator=(const TDBHelper&) = delete;

    db::Connection& Connection() noexcept { return FConnection; }
    // Fetches all rows at once.
    db::Query& Query();
    TDBStoredProc& StoredProc();
    db::Command& Command();
    TDBScript& Script();

    const std::string& ConnectionDefName() const noexcept { return FConnection.DefinitionName(); }
    // The connection uses the definition from its next use on (closing it when the name changes).
    void SetConnectionDefName(std::string AName) { FConnection.SetDefinitionName(std::move(AName)); }

    // The definition's change rights on the worker's connection until RestoreDefaults: every
    // change-set apply through it (db::ApplyChanges, from any query and whatever UpdateOptions a
    // client loaded) refuses the inserts, updates and deletes the definition does not allow. The
    // connection's default update options say the same. The rights written in the definition text
    // bind the connection even without this call.
    void ApplyConnectionDefRights(const TConnectionDef& ADef);

    void StartTransaction() { FConnection.StartTransaction(); }
    void Commit() { FConnection.Commit(); }
    void Rollback() { FConnection.Rollback(); }

    // Readies the worker for its next borrower; never throws. Rolls back an open transaction,
    // closes the connection and restores its default options; closes the stored procedure and the
    // query and restores their default options; clears the text and parameters of every command
    // object, so that nothing of one call reaches the next (the script keeps its options).
    void RestoreDefaults() noexcept;

    // Key field names of the table the SELECT reads, joined with ";"; "" without touching the
    // database when no single table can be named from the text.
    std::string GetKeyFieldNames(std::string_view ASQL);
    // The server's version number from the connection (opens it).
    uint64_t GetServerVersion();

    // Total rows of the query's current SELECT, by a count statement built from it: ORDER BY cut
    // off; "SELECT COUNT(*) FROM ..." over the FROM clause of a one-table SELECT, otherwise
    // "SELECT COUNT(*) FROM (...) A". Leaves the count statement in the query. AFunctionInfo: a
    // call's function information whose "Params" are loaded into the query first (null: none).
    // The count ignores the query's fetch window (RecsSkip / RecsMax).
    int64_t GetRowCount(const http::Record* AFunctionInfo = nullptr);
    // The same for the text ASQL, whose kinds of work the rights check found (AAccess), before the
    // query holds it: the text is read once for its count and once when the query takes it.
    int64_t GetRowCount(std::string_view ASQL, std::optional<db::SqlAccessSet> AAccess,
                        const http::Record* AFunctionInfo);
    // The count statement GetRowCount runs for ASQL.
    static std::string RowCountSQL(std::string_view ASQL);

    // Up to AErrorCount row error messages of the query's change log joined with ";" and line
    // breaks flattened to blanks; "未知的原因导致更新失败" when no row carries one.
    std::string GetUpdateException(int AErrorCount = 5);
    // The query's data sets into a result record (members "DataSet", "Params").
    void SaveToRtcStream(http::Record& AResult, bool ACompatibilityMode);
    // The current data set as the data packet of the compatibility encoding.
    std::string SaveToVariantStream();
    // A field whose value the database supplies (auto-increment, identity or a column DEFAULT, as
    // the driver describes it: db::FieldDef::autoIncrement, hasDefault) and that is not a large
    // object (blob, graphic, Oracle LOB, stream).
    static bool IsAutoGenerateField(const db::FieldDef& AField);
    bool HasAutoGenerateField();
    // The generated fields of the query's current data set (same name, type, size; not required),
    // one row per row, in the binary storage format.
    std::string SaveAutoGenerateValueToStream();

  private:
    db::Connection FConnection;  // first member: destroyed after the objects that work on it
    std::unique_ptr<db::Query> FQuery;
    std::unique_ptr<TDBStoredProc> FStoredProc;
    std::unique_ptr<db::Command> FCommand;
    std::unique_ptr<TDBScript> FScript;
};

}  // namespace tessel
