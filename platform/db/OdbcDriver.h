// The ODBC drivers: DriverID "ODBC" (any ODBC driver through unixODBC) and "MSSQL" (SQL Server through
// the FreeTDS ODBC driver), with the connection-string building they share.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/db/Driver.h"

namespace tessel::db {

// "ODBC" keys: ODBCDriver (a driver name from odbcinst.ini or the path of the driver library),
// DataSource (a DSN), Server, Port, Database, User_Name, Password, ODBCAdvanced (further connection-
// string text, appended as written), LoginTimeout (seconds, default 15). At least ODBCDriver or
// DataSource must be given.
//
// "MSSQL" keys: Server, Port, Database, User_Name, Password, ApplicationName, ODBCAdvanced,
// LoginTimeout; ODBCDriver overrides the FreeTDS library found under /usr/lib/*/odbc/.
//
// Statements use `:name` marks turned into "?" and bound with SQLBindParameter; values never become
// statement text. Text travels as UTF-16 (the wide ODBC calls and SQL_C_WCHAR), so UTF-8 survives
// every driver. Diagnostics that mention the password get it masked.
//
// Both drivers register themselves when this unit is linked; the Make functions give fresh ones.
std::shared_ptr<const Driver> MakeOdbcDriver();
std::shared_ptr<const Driver> MakeMssqlDriver();

// A connection-string value: as it is when it holds nothing special, otherwise in braces with "}"
// doubled, so that no value can end its entry and add keys of its own. Throws DatabaseError for a
// value with a NUL byte.
std::string OdbcQuoteValue(std::string_view value);
// The connection strings the two drivers pass to SQLDriverConnect (they hold the password: never
// show them). MssqlConnectionString throws DriverNotAvailableError when no FreeTDS library is found
// and no ODBCDriver is given.
std::string OdbcConnectionString(const ConnectionParams& params);
std::string MssqlConnectionString(const ConnectionParams& params);
// The path of the FreeTDS ODBC library (libtdsodbc.so), or empty when it is not installed.
std::string FindFreeTdsDriver();

}  // namespace tessel::db
