// TPlugin, the base of the built-in REST plugins, and TRestRequest, the request as the REST
// provider hands it to a plugin (query values, body, response, sessions, log lines).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/SessionStore.h"
#include "platform/http/Value.h"
#include "rest/Attribute.h"
#include "rest/PluginInterface.h"

namespace tessel {

namespace http {
class Connection;
class JsonWriter;
}
class TPluginManager;

// The request of one plugin call. Made by the REST provider once the body is complete; lives for
// that call only and, with it, the hold on a session found through FindSession.
class TRestRequest final : public IRestRequest {
 public:
  // ASessions: the store of the data server whose listener took the request (null: no sessions,
  // every token check fails). AManager: the registry the request was routed by.
  TRestRequest(http::Connection& AConnection, std::string ABody, http::SessionStore* ASessions,
               const TPluginManager* AManager);
  ~TRestRequest();
  TRestRequest(const TRestRequest&) = delete;
  TRestRequest& operator=(const TRestRequest&) = delete;

  std::string_view Method() const override;
  std::string_view Path() const override;
  std::string Query(std::string_view AName) const override;
  void AddQueryText(std::string_view AText) override;
  std::string_view Body() const override { return FBody; }
  std::string PeerAddress() const override;
  std::string Header(std::string_view AName) const override;
  std::vector<std::pair<std::string, std::string>> Headers() const override;
  void SetHeader(std::string_view AName, std::string_view AValue) override;
  void SetContentType(std::string_view AValue) override;
  void Write(std::string_view ABody) override;
  void WriteCompress(std::string_view ABody) override;
  bool HaveSession(std::string_view AId) override;
  void Log(TPluginLogType AType, std::string_view AText) override;
  void AddLogSecret(std::string_view ASecret) override;

  http::Connection& Connection() { return FConnection; }
  const TPluginManager* Manager() const { return FManager; }
  // The text with every secret of this request cut to its first 6 characters ("ABCDEF***").
  std::string MaskSecrets(std::string_view AText) const;

  // ---- sessions ------------------------------------------------------------------------------------
  // Binds the live session with this id that admits the caller to the request (held until the
  // request ends; counts as a use). Null when there is none or the store is missing.
  http::Session* FindSession(std::string_view AId);
  // A new session tied to the caller by ALock, bound to the request. Null without a store.
  http::Session* OpenSession(http::SessionLock ALock, std::chrono::seconds AKeepAlive);
  http::Session* BoundSession() const { return FSession.get(); }
  // A copy of the live session with this id (as FindSession finds it), without keeping it bound:
  // concurrent requests with one token then do not wait for each other. nullopt when none.
  std::optional<http::Session> SessionSnapshot(std::string_view AId);

 private:
  http::SessionPeer Peer() const;

  http::Connection& FConnection;
  std::string FBody;
  http::SessionStore* FSessions;
  const TPluginManager* FManager;
  std::vector<std::pair<std::string, std::string>> FQuery;  // as sent (percent-encoded)
  std::vector<std::string> FSecrets;
  http::SessionHandle FSession;
};

// The built-in plugin of a class only ever runs under the REST provider, which always passes a
// TRestRequest.
inline TRestRequest& RestRequestOf(IRestRequest& ARequest) { return static_cast<TRestRequest&>(ARequest); }

// The base of the built-in plugins: the information, the base check and the answer helpers.
class TPlugin : public IPlugin {
 public:
  const TPluginInfo& Info() const override { return FInfo; }
  void SetInfo(TPluginInfo AInfo) override { FInfo = std::move(AInfo); }
  TAnswer CheckRequest(IRestRequest& ARequest) override { return BaseCheckRequest(FInfo, ARequest); }
  TAnswer ProcessRequest(IRestRequest&) override { return std::nullopt; }

  // Clears the answer record, then sets "status" and "message".
  static void ResponseStatus(http::Record& AAnswer, int AStatus, std::string_view AMessage);
  // The same with the table text of the status ("" outside the table).
  static void ResponseStatus(http::Record& AAnswer, int AStatus);
  // The record as the provider writes it.
  static TPluginAnswer Answer(const http::Record& AAnswer);
  // The same with more members written after AAnswer's, straight into the text (rows of a data set).
  static TPluginAnswer Answer(const http::Record& AAnswer, const std::function<void(http::JsonWriter&)>& AMore);

 protected:
  TPluginInfo FInfo;
};

// The information as JSON ({"FCategory":..,...,"FKind":0,...}) and back (missing members keep
// their defaults; EJsonError for text that is not an object).
std::string PluginInfoToJSON(const TPluginInfo& AInfo, bool AIndented = false);
TPluginInfo PluginInfoFromJSON(std::string_view AText);

// "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3dZ" of the local clock (not converted to UTC).
std::string RestNowText();

}  // namespace tessel
