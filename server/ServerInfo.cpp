#include "server/ServerInfo.h"

#include <sys/utsname.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "platform/http/Connection.h"
#include "platform/http/JsonRpc.h"
#include "platform/http/Value.h"
#include "server/Consts.h"
#include "server/HttpLogConnection.h"
#include "server/LogWriter.h"
#include "system/DateTime.h"
#include "system/Snowflake.h"
#include "system/LogMask.h"
#include "system/Utils.h"

namespace tessel {

namespace {

std::string DistributionName() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string value = line.substr(12);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return "Linux";
}

}  // namespace

std::string GetOSDescription() {
  utsname names{};
  std::string platform = "Linux";
  int major = 0, minor = 0, patch = 0;
  if (uname(&names) == 0) {
    platform = names.sysname;
    std::sscanf(names.release, "%d.%d.%d", &major, &minor, &patch);
  }
  return platform + " " + DistributionName() + " (Version " + std::to_string(major) + "." +
         std::to_string(minor) + "." + std::to_string(patch) + ")";
}

void fnGetServerInfoExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                            http::Value& AResult) {
  if (!AServer.CheckSession(AConnection, AParam)) {
    AResult = http::Value::Boolean(false);
    return;
  }
  TDataServer::SetClientCount(static_cast<int32_t>(AServer.Clients().Count()));
  TServerInfo info;
  info.FOS = GetOSDescription();
  info.FDateTime = Now();
  info.FRunningStatus = TDataServer::RunningStatusSnapshot();
  AResult = http::ParseJson(info.ToJSON(false));
}

void fnGetClientsExecute(TDataServer& AServer, http::Connection&, const http::Value& AParam,
                         http::Value& AResult) {
  const TClientTypes types = ClientTypesFromJSON(AParam["ClientTypes"].AsText());
  http::Record& record = AResult.MutableRecord();
  int index = 0;
  for (const std::string& text : AServer.Clients().ClientJSONTexts(types))
    record.Set(std::to_string(index++), http::Value::Text(text));
}

void fnGetProductExecute(TDataServer&, http::Connection&, const http::Value&, http::Value&) {}

void fnUtilsExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                    http::Value& AResult) {
  const auto started = std::chrono::steady_clock::now();
  AServer.RegisterClient(AConnection, &AParam);
  const std::string name = AParam["FunctionName"].AsText();
  if (SameText(name, "GetDateTime")) {
    AResult = http::Value::DateTime(Now());
  } else if (SameText(name, "GetClientAddr")) {
    AResult = http::Value::Text(AConnection.PeerAddress());
  } else if (SameText(name, "GenerateId")) {
    if (AParam["Count"].AsInteger() == 0) AResult = http::Value::LargeInt(TSnowflakeIdWorker::GetInstance().NextId());
  }
  TLogWriter& log = GetLogWriter();
  if (log.Needed(ltUtils)) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::string params;
    http::JsonWriter writer(params);
    writer.WriteValue(AParam.IsRecord() || AParam.IsFunction() ? http::Value::NewRecord(AParam.AsRecord())
                                                                : AParam);
    const THttpLogConnection logConnection(AConnection, AServer.SessionUserName(AConnection));
    // Client text: its secret members masked, cut to the log's budget.
    log.Log(&logConnection, ltUtils, fmt::format("耗时 {} ms {}", elapsed, ClipLogText(MaskJsonSecrets(params))));
  }
}

void fnSendMessageExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                          http::Value& AResult) {
  if (!AServer.CheckSession(AConnection, AParam)) {
    AResult = http::Value::Boolean(false);
    return;
  }
  const std::string clientId = AParam["ClientID"].AsText();
  const std::string message = AParam["Message"].AsText();
  if (clientId.empty()) {
    AResult = http::Value::Integer(AServer.SendTextToAll(message));
    return;
  }
  std::shared_ptr<http::Connection> target;
  {
    auto lock = AServer.Clients().Lock();
    if (!AServer.Clients().Contains(clientId)) {
      AResult = http::Value::Error("用户已离线");
      return;
    }
    target = AServer.Clients().ConnectionOf(clientId);
  }
  // A client known only through plain HTTP calls cannot be pushed to: no result.
  if (target && AServer.SendText(*target, message)) AResult = http::Value::Integer(1);
}

// The identifier worker of GenerateId; set from the settings at every start.
void TDataServer::ConfigureSnowflake(int AWorkerId, int ADatacenterId, std::int64_t AEpoch) {
  TSnowflakeIdWorker& worker = TSnowflakeIdWorker::GetInstance();
  worker.SetWorkerID(static_cast<TSnowflakeIdWorker::TWorkerID>(AWorkerId));
  worker.SetDatacenterId(static_cast<TSnowflakeIdWorker::TDatacenterId>(ADatacenterId));
  worker.SetEpochUnix(AEpoch);
}

std::vector<TRemoteFunctionEntry> ServerInfoFunctions() {
  return {{"GetServerInfo", fnGetServerInfoExecute},
          {"GetClients", fnGetClientsExecute},
          {"GetProduct", fnGetProductExecute},
          {"Utils", fnUtilsExecute},
          {"SendMessage", fnSendMessageExecute}};
}

}  // namespace tessel
