// The built-in plugin base and the request object of the REST provider.
#include "rest/Plugin.h"

#include <algorithm>
#include <cstdio>

#include "platform/http/Connection.h"
#include "platform/http/JsonRpc.h"
#include "server/Global.h"
#include "server/LoginGuard.h"
#include "server/HttpLogConnection.h"
#include "server/LogWriter.h"
#include "server/ServerInfo.h"
#include "system/DateTime.h"
#include "system/LogMask.h"
#include "system/Utils.h"
#include "web/HttpServerHelper.h"

namespace tessel {

namespace {

// The first address of X-Forwarded-For, "" without the header (the session's forwarded lock).
std::string ForwardedAddress(const http::Connection& AConnection) {
  std::string h = AConnection.Header("X-Forwarded-For");
  const auto comma = h.find(',');
  if (comma != std::string::npos) h.resize(comma);
  const auto first = h.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = h.find_last_not_of(" \t");
  return h.substr(first, last - first + 1);
}

// Splits "a=1&b=2" into pairs, keeping names and values as sent.
void AddPairs(std::vector<std::pair<std::string, std::string>>& AList, std::string_view AText) {
  while (!AText.empty()) {
    const auto amp = AText.find('&');
    std::string_view pair = AText.substr(0, amp);
    AText = amp == std::string_view::npos ? std::string_view() : AText.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos)
      AList.emplace_back(std::string(pair), std::string());
    else
      AList.emplace_back(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
  }
}

}  // namespace

// ---- TRestRequest --------------------------------------------------------------------------------

TRestRequest::TRestRequest(http::Connection& AConnection, std::string ABody, http::SessionStore* ASessions,
                           const TPluginManager* AManager)
    : FConnection(AConnection), FBody(std::move(ABody)), FSessions(ASessions), FManager(AManager) {
  AddPairs(FQuery, AConnection.QueryText());
}

TRestRequest::~TRestRequest() = default;

std::string_view TRestRequest::Method() const { return FConnection.Method(); }
std::string_view TRestRequest::Path() const { return FConnection.Path(); }

std::string TRestRequest::Query(std::string_view AName) const {
  for (const auto& [name, value] : FQuery)
    if (SameText(name, AName)) return value;
  return {};
}

void TRestRequest::AddQueryText(std::string_view AText) { AddPairs(FQuery, AText); }

std::string TRestRequest::PeerAddress() const { return FConnection.PeerAddress(); }
std::string TRestRequest::Header(std::string_view AName) const { return FConnection.Header(AName); }

std::vector<std::pair<std::string, std::string>> TRestRequest::Headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const http::NameValue& h : FConnection.Headers().Items()) out.emplace_back(h.name, h.value);
  return out;
}

void TRestRequest::SetHeader(std::string_view AName, std::string_view AValue) {
  FConnection.SetHeader(AName, std::string(AValue));
}
void TRestRequest::SetContentType(std::string_view AValue) { FConnection.SetContentType(std::string(AValue)); }
void TRestRequest::Write(std::string_view ABody) { FConnection.Write(ABody); }
void TRestRequest::WriteCompress(std::string_view ABody) { tessel::WriteCompress(FConnection, ABody); }

bool TRestRequest::HaveSession(std::string_view AId) {
  if (!FSessions || AId.empty()) return false;
  // Unknown tokens count against the address here too (the token check of every plugin).
  const TLoginKeys keys{{}, TokenAddressKey(FConnection.PeerAddress())};
  if (!GetLoginGuard().Admit(keys).Admitted) return false;
  if (FSessions->Exists(AId)) return true;
  GetLoginGuard().Failed(keys);
  return false;
}

void TRestRequest::Log(TPluginLogType AType, std::string_view AText) {
  TLogWriter& log = GetLogWriter();
  const auto type = static_cast<TLogType>(AType);
  if (!log.Needed(type)) return;
  const std::string user = FSession ? FSession->Values()["UserName"].AsText() : std::string();
  THttpLogConnection sender(FConnection, user);
  log.Log(&sender, type, ClipLogText(FSecrets.empty() ? std::string(AText) : MaskSecrets(AText)));
}

void TRestRequest::AddLogSecret(std::string_view ASecret) {
  if (ASecret.size() > 6) FSecrets.emplace_back(ASecret);
}

std::string TRestRequest::MaskSecrets(std::string_view AText) const {
  std::string out(AText);
  for (const std::string& secret : FSecrets) {
    const std::string masked = secret.substr(0, 6) + "***";
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + masked.size()))
      out.replace(at, secret.size(), masked);
  }
  return out;
}

http::SessionPeer TRestRequest::Peer() const { return {FConnection.PeerAddress(), ForwardedAddress(FConnection)}; }

http::Session* TRestRequest::FindSession(std::string_view AId) {
  if (FSession && FSession->Id() == AId) return FSession.get();
  if (!FSessions || AId.empty()) return nullptr;
  // Unknown tokens count against the address; while it waits or is locked no token is looked up.
  const TLoginKeys keys{{}, TokenAddressKey(FConnection.PeerAddress())};
  if (!GetLoginGuard().Admit(keys).Admitted) return nullptr;
  http::SessionHandle found = FSessions->Find(AId, Peer());
  if (!found) {
    GetLoginGuard().Failed(keys);
    return nullptr;
  }
  FSession = std::move(found);
  return FSession.get();
}

