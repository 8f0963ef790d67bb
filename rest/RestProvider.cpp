// The REST provider.
#include "rest/RestProvider.h"

#include <atomic>

#include "config/Settings.h"
#include "platform/http/Connection.h"
#include "platform/http/JsonRpc.h"
#include "platform/http/Provider.h"
#include "platform/http/Server.h"
#include "rest/Plugin.h"
#include "rest/PluginManager.h"
#include "rest/PluginUser.h"
#include "server/Consts.h"
#include "server/DataServer.h"
#include "server/OpsProvider.h"
#include "web/HttpServerHelper.h"

namespace tessel {

namespace {

constexpr std::string_view kBodyName = "rest.body";

std::vector<std::pair<std::string, std::string>> ParseResponseHeaders(std::string_view AText) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!AText.empty()) {
    const auto eol = AText.find('\n');
    std::string_view line = AText.substr(0, eol);
    AText = eol == std::string_view::npos ? std::string_view() : AText.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    out.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  return out;
}

// What the provider keeps of a request while its body arrives.
struct TBody {
  std::string Text;
  bool TooLarge = false;
};

}  // namespace

struct TRestProvider::TImpl : http::Provider {
  TPluginManager* Manager = nullptr;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::atomic<http::SessionStore*> Sessions{nullptr};
  // Bodies past it are refused unread (413) by the listener; 0 = the listener's default.
  std::atomic<std::uint64_t> MaxBody{0};

  std::uint64_t BodyLimit(http::Connection&) override { return MaxBody; }

  // The check looks the path up in the registry; the body is gathered in memory. Only the plugin
  // call may wait, and DataReceived hands it to the pool unless the plugin says it never does.
  bool CheckMayBlock() const override { return false; }
  bool MayBlock(http::Connection&, http::ProviderEvent) override { return false; }

  bool CheckRequest(http::Connection& AConnection) override {
    const std::string& path = AConnection.Path();
    return Manager->PluginExits(path) || path == kOpenApiPath;
  }

  void DataReceived(http::Connection& AConnection) override {
    http::InfoRecord& info = AConnection.RequestInfo();
    std::shared_ptr<TBody> body = info.Object<TBody>(kBodyName);
    if (!AConnection.Complete() || body) {
      if (!body) {
        body = std::make_shared<TBody>();
        info.SetObject(kBodyName, body);
      }
      if (!body->TooLarge) {
        if (body->Text.size() + AConnection.Piece().size() > kMaxRestBodySize) {
          body->TooLarge = true;
          body->Text.clear();
          body->Text.shrink_to_fit();
        } else {
          body->Text += AConnection.Piece();
        }
      }
      if (!AConnection.Complete()) return;
    }
    std::string text = body ? std::move(body->Text) : AConnection.Piece();
    const bool tooLarge = body && body->TooLarge;
    const std::string& path = AConnection.Path();
    if (path != kOpenApiPath && Manager->PluginMayBlock(path)) {
      AConnection.RunBlocking([this, &AConnection, text = std::move(text), tooLarge]() mutable {
        Answer(AConnection, std::move(text), tooLarge);
      });
      return;
    }
    Answer(AConnection, std::move(text), tooLarge);
  }

  void Answer(http::Connection& AConnection, std::string ABody, bool ATooLarge) {
    AConnection.SetHeader("Server", "ORVA Web Server");
    AConnection.SetHeader("Date", RestNowText());
    for (const auto& [name, value] : Headers) AConnection.SetHeader(name, value);
    AConnection.SetContentType("application/json");
    AConnection.SetStatus(200, "OK");

    const std::string& path = AConnection.Path();
    if (!Manager->PluginExits(path)) {  // the OpenAPI document
      WriteCompress(AConnection, OpenApiDocument(*Manager));
      return;
    }
    std::shared_ptr<IPlugin> plugin = Manager->GetPlugin(path);
    TRestRequest request(AConnection, std::move(ABody), Sessions.load(), Manager);
    TAnswer answer;
    if (ATooLarge) {
      request.Log(plWebRequest, {});
      answer = StatusAnswer(11);
    } else {
      answer = plugin->CheckRequest(request);
      if (!answer) answer = plugin->ProcessRequest(request);
    }
    // Counted by the plugin's registered path (a bounded set), never by what the client sent.
    GetServerMetrics().RestRequests.With({path, answer ? std::to_string(answer->Status) : "0"}).Inc();
    if (!answer) return;
    if (answer->Status == 0) {
      WriteCompress(AConnection, std::move(answer->JSON));  // nothing reads it afterwards
      return;
    }
    WriteCompress(AConnection, answer->JSON);
    request.Log(plError, answer->JSON);
  }
};

TRestProvider::TRestProvider(TPluginManager& AManager, std::string_view AResponseHeaders)
    : FImpl(std::make_shared<TImpl>()) {
  FImpl->Manager = &AManager;
  FImpl->Headers = ParseResponseHeaders(AResponseHeaders);
}

