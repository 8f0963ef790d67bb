// The SMS send request of both providers.
#include "rest/SMS.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/http/JsonRpc.h"
#include "platform/http/Value.h"
#include "system/DateTime.h"
#include "system/HttpClient.h"
#include "system/Utils.h"

namespace tessel {

namespace {

std::mutex gTransportLock;
TSmsTransport gTransport;

void ReplaceAll(std::string& AText, std::string_view AFrom, std::string_view ATo) {
  for (auto at = AText.find(AFrom); at != std::string::npos; at = AText.find(AFrom, at + ATo.size()))
    AText.replace(at, AFrom.size(), ATo);
}

std::string TwoDigits(int AValue) { return fmt::format("{:02d}", AValue); }

// A GUID's text as the platform writes it: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, version 4.
std::string NewGuidText() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("SMS: the secure random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02X}", b[i]);
  }
  return "{" + hex + "}";
}

// One HTTP exchange. Returns "" on success (ABody, AStatus filled) or the failure text. The URL is
// never part of the text: it carries the signature and the code.
std::string SmsExchange(const TSmsTransport& ATransport, const std::string& AUrl, const std::string* APostBody,
                        std::string& ABody, long& AStatus) {
  THttpRequest request;
  request.Url = AUrl;
  request.Headers = {"Content-Type: application/x-www-form-urlencoded"};
  request.Limits.ConnectTimeout = ATransport.ConnectTimeout;
  request.Limits.Timeout = ATransport.Timeout;
  request.Limits.MaxAnswerBytes = kSmsMaxAnswerBytes;
  if (APostBody) {
    request.Method = "POST";
    request.Body = *APostBody;
  }
  THttpAnswer answer = HttpExchange(request);
  switch (answer.Failure) {
    case THttpFailure::hfNone: break;
    case THttpFailure::hfTooLong: return fmt::format("短信服务应答超过 {} 字节，已放弃", kSmsMaxAnswerBytes);
    case THttpFailure::hfTimeout: return fmt::format("短信服务无应答（超时 {} 秒）", ATransport.Timeout.count());
    case THttpFailure::hfSetup:
    case THttpFailure::hfTransport: return "短信服务请求失败: " + answer.Error;
  }
  AStatus = answer.Status;
  ABody = std::move(answer.Body);
  return {};
}

}  // namespace

void SetSmsTransport(TSmsTransport ATransport) {
  std::lock_guard lock(gTransportLock);
  gTransport = std::move(ATransport);
}

TSmsTransport SmsTransport() {
  std::lock_guard lock(gTransportLock);
  return gTransport;
}

std::string PercentEncode(std::string_view AText) {
  std::string out = URLEncode(AText);
  ReplaceAll(out, "+", "%20");
  ReplaceAll(out, "*", "%2A");
  ReplaceAll(out, "%7E", "~");
  return out;
}

std::string AliYunCanonicalQuery(const std::map<std::string, std::string>& AParams) {
  std::string out;
  for (const auto& [name, value] : AParams) {  // std::map: ascending ordinal order
    if (!out.empty()) out += '&';
    out += PercentEncode(name) + "=" + PercentEncode(value);
  }
  return out;
}

std::string AliYunSignature(std::string_view AHTTPMethod, std::string_view ACanonicalQuery,
                            std::string_view AAccessKeySecret) {
  const std::string toSign = std::string(AHTTPMethod) + "&" + PercentEncode("/") + "&" + PercentEncode(ACanonicalQuery);
  const std::string key = std::string(AAccessKeySecret) + "&";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(toSign.data()),
            toSign.size(), digest, &length))
    throw std::runtime_error("SMS: HMAC-SHA1 failed");
  return http::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string AliDayuSign(const std::vector<std::pair<std::string, std::string>>& AFields, std::string_view AAppSecret) {
  std::vector<std::pair<std::string, std::string>> sorted = AFields;
  std::sort(sorted.begin(), sorted.end());
  std::string text(AAppSecret);
  for (const auto& [name, value] : sorted) text += name + value;
  text += AAppSecret;
  return UpperCase(MD5Text(text));
}

TSendSmsRequest::TSendSmsRequest() : FTransport(SmsTransport()) {}