std::optional<http::Session> TRestRequest::SessionSnapshot(std::string_view AId) {
  if (FSession && FSession->Id() == AId) return *FSession;
  if (!FSessions || AId.empty()) return std::nullopt;
  const TLoginKeys keys{{}, TokenAddressKey(FConnection.PeerAddress())};
  if (!GetLoginGuard().Admit(keys).Admitted) return std::nullopt;
  http::SessionHandle found = FSessions->Find(AId, Peer());
  if (!found) {
    GetLoginGuard().Failed(keys);
    return std::nullopt;
  }
  return *found;  // the hold ends here
}

http::Session* TRestRequest::OpenSession(http::SessionLock ALock, std::chrono::seconds AKeepAlive) {
  if (!FSessions) return nullptr;
  FSession = FSessions->Open(Peer(), ALock, AKeepAlive);
  return FSession.get();
}

// ---- TPlugin -------------------------------------------------------------------------------------

void TPlugin::ResponseStatus(http::Record& AAnswer, int AStatus, std::string_view AMessage) {
  AAnswer.Clear();
  AAnswer.SetInteger("status", AStatus);
  AAnswer.SetText("message", std::string(AMessage));
}

void TPlugin::ResponseStatus(http::Record& AAnswer, int AStatus) {
  ResponseStatus(AAnswer, AStatus, RestStatusMessage(AStatus));
}

TPluginAnswer TPlugin::Answer(const http::Record& AAnswer) { return Answer(AAnswer, {}); }

TPluginAnswer TPlugin::Answer(const http::Record& AAnswer, const std::function<void(http::JsonWriter&)>& AMore) {
  TPluginAnswer answer;
  answer.Status = AAnswer.AsInteger("status");
  http::JsonWriter writer(answer.JSON);
  writer.BeginObject();
  for (const http::Member& m : AAnswer) {
    writer.Key(m.name);
    writer.WriteValue(m.value);
  }
  if (AMore) AMore(writer);
  writer.EndObject();
  return answer;
}

// ---- TPluginInfo JSON ----------------------------------------------------------------------------

std::string PluginInfoToJSON(const TPluginInfo& AInfo, bool AIndented) {
  std::string out;
  http::JsonWriter w(out);
  w.BeginObject();
  auto text = [&](std::string_view name, const std::string& value) {
    w.Key(name);
    w.String(value);
  };
  text("FCategory", AInfo.FCategory);
  text("FDescription", AInfo.FDescription);
  text("FFileName", AInfo.FFileName);
  w.Key("FKind");
  w.Int(AInfo.FKind);
  text("FMethod", AInfo.FMethod);
  text("FName", AInfo.FName);
  text("FParams", AInfo.FParams);
  w.Key("FTokenRequired");
  w.Bool(AInfo.FTokenRequired);
  w.Key("FAvailable");
  w.Bool(AInfo.FAvailable);
  w.EndObject();
  if (!AIndented) return out;
  // One member per line: the members hold no nested containers.
  std::string indented = "{\n";
  const http::Value v = http::ParseJson(out);
  bool first = true;
  for (const http::Member& m : v.AsRecord()) {
    if (!first) indented += ",\n";
    first = false;
    std::string member;
    http::JsonWriter mw(member);
    mw.WriteValue(m.value);
    indented += "  " + JsonQuote(m.name) + ": " + member;
  }
  return indented + "\n}";
}

TPluginInfo PluginInfoFromJSON(std::string_view AText) {
  http::Value v;
  try {
    v = http::ParseJson(AText);
  } catch (const http::JsonError& e) {
    throw EJsonError(std::string("TPluginInfo: ") + e.what());
  }
  if (!v.IsRecord()) throw EJsonError("TPluginInfo: the JSON text is not an object");
  const http::Record& r = v.AsRecord();
  TPluginInfo info;
  auto text = [&](std::string_view name, std::string& field) {
    if (r.Has(name)) field = r.AsText(name);
  };
  text("FCategory", info.FCategory);
  text("FDescription", info.FDescription);
  text("FFileName", info.FFileName);
  if (r.Has("FKind")) info.FKind = static_cast<TPluginKind>(std::clamp(r.AsInteger("FKind"), 0, 3));
  text("FMethod", info.FMethod);
  text("FName", info.FName);
  text("FParams", info.FParams);
  if (r.Has("FTokenRequired")) info.FTokenRequired = r.AsBoolean("FTokenRequired");
  if (r.Has("FAvailable")) info.FAvailable = r.AsBoolean("FAvailable");
  return info;
}

// ---- response helpers ----------------------------------------------------------------------------

std::string RestNowText() {
  const TDateTimeParts p = DecodeDateTime(NowCachedZone());
  char text[32];
  std::snprintf(text, sizeof text, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3dZ", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                p.Second, p.Millisecond);
  return text;
}

}  // namespace tessel
