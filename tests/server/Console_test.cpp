// The console program: command dispatch, prompts, argument handling and the unattended mode.
#include "server/Console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "config/Settings.h"
#include "server/DataServer.h"
#include "system/Snowflake.h"
#include "tests/server/ServerTestSupport.h"

namespace tessel {
namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { FSettings = FFolder.NewSettings(); }

  TConsole::TServerFactory Factory() {
    return [this] {
      ++FCreated;
      return std::make_unique<TDataServer>(FSettings.get());
    };
  }

  // Output of an interactive session fed with AInput, with the banner and first prompt cut off.
  std::string Interactive(const std::string& AInput, int* AExitCode = nullptr) {
    std::istringstream in(AInput);
    std::ostringstream out;
    TConsole console(in, out, Factory(), {}, FSettings.get());
    const int code = console.Run({});
    if (AExitCode) *AExitCode = code;
    std::string text = out.str();
    const std::string head = BannerText() + "请输入指令：\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    return text.size() >= head.size() ? text.substr(head.size()) : text;
  }

  static std::string BannerText() {
    std::string text;
    for (const std::string& line : TConsole::BannerLines()) text += line + "\n";
    return text;
  }

  TTempFolder FFolder;
  std::unique_ptr<TSettings> FSettings;
  std::atomic<int> FCreated{0};
};

struct ScriptCase {
  const char* Name;
  const char* Input;
  const char* Output;  // after the banner and the first prompt
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.Name; }

class ConsoleScriptTest : public ConsoleTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ConsoleScriptTest, PrintsExactly) {
  int code = -1;
  EXPECT_EQ(Interactive(GetParam().Input, &code), GetParam().Output);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(FCreated, 0) << "no case of this table starts the service";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ConsoleScriptTest,
    ::testing::Values(
        ScriptCase{"QuitAtOnce", "q\n", ""},
        ScriptCase{"EndOfInputEndsLikeQuit", "", ""},
        ScriptCase{"EndOfInputAfterACommand", "x", "输入的指令不存在！\n请输入指令: "},
        ScriptCase{"OnlyTheFirstCharacterCounts", "quit now\nx\n", ""},
        ScriptCase{"EmptyLineThenUnknown", "\nxyz\nq\n",
                   "指令不能为空，请输入指令: 输入的指令不存在！\n请输入指令: "},
        ScriptCase{"CarriageReturnIsNotACommand", "\r\nq\n", "指令不能为空，请输入指令: "},
        ScriptCase{"LeadingBlankIsUnknown", " s\nq\n", "输入的指令不存在！\n请输入指令: "},
        ScriptCase{"StopBeforeStartPrintsNothing", "t\nq\n", "请输入指令: "},
        ScriptCase{"ClientsWithoutServer", "c\nQ\n", "No client connected.\n请输入指令: "},
        ScriptCase{"ChineseFirstCharacterIsUnknown", "启动\nq\n", "输入的指令不存在！\n请输入指令: "}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ConsoleTest, StartOfTheProgramStoresTheDefaultDefinitionWhenNoneIsStored) {
  ASSERT_EQ(FSettings->ConnectionDefCount(), 0);
  Interactive("q\n");
  EXPECT_EQ(FSettings->ConnectionDefCount(), 1);
  std::vector<std::string> defs;
  FSettings->LoadConnectionDefStrings(defs);
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].rfind("ORVA=DriverID=SQLite;Name=ORVA;", 0), 0u) << defs[0];
}

TEST_F(ConsoleTest, DescribeCommandPrintsTheBannerAgain) {
  EXPECT_EQ(Interactive("d\nq\n"), BannerText() + "请输入指令: ");
}

TEST_F(ConsoleTest, BannerLinesHaveTheirFixedTextsAndWidths) {
  const std::vector<std::string> lines = TConsole::BannerLines();
  ASSERT_EQ(lines.size(), 32u);  // OS, 3 texts, 18 figure lines, 10 closing lines
  EXPECT_NE(lines[0].find(" (Version "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], ".......................我佛慈悲.....................");
  EXPECT_EQ(lines[3], "code is far away from bug with the Buddha protecting");
  for (int i = 4; i < 22; ++i) EXPECT_EQ(lines[i].size(), 52u) << "figure line " << i;
  EXPECT_EQ(lines[22], std::string(52, '.'));
  EXPECT_EQ(lines[23], ".......................NIMBO v1.0.0..................");
  EXPECT_EQ(lines[27], "...............t - 停止服务 ........................");
  EXPECT_EQ(lines[30], "...............q - 退出程序.........................");
  EXPECT_EQ(lines[31], std::string(52, '.'));
}

TEST_F(ConsoleTest, OtherFirstArgumentDoesNothing) {
  for (const char* arg : {"-S", "--help", "s", "-s2"}) {
    std::istringstream in("s\n");
    std::ostringstream out;
    TConsole console(in, out, Factory());
    EXPECT_EQ(console.Run({arg}), 0) << arg;
    EXPECT_EQ(out.str(), "") << arg;
  }
  EXPECT_EQ(FCreated, 0);
}

