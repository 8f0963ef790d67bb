#include "server/DataServer.h"

#include <atomic>
#include <map>

#include <fmt/format.h>

#include "config/Settings.h"
#include "platform/http/Connection.h"
#include "platform/http/Error.h"
#include "platform/http/FileLog.h"
#include "platform/http/Provider.h"
#include "platform/http/RemoteFunctions.h"
#include "platform/http/Server.h"
#include "platform/http/SessionStore.h"
#include "server/ClientAddress.h"
#include "platform/http/Tls.h"
#include "platform/http/Value.h"
#include "server/Cluster.h"
#include "server/ClusterClients.h"
#include "server/ClusterLoginFailures.h"
#include "server/ConnectionDefManager.h"
#include "server/Consts.h"
#include "server/LoginGuard.h"
#include "server/HttpLogConnection.h"
#include "server/LogWriter.h"
#include "server/OpsProvider.h"
#include "server/SQLMonitor.h"
#include "server/ServerInfo.h"
#include "server/IPBlackList.h"
#include "server/Sessions.h"
#include "system/DateTime.h"
#include "system/ThreadTimer.h"
#include "system/Utils.h"

namespace tessel {

namespace {

// The remote functions in the order of the module's table.
const std::vector<std::string> kRemoteFunctionNames = {
    "OpenTable",     "ExecSQL",          "PrepareSQL",        "OpenDataSets",      "ApplyUpdates",
    "ApplyUpdatesLite", "MultiTableUpdates", "PrepareStoredProc", "ExecStoredProc", "OpenStoredProc",
    "ExecuteScript", "GetTableNames",    "GetFieldNames",     "GetKeyFieldNames",  "Login",
    "Logout",        "Connect",          "CheckLoginRequired", "SessionExists",    "GetServerInfo",
    "GetClients",    "GetProduct",       "Utils",             "SendMessage",       "FileUpload",
    "FileDownload",  "ListFiles",        "FileMD5",           "GetUploadRootPath", "FileOperations",
    "GetFileInfo",   "SendSMS",          "VerifySMS",
};

std::string WithTrailingDelimiter(std::string APath) {
  if (APath.empty() || APath.back() != '/') APath += '/';
  return APath;
}

template <typename T>
void AtomicAdd(T& AField, T AValue) {
  std::atomic_ref<T>(AField).fetch_add(AValue, std::memory_order_relaxed);
}

template <typename T>
void AtomicStore(T& AField, T AValue) {
  std::atomic_ref<T>(AField).store(AValue, std::memory_order_relaxed);
}

template <typename T>
T AtomicLoad(T& AField) {
  return std::atomic_ref<T>(AField).load(std::memory_order_relaxed);
}

// A consistent-enough copy of the running status while the listener updates its counters.
TServerRunningStatus SnapshotRunningStatus() {
  TServerRunningStatus& s = TGlobal::RunningStatus;
  TServerRunningStatus copy;
  copy.StartTime = AtomicLoad(s.StartTime);
  copy.RequestCount = AtomicLoad(s.RequestCount);
  copy.DataInBytes = AtomicLoad(s.DataInBytes);
  copy.DataInTotal = AtomicLoad(s.DataInTotal);
  copy.DataOutBytes = AtomicLoad(s.DataOutBytes);
  copy.DataOutTotal = AtomicLoad(s.DataOutTotal);
  copy.Activity = AtomicLoad(s.Activity);
  copy.ClientCount = AtomicLoad(s.ClientCount);
  copy.ConnectionPeak = AtomicLoad(s.ConnectionPeak);
  copy.ConnectionPeakTime = AtomicLoad(s.ConnectionPeakTime);
  copy.MemoryUsed = AtomicLoad(s.MemoryUsed);
  copy.CpuUsage = AtomicLoad(s.CpuUsage);
  copy.ThreadCount = AtomicLoad(s.ThreadCount);
  return copy;
}

// The listener limits of the "limits" settings.
void ApplyLimitSettings(const TSettings& s, http::ServerOptions& options) {
  options.maxBodySize = kDefaultMaxRequestSize;
  options.bodyMinRate = static_cast<std::uint32_t>(std::max(0, s.RequestBodyMinRate()));
  options.bodyRateWindow = std::chrono::seconds(std::max(1, s.RequestBodyRateWindow()));
  options.maxWebSocketQueueBytes = static_cast<std::size_t>(std::max(1, s.WebSocketQueueMaxBytes()));
  options.maxWebSocketQueueMessages = static_cast<std::size_t>(std::max(1, s.WebSocketQueueMaxMessages()));
  options.maxConnectionsPerAddress = static_cast<std::size_t>(std::max(0, s.MaxConnectionsPerAddress()));
}

// The certificate settings as a TLS context: the PKCS#12 file when use_pfx_cert is on and one is
// set, else the PEM files when x509_cert_file is set, else none (nothing listens on https_port).
// A file that cannot be used stops the start with the setting's name; never a password.
std::shared_ptr<http::TlsContext> LoadTlsSettings(const TSettings& s) {
  http::TlsConfig config;
  config.usePkcs12 = s.UsePFXCert() && !s.PFXCertFileName().empty();
  if (!config.usePkcs12 && s.X509CertFileName().empty()) return nullptr;
  config.pkcs12File = s.PFXCertFileName();
  config.pkcs12Password = s.PFXCertPassword();
  config.certChainFile = s.X509CertFileName();
  config.keyFile = s.X509CertKeyFileName();
  config.keyPassphrase = s.X509CertKey();
  config.extraChainFile = s.RootCertFileName();
  config.allowExpired = s.AllowExpiredCert();
  try {
    return http::TlsContext::Load(config);
  } catch (const http::TlsError& e) {
    const char* setting = "x509_cert_file";
    switch (e.Part()) {
      case http::TlsPart::Certificate: setting = "x509_cert_file"; break;
      case http::TlsPart::Key: setting = "X509_cert_key_file"; break;
      case http::TlsPart::KeyPassphrase: setting = "X509_cert_key"; break;
      case http::TlsPart::Pkcs12: setting = "pfx_cert_file"; break;
      case http::TlsPart::Pkcs12Password: setting = "pfx_cert_password"; break;
      case http::TlsPart::ExtraChain: setting = "root_cert_file"; break;
    }
    std::string hint;
    if (std::string_view(e.what()).find("has expired") != std::string_view::npos) hint = "；或设置 [cert] allow_expired_cert=1";
    throw std::runtime_error(fmt::format("HTTPS 证书无法使用（设置 [cert] {}）：{}{}", setting, e.what(), hint));
  }
}

struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const { return UpperCase(a) < UpperCase(b); }
};

}  // namespace

