// TDataServer: the HTTP listener, the remote-function table, the client registry and the timers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/Cors.h"
#include "server/ClientRegistry.h"
#include "server/Global.h"

namespace tessel {

namespace http {
class Connection;
class Server;
class Session;
class SessionStore;
class Value;
}  // namespace http

class TSettings;
class TDataServer;
class TIPBlackList;

// The body limit of remote-function calls (and of REST requests): the setting
// RemoteFunctionMaxBody, or when it is 0 what a FileUpload of UploadFileMaxSize MB needs in Base64
// with room for the envelope, at least 16 MiB.
std::uint64_t RemoteFunctionBodyLimit(const TSettings& ASettings);
// Body limit of providers that declare none (the design value of MaxRequestSize).
inline constexpr std::uint64_t kDefaultMaxRequestSize = 128000;

// A remote function whose implementation is not part of this build yet.
class ENotAvailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A call that arrived over plain HTTP while ForceEncryption asks for HTTPS.
class EEncryptionRequired : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Asked before the remote-function module (100): plain requests refused under ForceEncryption.
inline constexpr int kPlainRefusalCheckOrder = 60;
// Asked first: requests that a configured balancer forwards for a black-listed client.
inline constexpr int kForwardedBlackListCheckOrder = 10;
// Milliseconds between two connection checks (the first runs when listening starts).
inline constexpr std::uint32_t kConnectionCheckInterval = 10000;

// A remote-function handler: the caller's connection, the call's parameter record, the result to
// fill. An exception that escapes becomes the call's error.
using TRemoteFunctionHandler =
    std::function<void(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                       http::Value& AResult)>;

struct TRemoteFunctionEntry {
  std::string FunctionName;        // the name clients call, "OpenTable"
  TRemoteFunctionHandler Handler;  // empty: answers that the function is not available yet
  // False: the handler never waits (no database, file or network call), so it runs on the network
  // thread that read the call instead of the worker pool.
  bool MayBlock = true;
};

// Points where the services above the server core join the data server. Each is optional; an
// empty hook is skipped (and logs nothing). Fill them once at program start, before StartListen.
// What the web provider is configured with when StartListen attaches it: the settings lists, with
// "index.htm" and "html,htm=text/html" when theirs are empty.
struct TWebProviderConfig {
  std::vector<std::string> VirtualDirectories;  // "folder|URL prefix"
  std::vector<std::string> IndexPages;
  std::vector<std::string> ContentTypes;        // "extensions=content type"
  http::CorsPolicy Cors;                        // the [http] cors_* settings
};

struct TDataServerHooks {
  // Database layer: starting and stopping the worker pool, the periodic connection check of the
  // registered definitions, and the SQL trace settings (tracing on, monitor event-kind bit set).
  std::function<void()> StartDatabasePool;
  std::function<void()> StopDatabasePool;
  std::function<void(TDataServer&)> CheckConnections;
  std::function<void(bool ATracing, std::uint32_t AEventKinds)> ConfigureSQLMonitor;
  // The SQL log options (bit set of five options) of the transfer encoding.
  std::function<void(std::uint32_t AOptions)> SetSQLLogOptions;
  // Providers, called by every StartListen with AEnabled = their setting: a provider links itself
  // when enabled and unlinks itself otherwise, so that a start with the setting off undoes an
  // earlier start with it on.
  std::function<void(TDataServer&, const TWebProviderConfig&, bool AEnabled)> AttachWebProvider;
  std::function<void(TDataServer&, const TSettings&, bool AEnabled)> AttachRestProvider;
  std::function<void(TDataServer&, const TSettings&, bool AEnabled)> AttachWebSocketProvider;
  // Whether a path is a REST plugin's (refusals under ForceEncryption then use the REST envelope).
  std::function<bool(const std::string& APath)> IsRestPath;
  // Remote functions implemented by later services, by function name (replacing the answer
  // 'Remote function "<name>" is not available yet' of the built-in table). Read when a data
  // server is constructed.
  std::vector<TRemoteFunctionEntry> RemoteFunctions;
};

class TCluster;
class TClusterClients;

// The data server. One instance serves one listener; the console owns its own instance, the desktop
// program uses GetDataServer().
//
// Threading: StartListen/StopListen/destruction from one controlling thread (never from a request
// event). Remote functions, listener events and the timers run on other threads and touch only
// the registry (locked), TGlobal (stable while listening) and the atomic status counters.
class TDataServer {
 public:
  // ASettings must outlive the server; the default is the process-wide settings.
  explicit TDataServer(TSettings* ASettings = nullptr);
  ~TDataServer();  // stops the listener and the timers without saving the totals
  TDataServer(const TDataServer&) = delete;
  TDataServer& operator=(const TDataServer&) = delete;

