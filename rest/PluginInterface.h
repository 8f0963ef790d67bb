// The REST plugin interface and the plugin library ABI: what a plugin implements, what it is given
// per request, and the one C entry point a plugin library exports. Header-only on purpose: a
// plugin library includes this file and nothing else of the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel {

// Where a plugin came from.
enum TPluginKind : std::int32_t { plgBuiltIn, plgDLL, plgPackage, plgCustom };

// The description of one plugin; FFileName (the URL path) is its registry key.
struct TPluginInfo {
  std::string FCategory;     // shown by the help page; a plugin with an empty category is not registered
  std::string FDescription;  // free text (the meaning of a parameter)
  std::string FFileName;     // URL path, "/rest/db/opensql"
  TPluginKind FKind = plgBuiltIn;
  std::string FMethod;  // documented method(s), "GET/POST" or "GET"; not enforced
  std::string FName;    // display name
  std::string FParams;  // documented parameter names, comma-separated: "data,token"
  bool FTokenRequired = false;
  bool FAvailable = true;
};

// The status codes of the answer envelope {"status":..,"message":..}. Index = status.
inline constexpr std::string_view kRestStatusMessages[] = {
    "ok",                     // 0
    "请求参数有误.",          // 1
    "授权码错误或已过期",     // 2
    "用户名或密码错误.",      // 3
    "数据库系统故障",         // 4
    "用户未登录",             // 5
    "验证码错误",             // 6
    "授权已过期",             // 7
    "文件名“%s”不存在",       // 8
    "请输入验证码",           // 9
    "短信发送出错",           // 10
    "JSON参数不合法",         // 11
    "签名不合法",             // 12
    "SQL为空或者编号错误",    // 13
    "抱歉，您没有权限",       // 14
    "单次查询数据不能超过 %d 行",  // 15
    "上传文件不能超过 %d bytes",   // 16
    "帐号已经被停用",         // 17
    "MD5 出错",               // 18
    "时间戳错误",             // 19
    "FormData参数错误.",      // 20
    "手机号码有误",           // 21
    "文件不存在",             // 22
    "参数orderId有误.",       // 23
    "不支持 HTTP GET",        // 24
};

// The table text of a status (placeholders unformatted); "" for a number outside the table.
inline std::string_view RestStatusMessage(int AStatus) {
  constexpr int count = static_cast<int>(std::size(kRestStatusMessages));
  return AStatus >= 0 && AStatus < count ? kRestStatusMessages[AStatus] : std::string_view();
}

// A JSON string literal (quotes included) with RFC 8259 escaping; UTF-8 passes through.
inline std::string JsonQuote(std::string_view AText) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(AText.size() + 2);
  out += '"';
  for (unsigned char c : AText) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// A plugin's answer: one JSON object, with its "status" read out so the provider need not parse it.
struct TPluginAnswer {
  std::int32_t Status = 0;  // the object's "status" (0 when it has none)
  std::string JSON;         // the whole object as JSON text (UTF-8)
};
// No answer: the plugin has written its own body (CheckRequest: the request passed).
using TAnswer = std::optional<TPluginAnswer>;

// The envelope {"status":AStatus,"message":AMessage} and nothing else.
inline TPluginAnswer StatusAnswer(int AStatus, std::string_view AMessage) {
  return {AStatus, "{\"status\":" + std::to_string(AStatus) + ",\"message\":" + JsonQuote(AMessage) + "}"};
}
// The same with the table text of the status.
inline TPluginAnswer StatusAnswer(int AStatus) { return StatusAnswer(AStatus, RestStatusMessage(AStatus)); }

// Log types a plugin may write (the server's TLogType ordinals).
enum TPluginLogType : int { plInfo = 0, plWarning = 1, plError = 2, plWebRequest = 8 };

// What a plugin sees of one request. Valid only during the call it is passed to; one request per
// thread, so a plugin needs no lock for it.
class IRestRequest {
 public:
  virtual std::string_view Method() const = 0;  // "GET", as sent
  virtual std::string_view Path() const = 0;    // the percent-decoded path, without the query
  // The first value of the name (any case) in the query string, as sent: still percent-encoded
  // (decode it where the value is text). "" when absent.
  virtual std::string Query(std::string_view AName) const = 0;
  // Adds name=value pairs of URL-encoded text (a form body) after the query's own values.
  virtual void AddQueryText(std::string_view AText) = 0;
  virtual std::string_view Body() const = 0;  // the whole request body
  virtual std::string PeerAddress() const = 0;
  virtual std::string Header(std::string_view AName) const = 0;  // "" when absent
  virtual std::vector<std::pair<std::string, std::string>> Headers() const = 0;  // in arrival order

  virtual void SetHeader(std::string_view AName, std::string_view AValue) = 0;  // replaces
  virtual void SetContentType(std::string_view AValue) = 0;
  virtual void Write(std::string_view ABody) = 0;          // appends to the body unchanged
  virtual void WriteCompress(std::string_view ABody) = 0;  // gzip/deflate from 1024 bytes when accepted

