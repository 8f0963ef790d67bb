// The SMS remote functions and the login code sender.
#include "rest/SMSFunctions.h"

#include <fmt/format.h>

#include <memory>

#include "config/Settings.h"
#include "platform/http/Connection.h"
#include "platform/http/RemoteFunctions.h"
#include "platform/http/Value.h"
#include "rest/PluginUser.h"
#include "rest/SMSPlugins.h"
#include "server/DataServer.h"
#include "server/HttpLogConnection.h"
#include "server/LogWriter.h"
#include "server/UserMapping.h"
#include "system/Utils.h"

namespace tessel {

namespace {

void LogFor(TDataServer& AServer, http::Connection& AConnection, TLogType AType, const std::string& AText) {
  try {
    const THttpLogConnection sender(AConnection, AServer.SessionUserName(AConnection));
    GetLogWriter().Log(&sender, AType, AText);
  } catch (...) {
    // A call never fails because of its log line.
  }
}

// A PhoneNumbers value: numbers separated by ",", each IsPlausiblePhone, at most 1000 of them.
bool IsPhoneList(std::string_view AText) {
  if (AText.empty() || AText.size() > 1000 * 21) return false;
  while (true) {
    const auto comma = AText.find(',');
    if (!IsPlausiblePhone(AText.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    AText.remove_prefix(comma + 1);
  }
}

TSmsApiProvider ProviderOf(const http::Value& AParam) {
  return AParam["Provider"].AsInteger() == apAliYun ? apAliYun : apAliDayu;
}

// "138****5678": a number as log lines show it.
std::string MaskedPhone(const std::string& APhone) {
  if (APhone.size() < 7) return "****";
  return APhone.substr(0, 3) + "****" + APhone.substr(APhone.size() - 4);
}

// The login plugin's code sender: the code goes to the MobileNumber of the user row, through the
// configured key, under the send limits. Nothing is said to the caller either way.
void SendLoginCode(IRestRequest& ARequest, const std::string& ADb, const std::string& AUserName,
                   TUserLoginPlugin& APlugin) {
  const TSmsConfig config = SmsConfig();
  if (!config.Configured()) return;
  std::optional<TUser> user;
  try {
    user = GetUserMapping().FindUser(ADb, AUserName);
  } catch (const std::exception&) {
    return;  // the login answers status 9 all the same; the database error shows on the next try
  }
  if (!user || !IsPlausiblePhone(user->MobileNumber)) return;
  TSendSmsRequest request;
  request.FAccessKeyId = config.AccessKeyId;
  request.FAccessKeySecret = config.AccessKeySecret;
  request.FSignName = config.SignName;
  request.FTemplateCode = config.TemplateCode;
  request.FProvider = apAliYun;
  const TSmsCodeSend sent = SendSmsCode(request, user->MobileNumber, "code", ARequest.PeerAddress());
  if (sent.Status != 0) {
    ARequest.Log(plWarning, fmt::format("登录验证码未发送至 {}: {}", MaskedPhone(user->MobileNumber), sent.Message));
    return;
  }
  APlugin.SetValidateCode(AUserName, sent.Code);
  ARequest.Log(plInfo, fmt::format("登录验证码已发送至 {}", MaskedPhone(user->MobileNumber)));
}

}  // namespace

void fnSendSMSExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                      http::Value& AResult) {
  if (!AServer.CheckSession(AConnection, AParam)) {
    AResult = http::Value::Boolean(false);
    return;
  }
  const TSmsConfig config = SmsConfig();
  TSendSmsRequest request;
  request.FAccessKeyId = AParam["AccessKeyId"].AsText();
  if (request.FAccessKeyId.empty()) request.FAccessKeyId = config.AccessKeyId;
  request.FAccessKeySecret = AParam["AccessKeySecret"].AsText();
  if (request.FAccessKeySecret.empty()) request.FAccessKeySecret = config.AccessKeySecret;
  request.FProvider = ProviderOf(AParam);
  request.FSignName = AParam["SignName"].AsText();
  request.FTemplateCode = AParam["TemplateCode"].AsText();
  request.FTemplateParam = AParam["TemplateParam"].AsText();
  request.FPhoneNumbers = AParam["PhoneNumbers"].AsText();
  bool sent = false;
  if (!IsPhoneList(request.FPhoneNumbers)) request.FResultMessage = std::string(RestStatusMessage(21));
  else if (request.FAccessKeyId.empty() || request.FAccessKeySecret.empty())
    request.FResultMessage = "短信服务未配置（AccessKeyId 和 AccessKeySecret）";
  else sent = request.Execute();
  if (sent) {
    AResult = http::Value::Boolean(true);
    return;
  }
  LogFor(AServer, AConnection, ltError, "SendSMS: " + request.FResultMessage);
  AResult = http::Value::Error(request.FResultMessage);
}

void fnVerifySMSExecute(TDataServer&, http::Connection& AConnection, const http::Value& AParam,
                        http::Value& AResult) {
  http::Record& result = AResult.MutableRecord();
  auto answer = [&](int AStatus, std::string_view AMessage) {
    result.SetInteger("StatusCode", AStatus);
    result.SetText("ResultMessage", std::string(AMessage));
  };
  const std::string code = AParam["ValidateCode"].AsText();
  const http::SessionPeer peer = http::PeerOf(AConnection);
  if (code.empty()) {
    TSendSmsRequest request;
    request.FAccessKeySecret = AParam["AccessKeySecret"].AsText();
    request.FAccessKeyId = AParam["AccessKeyId"].AsText();
    request.FSignName = AParam["SignName"].AsText();
    request.FTemplateCode = AParam["TemplateCode"].AsText();
    request.FProvider = ProviderOf(AParam);
    const std::string phone = AParam["PhoneNumber"].AsText();
    const std::string field = AParam["TemplateParamField"].AsText();
    if (phone.empty() || field.empty()) return answer(1, RestStatusMessage(1));
    if (!IsPlausiblePhone(phone)) return answer(21, RestStatusMessage(21));
    const TSmsCodeSend sent = SendSmsCode(request, phone, field, AConnection.PeerAddress());
    if (sent.Status != 0) return answer(sent.Status, sent.Message);
    // A session of its own: the caller's login session keeps its expiry.
    result.SetText("SMSToken", OpenSmsCodeSession(peer, "sms_validate_code", sent.Code, phone, std::chrono::minutes(10)));
    return answer(0, "ok");
  }
  const std::string token = UpperCase(AParam["SMSToken"].AsText());
  if (token.empty()) return answer(1, "请求参数有误.");
  switch (CheckSmsCode(token, peer, "sms_validate_code", code)) {
    case TSmsCodeCheck::Match: return answer(0, "ok");
    case TSmsCodeCheck::Wrong: return answer(6, "验证码错误");
    case TSmsCodeCheck::NoSession: break;
  }
  answer(2, "授权已过期");
}

void InstallSmsFunctions() {
  TSettings& settings = GetSettings();
  SetSmsTransport(SmsTransportFromSettings(settings));
  SetSmsConfig(SmsConfigFromSettings(settings));
  auto& functions = TDataServer::Hooks().RemoteFunctions;
  functions.push_back({"SendSMS", fnSendSMSExecute});
  functions.push_back({"VerifySMS", fnVerifySMSExecute});
  TUserLoginPlugin::SetCodeSender(SendLoginCode);
}

}  // namespace tessel
