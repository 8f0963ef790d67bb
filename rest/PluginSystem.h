// The system plugins: system information and time, the caller's address, the help page, Snowflake
// identifiers and the hello page. Their handlers read memory only (MayBlock false): the REST
// provider answers them on the network thread that read the request.
#pragma once

#include "rest/Plugin.h"

namespace tessel {

// status 0, "sysinfo": the operating system's one-line description, read once when the first
// instance is made (registration, at start), never while a request waits.
class TSystemInfoPlugin : public TPlugin {
 public:
  TSystemInfoPlugin();
  static constexpr TPluginAttributes Attributes{"系统", "系统信息", "GET/POST", "/system/sysinfo", "token", "", false, true};
  static constexpr bool MayBlock = false;
  TAnswer ProcessRequest(IRestRequest& ARequest) override;
};

// status 0, "systime": the local clock as "yyyy-mm-ddThh:nn:ss.zzzZ" (not converted to UTC).
class TSystemTimePlugin : public TPlugin {
 public:
  static constexpr TPluginAttributes Attributes{"系统", "系统时间", "GET/POST", "/system/systime", "token", "", false, true};
  static constexpr bool MayBlock = false;
  TAnswer ProcessRequest(IRestRequest& ARequest) override;
};

// status 0, "myip": the peer address of the connection.
class TClientIPPlugin : public TPlugin {
 public:
  static constexpr TPluginAttributes Attributes{"系统", "客户端IP", "GET/POST", "/system/myip", "token", "", false, true};
  static constexpr bool MayBlock = false;
  TAnswer ProcessRequest(IRestRequest& ARequest) override;
};

// An HTML table of every registered plugin in registration order (no JSON answer). Every text is
// HTML-escaped: library plugins bring their own names and descriptions.
class THelpPlugin : public TPlugin {
 public:
  static constexpr TPluginAttributes Attributes{"系统", "帮助信息", "GET/POST", "/system/help", "token", "", false, true};
  static constexpr bool MayBlock = false;
  TAnswer ProcessRequest(IRestRequest& ARequest) override;
};

// status 0, "id": the next Snowflake identifier (a 64-bit integer).
class TSnowflakeIdPlugin : public TPlugin {
 public:
  static constexpr TPluginAttributes Attributes{"系统", "获得64位唯一Id", "GET/POST", "/system/newid", "token", "", false, true};
  static constexpr bool MayBlock = false;
  TAnswer ProcessRequest(IRestRequest& ARequest) override;
};

// Plain text: the greeting, the decoded query value "hello" and the request headers.
class THelloPlugin : public TPlugin {
 public:
  static constexpr TPluginAttributes Attributes{"测试", "Hello", "GET/POST", "/api/test", "hello", "", false, true};
  TAnswer CheckRequest(IRestRequest& ARequest) override { return TPlugin::CheckRequest(ARequest); }
  static constexpr bool MayBlock = false;
  TAnswer ProcessRequest(IRestRequest& ARequest) override;
};

// The help page's HTML of the plugins of AManager.
std::string HelpPage(const TPluginManager& AManager);
// Text with &, <, >, " and ' written as entities.
std::string HtmlEscape(std::string_view AText);

}  // namespace tessel
