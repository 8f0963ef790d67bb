// The SMS code plugins and what they share with the SMS remote functions.
#include "rest/SMSPlugins.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>

#include "config/Settings.h"
#include "database/ObjectPooling.h"
#include "platform/db/SqlTokenizer.h"
#include "platform/http/RemoteFunctions.h"
#include "server/Cluster.h"
#include "server/Global.h"
#include "server/UserMapping.h"
#include "system/Utils.h"

namespace tessel {

namespace {

std::mutex gConfigLock;
TSmsConfig gConfig;

std::chrono::seconds SmsKeepAlive() {
  return std::chrono::seconds(TGlobal::SessionTimeout > 0 ? std::int64_t{TGlobal::SessionTimeout} * 60 : 3600);
}

int CeilSeconds(TSmsSendLimiter::TClock::duration AWait) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(AWait).count();
  return static_cast<int>(std::max<std::int64_t>(1, (ms + 999) / 1000));
}

}  // namespace

// ---- configuration -------------------------------------------------------------------------------

TSmsConfig SmsConfigFromSettings(const TSettings& ASettings) {
  TSmsConfig c;
  c.AccessKeyId = ASettings.AccessKeyId();
  c.AccessKeySecret = ASettings.AccessKeySecret();
  c.SignName = ASettings.FreeSignName();
  c.TemplateCode = ASettings.TemplateCode();
  c.PhoneIntervalSeconds = ASettings.SmsPhoneInterval();
  c.PhoneDailyMax = ASettings.SmsPhoneDailyMax();
  c.PeerHourlyMax = ASettings.SmsPeerHourlyMax();
  c.SurveyConnectionDefName = ASettings.SurveyConnectionDefName();
  c.SurveyPasswordSQL = ASettings.SurveyPasswordSQL();
  return c;
}

TSmsTransport SmsTransportFromSettings(const TSettings& ASettings) {
  TSmsTransport t;
  if (!ASettings.SmsAliYunEndpoint().empty()) t.AliYunEndpoint = ASettings.SmsAliYunEndpoint();
  if (!ASettings.SmsAliDayuEndpoint().empty()) t.AliDayuEndpoint = ASettings.SmsAliDayuEndpoint();
  while (!t.AliYunEndpoint.empty() && t.AliYunEndpoint.back() == '/') t.AliYunEndpoint.pop_back();
  while (!t.AliDayuEndpoint.empty() && t.AliDayuEndpoint.back() == '/') t.AliDayuEndpoint.pop_back();
  t.ConnectTimeout = std::chrono::seconds(std::clamp(ASettings.SmsConnectTimeout(), 1, 300));
  t.Timeout = std::chrono::seconds(std::clamp(ASettings.SmsTimeout(), 1, 600));
  return t;
}

void SetSmsConfig(TSmsConfig AConfig) {
  GetSmsSendLimiter().Configure(AConfig.PhoneIntervalSeconds, AConfig.PhoneDailyMax, AConfig.PeerHourlyMax);
  std::lock_guard lock(gConfigLock);
  gConfig = std::move(AConfig);
}

TSmsConfig SmsConfig() {
  std::lock_guard lock(gConfigLock);
  return gConfig;
}

// ---- send limits ---------------------------------------------------------------------------------

void TSmsSendLimiter::Configure(int APhoneIntervalSeconds, int APhoneDailyMax, int APeerHourlyMax) {
  std::lock_guard lock(FLock);
  FPhoneInterval = APhoneIntervalSeconds;
  FPhoneDailyMax = APhoneDailyMax;
  FPeerHourlyMax = APeerHourlyMax;
}

void TSmsSendLimiter::Clear() {
  std::lock_guard lock(FLock);
  FPhones.clear();
  FPeers.clear();
}

void TSmsSendLimiter::SetClock(std::function<TClock::time_point()> AClock) {
  std::lock_guard lock(FLock);
  FClock = std::move(AClock);
}

