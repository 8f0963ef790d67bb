#include "server/ServerInfo.h"

#include <sys/utsname.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "platform/http/Connection.h"
#include "platform/http/JsonRpc.h"
#include "platform/http/Value.h"
#include "server/ClusterClients.h"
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

// ---- the local zone, cached -------------------------------------------------------------------------
// The zone's offset from UTC per quarter of an hour (every zone shift of the tz database falls on
// one), looked up with localtime_r on a miss only: mktime re-reads the zone (tzset) and takes
// glibc's zone lock at every call, which is what a busy GetServerInfo must not do per date.

std::atomic<unsigned> gZoneGeneration{1};

std::int64_t ZoneOffsetSecondsAt(std::int64_t utcSeconds) {
  struct Slot {
    std::int64_t bucket = std::numeric_limits<std::int64_t>::min();
    std::int64_t offset = 0;
  };
  thread_local std::array<Slot, 8> slots;
  thread_local unsigned generation = 0;
  const unsigned current = gZoneGeneration.load(std::memory_order_relaxed);
  if (generation != current) {
    slots = {};
    generation = current;
  }
  const std::int64_t bucket = utcSeconds >= 0 ? utcSeconds / 900 : -((-utcSeconds + 899) / 900);
  Slot& slot = slots[static_cast<std::size_t>(bucket) & (slots.size() - 1)];
  if (slot.bucket != bucket) {
    const std::time_t t = static_cast<std::time_t>(bucket * 900);
    std::tm tm{};
    slot.offset = localtime_r(&t, &tm) ? tm.tm_gmtoff : 0;
    slot.bucket = bucket;
  }
  return slot.offset;
}

// Local wall time -> UTC, as LocalToUTC resolves it (the offset in force at that moment).
TDateTime CachedLocalToUTC(TDateTime local) {
  const std::int64_t ms = DateTimeToUnixMs(local);
  const std::int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  std::int64_t offset = ZoneOffsetSecondsAt(seconds);
  const std::int64_t again = ZoneOffsetSecondsAt(seconds - offset);
  if (again != offset) offset = again;
  return UnixMsToDateTime(ms - offset * 1000);
}

// The wire form of a record's date-time: ISO 8601 UTC with milliseconds, the year 1899-12-30 for
// values outside years 1..9999 (as the record's JSON form writes it).
http::Value UtcDateText(TDateTime local) {
  if (!std::isfinite(local) || std::fabs(local) > 2958466.0) local = 0;
  const TDateTimeParts p = DecodeDateTime(CachedLocalToUTC(local));
  return http::Value::Text(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", p.Year, p.Month, p.Day,
                                       p.Hour, p.Minute, p.Second, p.Millisecond));
}

// Integers as a JSON reader gives them back: Integer when 32 bits hold it, LargeInt otherwise.
http::Value IntegerValue(std::int64_t v) {
  if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
    return http::Value::Integer(static_cast<std::int32_t>(v));
  return http::Value::LargeInt(v);
}

// A single-precision field as its shortest text reads back: an integral value is an integer.
http::Value FloatValue(float v) {
  if (!std::isfinite(v)) return http::Value();
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view text(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  if (text.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t i = 0;
    std::from_chars(text.data(), text.data() + text.size(), i);
    return IntegerValue(i);
  }
  double d = v;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return http::Value::Float(d);
}

}  // namespace

TDateTime NowCachedZone() {
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return UnixMsToDateTime(ms + ZoneOffsetSecondsAt(ms / 1000) * 1000);
}

void ForgetCachedZone() {
  gZoneGeneration.fetch_add(1, std::memory_order_relaxed);
}

