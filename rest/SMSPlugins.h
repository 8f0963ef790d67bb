// SMS verification codes (the three plugins read a POST form body like query values): the shared configuration, the send limits, the store of code sessions,
// and the three REST plugins ("/rest/v2/verify/sms", "/rest/smscode/request", "/rest/smscode/verify").
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/http/SessionStore.h"
#include "rest/Plugin.h"
#include "rest/SMS.h"

namespace tessel {

class TSettings;

// What the SMS entries are configured with. Read from the settings once at program start
// (InstallSmsFunctions); the plugins copy it when they are created.
struct TSmsConfig {
  std::string AccessKeyId;      // aliyun_sms access_key_id
  std::string AccessKeySecret;  // aliyun_sms access_key_secret
  std::string SignName;         // aliyun_sms free_sign_name
  std::string TemplateCode;     // aliyun_sms template_code
  int PhoneIntervalSeconds = 60;  // at most one send per number in this many seconds
  int PhoneDailyMax = 10;         // sends per number in 24 hours
  int PeerHourlyMax = 20;         // sends per peer address in an hour
  std::string SurveyConnectionDefName = "qmz-Survey";
  std::string SurveyPasswordSQL = "UPDATE [SurveyBase].[dbo].[SurveyPerson] SET [password]=? WHERE surveyPersonID=?";
  // A key and a secret are set: the server's own sends (plugins, login codes) can go out.
  bool Configured() const { return !AccessKeyId.empty() && !AccessKeySecret.empty(); }
};
TSmsConfig SmsConfigFromSettings(const TSettings& ASettings);
TSmsTransport SmsTransportFromSettings(const TSettings& ASettings);
// Sets the process-wide configuration and the limits of GetSmsSendLimiter().
void SetSmsConfig(TSmsConfig AConfig);
TSmsConfig SmsConfig();

// Wrong tries a code allows; the last one closes its session.
inline constexpr int kSmsCodeMaxTries = 5;

// Send limits per phone number and per peer address. Thread-safe. Entries older than a day are
// forgotten; at most kMaxEntries numbers and addresses are kept (the least recent go first).
class TSmsSendLimiter {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxEntries = 100000;

  void Configure(int APhoneIntervalSeconds, int APhoneDailyMax, int APeerHourlyMax);
  // Counts a send to APhone asked for by APeer and answers 0, or answers the seconds to wait
  // (nothing counted) when a limit is reached. A limit of 0 or less is off.
  int Reserve(const std::string& APhone, const std::string& APeer);
  void Clear();
  void SetClock(std::function<TClock::time_point()> AClock);

 private:
  void Forget(std::unordered_map<std::string, std::deque<TClock::time_point>>& AMap, TClock::time_point ANow,
              TClock::duration AKeep);

  std::mutex FLock;
  int FPhoneInterval = 60, FPhoneDailyMax = 10, FPeerHourlyMax = 20;
  std::unordered_map<std::string, std::deque<TClock::time_point>> FPhones, FPeers;
  TClock::time_point FLastSweep{};
  std::function<TClock::time_point()> FClock = [] { return TClock::now(); };
};
TSmsSendLimiter& GetSmsSendLimiter();
// The status 10 message of a refused send.
std::string SmsWaitMessage(int ASeconds);

// The sessions that hold sent codes: a store of their own, so a code token never passes for a
// login token anywhere else (the REST token check, the remote functions' session check).
http::SessionStore& GetSmsSessionStore();

// A phone value the providers can deliver to: 1 to 20 ASCII digits, optionally after one "+".
bool IsPlausiblePhone(std::string_view APhone);

// The outcome of a send of a code.
struct TSmsCodeSend {
  int Status = 0;        // 0 sent; 10 refused (limit, provider, transport)
  std::string Message;   // the wait message or the provider's message
  std::string Code;      // the code sent (status 0)
};
// Draws a code and sends it as {"<AField>":"<code>"} to APhone with a copy of ARequest (so sends
// of one plugin run side by side and none waits behind another's stalled provider), after the send
// limits for APhone and APeerAddress.
TSmsCodeSend SendSmsCode(const TSendSmsRequest& ARequest, const std::string& APhone, const std::string& AField,
                         const std::string& APeerAddress);

// A session of the SMS store holding the code under AValueName, the number under "phone" and its id
// under "token"; final expiry now + ALifetime, keep-alive SessionTimeout minutes. Answers its id.
std::string OpenSmsCodeSession(const http::SessionPeer& APeer, const std::string& AValueName, const std::string& ACode,
                               const std::string& APhone, std::chrono::seconds ALifetime);

enum class TSmsCodeCheck { Match, Wrong, NoSession };
// Compares ACode with the code of the session ATokens names (constant time). A wrong code counts a
// try; the kSmsCodeMaxTries-th closes the session. APhone, when given, receives the number the code
// was sent to.
TSmsCodeCheck CheckSmsCode(const std::string& AToken, const http::SessionPeer& APeer, const std::string& AValueName,
                           const std::string& ACode, std::string* APhone = nullptr);

// The request of one plugin, configured from SmsConfig() when the plugin is made; each send works on
// a copy of it, so the plugin keeps no per-request state.
class TSMSBasePlugin : public TPlugin {
 public:
  TSMSBasePlugin();

 protected:
  // Sends a code to APhone and opens its session: status 0 with "token", or status 10.
  TAnswer SendCode(IRestRequest& ARequest, const std::string& APhone, const std::string& AValueName,
                   std::chrono::seconds ALifetime);

  TSendSmsRequest FSendSmsRequest;  // read only after construction
};

// "/rest/v2/verify/sms": num (send) or code + token (verify). Code sessions live 30 minutes.
class TSMSVerifyPlugin : public TSMSBasePlugin {
 public:
  static constexpr TPluginAttributes Attributes{"短信", "短信验证", "GET/POST", "/rest/v2/verify/sms", "num,code,token",
                                                "num 手机号，code 验证码", false, true};
  TAnswer CheckRequest(IRestRequest& ARequest) override;
  TAnswer ProcessRequest(IRestRequest& ARequest) override;
};

// "/rest/smscode/request": phone -> "token". Code sessions live 24 hours.
class TRequestSmsCodePlugin : public TSMSBasePlugin {
 public:
  static constexpr TPluginAttributes Attributes{"短信", "获取短信验证码", "GET/POST", "/rest/smscode/request", "phone",
                                                "phone 手机号", false, true};
  TAnswer CheckRequest(IRestRequest& ARequest) override;
  TAnswer ProcessRequest(IRestRequest& ARequest) override;
};

// "/rest/smscode/verify": token, code, optional phone and password. With both, the password of the
// survey person numbered by phone is set, but only when phone is the number the code went to.
class TVerifySmsCodePlugin : public TSMSBasePlugin {
 public:
  static constexpr TPluginAttributes Attributes{"短信", "验证短信验证码", "GET/POST", "/rest/smscode/verify",
                                                "code,token,password,phone", "code 验证码", true, true};
  // The token is checked against the SMS code sessions (not the login sessions).
  TAnswer CheckRequest(IRestRequest& ARequest) override;
  TAnswer ProcessRequest(IRestRequest& ARequest) override;
};

// Sets the password of the survey person (SmsConfig's definition and statement, the password and
// the person bound as the statement's two parameters, in that order) through the worker pool.
// True when a row changed. Database errors propagate.
bool UpdateSurveyPassword(std::int64_t APerson, const std::string& APassword);
// The statement with its "?" marks (outside strings, quoted names and comments) written as :P1, :P2...
std::string NumberQuestionMarks(std::string_view ASQL);

}  // namespace tessel
