// The user plugins: login (with the failure table), logout and the session report.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/http/SessionStore.h"
#include "rest/Plugin.h"
#include "system/DateTime.h"

namespace tessel {

// The lock type of the sessions the login opens (setting SessionLockType), read by the login
// plugin when it is created. InstallRestProvider sets it before the built-ins register.
void SetRestSessionLockType(int ALockType);
int RestSessionLockType();

// "/rest/user/login": db_name, user_name, password (GET or a POST form) -> "token" (the session id
// in lower case), "expire_time", "db_access_mode". The Users row is read by UserName and the
// password compared as every login does (constant time, crypt(3) hashes accepted).
//
// Failure table: consecutive wrong passwords per user name. From the sixth on the login demands
// "verify_code" (status 9 without, 6 when it differs from the code stored for the name). An entry
// is forgotten 30 minutes after its last failure and the table keeps at most 100000 names (the
// oldest go first), so nobody can lock a name for longer, and trying names cannot exhaust memory.
// Thread-safe: the table has its own lock; the database work runs outside it.
class TUserLoginPlugin : public TPlugin {
 public:
  static constexpr TPluginAttributes Attributes{"用户", "用户登录", "GET", "/rest/user/login",
                                                "db_name,user_name,password", "password 为密码 MD5 后的值", false, true};
  using TClock = std::chrono::steady_clock;
  static constexpr int kMaxFailures = 6;
  static constexpr std::chrono::minutes kForgetAfter{30};
  static constexpr std::size_t kMaxEntries = 100000;

  TUserLoginPlugin();
  TAnswer CheckRequest(IRestRequest& ARequest) override;
  TAnswer ProcessRequest(IRestRequest& ARequest) override;

  // The code the next login of the name must bring once it is over the failure limit (an SMS
  // sender stores the code it sent). Creates the entry when the name has none.
  void SetValidateCode(const std::string& AUserName, std::string ACode);
  // Consecutive failures of the name (0 when it has no entry).
  int FailureCount(const std::string& AUserName);
  std::size_t FailureEntries();
  // The clock of the table (tests move it).
  void SetClock(std::function<TClock::time_point()> AClock);

  // Who sends the code a name over the limit must bring (the SMS module installs one): called, with
  // the definition and the user name, for a login over the limit that comes without verify_code,
  // before it is answered with status 9. It stores what it sent with SetValidateCode.
  using TCodeSender = std::function<void(IRestRequest& ARequest, const std::string& AConnectionDefName,
                                         const std::string& AUserName, TUserLoginPlugin& APlugin)>;
  static void SetCodeSender(TCodeSender ASender);
  // Wrong verify_code values one stored code allows; the last one forgets the code.
  static constexpr int kMaxCodeTries = 5;

 private:
  struct TInvalidRequest {
    int Count = 0;
    std::string ValidateCode;
    int CodeTries = 0;  // wrong verify_code values against ValidateCode
    TClock::time_point LastFailure;
    std::list<std::string>::iterator Age;  // position in FAges
  };
  // FLock held: drops entries older than kForgetAfter; answers the entry of the name or null.
  TInvalidRequest* Entry(const std::string& AUserName, TClock::time_point ANow);
  TInvalidRequest& Touch(const std::string& AUserName, TClock::time_point ANow);

  http::SessionLock FSessionLockType;
  std::mutex FLock;
  std::unordered_map<std::string, TInvalidRequest> FInvalidRequests;
  std::list<std::string> FAges;  // names, least recently failed first
  std::function<TClock::time_point()> FClock;
};

// "/rest/user/logout": closes the token's session (status 0), status 2 when there is none.
class TUserLogoutPlugin : public TPlugin {
 public:
  static constexpr TPluginAttributes Attributes{"用户", "用户注销", "GET", "/rest/user/logout", "token", "", true, true};
  TAnswer ProcessRequest(IRestRequest& ARequest) override;
};

// "/rest/user/token/reset": "session" with created, keep_alive, expire_time, final_expire, last_used.
class TUserResetPlugin : public TPlugin {
 public:
  static constexpr TPluginAttributes Attributes{"用户", "重置 Token", "GET", "/rest/user/token/reset", "token", "", true, true};
  TAnswer ProcessRequest(IRestRequest& ARequest) override;
};

// A session time as the local date-time of the answers.
TDateTime SessionTimeToDateTime(http::SessionClock::time_point ATime);

}  // namespace tessel