  // The process-wide instance, created on first use under a lock.
  static TDataServer& GetDataServer();
  // The hooks every instance uses (fill at program start).
  static TDataServerHooks& Hooks();

  // Reads the settings file again (edits made since it was read apply), configures everything and
  // starts listening. Returns whether the listener is listening. Errors while configuring
  // propagate (EIniStoreError for a settings file that cannot be read); a failure to listen is
  // logged.
  bool StartListen();
  // Stops the listener, then saves the traffic totals and the connection peak into the settings
  // file (those keys only, into the file as it is on disk), stops the database pool and the
  // timers and clears the registry.
  void StopListen();
  bool IsListening() const;
  // Whether the connection check has run once since StartListen (true when it does not run:
  // check_db_connection off or no check installed).
  bool FirstConnectionCheckDone() const;
  std::uint16_t LocalPort() const;  // the bound port, 0 when not listening
  http::Server& HttpServer();
  // The TLS listener on HttpsPort; running only while a certificate is set. Same providers.
  http::Server& HttpsServer();
  // Under ForceEncryption with HTTPS running: the refusal text for a request that came over plain
  // HTTP (it names the HTTPS port); "" when the request may be served.
  std::string PlainRefusal(http::Connection& AConnection);
  TSettings& Settings() const { return *FSettings; }
  const std::string& UploadFolder() const { return FUploadFolder; }

  // ---- sessions and the client registry ---------------------------------------------------------
  // True when session checking is off, or when the call's Token names a live session.
  bool CheckSession(http::Connection& AConnection, const http::Value& AParam);
  void RegisterClient(http::Connection& AConnection, const http::Value* AParam = nullptr);
  void UnregisterClient(http::Connection& AConnection);
  void ClearClients();
  // The expiry sweep (the cleanup timer runs it every 60 s).
  std::size_t ExpireClients();
  TClientRegistry& Clients() { return FClients; }
  const TClientRegistry& Clients() const { return FClients; }
  std::vector<std::string> ClientJSONTexts() const { return FClients.ClientJSONTexts(); }
  // The black list of this server's settings: the process-wide one when the server was made
  // without settings of its own.
  TIPBlackList& BlackList();
  // The session store of the remote-function module (and of the REST and file providers).
  http::SessionStore& SessionStore();
  // The cluster mode's shared state, set up by the first StartListen with [cluster] redis_url set;
  // null otherwise.
  TCluster* Cluster();
  // With the cluster: the client registry and the pushes of every instance (null otherwise).
  TClusterClients* ClusterClients();
  // The session the current call of AConnection is bound to (null when none).
  http::Session* CallSession(http::Connection& AConnection);
  // The live session with this id for the running call of AConnection (the bound one, or looked up
  // with the address lock applied and held until the call ends); null when none or outside a call.
  http::Session* FindSession(http::Connection& AConnection, const std::string& AId);
  // "UserName" of the call's session ("" without one), for connection log lines.
  std::string SessionUserName(http::Connection& AConnection);