std::uint64_t RemoteFunctionBodyLimit(const TSettings& ASettings) {
  if (ASettings.RemoteFunctionMaxBody() > 0) return static_cast<std::uint64_t>(ASettings.RemoteFunctionMaxBody());
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const std::uint64_t upload = static_cast<std::uint64_t>(std::max(0, ASettings.UploadFileMaxSize())) * kMiB;
  const std::uint64_t base64 = (upload + 2) / 3 * 4;
  return std::max<std::uint64_t>(16 * kMiB, base64 + kMiB);
}

TServerRunningStatus TDataServer::RunningStatusSnapshot() { return SnapshotRunningStatus(); }

void TDataServer::SetClientCount(std::int32_t ACount) { AtomicStore(TGlobal::RunningStatus.ClientCount, ACount); }

// "%s" of a message template replaced by AValue.
static std::string FormatS(std::string_view ATemplate, const std::string& AValue) {
  std::string text(ATemplate);
  if (const std::size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, AValue);
  return text;
}

struct TDataServer::TImpl {
  std::unique_ptr<http::Server> HttpServer;
  std::unique_ptr<http::Server> HttpsServer;  // runs when a certificate is set; the same providers
  std::unique_ptr<TSimpleThreadTimer> FStatusTimer;
  std::unique_ptr<TSimpleThreadTimer> FCheckDBTimer;
  std::unique_ptr<TSimpleThreadTimer> FClientCleanupTimer;
  std::unique_ptr<TIPBlackList> FOwnBlackList;  // for settings other than the process-wide ones
  std::unique_ptr<TMoniCustomClientLink> MoniCustomClientLink;  // the SQL trace (log name "Monitor")
  std::map<std::string, TRemoteFunctionHandler, NoCaseLess> Functions;
  std::shared_ptr<http::SessionStore> Sessions = std::make_shared<http::MemorySessionStore>();
  std::shared_ptr<http::RemoteFunctions> ServerModule = std::make_shared<http::RemoteFunctions>(Sessions);
  std::unique_ptr<TCluster> Cluster;  // set once, by the first StartListen with a redis_url
  std::unique_ptr<TClusterClients> ClusterClients;  // with Cluster: the registry and pushes of all instances

  std::mutex WebSocketsLock;
  std::map<std::uint64_t, std::weak_ptr<http::Connection>> WebSockets;
  std::shared_ptr<http::Provider> Ops;  // /metrics, /health, /ready
  std::shared_ptr<http::Provider> PlainRefusal;
  std::shared_ptr<http::Provider> ForwardedBlackList;
  std::shared_ptr<http::TlsContext> Tls;  // of the last StartListen; null: no certificate set
  std::atomic<bool> ForceEncryption{false};
  http::CorsPolicy Cors;  // of the last StartListen
  // False from StartListen until the first connection check has probed every definition (true
  // at once when no check runs): /ready says "starting" meanwhile.
  std::atomic<bool> FirstCheckDone{true};
};

// With ForceEncryption, takes every plain-HTTP request except the remote-function module's (its
// calls are refused as call errors) and the operations paths (asked earlier): REST plugin paths get
// the REST envelope, everything else (files, WebSocket upgrades) a 403 naming the HTTPS port.
struct TDataServer::TPlainRefusalProvider : http::Provider {
  explicit TPlainRefusalProvider(TDataServer& AServer) : Server(AServer) {}
  TDataServer& Server;

  // Compares ports and reads a setting: nothing here waits, so plain requests stay on the network
  // thread on their way past it.
  bool CheckMayBlock() const override { return false; }
  bool MayBlock(http::Connection&, http::ProviderEvent) override { return false; }
  bool CheckRequest(http::Connection& AConnection) override {
    if (Server.PlainRefusal(AConnection).empty()) return false;
    return AConnection.Path() != Server.FImpl->ServerModule->Options().modulePath;
  }
  std::uint64_t BodyLimit(http::Connection&) override { return 1; }  // the body is never read
  void DataReceived(http::Connection& AConnection) override {
    if (AConnection.ResponseStarted()) return;
    const std::string refusal = Server.PlainRefusal(AConnection);
    const auto& isRest = TDataServer::Hooks().IsRestPath;
    AConnection.SetHeader("Connection", "close");
    if (isRest && isRest(AConnection.Path())) {
      AConnection.SetContentType("application/json");
      AConnection.Write("{\"status\":14,\"message\":\"" + refusal + "\"}");
    } else {
      AConnection.SetStatus(403);
      AConnection.SetContentType("text/plain; charset=utf-8");
      AConnection.Write(refusal + "\n");
    }
  }
};

// Behind a configured balancer every connection comes from the balancer, so the black list is
// asked per request with the client the balancer names: a listed one gets 403 and the black-list
// line in the log (a direct client of the list is disconnected at its connect instead).
struct TDataServer::TForwardedBlackListProvider : http::Provider {
  explicit TForwardedBlackListProvider(TDataServer& AServer) : Server(AServer) {}
  TDataServer& Server;

