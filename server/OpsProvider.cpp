#include "server/OpsProvider.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "platform/db/ConnectionManager.h"
#include "platform/http/Connection.h"
#include "platform/http/Provider.h"
#include "platform/http/Server.h"
#include "server/Cluster.h"
#include "server/ConnectionDefManager.h"
#include "server/DataServer.h"
#include "server/Global.h"
#include "server/LogWriter.h"

namespace tessel {

namespace {

constexpr std::array<std::string_view, 9> kLogTypeLabels = {
    "info", "warning", "error", "connect", "disconnect", "sql", "utils", "sql_monitor", "web_request",
};

struct TProcessFigures {
  double CpuSeconds = -1;
  double ResidentBytes = -1;
};

// The CPU time the kernel has charged to the process (every thread, user and system), to the
// nanosecond: the clock ticks of /proc/self/stat would show 0 for a process a few ms old. And
// the resident pages of /proc/self/statm.
TProcessFigures ReadProcessFigures() {
  TProcessFigures figures;
  timespec cpu{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0)
    figures.CpuSeconds = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
  std::ifstream statm("/proc/self/statm");
  unsigned long long size = 0, resident = 0;
  if (statm >> size >> resident) figures.ResidentBytes = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
  return figures;
}

struct TDefinitionFigures {
  std::string Name;
  bool Up = true;
};

std::vector<TDefinitionFigures> AvailableDefinitions() {
  std::vector<TDefinitionFigures> result;
  std::lock_guard lock(ConnectionDefsLock());
  for (const auto& [key, def] : TGlobal::ConnectionDefs)
    if (def.Available) result.push_back({def.Name, !def.Disconnected});
  return result;
}

struct TOpsProvider : http::Provider {
  explicit TOpsProvider(TDataServer& AServer) : Server(AServer) {}

  TDataServer& Server;
  mutable std::mutex PathLock;
  std::string MetricsPath = "/metrics";

  std::string Path() const {
    std::lock_guard lock(PathLock);
    return MetricsPath;
  }

  // Asked first for every request: a path comparison only, on the network thread.
  bool CheckMayBlock() const override { return false; }
  // /health answers a constant on the network thread; /ready and the metrics read the definitions'
  // state and /proc on the pool. Nothing waits once the answer is out.
  bool MayBlock(http::Connection& AConnection, http::ProviderEvent AEvent) override {
    return AEvent == http::ProviderEvent::Request && AConnection.Path() != "/health";
  }

  bool CheckRequest(http::Connection& AConnection) override {
    const std::string& path = AConnection.Path();
    if (path == "/health" || path == "/ready") return true;
    const std::string metrics = Path();
    return !metrics.empty() && path == metrics;
  }