  // ---- connection definitions ------------------------------------------------------------------
  // The check every database function runs first: resolves the call's ConnectionDefName (any
  // case) into AConnectionDef, refusing unknown, disconnected or disabled definitions
  // (EConnectionDefError with the client's message), then registers the caller.
  void CheckConnectionDef(TConnectionDef& AConnectionDef, http::Connection& AConnection, const http::Value& AParam);
  void AddConnectionDefName(const std::string& AName, const std::string& AConnectionString);
  bool DeleteConnectionDefName(const std::string& AName, std::string& AError);
  // Closes the pooled database connections of every registered definition.
  void CloseConnectionDefs();

  // ---- WebSocket pushes --------------------------------------------------------------------------
  // The greeting of a new WebSocket connection (the WebSocket provider calls it).
  void WebSocketConnected(http::Connection& AConnection);
  // A notice this server sent to its WebSocket clients, for those of the other instances of the
  // cluster (nothing without one). Never waits.
  void ShareNotice(const std::string& AText);
  // The text is queued as it is given (moved in, one shared copy for every recipient).
  bool SendText(http::Connection& AConnection, std::string AText);
  // Every WebSocket client, in a cluster those of every instance (then it waits on Redis: worker
  // threads only); the number reached, the other instances' as their registries last said.
  int SendTextToAll(std::string AText);
  // This server's own WebSocket clients only; never waits.
  int SendTextToOwnClients(std::string AText);
  bool SendFile(http::Connection& AConnection, const std::filesystem::path& AFileName);
  // This server's own WebSocket clients (a file is not passed to the other instances).
  int SendFileToAll(const std::filesystem::path& AFileName);

  // ---- the remote-function table -----------------------------------------------------------------
  // The 33 function names in table order.
  static const std::vector<std::string>& RemoteFunctionNames();
  // Runs one call as the remote-function module does (tests and the module's adapter).
  void ExecuteRemoteFunction(const std::string& AFunctionName, http::Connection& AConnection,
                             const http::Value& AParam, http::Value& AResult);

  // ---- status ------------------------------------------------------------------------------------
  // Publishes the running status into the log writer's slot 0 when that slot is empty.
  void PublishStatus();
  // Adds received or sent bytes to the running status (when counting is on) and moves Activity.
  static void CountDataIn(std::size_t ABytes);
  static void CountDataOut(std::size_t ABytes);
  // A copy of TGlobal::RunningStatus read field by field while the listener updates it.
  static TServerRunningStatus RunningStatusSnapshot();
  static void SetClientCount(std::int32_t ACount);
  // The WebSocket connections greeted so far that are still open.
  std::vector<std::shared_ptr<http::Connection>> WebSocketConnections();

  // Host events: listening started (HTTP listener only), stopped, failed.
  std::function<void(TDataServer&)> FOnServerListenStart;
  std::function<void(TDataServer&)> FOnServerListenStop;
  std::function<void(TDataServer&, const std::string& AMessage)> FOnServerListenError;

 private:
  struct TImpl;
  struct TPlainRefusalProvider;
  struct TForwardedBlackListProvider;
  // The open WebSocket connections of WebSockets, dropping the entries of closed ones (its lock held).
  std::vector<std::shared_ptr<http::Connection>> LiveWebSocketsLocked();

  void HttpServerConnect(http::Connection& AConnection);
  void HttpServerClientDisconnect(http::Connection& AConnection);
  void HttpServerListenStart(std::uint16_t APort);
  void HttpServerListenStop();
  void HttpServerListenError(const std::string& AMessage);
  void AttachProviders();
  // Joins the remote-function module's table entry to ExecuteRemoteFunction, with its metrics.
  void RegisterModuleFunction(const std::string& AName, bool AMayBlock);
  void ConfigureModule();
  void ReloadConnectionDefs();
  void ReloadBlackList();
  static void ConfigureSnowflake(int AWorkerId, int ADatacenterId, std::int64_t AEpoch);
  bool IsBlackListed(const std::string& AAddress);
  std::optional<TSessionFacts> SessionFactsOf(http::Connection& AConnection);

  TSettings* FSettings;
  TClientRegistry FClients;
  std::string FUploadFolder;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace tessel
