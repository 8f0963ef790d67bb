// The database remote functions of the data server: queries, updates, stored procedures and
// scripts, metadata, and "Login". Every one runs the common frame first: the session check (false
// answered when it fails), the connection definition check (its errors reach the client), then a
// worker borrowed from the process-wide pool and given back on every path.
//
// Function members, results, log lines and the extension member "StorageFormat" are described in
// docs/remote-functions.md.
#pragma once

#include <string>
#include <vector>

#include "server/DataServer.h"

namespace tessel {

// The fifteen entries ("OpenTable" ... "GetKeyFieldNames", "Login").
std::vector<TRemoteFunctionEntry> DatabaseFunctions();
// Adds them to TDataServer::Hooks().RemoteFunctions (replacing earlier entries of the same names).
// Call once at program start, before a data server is constructed.
void InstallDatabaseFunctions();

// Query functions.
void fnOpenTableExecute(TDataServer&, http::Connection&, const http::Value& AParam, http::Value& AResult);
void fnOpenDataSetsExecute(TDataServer&, http::Connection&, const http::Value& AParam, http::Value& AResult);
void fnPrepareSQLExecute(TDataServer&, http::Connection&, const http::Value& AParam, http::Value& AResult);
void fnExecSQLExecute(TDataServer&, http::Connection&, const http::Value& AParam, http::Value& AResult);
// Update functions.
void fnApplyUpdatesExecute(TDataServer&, http::Connection&, const http::Value& AParam, http::Value& AResult);
void fnMultiTableUpdatesExecute(TDataServer&, http::Connection&, const http::Value& AParam,
                                http::Value& AResult);
void fnApplyUpdatesLiteExecute(TDataServer&, http::Connection&, const http::Value& AParam,
                               http::Value& AResult);
// Stored procedures and scripts.
void fnPrepareStoredProcExecute(TDataServer&, http::Connection&, const http::Value& AParam,
                                http::Value& AResult);
void fnExecStoredProcExecute(TDataServer&, http::Connection&, const http::Value& AParam,
                             http::Value& AResult);
void fnOpenStoredProcExecute(TDataServer&, http::Connection&, const http::Value& AParam,
                             http::Value& AResult);
void fnExecuteScriptExecute(TDataServer&, http::Connection&, const http::Value& AParam, http::Value& AResult);
// Metadata.
void fnGetTableNamesExecute(TDataServer&, http::Connection&, const http::Value& AParam, http::Value& AResult);
void fnGetFieldNamesExecute(TDataServer&, http::Connection&, const http::Value& AParam, http::Value& AResult);
void fnGetKeyFieldNamesExecute(TDataServer&, http::Connection&, const http::Value& AParam,
                               http::Value& AResult);
// ConnectionDefName, UserName, Password, DeviceID -> LoginState (and token, UpLoadFileMaxSize,
// DBAccessMode on success). A successful login without a session bound to the call opens one.
void fnLoginExecute(TDataServer&, http::Connection&, const http::Value& AParam, http::Value& AResult);

// The statement "OpenTable" sends for a page on a definition whose driver id contains
// "MSSQL2000": "EXEC PagingQuery '<sql, quotes doubled>',<index>,<size>".
std::string MSSQL2000PagingSQL(const std::string& ASQL, int32_t APageIndex, int32_t APageSize);

}  // namespace tessel