  void DataReceived(http::Connection& AConnection) override {
    if (!AConnection.Complete()) return;
    AConnection.SetHeader("Cache-Control", "no-store");
    const std::string& method = AConnection.Method();
    if (method != "GET" && method != "HEAD") {
      AConnection.SetStatus(405);
      AConnection.SetHeader("Allow", "GET, HEAD");
      AConnection.SetContentType("text/plain; charset=utf-8");
      AConnection.Write("Status 405: Method Not Allowed\n");
      return;
    }
    const std::string& path = AConnection.Path();
    if (path == "/health") {
      AConnection.SetContentType("text/plain; charset=utf-8");
      AConnection.Write("ok\n");
    } else if (path == "/ready") {
      AConnection.SetContentType("text/plain; charset=utf-8");
      const std::string reason = NotReadyReason(Server);
      if (reason.empty()) {
        AConnection.Write("ready\n");
      } else {
        AConnection.SetStatus(503);
        AConnection.Write("not ready: " + reason + "\n");
      }
    } else {
      AConnection.SetContentType("text/plain; version=0.0.4; charset=utf-8");
      AConnection.Write(MetricsExposition(Server));
    }
  }
};

}  // namespace

TServerMetrics::TServerMetrics()
    : Requests(Registry.AddCounter("nimbo_http_requests_total", "HTTP requests accepted, by listener.", {"listener"})),
      ReceivedBytes(Registry.AddCounter("nimbo_http_received_bytes_total", "Bytes received, by listener.",
                                        {"listener"})),
      SentBytes(Registry.AddCounter("nimbo_http_sent_bytes_total", "Bytes sent, by listener.", {"listener"})),
      RemoteCalls(Registry.AddCounter("nimbo_remote_calls_total",
                                      "Remote-function calls, by function and outcome (ok, error).",
                                      {"function", "outcome"})),
      RemoteCallSeconds(Registry.AddHistogram("nimbo_remote_call_duration_seconds",
                                              "Time to run a remote function, by function.", {"function"},
                                              metrics::LatencyBuckets())),
      RestRequests(Registry.AddCounter("nimbo_rest_requests_total",
                                       "REST plugin requests, by plugin path and REST status (0 = success).",
                                       {"plugin", "status"})),
      LogLines(Registry.AddCounter("nimbo_log_lines_total", "Log lines written, by type.", {"type"})) {
  for (std::size_t i = 0; i < kLogTypeLabels.size(); ++i) LogLinesByType[i] = &LogLines.With({kLogTypeLabels[i]});
  for (std::string_view listener : {"http", "https"}) {
    Requests.With({listener});
    ReceivedBytes.With({listener});
    SentBytes.With({listener});
  }
}

TServerMetrics& GetServerMetrics() {
  // Never destroyed: log lines written while the program ends still count.
  static TServerMetrics* metrics = new TServerMetrics;
  return *metrics;
}

std::string NotReadyReason(TDataServer& AServer) {
  if (!AServer.IsListening()) return "not listening";
  // A certificate is set but its port is not open (yet): the HTTPS side cannot serve.
  if (AServer.HttpsServer().IsRunning() && !AServer.HttpsServer().IsListening()) return "HTTPS not listening";
  // Until the first check has probed them, the definitions' state is not known yet.
  if (!AServer.FirstConnectionCheckDone()) return "starting";
  if (TCluster* cluster = AServer.Cluster())
    if (std::string reason = cluster->NotReadyReason(); !reason.empty()) return reason;
  std::string names;
  for (const auto& def : AvailableDefinitions()) {
    if (def.Up) continue;
    if (!names.empty()) names += ", ";
    names += def.Name;
  }
  return names.empty() ? std::string() : "connection definitions not reachable: " + names;
}

std::string MetricsExposition(TDataServer& AServer) {
  std::string out = GetServerMetrics().Registry.Exposition();
  metrics::TScrapeWriter w(out);
  w.Family("nimbo_listening", "gauge", "Whether the listener is open (1) or not (0), by listener.");
  w.Sample("nimbo_listening", {{"listener", "http"}}, AServer.IsListening() ? 1 : 0);
  w.Sample("nimbo_listening", {{"listener", "https"}}, AServer.HttpsServer().IsListening() ? 1 : 0);
  w.Family("nimbo_open_connections", "gauge", "Open client connections (after the TLS handshake on https).");
  w.Sample("nimbo_open_connections", {{"listener", "http"}}, static_cast<double>(AServer.HttpServer().ConnectionCount()));
  w.Sample("nimbo_open_connections", {{"listener", "https"}},
           static_cast<double>(AServer.HttpsServer().ConnectionCount()));
  w.Family("nimbo_http_pool_handoffs_total", "counter",
           "Times a connection's events were handed from the network threads to the worker pool, by listener.");
  w.Sample("nimbo_http_pool_handoffs_total", {{"listener", "http"}}, static_cast<double>(AServer.HttpServer().PoolHandOffs()));
  w.Sample("nimbo_http_pool_handoffs_total", {{"listener", "https"}},
           static_cast<double>(AServer.HttpsServer().PoolHandOffs()));
  w.Family("nimbo_websocket_clients", "gauge", "Open WebSocket connections.");
  w.Sample("nimbo_websocket_clients", {}, static_cast<double>(AServer.WebSocketConnections().size()));

  const auto definitions = AvailableDefinitions();
  auto& manager = db::ConnectionManager::Instance();
  w.Family("nimbo_db_definition_up", "gauge",
           "Whether the last connection check reached the definition (1) or not (0).");
  for (const auto& def : definitions) w.Sample("nimbo_db_definition_up", {{"definition", def.Name}}, def.Up ? 1 : 0);
  w.Family("nimbo_db_pool_size", "gauge", "Database links the pool holds (idle and borrowed), by definition.");
  for (const auto& def : definitions) {
    const auto state = manager.StateOf(def.Name);
    w.Sample("nimbo_db_pool_size", {{"definition", def.Name}}, static_cast<double>(state.idle + state.lent));
  }
  w.Family("nimbo_db_pool_borrowed", "gauge", "Database links lent to running calls, by definition.");
  for (const auto& def : definitions)
    w.Sample("nimbo_db_pool_borrowed", {{"definition", def.Name}}, static_cast<double>(manager.StateOf(def.Name).lent));
  w.Family("nimbo_db_pool_max_size", "gauge", "Most database links the pool opens at once, by definition.");
  for (const auto& def : definitions)
    if (const auto settings = manager.PoolSettingsOf(def.Name))
      w.Sample("nimbo_db_pool_max_size", {{"definition", def.Name}}, static_cast<double>(settings->maximumItems));

  const TProcessFigures process = ReadProcessFigures();
  if (process.CpuSeconds >= 0) {
    w.Family("nimbo_process_cpu_seconds_total", "counter", "User and system CPU time of the process.");
    w.Sample("nimbo_process_cpu_seconds_total", {}, process.CpuSeconds);
  }
  if (process.ResidentBytes >= 0) {
    w.Family("nimbo_process_resident_memory_bytes", "gauge", "Resident memory of the process.");
    w.Sample("nimbo_process_resident_memory_bytes", {}, process.ResidentBytes);
  }
  return out;
}

std::shared_ptr<http::Provider> MakeOpsProvider(TDataServer& AServer) {
  return std::make_shared<TOpsProvider>(AServer);
}

void SetOpsMetricsPath(http::Provider& AProvider, std::string APath) {
  auto& ops = static_cast<TOpsProvider&>(AProvider);
  std::lock_guard lock(ops.PathLock);
  ops.MetricsPath = std::move(APath);
}

}  // namespace tessel