TEST_F(ConsoleTest, StartTwiceKeepsOneInstanceAndStopReleasesIt) {
  std::istringstream in;
  std::ostringstream out;
  TConsole console(in, out, Factory());
  console.HandleLine("S");
  ASSERT_NE(console.DataServer(), nullptr);
  EXPECT_TRUE(console.DataServer()->IsListening());
  const TDataServer* first = console.DataServer();
  console.HandleLine("start");
  EXPECT_EQ(console.DataServer(), first);
  EXPECT_EQ(out.str(), "Server is running...\n");
  EXPECT_EQ(FCreated, 1);

  console.HandleLine("t");
  EXPECT_EQ(console.DataServer(), nullptr);
  console.HandleLine("c");
  EXPECT_EQ(out.str(), "Server is running...\nNo client connected.\n");
}

TEST_F(ConsoleTest, SecondStartReadsTheSettingsAgain) {
  std::istringstream in;
  std::ostringstream out;
  TConsole console(in, out, Factory());
  FSettings->SetSessionTimeout(11);
  console.HandleLine("s");
  EXPECT_EQ(TGlobal::SessionTimeout, 11);
  console.HandleLine("t");
  FSettings->SetSessionTimeout(22);
  console.HandleLine("s");
  EXPECT_EQ(TGlobal::SessionTimeout, 22);
  EXPECT_EQ(FCreated, 2);
  console.HandleLine("t");
}

TEST_F(ConsoleTest, ClientsCommandListsRegisteredClientsAsIndentedJSON) {
  std::istringstream in;
  std::ostringstream out;
  TConsole console(in, out, Factory());
  console.HandleLine("s");
  TDataServer& server = *console.DataServer();
  TRawClient client(server.LocalPort());
  client.Send("GET /nothing-here HTTP/1.1\r\nHost: x\r\nUser-Agent: console-test\r\n\r\n");
  client.ReadResponse();
  ASSERT_TRUE(WaitFor([&] { return server.Clients().Count() == 1; }));
  console.HandleLine("c");
  const std::string text = out.str();
  ASSERT_EQ(text.rfind("[\n    \"{", 0), 0u) << text;
  EXPECT_NE(text.find("\\\"FRequestCount\\\":1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\\\"FIPAddress\\\":\\\"127.0.0.1\\\""), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\"\n]\n")) << text;
  console.HandleLine("t");
}

// The last line is the class name without namespaces, ": " and the message.
TEST_F(ConsoleTest, EscapingExceptionEndsWithItsClassAndMessage) {
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { throw std::invalid_argument("no port"); }, "invalid_argument: no port"},
      {[] { throw ESnowflakeError("clock moved back"); }, "ESnowflakeError: clock moved back"},
      {[] { throw EIniStoreError("broken"); }, "EIniStoreError: broken"},
      {[] { throw std::filesystem::filesystem_error("gone", std::error_code()); }, "filesystem_error: filesystem error: gone: Success"},
  };
  for (const auto& [raise, line] : cases) {
    std::istringstream in("s\nq\n");
    std::ostringstream out;
    TConsole console(in, out, [&raise]() -> std::unique_ptr<TDataServer> { raise(); return nullptr; }, {},
                     FSettings.get());
    EXPECT_EQ(console.Run({}), 1);
    const std::string text = out.str();
    EXPECT_TRUE(text.ends_with("\n" + line + "\n")) << line << " / " << text.substr(text.rfind(".\n") + 2);
  }
}

TEST_F(ConsoleTest, UnattendedModeServesUntilStoppedThenSavesTheTotals) {
  FSettings->SetDataInTotal(1000);
  std::istringstream in("q\n");  // never read
  std::ostringstream out;
  std::uint16_t port = 0;
  bool waited = false;
  TConsole* self = nullptr;
  TConsole console(in, out, Factory(), [&] {
    waited = true;
    ASSERT_NE(self->DataServer(), nullptr);
    EXPECT_TRUE(self->DataServer()->IsListening());
    port = self->DataServer()->LocalPort();
    TRawClient client(port);
    client.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    client.ReadResponse();
  }, FSettings.get());
  self = &console;
  EXPECT_EQ(console.Run({"-s"}), 0);
  EXPECT_TRUE(waited);
  EXPECT_NE(port, 0);
  EXPECT_EQ(console.DataServer(), nullptr);
  EXPECT_EQ(out.str(), BannerText() + "请输入指令：\n");
  EXPECT_GT(FSettings->DataInTotal(), 1000) << "the request's bytes continue the saved total";
  // The totals reached the file, not only the in-memory copy.
  TSettings reread(FSettings->FileName());
  EXPECT_EQ(reread.DataInTotal(), FSettings->DataInTotal());
}

}  // namespace
}  // namespace tessel
