// TSendSmsRequest: one SMS send through Alibaba Cloud SMS (RPC API, HMAC-SHA1 signature) or the
// Alidayu service of the Taobao Open Platform gateway (MD5 signature), over the shared outgoing-HTTP
// client (system/HttpClient.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/Global.h"  // TSmsApiProvider: apAliDayu (0), apAliYun (1)

namespace tessel {


// The public endpoints (scheme and host; the request adds the path).
inline constexpr std::string_view kAliYunSmsEndpoint = "https://dysmsapi.aliyuncs.com";
inline constexpr std::string_view kAliDayuSmsEndpoint = "https://gw.api.taobao.com";
// Most bytes of a provider answer that are read; a longer answer fails the send.
inline constexpr std::size_t kSmsMaxAnswerBytes = 1024 * 1024;

// Where and how long a send may talk to the provider. Process-wide defaults come from the settings
// (SetSmsTransport at program start); a request copies them when it is made.
struct TSmsTransport {
  std::string AliYunEndpoint{kAliYunSmsEndpoint};
  std::string AliDayuEndpoint{kAliDayuSmsEndpoint};
  std::chrono::seconds ConnectTimeout{5};
  std::chrono::seconds Timeout{15};  // the whole call
};
void SetSmsTransport(TSmsTransport ATransport);
TSmsTransport SmsTransport();

// The provider's RFC 3986 form: URLEncode, then "+" -> "%20", "*" -> "%2A", "%7E" -> "~".
std::string PercentEncode(std::string_view AText);
// "&"-joined PercentEncode(name)=PercentEncode(value), names in ascending ordinal order.
std::string AliYunCanonicalQuery(const std::map<std::string, std::string>& AParams);
// Base64(HMAC-SHA1(secret + "&", method + "&%2F&" + PercentEncode(canonical query))).
std::string AliYunSignature(std::string_view AHTTPMethod, std::string_view ACanonicalQuery,
                            std::string_view AAccessKeySecret);
// Upper-case MD5 of secret + name1value1name2value2... (names sorted) + secret.
std::string AliDayuSign(const std::vector<std::pair<std::string, std::string>>& AFields,
                        std::string_view AAppSecret);

// One send. Not thread-safe: one thread at a time (the SMS plugins send with a copy each).
// The key secret, the signature and the template parameter (it carries the code) never reach a
// log line or FResultMessage.
class TSendSmsRequest {
 public:
  TSendSmsRequest();

  // Sends one SMS with the fields set. True when the provider confirms; FResultMessage then holds
  // the provider's message, otherwise the provider's message or the failure (HTTP error, timeout,
  // an answer that is not JSON or longer than kSmsMaxAnswerBytes). Never throws for a failed send.
  bool Execute();

  // The signed request of a send, without sending it (tests; Execute uses it).
  struct TPrepared {
    std::string Url;   // the whole URL (GET for apAliYun, POST target for apAliDayu)
    std::string Body;  // the form of an apAliDayu send; "" for apAliYun
  };
  TPrepared Prepare();
  // Reads a provider answer body into FResultMessage; true when it confirms the send.
  bool ParseResult(std::string_view ABody, long AHTTPStatus);

  std::string FAccessKeyId;
  std::string FAccessKeySecret;
  std::string FPhoneNumbers;
  std::string FSignName;
  std::string FTemplateCode;
  std::string FTemplateParam;
  std::string FHTTPMethod = "GET";
  TSmsApiProvider FProvider = apAliYun;
  std::string FResultMessage;

  // The parameters of the last apAliYun send (FParams) and form fields of the last apAliDayu send.
  std::map<std::string, std::string> FParams;
  std::vector<std::pair<std::string, std::string>> FDayuParams;

  TSmsTransport FTransport;
  // Fixed values for reproducible signatures (tests): empty means now / a fresh nonce.
  std::string FFixedTimestamp;
  std::string FFixedNonce;
};

}  // namespace tessel