  // Reads memory only: stays on the network thread.
  bool CheckMayBlock() const override { return false; }
  bool MayBlock(http::Connection&, http::ProviderEvent) override { return false; }
  bool CheckRequest(http::Connection& AConnection) override {
    if (!FromTrustedProxy(AConnection)) return false;
    const std::string client = ClientAddressOf(AConnection);
    if (!Server.IsBlackListed(client)) return false;
    GetLogWriter().Write(ltWarning, FormatS(SIPInBlackList, client));
    return true;
  }
  // The body is not used: a larger one is answered 413 and the connection closed unread.
  std::uint64_t BodyLimit(http::Connection&) override { return 64 * 1024; }
  void DataReceived(http::Connection& AConnection) override {
    if (AConnection.ResponseStarted()) return;
    const std::string line = FormatS(SIPInBlackList, ClientAddressOf(AConnection));
    AConnection.SetHeader("Connection", "close");
    AConnection.SetStatus(403);
    AConnection.SetContentType("text/plain; charset=utf-8");
    AConnection.Write(line + "\n");
  }
};

TDataServerHooks& TDataServer::Hooks() {
  static TDataServerHooks hooks;
  return hooks;
}

TDataServer& TDataServer::GetDataServer() {
  // Function-local static: created once under the runtime's lock, lives to the end of the program.
  static TDataServer instance;
  return instance;
}

const std::vector<std::string>& TDataServer::RemoteFunctionNames() { return kRemoteFunctionNames; }

TDataServer::TDataServer(TSettings* ASettings)
    : FSettings(ASettings ? ASettings : &GetSettings()), FImpl(std::make_unique<TImpl>()) {
  // The two listeners raise the same events; each counts its requests and bytes under its name,
  // and writes its own listen lines.
  TServerMetrics& metrics = GetServerMetrics();
  const auto makeEvents = [this, &metrics](const std::string& AListener) {
    http::ServerEvents events;
    events.onConnect = [this](http::Connection& c) { HttpServerConnect(c); };
    events.onDisconnect = [this](http::Connection& c) { HttpServerClientDisconnect(c); };
    // Both read and change memory only (the black list, the client registry, the WebSocket list)
    // and write one log line, as the answers made on the network threads do: they run there too.
    events.connectEventsMayBlock = false;
    events.onException = [](http::Connection*, const std::string& message) {
      GetLogWriter().Write(ltError, "HttpException Error: " + message);
    };
    events.onWarning = [](http::Connection*, const std::string& message) {
      GetLogWriter().Write(ltWarning, message);
    };
    events.onRequestAccepted = [requests = &metrics.Requests.With({AListener})](http::Connection&) {
      AtomicAdd<int64_t>(TGlobal::RunningStatus.RequestCount, 1);
      requests->Inc();
    };
    events.requestEventsMayBlock = false;  // counters only
    events.onDataIn = [received = &metrics.ReceivedBytes.With({AListener})](http::Connection&, std::size_t bytes) {
      CountDataIn(bytes);
      received->Inc(bytes);
    };
    events.onDataOut = [sent = &metrics.SentBytes.With({AListener})](http::Connection&, std::size_t bytes) {
      CountDataOut(bytes);
      sent->Inc(bytes);
    };
    events.onWebSocketFrame = [this](http::Connection& c) { FClients.TouchClient(c); };
    return events;
  };
  http::ServerEvents events = makeEvents("http");
  events.onListenStart = [this](std::uint16_t port) { HttpServerListenStart(port); };
  events.onListenStop = [this] { HttpServerListenStop(); };
  events.onListenError = [this](const std::string& message) { HttpServerListenError(message); };
  FImpl->HttpServer = std::make_unique<http::Server>(http::ServerOptions{}, std::move(events));
  http::ServerEvents tlsEvents = makeEvents("https");
  tlsEvents.onListenStart = [](std::uint16_t port) {
    GetLogWriter().Write(ltInfo, fmt::format("{} 服务已启动，端口 {}", "HTTPS", port));
  };
  tlsEvents.onListenStop = [] { GetLogWriter().Write(ltWarning, fmt::format("{} 服务已停止。", "HTTPS")); };
  tlsEvents.onListenError = [](const std::string& message) {
    GetLogWriter().Write(ltError, "Listening Error: " + message);
  };
  FImpl->HttpsServer = std::make_unique<http::Server>(http::ServerOptions{}, std::move(tlsEvents));
  FImpl->HttpsServer->ShareProviders(*FImpl->HttpServer);
  FImpl->MoniCustomClientLink = std::make_unique<TMoniCustomClientLink>();

  FClients.SetSessionReader([this](http::Connection& c) { return SessionFactsOf(c); });
  FClients.SetBlackListCheck([this](const std::string& address) { return IsBlackListed(address); });

  // The built-in table: every name answers; functions of later services are filled by the hooks.
  for (const std::string& name : kRemoteFunctionNames) FImpl->Functions[name] = {};
  for (TRemoteFunctionEntry& entry : SessionFunctions()) FImpl->Functions[entry.FunctionName] = std::move(entry.Handler);
  std::set<std::string, NoCaseLess> quick;  // the functions that never wait
  for (TRemoteFunctionEntry& entry : ServerInfoFunctions()) {
    if (!entry.MayBlock) quick.insert(entry.FunctionName);
    FImpl->Functions[entry.FunctionName] = std::move(entry.Handler);
  }
  for (const TRemoteFunctionEntry& entry : Hooks().RemoteFunctions)
    if (entry.Handler) {
      FImpl->Functions[entry.FunctionName] = entry.Handler;
      if (entry.MayBlock) quick.erase(entry.FunctionName);
      else quick.insert(entry.FunctionName);
    }
  // The module serves every name of the table; the path check is its only work for other requests.
  for (const auto& [name, handler] : FImpl->Functions) RegisterModuleFunction(name, quick.count(name) == 0);
  FImpl->HttpServer->Attach(FImpl->ServerModule, 100);
  FImpl->Ops = MakeOpsProvider(*this);
  FImpl->HttpServer->Attach(FImpl->Ops, kOpsCheckOrder);
  FImpl->PlainRefusal = std::make_shared<TPlainRefusalProvider>(*this);
  FImpl->ForwardedBlackList = std::make_shared<TForwardedBlackListProvider>(*this);
  FImpl->HttpServer->Attach(FImpl->ForwardedBlackList, kForwardedBlackListCheckOrder);
  FImpl->HttpServer->Attach(FImpl->PlainRefusal, kPlainRefusalCheckOrder);

  // Settings of its own (tests, tools) bring a black list of their own; the process-wide settings
  // share the process-wide list.
  if (ASettings) FImpl->FOwnBlackList = std::make_unique<TIPBlackList>(FSettings);
  FImpl->FCheckDBTimer = TSimpleThreadTimer::New(
      TAnonTimerProc([this] {
        if (Hooks().CheckConnections) Hooks().CheckConnections(*this);
        FImpl->FirstCheckDone = true;
        FImpl->FCheckDBTimer->SetInterval(kConnectionCheckInterval);
      }),
      kConnectionCheckInterval);
  FImpl->FStatusTimer = TSimpleThreadTimer::New(TAnonTimerProc([this] { PublishStatus(); }), 1000);
  FImpl->FClientCleanupTimer = TSimpleThreadTimer::New(TAnonTimerProc([this] { ExpireClients(); }), 60000);

  // A stored number that does not convert falls back to its default, and the operator is told.
  FSettings->SetOnInvalidValue([](const std::string& AMessage) { GetLogWriter().Write(ltWarning, AMessage); });
  GetLogWriter().SetLogSaveTypes(static_cast<std::uint32_t>(FSettings->LogSaveTypes()));
}

