// The system plugins.
#include "rest/PluginSystem.h"

#include "rest/PluginManager.h"
#include "server/ServerInfo.h"
#include "system/Snowflake.h"
#include "system/Utils.h"

namespace tessel {

namespace {

TAnswer OneMember(std::string_view AName, http::Value AValue) {
  http::Record answer;
  TPlugin::ResponseStatus(answer, 0);
  answer.Set(AName, std::move(AValue));
  return TPlugin::Answer(answer);
}

}  // namespace

TSystemInfoPlugin::TSystemInfoPlugin() { CachedOSDescription(); }

TAnswer TSystemInfoPlugin::ProcessRequest(IRestRequest&) {
  return OneMember("sysinfo", http::Value::Text(CachedOSDescription()));
}

TAnswer TSystemTimePlugin::ProcessRequest(IRestRequest&) {
  return OneMember("systime", http::Value::Text(RestNowText()));
}

TAnswer TClientIPPlugin::ProcessRequest(IRestRequest& ARequest) {
  return OneMember("myip", http::Value::Text(ARequest.PeerAddress()));
}

TAnswer TSnowflakeIdPlugin::ProcessRequest(IRestRequest&) {
  return OneMember("id", http::Value::LargeInt(TSnowflakeIdWorker::GetInstance().NextId()));
}

std::string HtmlEscape(std::string_view AText) {
  std::string out;
  out.reserve(AText.size());
  for (char c : AText) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string HelpPage(const TPluginManager& AManager) {
  std::string table =
      "<table border=\"1\" cellpadding=\"5\" cellspacing=\"0\" style=\"border-c\"><tr><th>名称</th><th>文件名</th>"
      "<th>方法</th><th>参数</th><th>描述</th><th>例子</th></tr>";
  for (std::size_t i = 0; i < AManager.PluginCount(); ++i) {
    const TPluginInfo& info = AManager.GetPluginInfo(i);
    table += "<tr><td>" + HtmlEscape(info.FName) + "</td><td>" + HtmlEscape(info.FFileName) +
             "</td><td align=\"center\">" + HtmlEscape(info.FMethod) + "</td><td>" + HtmlEscape(info.FParams) +
             "</td><td>" + HtmlEscape(info.FDescription) + "</td></tr>";
  }
  table += "</table>";
  return "<!DOCTYPE html><html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\"/>"
         "<title>帮助信息</title></head><body>" +
         table + "</body></html>";
}

TAnswer THelpPlugin::ProcessRequest(IRestRequest& ARequest) {
  const TPluginManager* manager = RestRequestOf(ARequest).Manager();
  ARequest.SetHeader("Content-Type", "text/html");
  ARequest.WriteCompress(manager ? HelpPage(*manager) : HelpPage(TPluginManager()));
  return std::nullopt;
}

TAnswer THelloPlugin::ProcessRequest(IRestRequest& ARequest) {
  ARequest.SetHeader("Content-Type", "text/plain;charset=UTF-8");
  std::string text = "Hello world，你好，世界！\n" + URLDecode(ARequest.Query("hello"));
  for (const auto& [name, value] : ARequest.Headers()) text += name + ": " + value + "\r\n";
  ARequest.WriteCompress(text);
  return std::nullopt;
}

}  // namespace tessel
