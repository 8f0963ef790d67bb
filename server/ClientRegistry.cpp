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

std::string ClientEndpointKey(const std::string& APeerAddress, std::uint16_t APeerPort) {
  const bool v6 = APeerAddress.find(':') != std::string::npos;
  return (v6 ? "[" + APeerAddress + "]" : APeerAddress) + ":" + std::to_string(APeerPort);
}

TClientRegistry::~TClientRegistry() { ClearClients(); }

TClientRegistry::TMap::iterator TClientRegistry::EntryOf(http::Connection& AConnection) {
  const std::string& address = AConnection.PeerAddress();
  const std::uint16_t port = AConnection.PeerPort();
  for (const std::string& key : {ClientKey(address, port), ClientEndpointKey(address, port)}) {
    auto it = FClients.find(key);
    if (it != FClients.end() && it->second.ConnectionId == AConnection.Id()) return it;
  }
  return FClients.end();
}

TClientRegistry::TMap::const_iterator TClientRegistry::FindEntry(const std::string& AKey) const {
  auto it = FClients.find(AKey);
  if (it != FClients.end()) return it;
  // Any client by its address and port, whatever key it got.
  for (it = FClients.begin(); it != FClients.end(); ++it) {
    const TClient& c = it->second.Client;
    if (AKey.size() > c.FIPAddress.size() && AKey.ends_with(":" + c.FPort) &&
        (AKey == c.FIPAddress + ":" + c.FPort || AKey == "[" + c.FIPAddress + "]:" + c.FPort))
      return it;
  }
  return FClients.end();
}

std::string TClientRegistry::KeyOf(http::Connection& AConnection) const {
  auto lock = Lock();
  auto it = const_cast<TClientRegistry*>(this)->EntryOf(AConnection);
  return it == FClients.end() ? std::string() : it->first;
}

void TClientRegistry::SetBlackListCheck(TBlackListCheck ACheck) {
  auto lock = Lock();
  FBlackListCheck = std::move(ACheck);
}

void TClientRegistry::SetSessionReader(TSessionReader AReader) {
  auto lock = Lock();
  FSessionReader = std::move(AReader);
}

void TClientRegistry::SetOnChange(TChangeEvent AEvent) {
  auto lock = Lock();
  FOnChange = std::move(AEvent);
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

  auto it = EntryOf(AConnection);
  const bool added = it == FClients.end();
  if (added) {
    // The address-and-port key, unless another live connection holds it: then the endpoint key.
    // An entry whose connection is gone without unregistering gives its key up.
    std::string key = ClientKey(address, AConnection.PeerPort());
    auto taken = FClients.find(key);
    if (taken != FClients.end()) {
      if (taken->second.Connection.expired())
        FClients.erase(taken);
      else
        key = ClientEndpointKey(address, AConnection.PeerPort());
    }
    TEntry entry;
    entry.Client.FIPAddress = address;
    entry.Client.FPort = std::to_string(AConnection.PeerPort());
    entry.ConnectionId = AConnection.Id();
    it = FClients.insert_or_assign(key, std::move(entry)).first;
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
  const bool typeChanged = client.FIsWebSocket != AConnection.IsWebSocket();
  client.FIsWebSocket = AConnection.IsWebSocket();
  it->second.Connection = AConnection.weak_from_this();
  if (FOnChange) FOnChange(it->first, &client, added || typeChanged);
}

void TClientRegistry::TouchClient(http::Connection& AConnection) {
  auto lock = Lock();
  auto it = EntryOf(AConnection);
  if (it == FClients.end()) return;
  it->second.Client.FActivityTime = NowDateTime();
  if (FOnChange) FOnChange(it->first, &it->second.Client, false);
}

void TClientRegistry::UnregisterClient(http::Connection& AConnection) {
  auto lock = Lock();
  // Only the connection's own entry: another client with the same key keeps its entry.
  auto it = EntryOf(AConnection);
  if (it != FClients.end()) Erase(it);
}

void TClientRegistry::Erase(TMap::iterator AEntry) {
  const std::string key = AEntry->first;
  FClients.erase(AEntry);
  if (FOnChange) FOnChange(key, nullptr, true);
}

void TClientRegistry::ClearClients() {
  auto lock = Lock();
  while (!FClients.empty()) Erase(std::prev(FClients.end()));
}

std::size_t TClientRegistry::ExpireClients(TDateTime ANow, int ATimeoutSeconds) {
  const int timeout = ATimeoutSeconds > 0 ? ATimeoutSeconds : 3600;
  std::vector<std::pair<std::string, std::uint64_t>> expired;  // key and the connection it was
  {
    auto lock = Lock();
    for (auto it = FClients.rbegin(); it != FClients.rend(); ++it) {
      // Whole seconds between the two day counts, as the elapsed time is measured elsewhere.
      const double seconds = std::floor((ANow - it->second.Client.FActivityTime) * 86400.0 + 1e-6);
      if (seconds > timeout) expired.emplace_back(it->first, it->second.ConnectionId);
    }
  }
  std::size_t dropped = 0;
  for (const auto& [key, id] : expired) {
    std::shared_ptr<http::Connection> connection;
    {
      auto lock = Lock();
      auto it = FClients.find(key);
      if (it == FClients.end() || it->second.ConnectionId != id) continue;  // taken by a newer client
      connection = it->second.Connection.lock();
      Erase(it);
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
  return FindEntry(AKey) != FClients.end();
}

std::optional<TClient> TClientRegistry::Find(const std::string& AKey) const {
  auto lock = Lock();
  auto it = FindEntry(AKey);
  if (it == FClients.end()) return std::nullopt;
  return it->second.Client;
}

std::shared_ptr<http::Connection> TClientRegistry::ConnectionOf(const std::string& AKey) const {
  auto lock = Lock();
  auto it = FindEntry(AKey);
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

std::vector<std::pair<std::string, TClient>> TClientRegistry::Entries(TClientTypes ATypes) const {
  auto lock = Lock();
  std::vector<std::pair<std::string, TClient>> result;
  for (const auto& [key, entry] : FClients) {
    const TClientType type = entry.Client.FIsWebSocket ? ctWebSocketClient : ctNormalClient;
    if (ATypes.Contains(type)) result.emplace_back(key, entry.Client);
  }
  return result;
}

std::vector<std::string> TClientRegistry::ClientJSONTexts(TClientTypes ATypes) const {
  std::vector<std::string> texts;
  for (const TClient& client : Clients(ATypes)) texts.push_back(client.ToJSON(false));
  return texts;
}

}  // namespace tessel
