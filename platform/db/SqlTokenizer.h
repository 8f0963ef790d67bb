// SQL tokenizer, statement splitter and access classifier (what kinds of work a statement text does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::db {

// Lexical differences between servers that change where strings and comments end.
struct SqlDialect {
    bool backslashEscapes = false;    // '\'' escapes a quote inside '...' (MySQL default)
    bool dollarQuotes = true;         // $tag$ ... $tag$ strings (PostgreSQL)
    bool hashComments = false;        // # starts a line comment (MySQL)
    bool bracketIdentifiers = false;  // [name] is a quoted identifier (SQL Server)
};

enum class SqlTokenKind : std::uint8_t {
    Space,      // blanks, tabs, line breaks and other white space
    Comment,    // -- line, /* block */, # line (dialect)
    Word,       // keyword or bare identifier (letters, digits, _, $, bytes >= 0x80)
    Quoted,     // "identifier", `identifier`, [identifier]
    String,     // '...', E'...', N'...', X'...', $tag$...$tag$
    Number,     // 12, 1.5, .5e3
    Parameter,  // :name
    Symbol,     // everything else, one character at a time; "::" is one token
};

struct SqlToken {
    SqlTokenKind kind;
    std::string_view text;  // a view into the tokenized text
    std::size_t offset;
};

// Splits the whole text into tokens; never throws. An unterminated string, quoted name or block
// comment runs to the end of the text. Concatenating the texts of all tokens gives the input back.
std::vector<SqlToken> TokenizeSql(std::string_view sql, const SqlDialect& dialect = {});

// The statements of a text, split at ";" outside strings, quoted names and comments, each trimmed of
// leading and trailing white space; empty statements are left out.
std::vector<std::string_view> SplitSqlStatements(std::string_view sql, const SqlDialect& dialect = {});

// Kinds of work a statement text can do. Bits of an SqlAccessSet.
enum SqlAccess : unsigned {
    saSelect = 1u << 0,
    saInsert = 1u << 1,
    saUpdate = 1u << 2,
    saDelete = 1u << 3,
    saDDL = 1u << 4,        // CREATE, DROP, ALTER, TRUNCATE, RENAME, GRANT, REVOKE, SELECT ... INTO table
    saProcedure = 1u << 5,  // a call of a named routine (EXEC name, CALL name(...)): its effects are its own
    saOther = 1u << 6,      // session and transaction control (plain SET, reading PRAGMA, BEGIN, COMMIT, ...)
    saUnsafe = 1u << 7,     // nothing proves it harmless: a rights check counts it as every kind of write
};
using SqlAccessSet = unsigned;

// The union of the kinds of work of every statement in the text. Meant as the basis of a rights check,
// so it fails closed:
// - leading white space of every kind and comments are skipped; the statements inside a WITH
//   (data-modifying CTEs) and the main statement after it are all counted; REPLACE (and INSERT/UPDATE
//   OR REPLACE) count as insert and delete; INSERT ... ON CONFLICT DO UPDATE, ON DUPLICATE KEY
//   UPDATE, UPSERT and MERGE count as the writes they can do; a write verb later in a statement (a
//   batch without ";" separators, "SET NOCOUNT ON DELETE ...") is counted too; TRUNCATE counts as DDL
//   and delete;
// - saUnsafe marks what the classifier cannot prove harmless: unknown verbs, DO, COPY, PREPARE,
//   EXECUTE, LOAD, INSTALL, IMPORT, REFRESH, REASSIGN, GRANT/REVOKE (also DDL), ATTACH/DETACH,
//   VACUUM, a PRAGMA with a value or a writing pragma, SET of anything but plain session variables,
//   READ WRITE anywhere, EXEC / EXECUTE of a text or a variable, the routines and functions that run
//   texts, touch server files or other connections (lo_import, dblink, set_config, sp_executesql,
//   xp_..., load_extension, ...), SELECT ... INTO OUTFILE;
// - a call of a named routine (EXEC name, CALL name(...), {call name(...)}) is saProcedure only.
// The text is read as each server reads it, under each of its settings that change the reading
// (SQLite; PostgreSQL with standard_conforming_strings on and off, E'' escapes, $$ quotes, nested
// block comments, a CR ending a line comment; MySQL/MariaDB with and without ANSI_QUOTES and
// NO_BACKSLASH_ESCAPES, "#" and "-- " comments, /*! ... */ and /*M! ... */ bodies as code; SQL
// Server with [] names and nested block comments; the plain standard reading), and the union is
// taken: where two readings split a text differently it counts what either finds, so no server can
// find a statement where the classifier saw a string or a comment.
SqlAccessSet ClassifySql(std::string_view sql);

// Follows the words of one statement to tell whether a ";" in it ends it: not while inside the
// BEGIN ... END body of a CREATE PROCEDURE / FUNCTION / TRIGGER / EVENT (MariaDB, SQLite
// triggers, PG BEGIN ATOMIC) or of a MariaDB BEGIN NOT ATOMIC block. CASE ... END and CASE ... END
// CASE nest; END IF / LOOP / WHILE / REPEAT / FOR close nothing that was counted.
class RoutineBodyTracker {
  public:
    // The next word of the statement, upper-cased, and the word after it ("" when a symbol or the
    // end follows).
    void Word(std::string_view upper, std::string_view nextUpper);
    bool InsideBody() const noexcept { return routine_ && depth_ > 0; }
    void Reset() noexcept { *this = RoutineBodyTracker{}; }

  private:
    std::vector<std::string> words_;  // the first words, to recognise the statement
    std::string last_;
    bool routine_ = false;
    int depth_ = 0;
};

// Readable form of a set, e.g. "select,delete" (for messages and test output).
std::string SqlAccessNames(SqlAccessSet set);

// The table a SELECT reads: the first name after the top-level FROM (qualified names kept whole,
// quotes removed), and whether the FROM clause names several tables (a comma or a JOIN). tableName is
// empty when the text is not a SELECT or reads from a sub-query or a function.
struct SqlSelectSource {
    std::string tableName;
    bool severalTables = false;
};
SqlSelectSource AnalyzeSelect(std::string_view sql);
// The same from the tokens of a text read with bracketIdentifiers (or of one without "[").
SqlSelectSource AnalyzeSelect(std::span<const SqlToken> tokens);

}  // namespace tessel::db
