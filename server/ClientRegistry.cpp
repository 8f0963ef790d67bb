#include "server/ClientRegistry.h"

#include <cmath>

#include "platform/http/Connection.h"
#include "platform/http/Value.h"

namespace tessel {

std::string ClientKey(const std::string& APeerAddress, std::uint16_t APeerPort) {
  std::string key;
  key.reserve(APeerAddress.size() + 5);
  for (char c : APeerAddress)
    if (c != '.') key += c;
  key += std::to_string(APeerPort);
  return key;
}

TClientRegistry::~TClientRegistry() { ClearClients(); }

void TClientRegistry::SetBlackListCheck(TBlackListCheck ACheck) {
  auto lock = Lock();
  FBlackListCheck = std::move(ACheck);
}

void TClientRegistry::SetSessionReader(TSessionReader AReader) {
  auto lock = Lock();
  FSessionReader = std::move(AReader);
}

void TClientRegistry::SetCheckSession(bool ACheckSession) {
  auto lock = Lock();
  FCheckSession = ACheckSession;
}

void TClientRegistry::RegisterClient(http::Connection& AConnection, const http::Value* AParam) {
  auto lock = Lock();
  const std::string& address = AConnection.PeerAddress();
  if (FBlackListCheck && FBlackListCheck(address)) {
    AConnection.Disconnect();
    throw EClientRefused(address + " 已在IP黑名单中！");
  }

  const std::string key = ClientKey(address, AConnection.PeerPort());
  auto it = FClients.find(key);
  if (it == FClients.end()) {
    TEntry entry;
    entry.Client.FIPAddress = address;
    entry.Client.FPort = std::to_string(AConnection.PeerPort());
    it = FClients.emplace(key, std::move(entry)).first;
  } else {
    it->second.Client.FActivityTime = NowDateTime();
  }
  TClient& client = it->second.Client;

  if (AParam) {
    std::string userName = (*AParam)["UserName"].AsText();
    if (!userName.empty()) client.FUserName = std::move(userName);
  }
  if (FSessionReader) {
    if (std::optional<TSessionFacts> session = FSessionReader(AConnection)) {
      client.FUserID = session->UserID;
      client.FConnectionDefName = session->ConnectionDefName;
      client.FSessionExpireTime = session->ExpireTime;
      client.FSessionID = session->SessionID;
      client.FDeviceID = session->DeviceID;
    }
  }
  if (AParam && !FCheckSession) client.FConnectionDefName = (*AParam)["ConnectionDefName"].AsText();
  if (client.FUserAgent.empty()) client.FUserAgent = AConnection.Header("User-Agent");

  ++client.FRequestCount;
  client.FConnection = &AConnection;
  client.FIsWebSocket = AConnection.IsWebSocket();
  it->second.Connection = AConnection.weak_from_this();
}

void TClientRegistry::UnregisterClient(http::Connection& AConnection) {
  auto lock = Lock();
  FClients.erase(ClientKey(AConnection.PeerAddress(), AConnection.PeerPort()));
}

void TClientRegistry::ClearClients() {
  auto lock = Lock();
  while (!FClients.empty()) FClients.erase(std::prev(FClients.end()));
}

std::size_t TClientRegistry::ExpireClients(TDateTime ANow, int ATimeoutSeconds) {
  const int timeout = ATimeoutSeconds > 0 ? ATimeoutSeconds : 3600;
  std::vector<std::string> expired;
  {
    auto lock = Lock();
    for (auto it = FClients.rbegin(); it != FClients.rend(); ++it) {
      // Whole seconds between the two day counts, as the elapsed time is measured elsewhere.
      const double seconds = std::floor((ANow - it->second.Client.FActivityTime) * 86400.0 + 1e-6);
      if (seconds > timeout) expired.push_back(it->first);
    }
  }
  std::size_t dropped = 0;
  for (const std::string& key : expired) {
    std::shared_ptr<http::Connection> connection;
    {
      auto lock = Lock();
      auto it = FClients.find(key);
      if (it == FClients.end()) continue;
      connection = it->second.Connection.lock();
      FClients.erase(it);
      ++dropped;
    }
    // Outside the lock: closing may raise the disconnect event, which unregisters again.
    if (connection) connection->Disconnect();
  }
  return dropped;
}

std::size_t TClientRegistry::Count() const {
  auto lock = Lock();
  return FClients.size();
}

bool TClientRegistry::Contains(const std::string& AKey) const {
  auto lock = Lock();
  return FClients.count(AKey) != 0;
}

std::optional<TClient> TClientRegistry::Find(const std::string& AKey) const {
  auto lock = Lock();
  auto it = FClients.find(AKey);
  if (it == FClients.end()) return std::nullopt;
  return it->second.Client;
}

std::shared_ptr<http::Connection> TClientRegistry::ConnectionOf(const std::string& AKey) const {
  auto lock = Lock();
  auto it = FClients.find(AKey);
  if (it == FClients.end()) return nullptr;
  return it->second.Connection.lock();
}

std::vector<TClient> TClientRegistry::Clients(TClientTypes ATypes) const {
  auto lock = Lock();
  std::vector<TClient> result;
  for (const auto& [key, entry] : FClients) {
    const TClientType type = entry.Client.FIsWebSocket ? ctWebSocketClient : ctNormalClient;
    if (ATypes.Contains(type)) result.push_back(entry.Client);
  }
  return result;
}

std::vector<std::string> TClientRegistry::ClientJSONTexts(TClientTypes ATypes) const {
  std::vector<std::string> texts;
  for (const TClient& client : Clients(ATypes)) texts.push_back(client.ToJSON(false));
  return texts;
}

}  // namespace tessel
