// Command: one SQL text with `:name` parameters, executed on a Connection (rows affected, array DML).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/Connection.h"
#include "platform/db/Params.h"
#include "platform/db/SqlParams.h"
#include "platform/db/SqlTokenizer.h"

namespace tessel::db {

// The connection must outlive the command. Not thread-safe.
class Command {
  public:
    explicit Command(Connection& connection);
    virtual ~Command() = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    Connection& GetConnection() noexcept { return *connection_; }

    // Sets the text and rebuilds the parameter list from its `:name` marks (outside quotes, comments
    // and "::" casts): parameters whose names stay keep their type and values, new ones are input
    // parameters of unknown type with a null value, the others go.
    // The text it holds already is not read again for its marks.
    void SetSQL(std::string sql);
    const std::string& SQL() const noexcept { return sql_; }
    // The kinds of work of the text as the caller's rights check found them (ClassifyScript or
    // ClassifySql of SQL()): handed to the connection, which then does not classify the text
    // again. SetSQL of another text forgets them.
    void SetKnownAccess(SqlAccessSet access) noexcept { access_ = access; }
    std::optional<SqlAccessSet> KnownAccess() const noexcept { return access_; }

    Params& Parameters() noexcept { return params_; }
    const Params& Parameters() const noexcept { return params_; }

    // Options copied from the connection's defaults when the command is made (and by RestoreDefaults).
    CommandOptions& Options() noexcept { return options_; }
    const CommandOptions& Options() const noexcept { return options_; }
    void RestoreDefaults() { options_ = connection_->DefaultOptions(); }

    // Asks the database to check the text (syntax, names) without running it; parameters of unknown
    // type take the type the database infers (PostgreSQL).
    void Prepare();
    // Runs the text once with the first value of every parameter; returns the rows affected.
    // Parameters of kind ptOutput, ptInputOutput and ptResult get the values the statement gave
    // back (detail::WriteBackOutputs): a RETURNING row or a PG CALL's row of OUT values, the OUT
    // row of a MariaDB CALL, ODBC output buffers. A parameter need not be a mark of the text to
    // take a value: add it after SetSQL (`INSERT ... RETURNING id` fills an output parameter "id").
    std::int64_t Execute();
    // Array DML: runs the text once per parameter row `offset` .. `times - 1`; returns the rows affected
    // summed. `times` < 2 runs once. Throws when a parameter holds fewer rows than asked.
    std::int64_t Execute(std::int32_t times, std::int32_t offset = 0);

    std::int64_t RowsAffected() const noexcept { return rowsAffected_; }
    // The rowid of the last inserted row (SQLite); PostgreSQL gives none (ask with RETURNING).
    std::optional<std::int64_t> LastInsertId() const noexcept { return lastInsertId_; }

  protected:
    ExecResult Run(std::size_t firstRow, std::size_t rowCount, std::int64_t skip, std::int64_t max);

    Connection* connection_;
    std::string sql_;
    SqlParamList marks_;  // of sql_
    std::optional<SqlAccessSet> access_;
    Params params_;
    CommandOptions options_;
    std::int64_t rowsAffected_ = 0;
    std::optional<std::int64_t> lastInsertId_;
};

}  // namespace tessel::db
