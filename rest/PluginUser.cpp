// The user plugins.
#include "rest/PluginUser.h"

#include <algorithm>
#include <atomic>

#include "rest/PluginDB.h"
#include "server/Global.h"
#include "server/LoginGuard.h"
#include "server/LogWriter.h"
#include "server/UserMapping.h"
#include "system/DateTime.h"
#include "system/Utils.h"

namespace tessel {

namespace {

std::atomic<int> gSessionLockType{3};
std::mutex gCodeSenderLock;
TUserLoginPlugin::TCodeSender gCodeSender;

// SessionTimeout minutes as seconds (an hour when the setting is 0 or less).
std::chrono::seconds SessionSeconds() {
  return std::chrono::seconds(TGlobal::SessionTimeout > 0 ? std::int64_t{TGlobal::SessionTimeout} * 60 : 3600);
}

}  // namespace

void SetRestSessionLockType(int ALockType) { gSessionLockType.store(std::clamp(ALockType, 0, 3)); }
int RestSessionLockType() { return gSessionLockType.load(); }

TDateTime SessionTimeToDateTime(http::SessionClock::time_point ATime) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ATime.time_since_epoch()).count();
  return UTCToLocal(UnixMsToDateTime(ms));
}

// ---- login ---------------------------------------------------------------------------------------

TUserLoginPlugin::TUserLoginPlugin()
    : FSessionLockType(static_cast<http::SessionLock>(RestSessionLockType())), FClock([] { return TClock::now(); }) {}

void TUserLoginPlugin::SetClock(std::function<TClock::time_point()> AClock) {
  std::lock_guard lock(FLock);
  FClock = std::move(AClock);
}

TUserLoginPlugin::TInvalidRequest* TUserLoginPlugin::Entry(const std::string& AUserName, TClock::time_point ANow) {
  while (!FAges.empty()) {
    auto oldest = FInvalidRequests.find(FAges.front());
    if (oldest != FInvalidRequests.end() && ANow - oldest->second.LastFailure < kForgetAfter) break;
    if (oldest != FInvalidRequests.end()) FInvalidRequests.erase(oldest);
    FAges.pop_front();
  }
  auto it = FInvalidRequests.find(AUserName);
  return it == FInvalidRequests.end() ? nullptr : &it->second;
}

TUserLoginPlugin::TInvalidRequest& TUserLoginPlugin::Touch(const std::string& AUserName, TClock::time_point ANow) {
  auto it = FInvalidRequests.find(AUserName);
  if (it == FInvalidRequests.end()) {
    while (FInvalidRequests.size() >= kMaxEntries && !FAges.empty()) {
      FInvalidRequests.erase(FAges.front());
      FAges.pop_front();
    }
    it = FInvalidRequests.emplace(AUserName, TInvalidRequest{}).first;
    it->second.Age = FAges.insert(FAges.end(), AUserName);
  } else {
    FAges.splice(FAges.end(), FAges, it->second.Age);
  }
  it->second.LastFailure = ANow;
  return it->second;
}

void TUserLoginPlugin::SetValidateCode(const std::string& AUserName, std::string ACode) {
  std::lock_guard lock(FLock);
  const auto now = FClock();
  TInvalidRequest* entry = Entry(AUserName, now);
  if (!entry) entry = &Touch(AUserName, now);
  entry->ValidateCode = std::move(ACode);
  entry->CodeTries = 0;
}

void TUserLoginPlugin::SetCodeSender(TCodeSender ASender) {
  std::lock_guard lock(gCodeSenderLock);
  gCodeSender = std::move(ASender);
}

int TUserLoginPlugin::FailureCount(const std::string& AUserName) {
  std::lock_guard lock(FLock);
  const TInvalidRequest* entry = Entry(AUserName, FClock());
  return entry ? entry->Count : 0;
}

std::size_t TUserLoginPlugin::FailureEntries() {
  std::lock_guard lock(FLock);
  Entry({}, FClock());
  return FInvalidRequests.size();
}

TAnswer TUserLoginPlugin::CheckRequest(IRestRequest& ARequest) {
  TAnswer answer = TPlugin::CheckRequest(ARequest);
  if (answer) return answer;
  if (ARequest.Method() == "POST") ARequest.AddQueryText(ARequest.Body());
  if (ARequest.Query("user_name").empty() || ARequest.Query("password").empty()) return StatusAnswer(1);
  return std::nullopt;
}