void TDataServer::RegisterModuleFunction(const std::string& AName, bool AMayBlock) {
  TServerMetrics& metrics = GetServerMetrics();
  metrics::Counter& ok = metrics.RemoteCalls.With({AName, "ok"});
  metrics::Counter& failed = metrics.RemoteCalls.With({AName, "error"});
  metrics::Histogram& seconds = metrics.RemoteCallSeconds.With({AName});
  FImpl->ServerModule->Register(AName, [this, name = AName, &ok, &failed, &seconds](
                                           http::Connection& c, const http::Value& p, http::Value& r) {
    if (const std::string refusal = PlainRefusal(c); !refusal.empty()) {
      failed.Inc();
      throw EEncryptionRequired(refusal);
    }
    const auto started = std::chrono::steady_clock::now();
    const auto observe = [&] {
      seconds.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    };
    try {
      ExecuteRemoteFunction(name, c, p, r);
    } catch (...) {
      observe();
      failed.Inc();
      throw;
    }
    observe();
    ok.Inc();
  }, AMayBlock);
}

TDataServer::~TDataServer() {
  // The cluster's registry first: its messages push through the registry and the WebSocket list.
  FImpl->ClusterClients.reset();
  // The timers first (their procedures use the registry), then the listener, whose events do.
  FImpl->FStatusTimer.reset();
  FImpl->FCheckDBTimer.reset();
  FImpl->FClientCleanupTimer.reset();
  FImpl->HttpsServer->Stop();
  FImpl->HttpServer->Stop();
  FClients.ClearClients();
}

http::Server& TDataServer::HttpServer() { return *FImpl->HttpServer; }
http::Server& TDataServer::HttpsServer() { return *FImpl->HttpsServer; }
bool TDataServer::FirstConnectionCheckDone() const { return FImpl->FirstCheckDone; }
bool TDataServer::IsListening() const { return FImpl->HttpServer->IsListening(); }
std::uint16_t TDataServer::LocalPort() const { return FImpl->HttpServer->LocalPort(); }

void TDataServer::CountDataIn(std::size_t ABytes) {
  if (TGlobal::CountNetworkTraffic) {
    AtomicAdd<int64_t>(TGlobal::RunningStatus.DataInBytes, static_cast<int64_t>(ABytes));
    AtomicAdd<int64_t>(TGlobal::RunningStatus.DataInTotal, static_cast<int64_t>(ABytes));
  }
  AtomicStore(TGlobal::RunningStatus.Activity, NowCachedZone());
}

void TDataServer::CountDataOut(std::size_t ABytes) {
  if (TGlobal::CountNetworkTraffic) {
    AtomicAdd<int64_t>(TGlobal::RunningStatus.DataOutBytes, static_cast<int64_t>(ABytes));
    AtomicAdd<int64_t>(TGlobal::RunningStatus.DataOutTotal, static_cast<int64_t>(ABytes));
  }
  AtomicStore(TGlobal::RunningStatus.Activity, NowCachedZone());
}

void TDataServer::PublishStatus() { GetLogWriter().PublishStatus(SnapshotRunningStatus()); }

// ---- listener events ---------------------------------------------------------------------------

void TDataServer::HttpServerConnect(http::Connection& AConnection) {
  const std::string& address = AConnection.PeerAddress();
  if (IsBlackListed(address)) {
    AConnection.Disconnect();
    GetLogWriter().Write(ltWarning, FormatS(SIPInBlackList, address));
    // Registering would only refuse it again; the refusal is the disconnect above.
    return;
  }
  const THttpLogConnection logConnection(AConnection);
  GetLogWriter().Log(&logConnection, ltConnect, "客户端已连接");
  auto lock = FClients.Lock();
  FClients.RegisterClient(AConnection, nullptr);
  // Counted with the new client, so that the first client is a peak of 1.
  const auto count = static_cast<int32_t>(FClients.Count());
  TServerRunningStatus& status = TGlobal::RunningStatus;
  if (count > AtomicLoad(status.ConnectionPeak)) {
    AtomicStore(status.ConnectionPeak, count);
    AtomicStore(status.ConnectionPeakTime, Now());  // the peak happened at this connect
  }
}

