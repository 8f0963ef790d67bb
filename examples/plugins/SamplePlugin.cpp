// A sample REST plugin library: "/sample/echo" answers the decoded query value "name" and the
// names of the connection definitions the server handed over. Build it with the same compiler and
// standard library as the server, name the file *.dll (or *.bpl) and put it into the Plugins folder
// beside the program.
#include <string>

#include "rest/PluginInterface.h"

namespace {

// Percent-decoding of a query value ("+" is a space); plugins get the values as sent.
std::string Decode(std::string_view AText) {
  auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
  std::string out;
  for (std::size_t i = 0; i < AText.size(); ++i) {
    if (AText[i] == '%' && i + 2 < AText.size() && hex(AText[i + 1]) >= 0 && hex(AText[i + 2]) >= 0) {
      out += static_cast<char>(hex(AText[i + 1]) * 16 + hex(AText[i + 2]));
      i += 2;
    } else {
      out += AText[i] == '+' ? ' ' : AText[i];
    }
  }
  return out;
}

class TSampleEchoPlugin : public tessel::TBaseDllPlugin {
 public:
  explicit TSampleEchoPlugin(const tessel::NimboPluginHost* AHost) : TBaseDllPlugin(AHost) {
    FInfo.FCategory = "示例";
    FInfo.FName = "Echo";
    FInfo.FMethod = "GET/POST";
    FInfo.FFileName = "/sample/echo";
    FInfo.FParams = "name";
    FInfo.FDescription = "name 回显的文本";
    if (AHost && AHost->Log) AHost->Log(tessel::plInfo, "sample plugin: /sample/echo ready");
  }

  tessel::TAnswer ProcessRequest(tessel::IRestRequest& ARequest) override {
    std::string definitions;
    for (const std::string& line : FConnectionStrings) {
      if (!definitions.empty()) definitions += ',';
      definitions += tessel::JsonQuote(line.substr(0, line.find('=')));  // names only: the texts hold passwords
    }
    tessel::TPluginAnswer answer;
    answer.JSON = "{\"status\":0,\"message\":\"ok\",\"echo\":" + tessel::JsonQuote(Decode(ARequest.Query("name"))) +
                  ",\"definitions\":[" + definitions + "]}";
    return answer;
  }
};

}  // namespace

NIMBO_PLUGIN_ABI_VERSION_EXPORT

extern "C" tessel::IPlugin* NimboCreatePlugin(const tessel::NimboPluginHost* AHost) {
  if (!AHost || AHost->Version != tessel::kNimboPluginAbiVersion) return nullptr;  // built for another server
  return new TSampleEchoPlugin(AHost);
}
