// The database plugins: query, execute, stored procedure, batch insert, the stored SQL commands and
// the connection definition list.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/db/SqlTokenizer.h"
#include "rest/Plugin.h"
#include "server/Global.h"

namespace tessel {

// The Users rows of the database plugins' callers, so that a request does not read its user's row
// each time. A row is read again once it is older than the maximum age (RestUserMaxAge, 2 s): a
// change of a user's rights, a user made unavailable or removed takes effect within that time, and
// at once for a name that logs in again (the login plugin forgets the name). A look-up that finds no
// row is never kept. At most kMaxEntries names are kept; when that many are, the stale ones go, and
// if none is stale, all. Thread-safe.
class TRestUserCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxEntries = 10000;

  explicit TRestUserCache(Clock::duration AMaxAge, std::function<Clock::time_point()> ANow = &Clock::now);

  // The kept row of the user AUserName on ADefinition, or ARead()'s when none is kept or it is too
  // old (ARead's exceptions propagate, and nothing is kept).
  TUser Get(const std::string& ADefinition, const std::string& AUserName, const std::function<TUser()>& ARead);
  // Reads the name's row again on its next look-up.
  void Forget(const std::string& ADefinition, const std::string& AUserName);
  std::size_t Size() const;

 private:
  struct TEntry {
    TUser User;
    Clock::time_point Read;
  };
  static std::string Key(const std::string& ADefinition, const std::string& AUserName);

  const Clock::duration FMaxAge;
  const std::function<Clock::time_point()> FNow;
  mutable std::mutex FLock;
  std::unordered_map<std::string, TEntry> FEntries;
};

// How long the database plugins use a Users row before reading it again.
inline constexpr std::chrono::seconds RestUserMaxAge{2};
// The process-wide cache of the database plugins.
TRestUserCache& RestUserCache();

// The base of the plugins that take a "data" object: after the token check, the query value
// "data" (percent-decoded) must be a JSON object, else status 11. Never registered itself.
class TDBBasePlugin : public TPlugin {
 public:
  TAnswer CheckRequest(IRestRequest& ARequest) override;

  // The "data" object of the request; nullopt when it is missing, not JSON, not an object, or
  // nested deeper than the JSON reader allows.
  static std::optional<http::Record> ParseData(IRestRequest& ARequest);

 protected:
  // The statement to run: the session's user and the access mode decide between "sql" and the
  // stored command "sql_command_id"; then the definition and the rights of the user and of the
  // definition. A refusal is the answer: 2 (the session does not admit the caller), 5 (its user
  // is gone), 13, 14, 4.
  static TAnswer PrepareDBRequest(TRestRequest& ARequest, const http::Record& AData, TSQLCommand& ACommand,
                                  TUser& AUser);
  // The same, answering in AKinds the kinds of work the rights check found in the statement.
  static TAnswer PrepareDBRequest(TRestRequest& ARequest, const http::Record& AData, TSQLCommand& ACommand,
                                  TUser& AUser, db::SqlAccessSet& AKinds);
};

// "data": db_name, sql | sql_command_id, params, page_size, page_index; "format": json | xml.
class TDBQueryPlugin : public TDBBasePlugin {
 public:
  static constexpr TPluginAttributes Attributes{"数据", "查询数据", "GET/POST", "/rest/db/opensql", "data,token", "", true, true};
  TAnswer ProcessRequest(IRestRequest& ARequest) override;
};

// One statement in a transaction (rolled back on failure): "rows_affected".
class TDBExecutePlugin : public TDBBasePlugin {
 public:
  static constexpr TPluginAttributes Attributes{"数据", "执行语句", "GET/POST", "/rest/db/execsql", "data,token", "", true, true};
  TAnswer ProcessRequest(IRestRequest& ARequest) override;
};

// "data": db_name, proc_name, method (exec_proc | open_proc | exec_func), params.
class TStoredProcPlugin : public TDBBasePlugin {
 public:
  static constexpr TPluginAttributes Attributes{"数据", "存储过程", "GET/POST", "/rest/db/storedproc", "data,token", "", true, true};
  TAnswer ProcessRequest(IRestRequest& ARequest) override;
};

// "meta" and "data" of the table SQLCommands of the definition named by the query value db_name.
class TSQLCommandsPlugin : public TPlugin {
 public:
  static constexpr TPluginAttributes Attributes{"数据", "获取SQL列表", "GET/POST", "/rest/db/sqlcommands", "db_name,token", "", true, true};
  TAnswer ProcessRequest(IRestRequest& ARequest) override;
};

// Only "list": the available connection definitions {"name","driverid","version"}.
class TConnectionDefPlugin : public TPlugin {
 public:
  static constexpr TPluginAttributes Attributes{"数据", "数据库连接列表", "GET/POST", "/rest/db/list", "token", "", true, true};
  TAnswer ProcessRequest(IRestRequest& ARequest) override;
};

// "params" = rows of values in the order of the statement's parameters, run as one array
// execution in a transaction: "rows_affected".
class TDBBatchInsertPlugin : public TDBBasePlugin {
 public:
  static constexpr TPluginAttributes Attributes{"数据", "批量入库", "GET/POST", "/rest/db/batch_insert", "data,token", "", true, true};
  TAnswer ProcessRequest(IRestRequest& ARequest) override;
};

// The check every database plugin runs on the definition it works on: registered, connected and
// available. "" when it passes (ADefinition: the registry's record), else the check's message
// ("连接名称“%s”不存在", "无法连接数据库服务", "数据库连接名称“%s”已停用"), answered with status 4.
std::string CheckDefinition(const std::string& AConnectionDefName, TConnectionDef& ADefinition);

// A server version number as the data layer writes it: base-100 digits from the most significant,
// joined by ".", a digit 99 written as 0 (120005 -> "12.0.5").
std::string DBVersionText(std::uint64_t AVersion);

}  // namespace tessel