void TDataServer::HttpServerClientDisconnect(http::Connection& AConnection) {
  {
    std::lock_guard lock(FImpl->WebSocketsLock);
    FImpl->WebSockets.erase(AConnection.Id());
  }
  const THttpLogConnection logConnection(AConnection);
  GetLogWriter().Log(&logConnection, ltDisConnect, "客户端已断开");
  FClients.UnregisterClient(AConnection);
}

void TDataServer::HttpServerListenStart(std::uint16_t APort) {
  AtomicStore<int64_t>(TGlobal::RunningStatus.DataInBytes, 0);
  AtomicStore<int64_t>(TGlobal::RunningStatus.DataOutBytes, 0);
  AtomicStore<int64_t>(TGlobal::RunningStatus.RequestCount, 0);
  GetLogWriter().Write(ltInfo, fmt::format("{} 服务已启动，端口 {}", "HTTP", APort));
  if (FOnServerListenStart) FOnServerListenStart(*this);
}

void TDataServer::HttpServerListenStop() {
  GetLogWriter().Write(ltWarning, fmt::format("{} 服务已停止。", "HTTP"));
  if (FOnServerListenStop) FOnServerListenStop(*this);
}

void TDataServer::HttpServerListenError(const std::string& AMessage) {
  GetLogWriter().Write(ltError, "Listening Error: " + AMessage);
  if (FOnServerListenError) FOnServerListenError(*this, AMessage);
}

// ---- ForceEncryption ---------------------------------------------------------------------------

std::string TDataServer::PlainRefusal(http::Connection& AConnection) {
  if (!FImpl->ForceEncryption || !FImpl->HttpsServer->IsRunning()) return {};
  if (AConnection.LocalPort() != FImpl->HttpServer->LocalPort()) return {};
  return fmt::format("此服务要求加密连接（ForceEncryption），请改用 HTTPS 端口 {}", FSettings->HttpsPort());
}


// ---- start and stop ----------------------------------------------------------------------------

