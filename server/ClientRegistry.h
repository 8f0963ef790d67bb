// TClientRegistry: the data server's list of the clients it has seen, keyed by address and port.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/Global.h"

namespace tessel {

namespace http {
class Connection;
class Value;
}  // namespace http

// A caller refused by the registry (a black-listed address); the message is the client's answer.
class EClientRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the registry copies from the session bound to a connection.
struct TSessionFacts {
  std::string SessionID;
  std::string UserID;
  std::string ConnectionDefName;
  std::string DeviceID;
  TDateTime ExpireTime = 0;
};

// The registry key of a connection: the peer address with every "." removed, then the peer port
// ("10.0.0.5", 50112 -> "10005" "50112"). This is also the client id of the messaging functions.
// Two endpoints can share it (1.2.3.4:56780 and 1.2.3.45:6780 are both "123456780").
std::string ClientKey(const std::string& APeerAddress, std::uint16_t APeerPort);
// The key of a connection whose ClientKey another live connection holds already: the address,
// ":" and the port ("1.2.3.45:6780", "[::1]:5000"). It never equals a ClientKey (those hold no
// "." and no "["), and every registered client can also be addressed by it.
std::string ClientEndpointKey(const std::string& APeerAddress, std::uint16_t APeerPort);

// One entry per connection (address and port): a connection keeps the key it was registered
// under until it is unregistered, and an entry is removed only by its own connection. Entries
// are kept in key order, which is the order every listing uses.
//
// Threading: every operation takes the registry's lock, a recursive mutex, so a caller that holds
// it through Lock() may call the operations again (the connection-definition check registers the
// caller while it holds the lock). The expiry sweep takes the lock per removal.
class TClientRegistry {
 public:
  // Answers whether an address is black-listed; empty means no address is.
  using TBlackListCheck = std::function<bool(const std::string& AAddress)>;
  // The session bound to a connection, if any.
  using TSessionReader = std::function<std::optional<TSessionFacts>(http::Connection& AConnection)>;
  // Told of every change of an entry, with the registry's lock held (so it must not wait): the key,
  // the entry as it is now (null when it was removed), and whether the change is one of the list
  // (an entry added or removed, or its WebSocket flag changed) rather than of its counters.
  using TChangeEvent = std::function<void(const std::string& AKey, const TClient* AClient, bool AListChanged)>;

  TClientRegistry() = default;
  TClientRegistry(const TClientRegistry&) = delete;
  TClientRegistry& operator=(const TClientRegistry&) = delete;
  ~TClientRegistry();

  void SetBlackListCheck(TBlackListCheck ACheck);
  void SetSessionReader(TSessionReader AReader);
  void SetOnChange(TChangeEvent AEvent);
  // CheckSession state the registry needs: with session checking off a call's ConnectionDefName
  // parameter names the client's definition.
  void SetCheckSession(bool ACheckSession);

  // Registers the connection or refreshes its entry (activity time, request count, user, session
  // facts, user agent, WebSocket flag). AParam, when given, is the call's parameter record.
  // A black-listed peer is disconnected and refused with EClientRefused "<address> 已在IP黑名单中！".
  void RegisterClient(http::Connection& AConnection, const http::Value* AParam = nullptr);
  // Moves the activity time of the connection's entry to now (nothing when it has none): every
  // frame a WebSocket client sends counts as activity for the expiry sweep.
  void TouchClient(http::Connection& AConnection);
  // Removes the connection's entry; nothing happens when it has none.
  void UnregisterClient(http::Connection& AConnection);
  // Removes every entry, last to first.
  void ClearClients();
  // Drops, and disconnects, every client whose last activity lies more than ATimeoutSeconds
  // (3600 when 0 or less) before ANow. Returns how many were dropped.
  std::size_t ExpireClients(TDateTime ANow, int ATimeoutSeconds);

  std::size_t Count() const;
  bool Contains(const std::string& AKey) const;
  // The key this connection is registered under; empty when it is not registered.
  std::string KeyOf(http::Connection& AConnection) const;
  // Lookups by key accept a ClientKey and a ClientEndpointKey alike.
  // A copy of one entry; empty when the key is not registered.
  std::optional<TClient> Find(const std::string& AKey) const;
  // The entry's connection while it is open (null when gone or not registered).
  std::shared_ptr<http::Connection> ConnectionOf(const std::string& AKey) const;
  // Copies of every entry in key order, optionally only of the given client types.
  std::vector<TClient> Clients(TClientTypes ATypes = {ctNormalClient, ctWebSocketClient}) const;
  // Every entry with its key, in key order, optionally only of the given client types.
  std::vector<std::pair<std::string, TClient>> Entries(TClientTypes ATypes = {ctNormalClient, ctWebSocketClient}) const;
  // The compact JSON text of every entry, in key order.
  std::vector<std::string> ClientJSONTexts(TClientTypes ATypes = {ctNormalClient, ctWebSocketClient}) const;

  // The registry lock, for callers that need several operations as one step.
  std::unique_lock<std::recursive_mutex> Lock() const { return std::unique_lock(FLockObject); }

 private:
  struct TEntry {
    TClient Client;
    std::weak_ptr<http::Connection> Connection;
    std::uint64_t ConnectionId = 0;
  };
  using TMap = std::map<std::string, TEntry>;

  // The entry of this very connection (end() when none).
  TMap::iterator EntryOf(http::Connection& AConnection);
  // Removes the entry and tells the change event.
  void Erase(TMap::iterator AEntry);
  // The entry a ClientKey or ClientEndpointKey names (end() when none).
  TMap::const_iterator FindEntry(const std::string& AKey) const;

  mutable std::recursive_mutex FLockObject;
  TMap FClients;
  TBlackListCheck FBlackListCheck;
  TSessionReader FSessionReader;
  TChangeEvent FOnChange;
  bool FCheckSession = false;
};

}  // namespace tessel
