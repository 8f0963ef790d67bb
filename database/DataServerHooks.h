// The database layer's part of the data server: the worker pool started and stopped with the
// listener, the periodic check of the registered connection definitions and the SQL log options.
#pragma once

#include <cstdint>

#include "server/Global.h"

namespace tessel {

namespace db {
class ConnectionManager;
}
class TObjectPool;

// Installs the create and destroy events of the process-wide worker pool (a worker with an empty
// definition name; freeing it) and fills StartDatabasePool (Start(false): misuse is ignored while
// listening), StopDatabasePool, CheckConnections and SetSQLLogOptions of TDataServer::Hooks().
// ConfigureSQLMonitor is left as it is. Call once at program start, before StartListen.
void InstallDatabaseHooks();

// The two factory events of a worker pool as the data server uses them.
void InstallObjectPoolEvents(TObjectPool& APool);

// The connection check, run by the data server's timer every 10 s. For every definition of
// ARegistry that is Available: opens one link of its own on the definition's parameters (never a
// pooled one, so a busy pool does not read as a lost database and a dead server is not hidden by
// an idle link), reads the server version while DBVersion is 0, and closes the link again.
// A definition that cannot be opened is marked Disconnected (calls naming it are refused with
// "无法连接数据库服务") and its pooled links are closed; one that opens again is marked connected.
// Only Disconnected and DBVersion are written back, into the record registered at that moment: a
// definition deleted or replaced while the check ran is not brought back.
// Logs each change, not each tick: ltError "数据库连接“<name>”无法打开：<error>" when a definition
// is lost, ltInfo "数据库连接“<name>”已恢复" when it comes back. Never throws.
// Threading: reads and writes ARegistry under ConnectionDefsLock(), opens links without it.
void CheckConnectionDefs(TConnectionDefs& ARegistry, db::ConnectionManager& AManager) noexcept;
// On TGlobal::ConnectionDefs and the process-wide manager.
void CheckConnectionDefs() noexcept;

// The SQL log options (soDataSetParams ... soFormatOptions of TFDAdaptedDataSetHelper) chosen by
// the setting SQLLogOptions at the last StartListen; all five before the first. Thread-safe.
std::uint32_t GetSQLLogOptions() noexcept;
void SetSQLLogOptions(std::uint32_t AOptions) noexcept;

}  // namespace tessel