bool TDataServer::StartListen() {
  TSettings& s = *FSettings;
  // The file as it is now: edits made while the service was stopped (or running) apply here.
  s.Reload();
  // The certificate first: a bad one (or ForceEncryption without one) stops the start before
  // anything runs.
  FImpl->Tls = LoadTlsSettings(s);
  if (s.ForceEncryption() && !FImpl->Tls)
    throw std::runtime_error(
        "ForceEncryption 已开启，但没有配置 HTTPS 证书（[cert] pfx_cert_file 或 x509_cert_file），服务不会启动监听");
  // One port cannot take both listeners: the second would only retry the port the first holds.
  if (FImpl->Tls && s.HttpsPort() != 0 && s.HttpsPort() == s.Port())
    throw std::runtime_error(fmt::format(
        "HTTPS 端口 {} 与 HTTP 端口相同（设置 [general] https_port 与 http_port 须不同），服务不会启动监听", s.Port()));
  try {
    http::CorsOptions cors;
    cors.allowedOrigins = http::CorsPolicy::ParseList(s.CorsAllowedOrigins());
    cors.allowCredentials = s.CorsAllowCredentials();
    cors.maxAge = std::chrono::seconds(std::max(0, s.CorsMaxAge()));
    FImpl->Cors = http::CorsPolicy(std::move(cors));
  } catch (const http::Error& e) {
    throw std::runtime_error(fmt::format("设置 [http] cors_allowed_origins=\"{}\" 无效（{}），服务不会启动监听",
                                         s.CorsAllowedOrigins(), e.what()));
  }
  try {
    SetTrustedProxies(http::TrustedProxies::Parse(s.ClusterTrustedProxies()));
  } catch (const http::Error& e) {
    throw std::runtime_error(fmt::format("设置 [cluster] trusted_proxies=\"{}\" 无效（{}），服务不会启动监听",
                                         s.ClusterTrustedProxies(), e.what()));
  }
  // The cluster mode is chosen once per process: its sessions replace the in-process ones before
  // any provider takes the store.
  if (!FImpl->Cluster) {
    FImpl->Cluster = TCluster::FromSettings(s);
    if (FImpl->Cluster) {
      FImpl->Sessions = FImpl->Cluster->Sessions();
      FImpl->ServerModule->SetSessions(FImpl->Sessions);
      GetLoginGuard().SetStore(std::make_shared<TClusterLoginFailureStore>(FImpl->Cluster->RedisShared(),
                                                                           FImpl->Cluster->KeyPrefix()));
      TClusterClients::TLocalPush push;
      push.SendTextToAll = [this](std::string AText) { SendTextToOwnClients(std::move(AText)); };
      push.SendText = [this](const std::string& AKey, std::string AText) {
        const std::shared_ptr<http::Connection> target = FClients.ConnectionOf(AKey);
        return target && SendText(*target, std::move(AText));
      };
      FImpl->ClusterClients = std::make_unique<TClusterClients>(*FImpl->Cluster, FClients, std::move(push));
      // Both ask Redis now: they leave the network threads.
      for (const char* name : {"GetClients", "SendMessage"}) RegisterModuleFunction(name, true);
    }
  }
  const auto logSaveTypes = static_cast<std::uint32_t>(s.LogSaveTypes());
  GetLogWriter().SetLogSaveTypes(logSaveTypes);
  FImpl->MoniCustomClientLink->Configure(logSaveTypes, static_cast<std::uint32_t>(s.EventKinds()));
  if (Hooks().ConfigureSQLMonitor)
    Hooks().ConfigureSQLMonitor((logSaveTypes >> ltSQLMonitor & 1u) != 0,
                                static_cast<std::uint32_t>(s.EventKinds()) & 0xFFFu);

  FUploadFolder = WithTrailingDelimiter(s.UploadFolder());
  std::filesystem::create_directories(FUploadFolder);

  http::ServerOptions options = FImpl->HttpServer->Options();
  options.maxConnections = static_cast<std::size_t>(std::max(1, s.MaxConnectionNumber()));
  options.workerThreadsMax = s.MultiThreaded() ? static_cast<unsigned>(std::max(1, s.ThreadPoolMax())) : 1u;
  options.ioThreads = static_cast<unsigned>(std::max(0, s.NetworkThreads()));
  http::GetFileLog().SetHistoryDays(s.LogHistoryMax());
  options.socketSendBufferSize = std::max(0, s.SocketSendBufferSize());
  options.socketReadBufferSize = std::max(0, s.SocketReadBufferSize());
  if (s.SocketMaxReadSize() > 0) options.readPieceSize = static_cast<std::size_t>(s.SocketMaxReadSize());
  ApplyLimitSettings(s, options);

  TGlobal::UpLoadFileMaxSize = s.UploadFileMaxSize();
  TGlobal::UploadMinFreeBytes = static_cast<std::int64_t>(std::max(0, s.UploadMinFreeSpace())) * 1024 * 1024;
  {
    TLoginThrottlePolicy policy;
    policy.FreeTries = std::max(0, s.LoginFreeTries());
    policy.DelayMax = std::chrono::seconds(std::max(0, s.LoginDelayMax()));
    policy.LockTries = std::max(0, s.LoginLockTries());
    policy.LockTime = std::chrono::minutes(std::max(0, s.LoginLockMinutes()));
    GetLoginGuard().SetPolicy(policy);
  }
  TGlobal::DBAccessMode = static_cast<TDBAccessMode>(s.GlobalDBAccessMode());
  TGlobal::CheckSession = s.CheckSession();
  TGlobal::SessionTimeout = s.SessionTimeout();
  TGlobal::UseSingleDirectory = s.UseSingleDirectory();
  TGlobal::RecvBytesPerSec = s.RecvBytesPerSec();
  TGlobal::SendBytesPerSec = s.SendBytesPerSec();
  TGlobal::CountNetworkTraffic = s.CountNetworkTraffic();
  FClients.SetCheckSession(TGlobal::CheckSession);

  TServerRunningStatus& status = TGlobal::RunningStatus;
  const TDateTime now = Now();
  AtomicStore(status.StartTime, now);
  AtomicStore(status.Activity, now);
  AtomicStore(status.ConnectionPeak, s.ConnectionPeak());
  AtomicStore(status.ConnectionPeakTime, s.ConnectionPeakTime());
  AtomicStore(status.DataInTotal, s.DataInTotal());
  AtomicStore(status.DataOutTotal, s.DataOutTotal());

  TGlobal::ConnectionDefName = s.GlobalConnectionDefName();
  TGlobal::CompressionLevel = s.CompressionLevel();
  TGlobal::DocumentRootFolder = WithTrailingDelimiter(s.DocumentRootFolder());
  TGlobal::UploadFileRootFolder = FUploadFolder;

  if (Hooks().SetSQLLogOptions) Hooks().SetSQLLogOptions(static_cast<std::uint32_t>(s.SQLLogOptions()) & 0x1Fu);
  // In a cluster each instance leases a worker id of its own (the setting is asked for first).
  ConfigureSnowflake(FImpl->Cluster ? FImpl->Cluster->SnowflakeWorker(s.DatacenterId(), s.WorkerId()) : s.WorkerId(),
                     s.DatacenterId(), s.Epoch());
  if (Hooks().StartDatabasePool) Hooks().StartDatabasePool();
  ReloadConnectionDefs();
  ReloadBlackList();

  ConfigureModule();  // remote-function module: compression, encryption, path, session lock
  SetOpsMetricsPath(*FImpl->Ops, s.MetricsPath());
  AttachProviders();

  options.ipVersion = static_cast<http::IpVersion>(std::clamp(s.ServerIPVersion(), 0, 3));
  if (s.Port() < 0 || s.Port() > 65535)
    throw std::runtime_error(fmt::format("端口 {} 无效（设置 [general] http_port 应为 0 到 65535）", s.Port()));
  options.port = static_cast<std::uint16_t>(s.Port());
  options.idleTimeout = std::chrono::seconds(std::max(1, s.ClientAliveTimeOut()));
  options.webSocketPingInterval = std::chrono::seconds(std::max(0, s.WebSocketPingInterval()));
  options.restartOnListenLost = s.RestartOnListenLost();
  options.restartOnListenError = s.RestartOnListenError();
  options.recvKBytesPerSec = static_cast<std::uint32_t>(std::max(0, TGlobal::RecvBytesPerSec));
  options.sendKBytesPerSec = static_cast<std::uint32_t>(std::max(0, TGlobal::SendBytesPerSec));
  // Set before the listeners start: plain requests are refused from the HTTPS listener's first
  // moment (the moment its start is logged), not only once this function has returned.
  FImpl->ForceEncryption = s.ForceEncryption();
  // A listener still retrying a port it could not open takes the new options from a fresh start.
  if (FImpl->HttpServer->IsRunning()) FImpl->HttpServer->Stop();
  FImpl->HttpServer->SetOptions(options);
  FImpl->HttpServer->Start();
  if (!IsListening() && !options.restartOnListenError)
    GetLogWriter().Write(ltError, fmt::format("端口 {} 未能打开，服务没有在监听（restart_on_listen_error=0，不再重试）",
                                              options.port));
  if (FImpl->HttpsServer->IsRunning()) FImpl->HttpsServer->Stop();
  if (FImpl->Tls) {
    if (s.HttpsPort() < 0 || s.HttpsPort() > 65535)
      throw std::runtime_error(fmt::format("端口 {} 无效（设置 [general] https_port 应为 0 到 65535）", s.HttpsPort()));
    options.port = static_cast<std::uint16_t>(s.HttpsPort());
    options.tls = FImpl->Tls;
    FImpl->HttpsServer->SetOptions(options);
    FImpl->HttpsServer->Start();
  }

  FImpl->FStatusTimer->SetInterval(static_cast<std::uint32_t>(std::max(1, s.UIRefreshInterval())) * 1000u);
  FImpl->FStatusTimer->SetEnabled(true);
  // The first check runs at once, so that /ready tells soon whether the databases answer.
  FImpl->FirstCheckDone = !(s.CheckDBConnecion() && Hooks().CheckConnections);
  FImpl->FCheckDBTimer->SetInterval(1);
  if (s.CheckDBConnecion()) FImpl->FCheckDBTimer->SetEnabled(true);
  FImpl->FClientCleanupTimer->SetEnabled(true);
  return IsListening();
}

