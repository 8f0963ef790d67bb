// The operations endpoints (/metrics, /health, /ready) and the server's own metrics.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "server/Metrics.h"

namespace tessel {

class TDataServer;

namespace http {
class Provider;
}

// Asked before the remote-function module (100), the WebSocket provider (900) and the web and REST
// providers (1000), so that the operations paths answer whatever else is attached.
inline constexpr int kOpsCheckOrder = 50;

// The process-wide metrics of the server, updated where the work happens.
struct TServerMetrics {
  TServerMetrics();
  metrics::TRegistry Registry;
  metrics::TCounterFamily& Requests;       // by listener
  metrics::TCounterFamily& ReceivedBytes;  // by listener
  metrics::TCounterFamily& SentBytes;      // by listener
  metrics::TCounterFamily& RemoteCalls;    // by function and outcome (ok, error)
  metrics::THistogramFamily& RemoteCallSeconds;  // by function
  metrics::TCounterFamily& RestRequests;   // by plugin path and REST status
  metrics::TCounterFamily& LogLines;       // by type
  // LogLines by TLogType, looked up once.
  std::array<metrics::Counter*, 9> LogLinesByType{};
};

TServerMetrics& GetServerMetrics();

// The metrics text: the registry's families, the figures of AServer (listening, open connections,
// WebSocket clients), the connection definitions (up, pool sizes) and the process (CPU, memory).
std::string MetricsExposition(TDataServer& AServer);

// Why the server is not ready ("" when it is): not listening (or a configured HTTPS listener not
// listening), or the names of the available connection definitions that the last connection check
// could not reach.
std::string NotReadyReason(TDataServer& AServer);

// The provider a data server attaches at kOpsCheckOrder. GET/HEAD of the metrics path (a setting;
// empty turns the metrics off), /health (200 "ok") and /ready (200 "ready", or 503 with the
// reason). No session is asked for. Thread-safe; SetMetricsPath may run while listening.
std::shared_ptr<http::Provider> MakeOpsProvider(TDataServer& AServer);
void SetOpsMetricsPath(http::Provider& AProvider, std::string APath);

}  // namespace tessel
