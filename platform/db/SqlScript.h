// SqlScript: SQL scripts split into statements (quotes, comments, $tag$ bodies, DELIMITER, SET TERM),
// checked before they run, and run in order on a Connection inside the caller's transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/Driver.h"
#include "platform/db/Params.h"
#include "platform/db/SqlTokenizer.h"

namespace tessel::db {

class Connection;

// Where something is in a script: byte offset, 1-based line, 1-based column in characters (UTF-8).
struct ScriptPosition {
    std::size_t offset = 0;
    std::size_t line = 1;
    std::size_t column = 1;
    friend bool operator==(const ScriptPosition&, const ScriptPosition&) = default;
};

// One statement of a script: its text without the delimiter, without leading and trailing white
// space and comments (comments between its words are kept). `text` is script.substr(position.offset,
// text.size()).
struct ScriptStatement {
    std::string text;
    ScriptPosition position;
    std::uint32_t repeat = 1;  // a T-SQL batch ended by "GO <count>" runs count times
};

// The most times a "GO <count>" line may repeat its batch.
inline constexpr std::uint32_t kMaxGoCount = 10000;

// A script that cannot run, or a statement that failed. `StatementIndex()` is 0-based (the statement
// that failed, or the one the faulty text belongs to); the driver id, native code and SQLSTATE are
// those of the database error, when the database reported it.
class SqlScriptError : public DatabaseError {
  public:
    SqlScriptError(const std::string& message, std::size_t statementIndex, ScriptPosition position,
                   std::string driverId = {}, int nativeCode = 0, std::string sqlState = {})
        : DatabaseError(message, std::move(driverId), nativeCode, std::move(sqlState)),
          statementIndex_(statementIndex),
          position_(position) {}
    std::size_t StatementIndex() const noexcept { return statementIndex_; }
    const ScriptPosition& Position() const noexcept { return position_; }

  private:
    std::size_t statementIndex_;
    ScriptPosition position_;
};

// What splitting found. `problem` is the first fault of the text (an unterminated string, quoted name,
// comment or $tag$ body; a malformed DELIMITER or SET TERM); the statements before it are listed.
struct ScriptSplit {
    std::vector<ScriptStatement> statements;
    std::optional<SqlScriptError> problem;
};

// Splits a script. Statements end at the current delimiter (";" at first) outside strings, quoted
// names and comments, except inside the BEGIN ... END body of a CREATE PROCEDURE / FUNCTION /
// TRIGGER / EVENT or a BEGIN NOT ATOMIC block (RoutineBodyTracker), which stays one statement
// without any DELIMITER command; empty statements are left out. A script with a line that holds
// only "GO" or "GO <count>" (T-SQL batches; a "--" comment may follow) is split at those lines
// only, each batch one statement, repeated count times (1 to kMaxGoCount; another count is the
// script's fault). At the start of a statement:
//   DELIMITER <d>          (rest of the line blank) makes <d> the delimiter, e.g. "//" or "$$";
//   SET TERM <new> <cur>   (ended by the current delimiter) makes <new> the delimiter, e.g. "^".
// Neither command is a statement. A delimiter may not hold quotes or a backslash, nor start a comment.
// While the delimiter holds "$", $tag$ quoting is off (so "END$$" ends a statement). Never throws.
ScriptSplit SplitSqlScript(std::string_view script, const SqlDialect& dialect = {});

// The lexical rules of a driver's server: "MySQL" backslash escapes and # comments, no $tag$ quotes;
// "MSSQL"/"ODBC" [names]; anything else the default (PostgreSQL, SQLite, Firebird).
SqlDialect ScriptDialectFor(std::string_view driverId);

// The kinds of work of a text that may be a script: ClassifySql of the whole text joined with
// ClassifySql of each statement the script splitter finds under the rules of every server (so a
// statement behind a DELIMITER or SET TERM command is read as the server will read it). The basis
// of the rights check of statement texts and scripts.
SqlAccessSet ClassifyScript(std::string_view text);

// The position of a byte offset in a text.
ScriptPosition PositionInText(std::string_view text, std::size_t offset);

// A script with shared parameters. Not thread-safe.
class SqlScript {
  public:
    explicit SqlScript(std::string text = {}, SqlDialect dialect = {});

    // Replaces the script (and splits it at once). Names of `:name` marks that Parameters() lacks are
    // added as input parameters of unknown type; parameters already there keep their values.
    void SetText(std::string text);
    const std::string& Text() const noexcept { return text_; }
    void SetDialect(const SqlDialect& dialect);
    const SqlDialect& Dialect() const noexcept { return dialect_; }

    // One set of parameters for every statement: each statement binds its `:name` marks by name
    // (without case); a name without a parameter binds NULL.
    Params& Parameters() noexcept { return params_; }
    const Params& Parameters() const noexcept { return params_; }

    const std::vector<ScriptStatement>& Statements() const noexcept { return split_.statements; }

    // Throws the first fault of the text (SqlScriptError with its position). A script without
    // statements is valid and runs nothing.
    void Validate() const;

    // The kinds of work of the script: the whole text and each statement classified on its own,
    // joined (so statements ended by another delimiter than ";" are seen as the server will see them).
    SqlAccessSet Access() const;

    // Validates, then runs every statement in order on `connection`, inside whatever transaction the
    // caller has open (none is started or ended here: wrap the call to undo earlier statements when
    // a later one fails). The first failure stops the run with an SqlScriptError naming the statement
    // (index, position) and carrying the database's message. Returns the rows affected, summed.
    // `timeoutMs` > 0 limits each statement (a statement past it fails as StatementTimeoutError
    // does, inside the SqlScriptError).
    std::int64_t Execute(Connection& connection, std::int64_t timeoutMs = 0);
    std::int64_t RowsAffected() const noexcept { return rowsAffected_; }

  private:
    void Split();

    std::string text_;
    SqlDialect dialect_;
    ScriptSplit split_;
    Params params_;
    std::int64_t rowsAffected_ = 0;
};

}  // namespace tessel::db