void TDataServer::StopListen() {
  // The listeners stop first, so that the bytes of answers still going out are in the totals.
  FImpl->HttpsServer->Stop();
  FImpl->HttpServer->Stop();
  TSettings& s = *FSettings;
  const TServerRunningStatus status = SnapshotRunningStatus();
  s.SetDataInTotal(status.DataInTotal);
  s.SetDataOutTotal(status.DataOutTotal);
  s.SetConnectionPeak(status.ConnectionPeak);
  s.SetConnectionPeakTime(status.ConnectionPeakTime);
  // Written at once: a process that ends without a clean exit still keeps the totals. Only these
  // keys are written, into the file as it is now, so edits made to it meanwhile are kept.
  s.UpdateFile();

  if (Hooks().StopDatabasePool) Hooks().StopDatabasePool();
  http::GetFileLog().Flush();
  FClients.ClearClients();
  {
    std::lock_guard lock(FImpl->WebSocketsLock);
    FImpl->WebSockets.clear();
  }
  FImpl->FCheckDBTimer->SetEnabled(false);
  FImpl->FClientCleanupTimer->SetEnabled(false);
  FImpl->FStatusTimer->SetEnabled(false);
}

// ---- registry ----------------------------------------------------------------------------------

void TDataServer::RegisterClient(http::Connection& AConnection, const http::Value* AParam) {
  FClients.RegisterClient(AConnection, AParam);
}

void TDataServer::UnregisterClient(http::Connection& AConnection) { FClients.UnregisterClient(AConnection); }

void TDataServer::ClearClients() { FClients.ClearClients(); }

std::size_t TDataServer::ExpireClients() { return FClients.ExpireClients(Now(), TGlobal::SessionTimeout); }

// ---- connection definitions --------------------------------------------------------------------

void TDataServer::CheckConnectionDef(TConnectionDef& AConnectionDef, http::Connection& AConnection,
                                     const http::Value& AParam) {
  auto lock = FClients.Lock();
  tessel::CheckConnectionDef(AConnectionDef, AParam);
  FClients.RegisterClient(AConnection, &AParam);
}

void TDataServer::AddConnectionDefName(const std::string& AName, const std::string& AConnectionString) {
  auto lock = FClients.Lock();
  tessel::AddConnectionDefName(AName, AConnectionString);
}

bool TDataServer::DeleteConnectionDefName(const std::string& AName, std::string& AError) {
  auto lock = FClients.Lock();
  return tessel::DeleteConnectionDefName(AName, AError);
}

void TDataServer::CloseConnectionDefs() {
  auto lock = FClients.Lock();
  tessel::CloseConnectionDefs();
}

// ---- WebSocket pushes --------------------------------------------------------------------------

void TDataServer::WebSocketConnected(http::Connection& AConnection) {
  // The listener's connect event has already checked, logged and registered this connection; the
  // upgrade only marks its registry entry as a WebSocket client.
  const std::string& address = AConnection.PeerAddress();
  if (AConnection.Closed() || IsBlackListed(address)) {
    AConnection.Disconnect();
    return;
  }
  FClients.RegisterClient(AConnection, nullptr);
  // The greeting is queued before the client is listed, so nothing sent to the list overtakes it.
  AConnection.SendText("Hello, Web Socket Client!");
  // Listing the newcomer and taking the others happen under one lock: of two clients connecting at
  // once exactly one sees the other, so each pair gives one notice.
  std::vector<std::shared_ptr<http::Connection>> others;
  {
    std::lock_guard lock(FImpl->WebSocketsLock);
    others = LiveWebSocketsLocked();
    FImpl->WebSockets[AConnection.Id()] = AConnection.weak_from_this();
  }
  // One copy of the notice, shared by every recipient's queue.
  const auto news = std::make_shared<const std::string>(
      "New Client from " + address + ":" + std::to_string(AConnection.PeerPort()) + " Connected!");
  http::Connection::SendTextToEach(others, news);
  ShareNotice(*news);
}

void TDataServer::ShareNotice(const std::string& AText) {
  if (FImpl->ClusterClients) FImpl->ClusterClients->ShareNotice(AText);
}

std::vector<std::shared_ptr<http::Connection>> TDataServer::LiveWebSocketsLocked() {
  std::vector<std::shared_ptr<http::Connection>> result;
  result.reserve(FImpl->WebSockets.size());
  for (auto it = FImpl->WebSockets.begin(); it != FImpl->WebSockets.end();) {
    if (auto connection = it->second.lock(); connection && connection->IsWebSocket() && !connection->Closed()) {
      result.push_back(std::move(connection));
      ++it;
    } else {
      it = FImpl->WebSockets.erase(it);
    }
  }
  return result;
}

std::vector<std::shared_ptr<http::Connection>> TDataServer::WebSocketConnections() {
  std::lock_guard lock(FImpl->WebSocketsLock);
  return LiveWebSocketsLocked();
}

bool TDataServer::SendText(http::Connection& AConnection, std::string AText) {
  return AConnection.IsWebSocket() && AConnection.SendText(std::move(AText));
}

int TDataServer::SendTextToAll(std::string AText) {
  // The other instances first: they send while this one queues its own.
  const int others = FImpl->ClusterClients ? FImpl->ClusterClients->SendTextToAll(AText) : 0;
  return others + SendTextToOwnClients(std::move(AText));
}

int TDataServer::SendTextToOwnClients(std::string AText) {
  return static_cast<int>(http::Connection::SendTextToEach(WebSocketConnections(),
                                                           std::make_shared<const std::string>(std::move(AText))));
}

