// Tests of the log writer: enabled types, the shared ring, standard output, the file log, connection lines.
#include "server/LogWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/http/FileLog.h"
#include "server/Global.h"

namespace fs = std::filesystem;
using namespace tessel;

namespace {

struct TestConnection : ILogConnection {
  std::string addr = "10.0.0.5", port = "50112", method = "GET", url = "/", agent = "curl/8.0", user;
  std::string PeerAddr() const override { return addr; }
  std::string PeerPort() const override { return port; }
  std::string Method() const override { return method; }
  std::string Url() const override { return url; }
  std::string UserAgent() const override { return agent; }
  std::string SessionUserName() const override { return user; }
};

// Packed fields are read by value: a reference to one would be misaligned.
std::string Slot(const TSharedLogItem& item) { return std::string(item.Data, item.Length); }
std::uint32_t Len(const TSharedLogItem& item) { return item.Length; }
int Type(const TSharedLogItem& item) { return item.LogType; }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A database with one range from 0.0.0.0 up: "中国 北京" (GBK in the file).
std::string OneRangeQQWry() {
  auto u32 = [](std::uint32_t v) {
    return std::string{char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
  };
  std::string record = u32(0xFFFFFFFF) + "\xD6\xD0\xB9\xFA" + '\0' + "\xB1\xB1\xBE\xA9" + '\0';
  std::uint32_t index = 8 + static_cast<std::uint32_t>(record.size());
  return u32(index) + u32(index) + record + u32(0) + std::string{8, 0, 0};
}

class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("logwriter_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "Data");
    fileLog_.Start(dir_ / "log");
  }
  void TearDown() override {
    fileLog_.Stop();
    fs::remove_all(dir_);
  }
  std::unique_ptr<TLogWriter> Make(std::uint32_t types) {
    return std::make_unique<TLogWriter>(types, &fileLog_, (dir_ / "Data" / "qqwry.dat").string());
  }
  void InstallQQWry() {
    std::string bytes = OneRangeQQWry();
    std::ofstream(dir_ / "Data" / "qqwry.dat", std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  }
  // Lines of the file log of `name` (today), without their time stamps.
  std::vector<std::string> FileLines(const std::string& name) {
    fileLog_.Flush();
    std::vector<std::string> out;
    std::ifstream in(dir_ / "log" / (http::FileLog::DatedName(name) + ".log"));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(25));
    return out;
  }
  // Runs `f` and returns what it printed on standard output.
  template <typename F>
  static std::string Stdout(F&& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
  }

  fs::path dir_;
  http::FileLog fileLog_;
};

TEST_F(LogWriterTest, OnlyEnabledTypesReachAnyDestination) {
  EXPECT_EQ(LogTypeNames[ltSQLMonitor], "SQLMonitor");
  EXPECT_EQ(LogTypeNames[ltInfo], "提示信息");
  auto w = Make(kLogSaveTypesDefault);
  std::string out = Stdout([&] {
    for (int t = 0; t <= ltWebRequest; ++t) w->Write(TLogType(t), "type " + std::to_string(t));
  });
  std::vector<std::string> expected;
  for (int t = 0; t <= ltUtils; ++t) expected.push_back("type " + std::to_string(t));
  EXPECT_EQ(FileLines(""), expected);
  auto lines = SplitLines(out);
  ASSERT_EQ(lines.size(), expected.size()) << out;
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(24), expected[i]);
  EXPECT_EQ(w->LogIndex(), 8);
  EXPECT_EQ(Len((*w->Items())[8]), 0u);

  struct Case {
    std::uint32_t set;
    TLogType type;
    bool needed;
  };
  const Case cases[] = {
      {127, ltInfo, true},          {127, ltUtils, true},      {127, ltSQLMonitor, false},
      {127, ltWebRequest, false},   {383, ltSQLMonitor, false}, {383, ltWebRequest, true},
      {0, ltInfo, false},           {1u << 7, ltSQLMonitor, true},
  };
  for (const auto& c : cases) {
    w->SetLogSaveTypes(c.set);
    EXPECT_EQ(w->Needed(c.type), c.needed) << c.set << " " << int(c.type);
  }
  EXPECT_FALSE(w->Needed(TLogType(40))) << "an out-of-range type is never enabled";
}

TEST_F(LogWriterTest, TheRingSkipsSlotZeroAndWrapsAfter127Lines) {
  auto w = Make(kLogSaveTypesAll);
  EXPECT_EQ(w->LogIndex(), 0);
  const auto* bytes = reinterpret_cast<const unsigned char*>(w->Items()->data());
  EXPECT_EQ(std::count(bytes, bytes + sizeof(TSharedLogItems), 0), std::ptrdiff_t{sizeof(TSharedLogItems)})
      << "the ring starts zero-filled";
  Stdout([&] {
    for (int i = 1; i <= 128; ++i) w->Write(i % 2 ? ltInfo : ltWarning, "line " + std::to_string(i));
  });
  const TSharedLogItems& items = *w->Items();
  EXPECT_EQ(Len(items[0]), 0u);
  EXPECT_EQ(Slot(items[1]), "line 128");
  EXPECT_EQ(Type(items[1]), ltWarning);
  EXPECT_EQ(Slot(items[2]), "line 2");
  EXPECT_EQ(Slot(items[127]), "line 127");
  EXPECT_EQ(Type(items[127]), ltInfo);
  EXPECT_EQ(w->LogIndex(), 2);

  // The time of a line is local time as a day-count date-time.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  double expected = 25569.0 + static_cast<double>(now + tm.tm_gmtoff) / 86400.0;
  EXPECT_NEAR(items[1].DateTime, expected, 5.0 / 86400);
}