http::Value ServerInfoValue(const TServerInfo& AInfo) {
  http::Value result = http::Value::NewRecord();
  http::Record& r = result.MutableRecord();
  r.SetText("FVersion", AInfo.FVersion);
  r.SetText("FOS", AInfo.FOS);
  r.SetText("FCPU", AInfo.FCPU);
  r.Set("FCpuUsage", FloatValue(AInfo.FCpuUsage));
  r.Set("FMemoryAvail", IntegerValue(AInfo.FMemoryAvail));
  r.Set("FMemoryTotal", IntegerValue(AInfo.FMemoryTotal));
  r.Set("FDateTime", UtcDateText(AInfo.FDateTime));
  const TServerRunningStatus& s = AInfo.FRunningStatus;
  http::Record& st = r.NewRecord("FRunningStatus");
  st.Set("StartTime", UtcDateText(s.StartTime));
  st.Set("RequestCount", IntegerValue(s.RequestCount));
  st.Set("DataInBytes", IntegerValue(s.DataInBytes));
  st.Set("DataInTotal", IntegerValue(s.DataInTotal));
  st.Set("DataOutBytes", IntegerValue(s.DataOutBytes));
  st.Set("DataOutTotal", IntegerValue(s.DataOutTotal));
  st.Set("Activity", UtcDateText(s.Activity));
  st.Set("ClientCount", IntegerValue(s.ClientCount));
  st.Set("ConnectionPeak", IntegerValue(s.ConnectionPeak));
  st.Set("ConnectionPeakTime", UtcDateText(s.ConnectionPeakTime));
  st.Set("MemoryUsed", IntegerValue(s.MemoryUsed));
  st.Set("CpuUsage", FloatValue(s.CpuUsage));
  st.Set("ThreadCount", IntegerValue(s.ThreadCount));
  return result;
}

const std::string& CachedOSDescription() {
  static const std::string description = GetOSDescription();
  return description;
}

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
  info.FOS = CachedOSDescription();
  info.FDateTime = Now();
  info.FRunningStatus = TDataServer::RunningStatusSnapshot();
  AResult = ServerInfoValue(info);
}

void fnGetClientsExecute(TDataServer& AServer, http::Connection&, const http::Value& AParam,
                         http::Value& AResult) {
  const TClientTypes types = ClientTypesFromJSON(AParam["ClientTypes"].AsText());
  // In a cluster the clients of every instance, each text with its cluster id (FClientID).
  TClusterClients* cluster = AServer.ClusterClients();
  const std::vector<std::string> texts =
      cluster ? cluster->ClientJSONTexts(types) : AServer.Clients().ClientJSONTexts(types);
  http::Record& record = AResult.MutableRecord();
  int index = 0;
  for (const std::string& text : texts)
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
  std::string message = AParam["Message"].AsText();  // the one copy the send queue keeps
  TClusterClients* cluster = AServer.ClusterClients();
  if (clientId.empty()) {
    AResult = http::Value::Integer(AServer.SendTextToAll(std::move(message)));
    return;
  }
  // This instance's registry first: a local key, or a cluster id naming this instance.
  const std::string localKey = cluster ? cluster->LocalKeyOf(clientId).value_or("") : clientId;
  std::shared_ptr<http::Connection> target;
  bool here = false;
  if (!localKey.empty()) {
    auto lock = AServer.Clients().Lock();
    here = AServer.Clients().Contains(localKey);
    if (here) target = AServer.Clients().ConnectionOf(localKey);
  }
  if (here) {
    // A client known only through plain HTTP calls cannot be pushed to: no result.
    if (target && AServer.SendText(*target, std::move(message))) AResult = http::Value::Integer(1);
    return;
  }
  switch (cluster ? cluster->SendText(clientId, message) : TClusterClients::TSendResult::srOffline) {
    case TClusterClients::TSendResult::srOffline:
      AResult = http::Value::Error("用户已离线");
      break;
    case TClusterClients::TSendResult::srNotWebSocket:
      break;
    case TClusterClients::TSendResult::srSent:
      AResult = http::Value::Integer(1);
      break;
  }
}

// The identifier worker of GenerateId; set from the settings at every start.
void TDataServer::ConfigureSnowflake(int AWorkerId, int ADatacenterId, std::int64_t AEpoch) {
  TSnowflakeIdWorker& worker = TSnowflakeIdWorker::GetInstance();
  worker.SetWorkerID(static_cast<TSnowflakeIdWorker::TWorkerID>(AWorkerId));
  worker.SetDatacenterId(static_cast<TSnowflakeIdWorker::TDatacenterId>(ADatacenterId));
  worker.SetEpochUnix(AEpoch);
}

std::vector<TRemoteFunctionEntry> ServerInfoFunctions() {
  CachedOSDescription();  // read now, at start, rather than in the first call
  // None of them waits: memory, the clock and queued WebSocket sends only. (In a cluster GetClients
  // and SendMessage ask Redis: the data server then moves them to the worker pool.)
  return {{"GetServerInfo", fnGetServerInfoExecute, false},
          {"GetClients", fnGetClientsExecute, false},
          {"GetProduct", fnGetProductExecute, false},
          {"Utils", fnUtilsExecute, false},
          {"SendMessage", fnSendMessageExecute, false}};
}

}  // namespace tessel