bool TDataServer::SendFile(http::Connection& AConnection, const std::filesystem::path& AFileName) {
  (void)TFileHelper::Size(AFileName.string());  // a missing file raises before anything is sent
  return AConnection.IsWebSocket() && AConnection.SendFile(AFileName, "ws-file");
}

int TDataServer::SendFileToAll(const std::filesystem::path& AFileName) {
  // The size is checked once before anything is sent, so a missing file sends nothing; the same
  // error as SendFile's.
  (void)TFileHelper::Size(AFileName.string());
  int reached = 0;
  for (const auto& connection : WebSocketConnections())
    if (connection->SendFile(AFileName, "ws-file")) ++reached;
  return reached;
}

// ---- sessions, black list, definitions, module, providers -------------------------------------

http::SessionStore& TDataServer::SessionStore() { return *FImpl->Sessions; }

TCluster* TDataServer::Cluster() { return FImpl->Cluster.get(); }

TClusterClients* TDataServer::ClusterClients() { return FImpl->ClusterClients.get(); }

http::Session* TDataServer::CallSession(http::Connection& AConnection) {
  try {
    return http::RemoteFunctions::CurrentSession(AConnection);
  } catch (const http::Error&) {
    return nullptr;  // not inside a remote-function call (a connect event, a provider)
  }
}

http::Session* TDataServer::FindSession(http::Connection& AConnection, const std::string& AId) {
  if (AId.empty()) return nullptr;
  // Unknown tokens count against the address; while it waits or is locked no token is looked up.
  const TLoginKeys keys{{}, TokenAddressKey(AConnection.PeerAddress())};
  if (!GetLoginGuard().Admit(keys).Admitted) return nullptr;
  http::Session* session = nullptr;
  try {
    session = http::RemoteFunctions::FindSession(AConnection, AId);
  } catch (const http::Error&) {
    return nullptr;
  }
  if (!session) GetLoginGuard().Failed(keys);
  return session;
}

std::string TDataServer::SessionUserName(http::Connection& AConnection) {
  http::Session* session = CallSession(AConnection);
  return session ? session->Values()["UserName"].AsText() : std::string();
}

std::optional<TSessionFacts> TDataServer::SessionFactsOf(http::Connection& AConnection) {
  http::Session* session = CallSession(AConnection);
  if (!session) return std::nullopt;
  TSessionFacts facts;
  facts.SessionID = session->Id();
  facts.UserID = session->Values()["UserID"].AsText();
  facts.ConnectionDefName = session->Values()["ConnectionDefName"].AsText();
  facts.DeviceID = session->Values()["DeviceID"].AsText();
  const auto expire = std::chrono::duration_cast<std::chrono::milliseconds>(
                          session->ExpireTime().time_since_epoch()).count();
  facts.ExpireTime = UTCToLocal(UnixMsToDateTime(expire));
  return facts;
}

TIPBlackList& TDataServer::BlackList() { return FImpl->FOwnBlackList ? *FImpl->FOwnBlackList : GetIPBlackList(); }

bool TDataServer::IsBlackListed(const std::string& AAddress) { return BlackList().Contains(AAddress); }

void TDataServer::ReloadConnectionDefs() { LoadConnectionDefs(TGlobal::ConnectionDefs, *FSettings); }
void TDataServer::ReloadBlackList() { BlackList().Load(); }
void TDataServer::ConfigureModule() {
  TSettings& s = *FSettings;
  http::RemoteFunctionsOptions options = FImpl->ServerModule->Options();
  options.modulePath = s.DataServerModuleFileName().empty() ? "/RemoteFunction" : s.DataServerModuleFileName();
  options.maxRequestSize = RemoteFunctionBodyLimit(s);
  options.maxBatchCalls = static_cast<std::size_t>(std::max(0, s.RemoteFunctionBatchMax()));
  options.compression = std::clamp(s.CompressionLevel(), 0, 3);
  options.sessionLock = static_cast<http::SessionLock>(std::clamp(s.SessionLockType(), 0, 3));
  if (s.SessionTimeout() > 0) options.sessionKeepAlive = std::chrono::minutes(s.SessionTimeout());
  options.cors = FImpl->Cors;
  FImpl->ServerModule->SetOptions(options);
  // Calls travel as JSON-RPC or XML-RPC; their encryption with SecureKey is not part of this
  // server, so forcing it cannot be honoured. Say so instead of pretending.
}

void TDataServer::AttachProviders() {
  TSettings& s = *FSettings;
  TDataServerHooks& hooks = Hooks();
  if (hooks.AttachWebProvider) {
    TWebProviderConfig config;
    s.LoadVirtualDirectories(config.VirtualDirectories);
    s.LoadIndexPages(config.IndexPages);
    if (config.IndexPages.empty()) config.IndexPages.push_back("index.htm");
    s.LoadContentTypes(config.ContentTypes);
    if (config.ContentTypes.empty()) config.ContentTypes.push_back("html,htm=text/html");
    config.Cors = FImpl->Cors;
    hooks.AttachWebProvider(*this, config, s.WebServerEnabled());
  }
  if (hooks.AttachRestProvider) hooks.AttachRestProvider(*this, s, s.RestEnabled());
  if (hooks.AttachWebSocketProvider) hooks.AttachWebSocketProvider(*this, s, s.WebSocketEnabled());
}

// ---- remote functions --------------------------------------------------------------------------

void TDataServer::ExecuteRemoteFunction(const std::string& AFunctionName, http::Connection& AConnection,
                                        const http::Value& AParam, http::Value& AResult) {
  auto it = FImpl->Functions.find(AFunctionName);
  if (it == FImpl->Functions.end())
    throw ENotAvailable(fmt::format("Remote function \"{}\" does not exist", AFunctionName));
  if (!it->second)
    throw ENotAvailable(fmt::format("Remote function \"{}\" is not available yet", it->first));
  it->second(*this, AConnection, AParam, AResult);
}

}  // namespace tessel