TEST_F(LogWriterTest, LongLinesAreCutOnlyInTheSharedSlot) {
  auto w = Make(kLogSaveTypesAll);
  const std::string ascii(20000, 'a');
  std::string han;
  for (int i = 0; i < 4000; ++i) han += "中";  // 3 bytes each: 12000 bytes
  std::string out = Stdout([&] {
    w->Write(ltInfo, ascii);
    w->Write(ltInfo, han);
  });
  const TSharedLogItems& items = *w->Items();
  EXPECT_EQ(Len(items[1]), 10240u);
  EXPECT_EQ(Slot(items[1]), ascii.substr(0, 10240));
  EXPECT_EQ(Len(items[2]), 10239u) << "a character is never split";
  EXPECT_EQ(Slot(items[2]), han.substr(0, 10239));
  auto lines = SplitLines(out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(24), ascii);
  EXPECT_EQ(lines[1].substr(24), han);
  EXPECT_EQ(FileLines(""), (std::vector<std::string>{ascii, han}));
}

TEST_F(LogWriterTest, StandardOutputLineAndFileLogNames) {
  auto w = Make(kLogSaveTypesAll);
  std::string out = Stdout([&] {
    w->Write(ltSQL, "select 1", "Monitor");
    w->Write(ltError, "错误: x");
  });
  auto lines = SplitLines(out);
  ASSERT_EQ(lines.size(), 2u);
  const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3};select 1$)");
  EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
  EXPECT_EQ(lines[1].substr(23), ";错误: x");
  EXPECT_EQ(FileLines("Monitor"), std::vector<std::string>{"select 1"});
  EXPECT_EQ(FileLines(""), std::vector<std::string>{"错误: x"});
}

TEST_F(LogWriterTest, ConnectionLines) {
  auto w = Make(kLogSaveTypesAll);
  TestConnection anonymous;
  anonymous.method = "POST";
  anonymous.url = "/Remote%20Function?a=1+2&b=%E4%B8%AD";
  anonymous.agent = "Mozilla/5.0";
  TestConnection user = anonymous;
  user.user = "alice";
  user.addr = "1.0.0.7";
  user.port = "5000";
  TestConnection ipv6 = user;
  ipv6.addr = "::1";

  auto line = [&](const TestConnection* c) {
    std::string out = Stdout([&] { w->Log(c, ltConnect, "已连接"); });
    return out.size() > 25 ? out.substr(24, out.size() - 25) : out;
  };
  EXPECT_EQ(line(&anonymous), "10.0.0.5:50112 POST /Remote Function?a=1 2&b=中 Mozilla/5.0 已连接");
  EXPECT_EQ(line(&user), "alice  1.0.0.7:5000 已连接") << "no location file: the location is empty";
  InstallQQWry();
  EXPECT_EQ(line(&user), "alice 中国 北京 1.0.0.7:5000 已连接");
  EXPECT_EQ(line(&ipv6), "alice  ::1:5000 已连接") << "an address the file cannot place";
  EXPECT_EQ(line(nullptr), "已连接");
  w->SetLogSaveTypes(1u << ltInfo);
  EXPECT_EQ(Stdout([&] { w->Log(&user, ltConnect, "x"); }), "");
}

TEST_F(LogWriterTest, ClientTextOfAConnectionLineIsCut) {
  auto w = Make(kLogSaveTypesAll);
  TestConnection huge;
  huge.method = "GET";
  huge.url = "/x?a=" + std::string(100000, 'u');
  huge.agent = std::string(100000, 'g');
  const std::string out = Stdout([&] { w->Log(&huge, ltConnect, "已连接"); });
  EXPECT_LT(out.size(), 4096u + 200u);
  EXPECT_NE(out.find("...(100005 bytes) "), std::string::npos) << "the URL says how long it was";
  EXPECT_NE(out.find("...(100000 bytes) 已连接"), std::string::npos) << "and the User-Agent too";
}