  // Whether a live session with this id exists (existence only: no address check, no binding).
  virtual bool HaveSession(std::string_view AId) = 0;
  // A log line about this connection (address, request, user) with the text.
  virtual void Log(TPluginLogType AType, std::string_view AText) = 0;
  // A text (a token) that log lines about this request show only by its first 6 characters.
  virtual void AddLogSecret(std::string_view ASecret) = 0;

 protected:
  ~IRestRequest() = default;
};

// One REST operation. One instance serves every request thread at once: keep no per-request state
// in it, and guard any state kept across requests.
class IPlugin {
 public:
  virtual ~IPlugin() = default;
  virtual const TPluginInfo& Info() const = 0;
  // Only while the plugin is registered (program start), never while requests are served.
  virtual void SetInfo(TPluginInfo AInfo) = 0;
  // An answer refuses the request (it is final); none lets ProcessRequest run.
  virtual TAnswer CheckRequest(IRestRequest& ARequest) = 0;
  // The answer to write, or none when the plugin has written its own body.
  virtual TAnswer ProcessRequest(IRestRequest& ARequest) = 0;
};

// The check every plugin runs first: with FTokenRequired, the query value "token" (upper-cased;
// read from a POST form body when the URL has none) must name a live session, or the answer is
// status 2 with the token appended. Always writes one web-request line (the token never reaches it).
inline TAnswer BaseCheckRequest(const TPluginInfo& AInfo, IRestRequest& ARequest) {
  TAnswer answer;
  if (AInfo.FTokenRequired) {
    auto upper = [](std::string s) {
      for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      return s;
    };
    std::string token = upper(ARequest.Query("token"));
    if (token.empty() && ARequest.Method() == "POST") {
      ARequest.AddQueryText(ARequest.Body());
      token = upper(ARequest.Query("token"));
    }
    if (!ARequest.HaveSession(token)) {
      ARequest.AddLogSecret(token);
      answer = StatusAnswer(2, std::string(RestStatusMessage(2)) + ":" + token);
    }
  }
  ARequest.Log(plWebRequest, {});
  return answer;
}

// ---- plugin libraries ------------------------------------------------------------------------------

// Raised whenever the layout of this file changes; the server refuses a library built for another.
inline constexpr std::uint32_t kNimboPluginAbiVersion = 1;

// What the server hands to a library's entry point. Valid only during that call: copy what you keep.
struct NimboPluginHost {
  std::uint32_t Version;                  // kNimboPluginAbiVersion of the server
  std::uint32_t ConnectionStringCount;    // stored connection definitions,
  const char* const* ConnectionStrings;   // each "name=definition text"
  void (*Log)(int ALogType, const char* AText);  // the server's log writer (TPluginLogType values)
};

// The base of a plugin that comes in a library: its own information (available) and the stored
// connection definition strings, read from the host record.
class TBaseDllPlugin : public IPlugin {
 public:
  explicit TBaseDllPlugin(const NimboPluginHost* AHost) {
    FInfo.FAvailable = true;
    if (AHost)
      for (std::uint32_t i = 0; i < AHost->ConnectionStringCount; ++i)
        FConnectionStrings.emplace_back(AHost->ConnectionStrings[i]);
  }
  const TPluginInfo& Info() const override { return FInfo; }
  void SetInfo(TPluginInfo AInfo) override { FInfo = std::move(AInfo); }
  TAnswer CheckRequest(IRestRequest& ARequest) override { return BaseCheckRequest(FInfo, ARequest); }
  TAnswer ProcessRequest(IRestRequest&) override { return std::nullopt; }

  // The definition text of the line named AName ("" when none).
  std::string GetConnectionString(std::string_view AName) const {
    for (const std::string& line : FConnectionStrings) {
      const auto eq = line.find('=');
      if (eq != std::string::npos && std::string_view(line).substr(0, eq) == AName) return line.substr(eq + 1);
    }
    return {};
  }

 protected:
  TPluginInfo FInfo;
  std::vector<std::string> FConnectionStrings;  // "name=definition" lines
};

}  // namespace tessel

// The entry point of a plugin library: a new plugin, owned by the server from then on (deleted
// through IPlugin's virtual destructor), or null to refuse loading. May throw; the server logs it.
#define NIMBO_PLUGIN_ENTRY_NAME "NimboCreatePlugin"
// The ABI version a library was built for, read by the server before it calls the entry point: a
// library without it, or built for another version, is refused. Put NIMBO_PLUGIN_ABI_VERSION_EXPORT
// once into the library's source.
#define NIMBO_PLUGIN_ABI_SYMBOL "NimboPluginAbiVersion"
#define NIMBO_PLUGIN_ABI_VERSION_EXPORT \
  extern "C" __attribute__((visibility("default"))) const std::uint32_t NimboPluginAbiVersion = tessel::kNimboPluginAbiVersion;
// Declare it in the library as:
//   extern "C" tessel::IPlugin* NimboCreatePlugin(const tessel::NimboPluginHost* AHost);
using NimboCreatePluginFunc = tessel::IPlugin* (*)(const tessel::NimboPluginHost* AHost);