TRestProvider::~TRestProvider() = default;

void TRestProvider::Attach(TDataServer& AServer) {
  FImpl->MaxBody = RemoteFunctionBodyLimit(AServer.Settings());  // the same limit as remote functions
  Attach(AServer.HttpServer(), &AServer.SessionStore());
}

void TRestProvider::Attach(http::Server& AServer, http::SessionStore* ASessions) {
  FImpl->Sessions.store(ASessions);
  AServer.Attach(FImpl, kRestCheckOrder);
}

void TRestProvider::Detach(http::Server& AServer) { AServer.Detach(*FImpl); }

const std::vector<std::pair<std::string, std::string>>& TRestProvider::ResponseHeaders() const {
  return FImpl->Headers;
}

TPluginManager& TRestProvider::PluginManager() const { return *FImpl->Manager; }

// ---- OpenAPI ---------------------------------------------------------------------------------------

std::string OpenApiDocument(const TPluginManager& AManager) {
  std::string out;
  http::JsonWriter w(out);
  auto text = [&](std::string_view key, std::string_view value) {
    w.Key(key);
    w.String(value);
  };
  w.BeginObject();
  text("openapi", "3.1.0");
  w.Key("info");
  w.BeginObject();
  text("title", "Nimbo REST");
  text("version", kProductVersion);
  text("description",
       "Every answer is HTTP 200 with a JSON object carrying \"status\" (0 = success) and \"message\"; "
       "token-protected plugins take the token returned by /rest/user/login in the query value \"token\".");
  w.EndObject();
  w.Key("components");
  w.BeginObject();
  w.Key("schemas");
  w.BeginObject();
  w.Key("Answer");
  w.BeginObject();
  text("type", "object");
  w.Key("required");
  w.BeginArray();
  w.String("status");
  w.String("message");
  w.EndArray();
  w.Key("properties");
  w.BeginObject();
  w.Key("status");
  w.BeginObject();
  text("type", "integer");
  text("description", "0 on success, otherwise the error code");
  w.EndObject();
  w.Key("message");
  w.BeginObject();
  text("type", "string");
  w.EndObject();
  w.EndObject();
  w.Key("additionalProperties");
  w.Bool(true);
  w.EndObject();
  w.EndObject();
  w.EndObject();

  w.Key("paths");
  w.BeginObject();
  for (std::size_t i = 0; i < AManager.PluginCount(); ++i) {
    const TPluginInfo& info = AManager.GetPluginInfo(i);
    w.Key(info.FFileName);
    w.BeginObject();
    std::vector<std::string> methods{"get"};
    if (info.FMethod.find("POST") != std::string::npos) methods.push_back("post");
    for (const std::string& method : methods) {
      w.Key(method);
      w.BeginObject();
      text("summary", info.FName);
      if (!info.FDescription.empty()) text("description", info.FDescription);
      w.Key("tags");
      w.BeginArray();
      w.String(info.FCategory);
      w.EndArray();
      w.Key("parameters");
      w.BeginArray();
      std::string_view params = info.FParams;
      while (!params.empty()) {
        const auto comma = params.find(',');
        std::string_view name = params.substr(0, comma);
        params = comma == std::string_view::npos ? std::string_view() : params.substr(comma + 1);
        if (name.empty()) continue;
        w.BeginObject();
        text("name", name);
        text("in", "query");
        w.Key("required");
        w.Bool(name == "token" ? info.FTokenRequired : name == "data");
        w.Key("schema");
        w.BeginObject();
        text("type", "string");
        w.EndObject();
        w.EndObject();
      }
      w.EndArray();
      w.Key("responses");
      w.BeginObject();
      w.Key("200");
      w.BeginObject();
      text("description", "The answer envelope");
      w.Key("content");
      w.BeginObject();
      w.Key("application/json");
      w.BeginObject();
      w.Key("schema");
      w.BeginObject();
      text("$ref", "#/components/schemas/Answer");
      w.EndObject();
      w.EndObject();
      w.EndObject();
      w.EndObject();
      w.EndObject();
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return out;
}

// ---- process-wide ------------------------------------------------------------------------------------

TRestProvider& GetRestProvider() {
  static TRestProvider* provider = new TRestProvider(GetPluginManager(), GetSettings().ResponseHeaders());
  return *provider;
}

void InstallRestProvider() {
  SetRestSessionLockType(GetSettings().SessionLockType());
  GetRestProvider();
  TDataServer::Hooks().AttachRestProvider = [](TDataServer& AServer, const TSettings&, bool AEnabled) {
    if (AEnabled)
      GetRestProvider().Attach(AServer);
    else
      GetRestProvider().Detach(AServer.HttpServer());
  };
  TDataServer::Hooks().IsRestPath = [](const std::string& APath) {
    return GetPluginManager().PluginExits(APath) || APath == kOpenApiPath;
  };
}

}  // namespace tessel
