// Change-set apply: a data set's change log written to one table as one INSERT, UPDATE or DELETE per
// changed row, with per-row errors, all or nothing; and the identifier quoting of each dialect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/Connection.h"
#include "platform/db/DataSet.h"
#include "platform/db/Options.h"

namespace tessel::db {

// The apply cannot start: no table named, a key field that the change set does not have.
class ChangeSetError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// How a dialect quotes a name: open + name (close doubled inside) + close.
struct IdentifierQuote {
    char open = '"';
    char close = '"';
    friend bool operator==(IdentifierQuote, IdentifierQuote) = default;
};

// SQLite, PG and the rest: "x"; MySQL: `x`. `odbcQuoteChar` is what the ODBC driver reports as its
// identifier quote character (SQLGetInfo); 0 or a blank means it has none and " is used.
IdentifierQuote IdentifierQuoteFor(std::string_view driverId, char odbcQuoteChar = 0);

// One name, always quoted, whatever it holds: `a"b` -> "a""b". Throws ChangeSetError for an empty
// name or one holding a NUL byte (no dialect can carry those).
std::string QuoteIdentifier(std::string_view name, IdentifierQuote quote);

// A possibly qualified name ("schema.table", "db.schema.table") split at the dots outside quotes;
// a part may itself be quoted with the dialect's quotes ("my schema"."t"). Each part comes back
// unquoted. Throws ChangeSetError for an empty part or an unterminated quote.
std::vector<std::string> SplitQualifiedName(std::string_view name, IdentifierQuote quote);
// The same parts, each quoted, joined by dots.
std::string QuoteQualifiedName(std::string_view name, IdentifierQuote quote);

struct ApplyOptions {
    // UpdateTableName, KeyFields (';'-separated; empty: the table's primary key, else the key flags of
    // the fields), UpdateMode, EnableInsert / EnableUpdate / EnableDelete, ReadOnly (refuses all).
    UpdateOptions update;
    // Stop after this many failed rows; negative: try every row, so that every failing row carries
    // its own message. Whatever the limit, one failed row means nothing is applied.
    int maxErrors = -1;
    // Accept the change log (DataSet::MergeChangeLog) once everything is applied.
    bool mergeOnSuccess = false;
    // ODBC only: the identifier quote character to use; 0 asks the connection
    // (Connection::IdentifierQuoteChar, what the ODBC driver reports).
    char odbcQuoteChar = 0;
};

// One failed row of the change log.
struct ChangeRowError {
    std::uint32_t seq = 0;  // DataSet::Change::seq; the message is also on the row (ChangeError)
    RowState state = RowState::rsUnchanged;
    std::size_t row = DataSet::npos;  // visible row; npos for a deleted row
    std::string message;              // the database's message, or ours for refused kinds and conflicts
};

struct ApplyResult {
    std::size_t attempted = 0;           // rows for which a statement was tried (or refused)
    std::size_t applied = 0;             // rows written before the end; all undone when errors is not empty
    std::vector<ChangeRowError> errors;  // in the order the rows were applied (change order)
    // Fields whose values the database supplied to inserted rows (auto-increment keys, defaults),
    // in field order; large objects are left out. Empty when no row was inserted.
    std::vector<std::string> generatedFields;
    bool Ok() const noexcept { return errors.empty(); }
};

// Writes the change log of `changes` to options.update.UpdateTableName on `connection`, in the order
// the changes were made: an inserted row becomes an INSERT, a modified row an UPDATE of the fields
// whose values changed, a deleted row a DELETE. Names are quoted as identifiers of the connection's
// dialect and every value is bound as a parameter, so nothing of the change set becomes SQL text.
//
// - WHERE of UPDATE and DELETE by UpdateMode: upWhereKeyOnly the key fields; upWhereChanged the key
//   fields and, for an update, the changed fields; upWhereAll every field of the table except large
//   objects. The original values are compared; a null original is `col IS NULL`. A table without any
//   key is compared on all fields. A statement that touches no row, or more than one, is that row's
//   conflict error.
// - INSERT writes the non-null values of the fields that are not read-only and not of type
//   ftAutoInc; the fields left out get the database's value (auto-increment, default), which is read
//   back into the inserted row (RETURNING where the dialect has it, else the last insert id and a
//   SELECT by key).
// - A kind that options.update forbids, or that the connection does not allow
//   (Connection::AllowedChanges: its definition's rights and LimitChanges), is refused on its row
//   with a message naming the table.
// - Transaction: when `connection` is in a transaction, the apply runs inside it under a savepoint and
//   leaves it open; otherwise it opens its own and commits it. On any row error everything the apply
//   wrote is rolled back (values read back into rows are restored) and the errors are returned, each
//   also set on its row with DataSet::SetChangeError.
//
// Throws ChangeSetError when it cannot start, DatabaseError when the transaction itself fails
// (start, commit) and ConnectionLostError when the link breaks (the open transaction is gone with it;
// the row that met it carries the message).
ApplyResult ApplyChanges(Connection& connection, DataSet& changes, const ApplyOptions& options);

// The values the database generated, as a data set of its own: one field per name of `fields` (same
// name, type and size as in `applied`, not required), one row per visible row of `applied`, holding
// that row's values; the change log of the result is empty.
DataSet GeneratedValues(const DataSet& applied, const std::vector<std::string>& fields);

}  // namespace tessel::db