void TSmsSendLimiter::Forget(std::unordered_map<std::string, std::deque<TClock::time_point>>& AMap,
                             TClock::time_point ANow, TClock::duration AKeep) {
  for (auto it = AMap.begin(); it != AMap.end();) {
    if (it->second.empty() || ANow - it->second.back() >= AKeep) it = AMap.erase(it);
    else ++it;
  }
  // Still full after forgetting: drop entries until there is room (a flood of numbers cannot
  // grow the table; the per-address limit still holds for the flooding address).
  while (AMap.size() >= kMaxEntries) AMap.erase(AMap.begin());
}

namespace {

// The send limits of a cluster, counted in Redis on its clock: one sorted set of send times per
// number (a day) and per peer (an hour). KEYS: number, peer; ARGV: interval ms, daily max, hourly
// max, a unique member. Answers the milliseconds to wait (nothing counted), or 0 (counted).
constexpr const char* kSharedReserve = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local interval, dayMax, hourMax = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - 86400000)
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now - 3600000)
local wait = 0
local phones = redis.call('ZCARD', KEYS[1])
local peers = redis.call('ZCARD', KEYS[2])
if interval > 0 and phones > 0 then
  local last = redis.call('ZRANGE', KEYS[1], -1, -1, 'WITHSCORES')
  wait = math.max(wait, tonumber(last[2]) + interval - now)
end
if dayMax > 0 and phones >= dayMax then
  local at = redis.call('ZRANGE', KEYS[1], phones - dayMax, phones - dayMax, 'WITHSCORES')
  wait = math.max(wait, tonumber(at[2]) + 86400000 - now)
end
if hourMax > 0 and peers >= hourMax then
  local at = redis.call('ZRANGE', KEYS[2], peers - hourMax, peers - hourMax, 'WITHSCORES')
  wait = math.max(wait, tonumber(at[2]) + 3600000 - now)
end
if wait > 0 then return wait end
redis.call('ZADD', KEYS[1], now, ARGV[4])
redis.call('ZADD', KEYS[2], now, ARGV[4])
redis.call('PEXPIRE', KEYS[1], 86400000)
redis.call('PEXPIRE', KEYS[2], 3600000)
return 0
)";

// Redis unreachable: no send (each one costs money and the code could not be kept anyway).
constexpr int kSharedDownWait = 5;

}  // namespace

int TSmsSendLimiter::Reserve(const std::string& APhone, const std::string& APeer) {
  using namespace std::chrono;
  constexpr auto kDay = hours(24);
  constexpr auto kHour = hours(1);
  if (TCluster* cluster = TCluster::Active()) {
    int interval, dayMax, hourMax;
    {
      std::lock_guard lock(FLock);
      interval = FPhoneInterval;
      dayMax = FPhoneDailyMax;
      hourMax = FPeerHourlyMax;
    }
    static std::atomic<std::uint64_t> sends{0};
    const std::string member = cluster->InstanceName() + "/" + std::to_string(++sends) + "/" + http::NewSessionId();
    const std::string prefix = cluster->KeyPrefix() + "smslimit:";
    try {
      const auto r = cluster->Redis().Command({"EVAL", kSharedReserve, "2", prefix + "phone:" + APhone,
                                               prefix + "peer:" + APeer, std::to_string(std::max(0, interval) * 1000),
                                               std::to_string(std::max(0, dayMax)), std::to_string(std::max(0, hourMax)),
                                               member});
      return r.integer > 0 ? CeilSeconds(milliseconds(r.integer)) : 0;
    } catch (const redis::RedisError&) {
      return kSharedDownWait;
    }
  }
  std::lock_guard lock(FLock);
  const TClock::time_point now = FClock();
  if (now - FLastSweep >= minutes(1) || FPhones.size() >= kMaxEntries || FPeers.size() >= kMaxEntries) {
    Forget(FPhones, now, kDay);
    Forget(FPeers, now, kHour);
    FLastSweep = now;
  }
  std::deque<TClock::time_point>& phone = FPhones[APhone];
  while (!phone.empty() && now - phone.front() >= kDay) phone.pop_front();
  std::deque<TClock::time_point>& peer = FPeers[APeer];
  while (!peer.empty() && now - peer.front() >= kHour) peer.pop_front();
  TClock::duration wait{0};
  if (FPhoneInterval > 0 && !phone.empty()) wait = std::max(wait, phone.back() + seconds(FPhoneInterval) - now);
  if (FPhoneDailyMax > 0 && phone.size() >= static_cast<std::size_t>(FPhoneDailyMax))
    wait = std::max(wait, phone[phone.size() - FPhoneDailyMax] + kDay - now);
  if (FPeerHourlyMax > 0 && peer.size() >= static_cast<std::size_t>(FPeerHourlyMax))
    wait = std::max(wait, peer[peer.size() - FPeerHourlyMax] + kHour - now);
  if (wait > TClock::duration::zero()) return CeilSeconds(wait);
  phone.push_back(now);
  peer.push_back(now);
  // Only the newest stamps a limit can look at are kept.
  const std::size_t keepPhone = static_cast<std::size_t>(std::max({FPhoneDailyMax, 1}));
  while (phone.size() > keepPhone) phone.pop_front();
  const std::size_t keepPeer = static_cast<std::size_t>(std::max({FPeerHourlyMax, 1}));
  while (peer.size() > keepPeer) peer.pop_front();
  return 0;
}