TAnswer TUserLoginPlugin::ProcessRequest(IRestRequest& ARequest) {
  TRestRequest& request = RestRequestOf(ARequest);
  const std::string name = URLDecode(ARequest.Query("user_name"));
  // Every failed login also gets a line of its own with the message.
  auto fail = [&](int AStatus, std::string_view AMessage = {}) -> TAnswer {
    const std::string_view message = AMessage.empty() ? RestStatusMessage(AStatus) : AMessage;
    GetLogWriter().Write(ltError, message);
    return StatusAnswer(AStatus, message);
  };
  std::string db = URLDecode(ARequest.Query("db_name"));
  if (db.empty()) db = TGlobal::ConnectionDefName;
  bool codeWanted = false;
  {
    std::lock_guard lock(FLock);
    TInvalidRequest* entry = Entry(name, FClock());
    if (entry && entry->Count >= kMaxFailures) {
      const std::string code = ARequest.Query("verify_code");
      if (code.empty()) {
        codeWanted = true;
      } else if (entry->ValidateCode.empty() || !ConstantTimeEquals(code, entry->ValidateCode)) {
        if (!entry->ValidateCode.empty() && ++entry->CodeTries >= kMaxCodeTries) entry->ValidateCode.clear();
        return fail(6);
      }
    }
  }
  TConnectionDef definition;
  if (const std::string error = CheckDefinition(db, definition); !error.empty()) return fail(4, error);
  if (codeWanted) {
    TCodeSender sender;
    {
      std::lock_guard lock(gCodeSenderLock);
      sender = gCodeSender;
    }
    if (sender) sender(ARequest, db, name, *this);
    return fail(9);
  }
  // Guessing is slowed per user and per address on every login path: a try that comes too early,
  // or during a lock, is answered as a wrong password without looking at it.
  const TLoginKeys keys{LoginUserKey(db, name), LoginAddressKey(ARequest.PeerAddress())};
  if (!GetLoginGuard().Admit(keys).Admitted) return StatusAnswer(3);  // unlogged: one line per lock
  std::optional<TUser> user;
  try {
    user = GetUserMapping().FindUser(db, name);
  } catch (const std::exception& e) {
    return fail(4, e.what());
  }
  // The password as sent: by the documented convention clients send its MD5 digest.
  if (!user || !PasswordMatches(user->Password, ARequest.Query("password"))) {
    GetLoginGuard().Failed(keys);
    {
      std::lock_guard lock(FLock);
      const auto now = FClock();
      Entry(name, now);
      ++Touch(name, now).Count;
    }
    return fail(3);
  }
  if (user->Unavailable) return fail(17);
  GetLoginGuard().Succeeded(keys);
  GetLoginGuard().Forget(TokenAddressKey(ARequest.PeerAddress()));
  RestUserCache().Forget(db, name);  // the database plugins read the row again

  http::Session* session = request.OpenSession(FSessionLockType, SessionSeconds());
  if (!session) return fail(4, "会话存储不可用");
  http::Record& values = session->Values();
  values.SetText("UserName", name);
  values.SetText("UserID", user->UserID);
  values.SetText("ConnectionDefName", db);
  values.SetBoolean("CheckSign", user->CheckSign);
  values.SetInteger("DBAccessMode", user->DBAccessMode);
  values.SetText("AppSecret", user->AppSecret);
  session->SetKeepAlive(SessionSeconds());
  session->SetFinalExpire(http::SessionClock::now() + SessionSeconds());

  http::Record answer;
  ResponseStatus(answer, 0);
  answer.SetText("token", LowerCase(session->Id()));
  answer.SetDateTime("expire_time", SessionTimeToDateTime(session->FinalExpire()));
  answer.SetInteger("db_access_mode", user->DBAccessMode);
  {
    std::lock_guard lock(FLock);
    if (TInvalidRequest* entry = Entry(name, FClock())) {
      FAges.erase(entry->Age);
      FInvalidRequests.erase(name);
    }
  }
  return Answer(answer);
}

// ---- logout and reset ----------------------------------------------------------------------------

TAnswer TUserLogoutPlugin::ProcessRequest(IRestRequest& ARequest) {
  const std::string token = UpperCase(ARequest.Query("token"));
  http::Session* session = RestRequestOf(ARequest).FindSession(token);
  if (!session) return StatusAnswer(2);
  session->Close();
  return StatusAnswer(0);
}

TAnswer TUserResetPlugin::ProcessRequest(IRestRequest& ARequest) {
  const std::string token = UpperCase(ARequest.Query("token"));
  http::Session* session = RestRequestOf(ARequest).FindSession(token);
  if (!session) return StatusAnswer(2);
  http::Record answer;
  ResponseStatus(answer, 0);
  http::Record& times = answer.NewRecord("session");
  times.SetDateTime("created", SessionTimeToDateTime(session->Created()));
  times.SetInteger("keep_alive", static_cast<std::int32_t>(session->KeepAlive().count()));
  times.SetDateTime("expire_time", SessionTimeToDateTime(session->ExpireTime()));
  times.SetDateTime("final_expire", SessionTimeToDateTime(session->FinalExpire()));
  times.SetDateTime("last_used", SessionTimeToDateTime(session->LastUsed()));
  return Answer(answer);
}

}  // namespace tessel