TEST(LogWriterUrl, SecretQueryValuesAreMasked) {
  struct Case {
    const char* raw;
    const char* logged;
  };
  const Case cases[] = {
      {"/login?user=bob&password=p%40ss", "/login?user=bob&password=***"},
      {"/x?PassWord=1&TOKEN=2&Secret=3&appsecret=4", "/x?PassWord=***&TOKEN=***&Secret=***&appsecret=***"},
      {"/x?access_key_secret=a&verify_code=123456&code=9&sign=abc", "/x?access_key_secret=***&verify_code=***&code=***&sign=***"},
      {"/x?pass%77ord=hidden", "/x?password=***"},  // the name is compared decoded
      {"/x?token", "/x?token"},
      {"/x?token=", "/x?token=***"},
      {"/x?codes=1&zipcode=2&signature=3", "/x?codes=1&zipcode=2&signature=***"},
      {"/x?pwd=1&pass=2&passwd=3&access_token=4&refresh_token=5", "/x?pwd=***&pass=***&passwd=***&access_token=***&refresh_token=***"},
      {"/x?apikey=1&api_key=2&key=3&session=4&sessionid=5&sid=6", "/x?apikey=***&api_key=***&key=***&session=***&sessionid=***&sid=***"},
      {"/x?auth=1&Authorization=2&db_password=3&keys=4", "/x?auth=***&Authorization=***&db_password=***&keys=4"},
      {"/x?user=a;password=S1", "/x?user=a;password=***"},  // ';' separates pairs as '&' does
      {"/x?password%00=S1&%20token=S2", "/x?password%00=***& token=***"},  // control bytes, blanks
      {"/x?pass+word=1", "/x?pass word=1"},
      {"/x?a=%zz&b=%E4%B8%AD", "/x?a=%zz&b=中"},  // a bad escape stays as written
      {"/x?a=1%0D%0Aforged", "/x?a=1%0D%0Aforged"},
      {"/a%2Fb+c", "/a/b+c"},  // '+' is a space only in the query
      {"/x?q=a+b#frag", "/x?q=a b#frag"},
      {"/x?&&=&", "/x?&&=&"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TLogWriter::MaskedUrl(c.raw), c.logged) << c.raw;
}

TEST_F(LogWriterTest, ManyThreadsWriteWholeLinesAndEveryLineLands) {
  auto w = Make(kLogSaveTypesAll);
  constexpr int kThreads = 8, kLines = 500;
  std::string out = Stdout([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        std::string text = "t" + std::to_string(t) + " " + std::string(60, char('a' + t));
        for (int i = 0; i < kLines; ++i) w->Write(ltInfo, text);
      });
    }
    for (auto& th : threads) th.join();
  });
  auto lines = SplitLines(out);
  ASSERT_EQ(lines.size(), std::size_t{kThreads} * kLines);
  for (const auto& l : lines) {
    ASSERT_EQ(l.size(), 24u + 3 + 60) << l;
    EXPECT_EQ(l.substr(27), std::string(60, char('a' + (l[25] - '0'))));
  }
  EXPECT_EQ(FileLines("").size(), lines.size());
  int filled = 0;
  w->TakeLines([&](int slot, const TSharedLogItem& item) {
    EXPECT_GE(slot, 1);
    EXPECT_EQ(Len(item), 63u);
    ++filled;
  });
  EXPECT_EQ(filled, 127);
  w->TakeLines([&](int, const TSharedLogItem&) { ADD_FAILURE() << "slots are emptied once taken"; });
}

TEST_F(LogWriterTest, StatusSlotIsPublishedOnlyWhenEmpty) {
  auto w = Make(kLogSaveTypesAll);
  TServerRunningStatus status{};
  status.ClientCount = 7;
  TServerRunningStatus got{};
  EXPECT_FALSE(w->TakeStatus(got));
  EXPECT_TRUE(w->PublishStatus(status));
  EXPECT_EQ(Len((*w->Items())[0]), 88u);
  status.ClientCount = 8;
  EXPECT_FALSE(w->PublishStatus(status)) << "a block not yet taken is kept";
  ASSERT_TRUE(w->TakeStatus(got));
  EXPECT_EQ(got.ClientCount, 7);
  EXPECT_EQ(Len((*w->Items())[0]), 0u);
  EXPECT_TRUE(w->PublishStatus(status));
  Stdout([&] { w->Write(ltInfo, "a line"); });
  EXPECT_EQ(Slot((*w->Items())[1]), "a line") << "lines never use slot 0";
  ASSERT_TRUE(w->TakeStatus(got));
  EXPECT_EQ(got.ClientCount, 8);
}

// The data server replaces the enabled set of the process-wide writer when a test starts one, so
// the set it was created with is taken before any test runs.
std::uint32_t gSingletonCreatedTypes = 0;
struct SingletonEnvironment : ::testing::Environment {
  void SetUp() override { gSingletonCreatedTypes = GetLogWriter().LogSaveTypes(); }
};
[[maybe_unused]] const auto* const kSingletonEnvironment =
    ::testing::AddGlobalTestEnvironment(new SingletonEnvironment);

TEST(LogWriterSingleton, OneInstanceWithEveryTypeButTheSqlMonitor) {
  TLogWriter& a = GetLogWriter();
  EXPECT_EQ(&a, &GetLogWriter());
  EXPECT_EQ(gSingletonCreatedTypes, 383u);
  EXPECT_EQ(fs::path(a.QQWryFileName()).filename(), "qqwry.dat");
  EXPECT_EQ(fs::path(a.QQWryFileName()).parent_path().filename(), "Data");
}

}  // namespace