TSmsSendLimiter& GetSmsSendLimiter() {
  static TSmsSendLimiter limiter;
  return limiter;
}

std::string SmsWaitMessage(int ASeconds) { return fmt::format("短信发送过于频繁，请 {} 秒后再试", ASeconds); }

// ---- code sessions -------------------------------------------------------------------------------

http::SessionStore& GetSmsSessionStore() {
  // In a cluster the codes live in Redis, so that a code sent through one instance is checked on
  // any other.
  if (TCluster* cluster = TCluster::Active()) return *cluster->SmsSessions();
  static http::MemorySessionStore store(std::chrono::seconds(5));
  return store;
}

bool IsPlausiblePhone(std::string_view APhone) {
  if (!APhone.empty() && APhone.front() == '+') APhone.remove_prefix(1);
  return !APhone.empty() && APhone.size() <= 20 &&
         std::all_of(APhone.begin(), APhone.end(), [](char c) { return c >= '0' && c <= '9'; });
}

TSmsCodeSend SendSmsCode(const TSendSmsRequest& ARequest, const std::string& APhone, const std::string& AField,
                         const std::string& APeerAddress) {
  TSmsCodeSend out;
  out.Status = 10;
  if (ARequest.FAccessKeyId.empty() || ARequest.FAccessKeySecret.empty()) {
    out.Message = "短信服务未配置（aliyun_sms 的 access_key_id 和 access_key_secret）";
    return out;
  }
  if (const int wait = GetSmsSendLimiter().Reserve(APhone, APeerAddress)) {
    out.Message = SmsWaitMessage(wait);
    return out;
  }
  const std::string code = RandomDigits(6);
  TSendSmsRequest request = ARequest;
  request.FPhoneNumbers = APhone;
  request.FTemplateParam = "{" + JsonQuote(AField) + ":" + JsonQuote(code) + "}";
  const bool sent = request.Execute();
  out.Message = request.FResultMessage;
  if (!sent) {
    if (out.Message.empty()) out.Message = std::string(RestStatusMessage(10));
    return out;
  }
  out.Status = 0;
  out.Code = code;
  return out;
}