TSendSmsRequest::TPrepared TSendSmsRequest::Prepare() {
  TPrepared prepared;
  if (FProvider == apAliYun) {
    std::string timestamp = FFixedTimestamp;
    if (timestamp.empty()) {
      const TDateTimeParts p = DecodeDateTime(NowUTC());
      timestamp = fmt::format("{:04d}-{}-{}T{}:{}:{}Z", p.Year, TwoDigits(p.Month), TwoDigits(p.Day), TwoDigits(p.Hour),
                              TwoDigits(p.Minute), TwoDigits(p.Second));
    }
    FParams.clear();
    FParams["AccessKeyId"] = FAccessKeyId;
    FParams["Timestamp"] = timestamp;
    FParams["Format"] = "JSON";
    FParams["SignatureMethod"] = "HMAC-SHA1";
    FParams["SignatureNonce"] = FFixedNonce.empty() ? MD5Text(NewGuidText()) : FFixedNonce;
    FParams["SignatureVersion"] = "1.0";
    FParams["Action"] = "SendSms";
    FParams["Version"] = "2017-05-25";
    FParams["RegionId"] = "cn-hangzhou";
    FParams["PhoneNumbers"] = FPhoneNumbers;
    FParams["SignName"] = FSignName;
    FParams["TemplateCode"] = FTemplateCode;
    FParams["TemplateParam"] = FTemplateParam;
    FParams["OutId"] = "";
    const std::string query = AliYunCanonicalQuery(FParams);
    const std::string signature = AliYunSignature(FHTTPMethod, query, FAccessKeySecret);
    prepared.Url = FTransport.AliYunEndpoint + "/?Signature=" + PercentEncode(signature) + "&" + query;
  } else {
    std::string timestamp = FFixedTimestamp;
    if (timestamp.empty()) timestamp = FormatDateTime("yyyy-mm-dd hh:nn:ss", Now());
    FDayuParams = {{"app_key", FAccessKeyId},
                   {"format", "json"},
                   {"method", "alibaba.aliqin.fc.sms.num.send"},
                   {"sign_method", "md5"},
                   {"timestamp", timestamp},
                   {"v", "2.0"},
                   {"sms_type", "normal"},
                   {"sms_free_sign_name", FSignName},
                   {"rec_num", FPhoneNumbers},
                   {"sms_template_code", FTemplateCode},
                   {"sms_param", FTemplateParam}};
    FDayuParams.emplace_back("sign", AliDayuSign(FDayuParams, FAccessKeySecret));
    for (const auto& [name, value] : FDayuParams) {
      if (!prepared.Body.empty()) prepared.Body += '&';
      prepared.Body += URLEncode(name) + "=" + URLEncode(value);
    }
    prepared.Url = FTransport.AliDayuEndpoint + "/router/rest";
  }
  return prepared;
}

bool TSendSmsRequest::ParseResult(std::string_view ABody, long AHTTPStatus) {
  http::Value answer;
  try {
    answer = http::ParseJson(ABody);
  } catch (const std::exception&) {
  }
  if (!answer.IsRecord()) {
    FResultMessage = fmt::format("短信服务应答不是 JSON 对象（HTTP {}，{} 字节）", AHTTPStatus, ABody.size());
    return false;
  }
  if (FProvider == apAliYun) {
    FResultMessage = answer["Message"].AsText();
    const bool ok = UpperCase(answer["Code"].AsText()) == "OK";
    if (!ok && FResultMessage.empty()) FResultMessage = fmt::format("短信服务拒绝发送（HTTP {}）", AHTTPStatus);
    return ok;
  }
  const http::Value& result = answer["alibaba_aliqin_fc_sms_num_send_response"]["result"];
  if (result.IsRecord() && result.AsRecord().Has("success")) {
    FResultMessage = result["success"].AsText();
    return UpperCase(FResultMessage) == "TRUE";
  }
  const http::Value& error = answer["error_response"];
  FResultMessage = error["sub_msg"].AsText();
  if (FResultMessage.empty()) FResultMessage = error["msg"].AsText();
  if (FResultMessage.empty()) FResultMessage = fmt::format("短信服务拒绝发送（HTTP {}）", AHTTPStatus);
  return false;
}

bool TSendSmsRequest::Execute() {
  FResultMessage.clear();
  TPrepared prepared;
  try {
    prepared = Prepare();
  } catch (const std::exception& e) {
    FResultMessage = e.what();
    return false;
  }
  std::string body;
  long status = 0;
  const std::string failure =
      SmsExchange(FTransport, prepared.Url, FProvider == apAliYun ? nullptr : &prepared.Body, body, status);
  if (!failure.empty()) {
    FResultMessage = failure;
    return false;
  }
  return ParseResult(body, status);
}

}  // namespace tessel
