// The statement-rights classifier: which kinds of work (select, insert, update, delete, DDL) an SQL
// text asks for, as the rights check of executed SQL needs it.
#pragma once

#include <stdexcept>
#include <string_view>

#include "platform/db/SqlTokenizer.h"
#include "server/Global.h"

namespace tessel {

// The union of the access kinds of every statement in ASQL (a statement text or a script). Built
// on the database layer's classifier (db::ClassifyScript), so it fails closed:
// - every statement is found wherever it starts: after blanks, tabs, line breaks or comments, behind
//   a DELIMITER or SET TERM command, inside MySQL /*! */ and MariaDB /*M! */ bodies;
// - a WITH statement counts both its data-modifying parts and the statement after it
//   ("WITH x AS (...) DELETE ..." deletes);
// - REPLACE (and INSERT/UPDATE OR REPLACE) counts as insert and delete; MERGE, UPSERT and the
//   INSERT ... ON CONFLICT / ON DUPLICATE KEY UPDATE forms count as every write they can do;
// - TRUNCATE counts as DDL and delete;
// - a statement that cannot be proven harmless counts as insert, update, delete and DDL: unknown
//   verbs, DO, COPY, PREPARE / EXECUTE, LOAD, ATTACH, VACUUM, writing PRAGMAs, SET beyond plain
//   session variables, GRANT / REVOKE, EXEC of a text, sp_executesql, and calls of functions that
//   reach files, other connections or settings (see db::ClassifySql);
// - a call of a named stored procedure (EXEC name, CALL name(...)) and session or transaction
//   control (plain SET, BEGIN, COMMIT, a reading PRAGMA) add nothing.
// A bare word without a statement after it ("delete") is still that kind of statement.
// Thread-safe; never throws for any text.
TAccessPermissions GetSQLAccess(std::string_view ASQL);
// The same for the kinds of work the classifier found (db::ClassifyScript of the text).
TAccessPermissions SQLAccessOf(db::SqlAccessSet AKinds);

// A statement asks for a kind of work its connection definition does not allow; the message is
// the client's answer.
class ESQLAccessError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The rights check of executed SQL against a definition. The first rule that matches raises, in
// this order: deletes without EnableDelete "没有 DELETE 权限", updates without EnableUpdate
// "没有 UPDATE 权限", inserts without EnableInsert "没有 INSERT 权限", DDL without EnableDDL
// "没有 DDL 权限".
// Answers the kinds of work it found (db::ClassifyScript of ASQL), for the query that runs the
// text (db::Command::SetKnownAccess) and for further checks of the same text, which then need
// not read it again.
db::SqlAccessSet CheckSQLAccess(std::string_view ASQL, const TConnectionDef& AConnectionDef);
void CheckSQLAccess(db::SqlAccessSet AKinds, const TConnectionDef& AConnectionDef);

}  // namespace tessel