std::string OpenSmsCodeSession(const http::SessionPeer& APeer, const std::string& AValueName, const std::string& ACode,
                               const std::string& APhone, std::chrono::seconds ALifetime) {
  http::SessionStore& store = GetSmsSessionStore();
  // Expired code sessions are dropped now and then (at most once a minute).
  static std::atomic<std::int64_t> lastSweep{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = lastSweep.load();
  if (now - last >= 60 && lastSweep.compare_exchange_strong(last, now)) store.Sweep();

  http::SessionHandle session = store.Open(APeer, http::SessionLock::ForwardedAddress, SmsKeepAlive());
  http::Record& values = session->Values();
  values.SetText(AValueName, ACode);
  values.SetText("token", session->Id());
  values.SetText("phone", APhone);
  values.SetInteger("tries", 0);
  session->SetFinalExpire(http::SessionClock::now() + ALifetime);
  return session->Id();
}

TSmsCodeCheck CheckSmsCode(const std::string& AToken, const http::SessionPeer& APeer, const std::string& AValueName,
                           const std::string& ACode, std::string* APhone) {
  if (AToken.empty()) return TSmsCodeCheck::NoSession;
  http::SessionHandle session;
  try {
    session = GetSmsSessionStore().Find(AToken, APeer);
  } catch (const http::SessionError&) {
    return TSmsCodeCheck::NoSession;  // held by another check for longer than the store waits
  }
  if (!session) return TSmsCodeCheck::NoSession;
  http::Record& values = session->Values();
  const std::string stored = values.AsText(AValueName);
  if (!stored.empty() && ConstantTimeEquals(stored, ACode)) {
    if (APhone) *APhone = values.AsText("phone");
    return TSmsCodeCheck::Match;
  }
  const int tries = values.AsInteger("tries") + 1;
  values.SetInteger("tries", tries);
  if (tries >= kSmsCodeMaxTries) session->Close();
  return TSmsCodeCheck::Wrong;
}

// ---- the password update -------------------------------------------------------------------------

std::string NumberQuestionMarks(std::string_view ASQL) {
  db::SqlDialect dialect;
  dialect.bracketIdentifiers = true;
  std::string out;
  int n = 0;
  for (const db::SqlToken& t : db::TokenizeSql(ASQL, dialect)) {
    if (t.kind == db::SqlTokenKind::Symbol && t.text == "?") out += ":P" + std::to_string(++n);
    else out += t.text;
  }
  return out;
}

bool UpdateSurveyPassword(std::int64_t APerson, const std::string& APassword) {
  const TSmsConfig config = SmsConfig();
  TPooledDBHelper worker(config.SurveyConnectionDefName);
  db::Command& command = worker->Command();
  command.SetSQL(NumberQuestionMarks(config.SurveyPasswordSQL));
  db::Params& params = command.Parameters();
  if (params.size() != 2)
    throw std::runtime_error(fmt::format("UpdateSurveyPassword 的语句应有 2 个参数（密码、人员编号），现有 {} 个",
                                         params.size()));
  params[0].SetValue(db::Variant(APassword));
  params[1].SetValue(db::Variant(static_cast<long long>(APerson)));
  const std::int64_t rows = command.Execute();
  worker.Release();
  return rows > 0;
}

// ---- plugins -------------------------------------------------------------------------------------

TSMSBasePlugin::TSMSBasePlugin() {
  const TSmsConfig config = SmsConfig();
  FSendSmsRequest.FAccessKeyId = config.AccessKeyId;
  FSendSmsRequest.FAccessKeySecret = config.AccessKeySecret;
  FSendSmsRequest.FSignName = config.SignName;
  FSendSmsRequest.FTemplateCode = config.TemplateCode;
  FSendSmsRequest.FProvider = apAliYun;
}

TAnswer TSMSBasePlugin::SendCode(IRestRequest& ARequest, const std::string& APhone, const std::string& AValueName,
                                 std::chrono::seconds ALifetime) {
  TRestRequest& request = RestRequestOf(ARequest);
  const TSmsCodeSend sent = SendSmsCode(FSendSmsRequest, APhone, "code", ARequest.PeerAddress());
  if (sent.Status != 0) return StatusAnswer(sent.Status, sent.Message);
  const std::string token = OpenSmsCodeSession(http::PeerOf(request.Connection()), AValueName, sent.Code, APhone, ALifetime);
  http::Record answer;
  ResponseStatus(answer, 0);
  answer.SetText("token", token);
  return Answer(answer);
}

TAnswer TSMSVerifyPlugin::CheckRequest(IRestRequest& ARequest) {
  if (ARequest.Method() == "POST") ARequest.AddQueryText(ARequest.Body());
  TAnswer answer = TPlugin::CheckRequest(ARequest);
  if (answer) return answer;
  if (ARequest.Query("num").empty() && ARequest.Query("code").empty()) return StatusAnswer(1);
  return std::nullopt;
}

TAnswer TSMSVerifyPlugin::ProcessRequest(IRestRequest& ARequest) {
  const std::string code = URLDecode(ARequest.Query("code"));
  if (code.empty()) {
    const std::string num = URLDecode(ARequest.Query("num"));
    if (!IsPlausiblePhone(num)) return StatusAnswer(21);
    return SendCode(ARequest, num, "sms_validate_code", std::chrono::minutes(30));
  }
  const std::string token = UpperCase(URLDecode(ARequest.Query("token")));
  if (token.empty()) return StatusAnswer(1);
  switch (CheckSmsCode(token, http::PeerOf(RestRequestOf(ARequest).Connection()), "sms_validate_code", code)) {
    case TSmsCodeCheck::Match: return StatusAnswer(0);
    case TSmsCodeCheck::Wrong: return StatusAnswer(6);
    case TSmsCodeCheck::NoSession: break;
  }
  return StatusAnswer(2);
}

TAnswer TRequestSmsCodePlugin::CheckRequest(IRestRequest& ARequest) {
  if (ARequest.Method() == "POST") ARequest.AddQueryText(ARequest.Body());
  TAnswer answer = TPlugin::CheckRequest(ARequest);
  if (answer) return answer;
  const std::string phone = URLDecode(ARequest.Query("phone"));
  if (phone.empty()) return StatusAnswer(1);
  if (!IsMobileNumber(phone)) return StatusAnswer(21);
  return std::nullopt;
}

TAnswer TRequestSmsCodePlugin::ProcessRequest(IRestRequest& ARequest) {
  return SendCode(ARequest, URLDecode(ARequest.Query("phone")), "smsValidateCode", std::chrono::hours(24));
}

TAnswer TVerifySmsCodePlugin::CheckRequest(IRestRequest& ARequest) {
  // A POST form is read whether or not the URL has the token, so the new password can travel in
  // the body rather than in the URL.
  if (ARequest.Method() == "POST") ARequest.AddQueryText(ARequest.Body());
  const std::string token = UpperCase(ARequest.Query("token"));
  TAnswer answer;
  if (token.empty() || !GetSmsSessionStore().Exists(token)) {
    ARequest.AddLogSecret(token);
    answer = StatusAnswer(2, std::string(RestStatusMessage(2)) + ":" + token);
  }
  ARequest.Log(plWebRequest, {});
  if (answer) return answer;
  if (ARequest.Query("code").empty()) return StatusAnswer(1);
  return std::nullopt;
}

TAnswer TVerifySmsCodePlugin::ProcessRequest(IRestRequest& ARequest) {
  TRestRequest& request = RestRequestOf(ARequest);
  const std::string token = UpperCase(URLDecode(ARequest.Query("token")));
  std::string sentTo;
  switch (CheckSmsCode(token, http::PeerOf(request.Connection()), "smsValidateCode", URLDecode(ARequest.Query("code")),
                       &sentTo)) {
    case TSmsCodeCheck::NoSession: return StatusAnswer(2);
    case TSmsCodeCheck::Wrong: return StatusAnswer(66, "短信验证码错误！");
    case TSmsCodeCheck::Match: break;
  }
  const std::string phone = URLDecode(ARequest.Query("phone"));
  const std::string password = URLDecode(ARequest.Query("password"));
  std::int64_t person = 0;
  const auto [end, ec] = std::from_chars(phone.data(), phone.data() + phone.size(), person);
  if (ec != std::errc() || end != phone.data() + phone.size()) person = 0;
  if (person <= 0 || password.empty()) return StatusAnswer(0);
  // The password is only ever set for the number the code went to.
  if (phone != sentTo) return StatusAnswer(14, "手机号码与接收验证码的号码不一致");
  bool changed = false;
  try {
    changed = UpdateSurveyPassword(person, password);
  } catch (const std::exception& e) {
    return StatusAnswer(4, e.what());
  }
  if (!changed) return TPluginAnswer{0, "{}"};
  return StatusAnswer(0);
}

}  // namespace tessel
