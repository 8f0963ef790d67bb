// TRestProvider: the registered REST plugins as HTTP endpoints on the data server's listener, and
// the OpenAPI document of the registry.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel {

namespace http {
class Server;
class SessionStore;
}  // namespace http
class TDataServer;
class TPluginManager;

// The check order of the REST provider's link. Equal to the web provider's; the data server links
// the REST provider after the web provider, and among equal orders the link attached last is asked
// first, so the REST provider sees every request before the catch-all web provider.
inline constexpr int kRestCheckOrder = 1000;
// The path of the OpenAPI document, answered by the provider itself (not a registered plugin).
inline constexpr std::string_view kOpenApiPath = "/system/openapi.json";
// Most request-body bytes a plugin call collects; a larger body is answered with status 11.
inline constexpr std::size_t kMaxRestBodySize = 16 * 1024 * 1024;

// Takes a request whose path names a registered plugin (exactly, case-sensitive), whatever its
// method; once the whole body has arrived it runs the plugin's CheckRequest and, when that passes,
// ProcessRequest, and writes the answer: HTTP 200, "Server", "Date" (local clock), the configured
// response headers, "application/json", the JSON body compressed from 1024 bytes when the client
// accepts it. A non-zero status also gives an ltError line with the answer (tokens cut to 6
// characters). Every other path is left to the next provider.
//
// Threading: the check and the gathering of the body run on the network thread that read the
// request. The plugin call runs there too for a plugin filed as never blocking (the system plugins,
// TPluginClass::MayBlock) and for the OpenAPI document; every other plugin is called on the worker
// pool (Connection::RunBlocking). Many requests run at once; the provider keeps no per-request
// state outside the connection, and the header list is only read after creation.
class TRestProvider {
 public:
  // AResponseHeaders: the setting ResponseHeaders, one "name:value" line per header.
  TRestProvider(TPluginManager& AManager, std::string_view AResponseHeaders);
  ~TRestProvider();
  TRestProvider(const TRestProvider&) = delete;
  TRestProvider& operator=(const TRestProvider&) = delete;

  // Links the provider to the data server's listener (sessions from its session store). Linking
  // again is harmless.
  void Attach(TDataServer& AServer);
  // Links to a bare HTTP server with an optional session store (tests and tools).
  void Attach(http::Server& AServer, http::SessionStore* ASessions);
  void Detach(http::Server& AServer);

  // FResponseHeaders: (name, value) pairs in setting order.
  const std::vector<std::pair<std::string, std::string>>& ResponseHeaders() const;
  TPluginManager& PluginManager() const;

  struct TImpl;

 private:
  std::shared_ptr<TImpl> FImpl;
};

// The OpenAPI 3.1 document of the registry: one path per plugin in registration order, its
// documented methods, query parameters and the answer envelope.
std::string OpenApiDocument(const TPluginManager& AManager);

// The process-wide provider over GetPluginManager(), created on first use with the process-wide
// setting ResponseHeaders (read once). Lives to the end of the program.
TRestProvider& GetRestProvider();

// Creates the plugin manager (scanning the Plugins folder, registering the built-ins) and the
// provider, and fills TDataServer::Hooks().AttachRestProvider so that StartListen links the
// provider while RestEnabled is on and unlinks it otherwise. Call once at program start.
void InstallRestProvider();

}  // namespace tessel
