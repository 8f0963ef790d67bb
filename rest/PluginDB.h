// The database plugins: query, execute, stored procedure, batch insert, the stored SQL commands and
// the connection definition list.
#pragma once

#include <optional>
#include <string>

#include "rest/Plugin.h"
#include "server/Global.h"

namespace tessel {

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
