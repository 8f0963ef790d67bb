// The database plugins.
#include "rest/PluginDB.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "database/DBHelper.h"
#include "database/ParamsOptionsHelper.h"
#include "database/SQLAccess.h"
#include "platform/db/StorageFormat.h"
#include "platform/http/JsonRpc.h"
#include "server/ConnectionDefManager.h"
#include "server/UserMapping.h"
#include "system/Utils.h"

namespace tessel {

namespace {

TAnswer Status(int AStatus, std::string_view AMessage) { return StatusAnswer(AStatus, AMessage); }
TAnswer Status(int AStatus) { return StatusAnswer(AStatus); }

// A JSON value of a batch row as a parameter value.
db::Variant VariantOf(const http::Value& v) {
  switch (v.Type()) {
    case http::ValueType::Null: return {};
    case http::ValueType::Boolean: return db::Variant(v.AsBoolean());
    case http::ValueType::Integer:
    case http::ValueType::LargeInt: return db::Variant(static_cast<long long>(v.AsLargeInt()));
    case http::ValueType::Float: return db::Variant(v.AsFloat());
    case http::ValueType::Text: return db::Variant(v.AsText());
    default: {
      std::string text;
      http::JsonWriter w(text);
      w.WriteValue(v);
      return db::Variant(std::move(text));
    }
  }
}

void AddDataSet(http::Record& AAnswer, const db::DataSet& AData, bool AContainMeta) {
  http::Value json = TDataSetHelper::ToJSONObject(AData, AContainMeta);
  http::Record& from = json.MutableRecord();
  if (AContainMeta) AAnswer.Set("meta", std::move(from.Ensure("meta")));
  AAnswer.Set("data", std::move(from.Ensure("data")));
}

// Answer's text of AAnswer's members followed by the rows' "meta" (with AContainMeta) and "data",
// which go straight from the data set into the text.
TPluginAnswer AnswerWithRows(const http::Record& AAnswer, const db::DataSet& AData, bool AContainMeta) {
  return TPlugin::Answer(AAnswer, [&](http::JsonWriter& AWriter) {
    TDataSetHelper::WriteJSONMembers(AWriter, AData, AContainMeta);
  });
}

std::string UpperToken(IRestRequest& ARequest) { return UpperCase(ARequest.Query("token")); }

}  // namespace

// ---- the users of the requests -------------------------------------------------------------------

TRestUserCache::TRestUserCache(Clock::duration AMaxAge, std::function<Clock::time_point()> ANow)
    : FMaxAge(AMaxAge), FNow(std::move(ANow)) {}

std::string TRestUserCache::Key(const std::string& ADefinition, const std::string& AUserName) {
  return UpperCase(ADefinition) + '\x1f' + AUserName;
}

TUser TRestUserCache::Get(const std::string& ADefinition, const std::string& AUserName,
                          const std::function<TUser()>& ARead) {
  const std::string key = Key(ADefinition, AUserName);
  {
    std::lock_guard lock(FLock);
    auto it = FEntries.find(key);
    if (it != FEntries.end()) {
      if (FNow() - it->second.Read < FMaxAge) return it->second.User;
      FEntries.erase(it);
    }
  }
  // Read outside the lock: a slow database must not hold up the callers of other users.
  const Clock::time_point read = FNow();
  TUser user = ARead();
  if (user.UserName.empty()) return user;
  std::lock_guard lock(FLock);
  if (FEntries.size() >= kMaxEntries) {
    const Clock::time_point now = FNow();
    std::erase_if(FEntries, [&](const auto& e) { return now - e.second.Read >= FMaxAge; });
    if (FEntries.size() >= kMaxEntries) FEntries.clear();
  }
  FEntries.insert_or_assign(key, TEntry{user, read});
  return user;
}

void TRestUserCache::Forget(const std::string& ADefinition, const std::string& AUserName) {
  std::lock_guard lock(FLock);
  FEntries.erase(Key(ADefinition, AUserName));
}

std::size_t TRestUserCache::Size() const {
  std::lock_guard lock(FLock);
  return FEntries.size();
}

TRestUserCache& RestUserCache() {
  static TRestUserCache cache(RestUserMaxAge);
  return cache;
}

// ---- the data check and the preparation ----------------------------------------------------------

std::optional<http::Record> TDBBasePlugin::ParseData(IRestRequest& ARequest) {
  const std::string text = URLDecode(ARequest.Query("data"));
  if (text.empty()) return std::nullopt;
  try {
    http::Value v = http::ParseJson(text);
    if (!v.IsRecord()) return std::nullopt;
    return std::move(v.MutableRecord());
  } catch (const http::JsonError&) {
    return std::nullopt;  // also a document nested deeper than the reader allows
  }
}

TAnswer TDBBasePlugin::CheckRequest(IRestRequest& ARequest) {
  TAnswer answer = TPlugin::CheckRequest(ARequest);
  if (answer) return answer;
  if (!ParseData(ARequest)) return Status(11);
  return std::nullopt;
}

TAnswer TDBBasePlugin::PrepareDBRequest(TRestRequest& ARequest, const http::Record& AData, TSQLCommand& ACommand,
                                        TUser& AUser) {
  db::SqlAccessSet kinds = 0;
  return PrepareDBRequest(ARequest, AData, ACommand, AUser, kinds);
}

TAnswer TDBBasePlugin::PrepareDBRequest(TRestRequest& ARequest, const http::Record& AData, TSQLCommand& ACommand,
                                        TUser& AUser, db::SqlAccessSet& AKinds) {
  const std::string dbName = AData.AsText("db_name");
  const std::string token = UpperToken(ARequest);
  try {
    // The session must also admit this caller (its address lock), and its user must still exist:
    // otherwise the statement would run without anybody's rights being checked.
    const std::optional<http::Session> session = ARequest.SessionSnapshot(token);
    if (!session) {
      ARequest.AddLogSecret(token);
      return Status(2, std::string(RestStatusMessage(2)) + ":" + token);
    }
    const http::Record& values = session->Values();
    const std::string definitionName = values["ConnectionDefName"].AsText();
    const std::string userName = values["UserName"].AsText();
    AUser = definitionName.empty() ? TUser{}
                                   : RestUserCache().Get(definitionName, userName,
                                                         [&] { return GetUserMapping().GetUser(&*session); });
    if (AUser.UserName.empty()) return Status(5);
    if (TGlobal::DBAccessMode != amNoDefined) AUser.DBAccessMode = TGlobal::DBAccessMode;
    if (AUser.DBAccessMode == amSQLCommandId) {
      ACommand = GetUserMapping().GetSQLCommand(dbName, AData.AsText("sql_command_id"));
    } else {
      ACommand = {};
      ACommand.Value = AData.AsText("sql");
    }
  } catch (const std::exception& e) {
    return Status(4, e.what());
  }
  if (ACommand.ConnectionDefName.empty()) ACommand.ConnectionDefName = dbName;
  if (ACommand.Value.empty()) return Status(13);
  TConnectionDef definition;
  if (const std::string error = CheckDefinition(ACommand.ConnectionDefName, definition); !error.empty())
    return Status(4, error);
  // The user's rights, then those of the definition (the fence every database function keeps).
  TConnectionDef rights;
  rights.EnableDelete = AUser.EnableDelete;
  rights.EnableUpdate = AUser.EnableUpdate;
  rights.EnableInsert = AUser.EnableInsert;
  rights.EnableDDL = AUser.EnableDDL;
  try {
    AKinds = CheckSQLAccess(ACommand.Value, rights);  // the text is classified once for both
    CheckSQLAccess(AKinds, definition);
  } catch (const ESQLAccessError& e) {
    return Status(14, e.what());
  }
  return std::nullopt;
}

std::string CheckDefinition(const std::string& AConnectionDefName, TConnectionDef& ADefinition) {
  try {
    CheckConnectionDef(ADefinition, AConnectionDefName, TGlobal::ConnectionDefs);
  } catch (const EConnectionDefError& e) {
    return e.what();
  }
  return {};
}

// ---- query ---------------------------------------------------------------------------------------

TAnswer TDBQueryPlugin::ProcessRequest(IRestRequest& ARequest) {
  TRestRequest& request = RestRequestOf(ARequest);
  const http::Record data = ParseData(ARequest).value_or(http::Record());
  TSQLCommand command;
  TUser user;
  db::SqlAccessSet kinds = 0;
  if (TAnswer refusal = PrepareDBRequest(request, data, command, user, kinds)) return refusal;

  http::Record answer;
  ResponseStatus(answer, 0);
  TDBHelper worker(command.ConnectionDefName);
  db::Query& query = worker.Query();
  query.SetSQL(command.Value);
  query.SetKnownAccess(kinds);
  try {
    TFDParamsHelper::LoadFromJSON(query.Parameters(), data.AsArray("params"));
  } catch (const EParamsOptionsError& e) {
    return Status(4, e.what());  // a parameter description of the client's: an answer, not a 500
  }
  const std::int64_t pageSize = data.AsLargeInt("page_size");
  const std::int64_t pageIndex = std::max<std::int64_t>(0, data.AsLargeInt("page_index"));
  const bool paging = pageSize > 0;
  const std::int32_t limit = user.UserName.empty() ? 0 : user.MaxRowLimit;
  const std::string format = LowerCase(ARequest.Query("format"));
  try {
    std::int64_t total = 0;
    db::FetchOptions& fetch = query.Options().fetch;
    constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
    if (paging) {
      total = worker.GetRowCount();
      query.Close();
      const std::int64_t skip = pageIndex > kInt32Max / pageSize ? kInt32Max : pageIndex * pageSize;
      fetch.RecsSkip = static_cast<std::int32_t>(skip);
      fetch.RecsMax = static_cast<std::int32_t>(std::min(pageSize, kInt32Max));
    }
    // Rows beyond the user's limit are never fetched: one more than the limit tells it is exceeded.
    if (limit > 0 && (fetch.RecsMax < 0 || fetch.RecsMax > limit)) fetch.RecsMax = limit + 1;
    query.Close();
    query.SetSQL(command.Value);
    query.SetKnownAccess(kinds);
    query.Open();
    const db::DataSet& rows = query.Data();
    const std::int64_t count = static_cast<std::int64_t>(rows.RowCount());
    if (limit > 0 && count > limit) return Status(15, fmt::format("单次查询数据不能超过 {} 行", limit));
    if (format == "xml") {
      ARequest.SetContentType("application/xml; charset=utf-8");
      ARequest.Write(db::SaveXml(rows, db::StoreItems{db::StoreItem::siData}));
      return std::nullopt;
    }
    answer.SetLargeInt("count", count);
    if (paging) answer.SetLargeInt("total", total);
    try {
      return AnswerWithRows(answer, rows, format != "json");
    } catch (const http::JsonError&) {
      // A value JSON cannot carry: the answer is built and fails as the value tree's always did.
      AddDataSet(answer, rows, format != "json");
    }
  } catch (const std::exception& e) {
    return Status(4, e.what());
  }
  return Answer(answer);
}

// ---- execute and batch insert --------------------------------------------------------------------

namespace {

// Prepares the request, then runs AWork(statement, data) -> rows affected on a statement holding the
// command's SQL, inside a transaction: committed with "rows_affected", or rolled back with status 4
// and the error's text.
template <class TWork>
TAnswer ExecuteInTransaction(TRestRequest& ARequest, TAnswer (*APrepare)(TRestRequest&, const http::Record&,
                                                                         TSQLCommand&, TUser&),
                             TWork AWork) {
  const http::Record data = TDBBasePlugin::ParseData(ARequest).value_or(http::Record());
  TSQLCommand command;
  TUser user;
  if (TAnswer refusal = APrepare(ARequest, data, command, user)) return refusal;

  TDBHelper worker(command.ConnectionDefName);
  try {
    worker.StartTransaction();
  } catch (const std::exception& e) {
    return Status(4, e.what());
  }
  db::Command& statement = worker.Command();
  statement.SetSQL(command.Value);
  http::Record answer;
  try {
    const std::int64_t rows = AWork(statement, data);
    worker.Commit();
    TPlugin::ResponseStatus(answer, 0);
    answer.SetLargeInt("rows_affected", rows);
  } catch (const std::exception& e) {
    try {
      worker.Rollback();
    } catch (...) {
    }
    return Status(4, e.what());
  }
  return TPlugin::Answer(answer);
}

}  // namespace

TAnswer TDBExecutePlugin::ProcessRequest(IRestRequest& ARequest) {
  return ExecuteInTransaction(RestRequestOf(ARequest), &PrepareDBRequest,
                              [](db::Command& AStatement, const http::Record& AData) {
                                TFDParamsHelper::LoadFromJSON(AStatement.Parameters(), AData.AsArray("params"));
                                return AStatement.Execute();
                              });
}

TAnswer TDBBatchInsertPlugin::ProcessRequest(IRestRequest& ARequest) {
  return ExecuteInTransaction(
      RestRequestOf(ARequest), &PrepareDBRequest, [](db::Command& AStatement, const http::Record& AData) {
        const http::Array& rows = AData.AsArray("params");
        if (rows.Empty()) return std::int64_t{0};
        db::Params& params = AStatement.Parameters();
        const std::size_t width = params.size();
        params.SetArraySize(static_cast<std::int32_t>(rows.Count()));
        for (std::size_t i = 0; i < rows.Count(); ++i) {
          const http::Array& row = rows[i].AsArray();
          if (row.Count() != width)
            throw std::runtime_error(fmt::format("第 {} 行有 {} 个值，语句有 {} 个参数", i + 1, row.Count(), width));
          for (std::size_t j = 0; j < width; ++j) params[j].SetValue(VariantOf(row[j]), i);
        }
        return AStatement.Execute(static_cast<std::int32_t>(rows.Count()), 0);
      });
}

// ---- stored procedures ---------------------------------------------------------------------------

TAnswer TStoredProcPlugin::ProcessRequest(IRestRequest& ARequest) {
  const http::Record data = ParseData(ARequest).value_or(http::Record());
  TConnectionDef definition;
  if (const std::string error = CheckDefinition(data.AsText("db_name"), definition); !error.empty())
    return Status(4, error);
  TDBHelper worker(data.AsText("db_name"));
  TDBStoredProc& proc = worker.StoredProc();
  proc.StoredProcName = data.AsText("proc_name");
  http::Record answer;
  try {
    proc.Prepare();
    TFDParamsHelper::LoadFromJSON(proc.Parameters(), data.AsArray("params"));
    std::string method = LowerCase(data.AsText("method"));
    const auto first = method.find_first_not_of(" \t\r\n");
    method = first == std::string::npos ? std::string() : method.substr(first, method.find_last_not_of(" \t\r\n") - first + 1);
    if (method == "exec_proc" || method == "exec_func")
      proc.ExecProc();
    else if (method == "open_proc")
      proc.Open();
    ResponseStatus(answer, 0);
    answer.SetLargeInt("rows_affected", proc.RowsAffected());
    answer.Set("params", http::Value::NewArray(TFDParamsHelper::SaveToJSON(proc.Parameters())));
    if (method == "open_proc") AddDataSet(answer, proc.Data(), true);
  } catch (const std::exception& e) {
    return Status(4, e.what());
  }
  return Answer(answer);
}

// ---- SQL commands and definitions ----------------------------------------------------------------

TAnswer TSQLCommandsPlugin::ProcessRequest(IRestRequest& ARequest) {
  TConnectionDef definition;
  if (const std::string error = CheckDefinition(ARequest.Query("db_name"), definition); !error.empty())
    return Status(4, error);
  TDBHelper worker(ARequest.Query("db_name"));
  http::Record answer;
  try {
    db::Query& query = worker.Query();
    query.SetSQL("SELECT * FROM SQLCommands");
    query.Open();
    ResponseStatus(answer, 0);
    AddDataSet(answer, query.Data(), true);
  } catch (const std::exception& e) {
    return Status(4, e.what());
  }
  return Answer(answer);
}

std::string DBVersionText(std::uint64_t AVersion) {
  std::vector<unsigned> digits;
  do {
    digits.push_back(static_cast<unsigned>(AVersion % 100));
    AVersion /= 100;
  } while (AVersion > 0);
  std::string text;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (!text.empty()) text += '.';
    text += std::to_string(*it == 99 ? 0 : *it);
  }
  return text;
}

TAnswer TConnectionDefPlugin::ProcessRequest(IRestRequest& ARequest) {
  // The token's session must also admit this caller (its address lock), as for the database
  // plugins: the base check only knows that it exists.
  const std::string token = UpperToken(ARequest);
  if (!RestRequestOf(ARequest).SessionSnapshot(token)) {
    ARequest.AddLogSecret(token);
    return StatusAnswer(2, std::string(RestStatusMessage(2)) + ":" + token);
  }
  http::Record answer;
  http::Array& list = answer.NewArray("list");
  std::lock_guard lock(ConnectionDefsLock());
  for (const auto& [key, def] : TGlobal::ConnectionDefs) {
    if (!def.Available) continue;
    http::Record& item = list.Add(http::Value::NewRecord()).MutableRecord();
    item.SetText("name", def.Name);
    item.SetText("driverid", def.DriverID);
    item.SetText("version", DBVersionText(def.DBVersion));
  }
  return Answer(answer);
}

}  // namespace tessel
