// The SQLite driver (DriverID "SQLite"): the linked sqlite3 library behind the driver interface.
#pragma once

#include <memory>

#include "platform/db/Driver.h"

namespace tessel::db {

// Keys read: Database (file path or ":memory:"), OpenMode (CreateUTF8 | ReadWrite | ReadOnly),
// JournalMode, CacheSize, Synchronous, LockingMode, ForeignKeys, BusyTimeout (ms), SQLiteAdvanced
// ("pragma=value", several joined by ","), StringFormat (Unicode | ANSI), DateTimeFormat
// (String | Binary), GUIDFormat (String | Binary: ftGuid parameters stored as 16 bytes, 16-byte values
// of GUID columns read back as "{...}" text). Pragma values are checked against a plain word/number form before use.
std::shared_ptr<const Driver> MakeSqliteDriver();

}  // namespace tessel::db
