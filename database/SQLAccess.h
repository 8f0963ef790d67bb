// The statement-rights classifier: which kinds of work (select, insert, update, delete, DDL) an SQL
// text asks for, as the rights check of executed SQL needs it.
#pragma once

#include <string_view>

#include "server/Global.h"

namespace tessel {

// The union of the access kinds of every statement in ASQL. Built on the database layer's
// classifier, so it errs towards seeing more, never less:
// - every statement is found wherever it starts: after blanks, tabs, line breaks or comments;
// - a WITH statement counts both its data-modifying parts and the statement after it
//   ("WITH x AS (...) DELETE ..." deletes);
// - REPLACE (and INSERT/UPDATE OR REPLACE) counts as insert and delete; MERGE, UPSERT and the
//   INSERT ... ON CONFLICT / ON DUPLICATE KEY UPDATE forms count as every write they can do;
// - TRUNCATE counts as DDL and delete;
// - stored-procedure calls (EXEC, EXECUTE, CALL) and statements without a known verb add nothing:
//   what a procedure does is the database's own rights system's business.
// A bare word without a statement after it ("delete") is still that kind of statement.
// Thread-safe; never throws for any text.
TAccessPermissions GetSQLAccess(std::string_view ASQL);

}  // namespace tessel
