#include "server/Sessions.h"

#include <algorithm>
#include <chrono>

#include "platform/http/Connection.h"
#include "platform/http/SessionStore.h"
#include "platform/http/Value.h"
#include "server/ConnectionDefManager.h"
#include "server/HttpLogConnection.h"
#include "server/LogWriter.h"
#include "system/Utils.h"

namespace tessel {

namespace {

// Runs AAction on the live session with this id (held for the rest of the call).
template <typename F>
bool WithSession(TDataServer& AServer, http::Connection& AConnection, const std::string& AId, F AAction) {
  http::Session* session = AServer.FindSession(AConnection, AId);
  if (!session || session->Closed()) return false;
  AAction(*session);
  return true;
}

void ExtendSession(http::Session& ASession) {
  // 0 means "not set" here as for the module's keep-alive: the session keeps the pack's periods.
  if (TGlobal::SessionTimeout <= 0) return;
  const auto lifetime = std::chrono::seconds(static_cast<std::int64_t>(TGlobal::SessionTimeout) * 60);
  ASession.SetFinalExpire(http::SessionClock::now() + lifetime);
  ASession.SetKeepAlive(lifetime);
}

}  // namespace

bool IsDeviceLocked(const std::string& ADeviceID, bool AEnableDeviceLocker, const std::string& ADeviceIDs) {
  if (!AEnableDeviceLocker) return false;
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (start <= ADeviceIDs.size()) {
    std::size_t end = ADeviceIDs.find(';', start);
    if (end == std::string::npos) end = ADeviceIDs.size();
    const std::string entry = ADeviceIDs.substr(start, end - start);
    if (const std::size_t comma = entry.find(','); comma != std::string::npos) {
      // The second value of the entry is the device id.
      const std::size_t next = entry.find(',', comma + 1);
      ids.push_back(entry.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1));
    }
    start = end + 1;
  }
  if (ids.empty()) return false;
  std::sort(ids.begin(), ids.end());
  return !std::binary_search(ids.begin(), ids.end(), ADeviceID);
}

std::string MaskToken(const std::string& AToken) {
  if (AToken.size() <= 6) return std::string(AToken.size(), '*');
  return AToken.substr(0, 6) + std::string(AToken.size() - 6, '*');
}

bool TDataServer::CheckSession(http::Connection& AConnection, const http::Value& AParam) {
  if (!TGlobal::CheckSession) return true;
  const std::string token = AParam["Token"].AsText();
  if (token.empty()) return false;
  http::Session* session = FindSession(AConnection, token);
  return session && !session->Closed();
}

void fnLogoutExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                     http::Value&) {
  const std::string token = UpperCase(AParam["Token"].AsText());
  if (token.empty()) return;
  std::string userName;
  const bool found = WithSession(AServer, AConnection, token, [&](http::Session& session) {
    userName = session.Values()["UserName"].AsText();
    session.Close();
  });
  if (!found) return;
  // The token is a credential: only its beginning reaches the log.
  const THttpLogConnection logConnection(AConnection, userName);
  GetLogWriter().Log(&logConnection, ltInfo, "Logout " + MaskToken(token));
}

void fnConnectExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                      http::Value& AResult) {
  AServer.RegisterClient(AConnection, &AParam);
  http::Record& result = AResult.MutableRecord();
  http::Value defNames = http::Value::NewArray();
  {
    std::lock_guard lock(ConnectionDefsLock());
    for (const auto& [key, def] : TGlobal::ConnectionDefs) {
      if (!def.Available) continue;
      http::Value item = http::Value::NewArray();
      item.MutableArray().Add(http::Value::Text(def.Name));
      item.MutableArray().Add(http::Value::Text(def.DriverID));
      item.MutableArray().Add(http::Value::LargeInt(static_cast<std::int64_t>(def.DBVersion)));
      item.MutableArray().Add(http::Value::Text(def.ToJSON(false)));
      defNames.MutableArray().Add(std::move(item));
    }
  }
  result.Set("DefNames", std::move(defNames));
  result.Set("LoginRequired", http::Value::Boolean(TGlobal::CheckSession));
  result.Set("UploadMaxFileSize", http::Value::Integer(TGlobal::UpLoadFileMaxSize));
}

void fnCheckLoginRequiredExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                                 http::Value& AResult) {
  AServer.RegisterClient(AConnection, &AParam);
  http::Record& result = AResult.MutableRecord();
  result.Set("UpLoadFileMaxSize", http::Value::Integer(TGlobal::UpLoadFileMaxSize));
  result.Set("LoginRequired", http::Value::Boolean(TGlobal::CheckSession));
}

void fnSessionExistsExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                            http::Value& AResult) {
  AResult = http::Value::Integer(-1);
  const std::string token = UpperCase(AParam["Token"].AsText());
  if (token.empty()) return;
  if (WithSession(AServer, AConnection, token, ExtendSession)) AResult = http::Value::Integer(0);
}

std::vector<TRemoteFunctionEntry> SessionFunctions() {
  return {{"Logout", fnLogoutExecute},
          {"Connect", fnConnectExecute},
          {"CheckLoginRequired", fnCheckLoginRequiredExecute},
          {"SessionExists", fnSessionExistsExecute}};
}

}  // namespace tessel
