/*
 * Runs real SQLite statements through connection definitions and checks which trace lines reach
 * the dated Monitor file, standard output and the log writer's ring. The fixture gives a test its
 * own folder, file log and connection manager; the test then makes a writer, attaches a
 * TMoniCustomClientLink to the manager's custom monitor, calls Configure and only then runs the
 * statements. The file log has to be flushed before its file is looked at. The last test goes
 * through TDataServer and the process-wide manager and writer instead, so it restores the log
 * types and switches tracing off when done.
 */
#include "server/SQLMonitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/db/Command.h"
#include "platform/db/Connection.h"
#include "platform/http/FileLog.h"
#include "server/DataServer.h"
#include "server/LogWriter.h"
#include "tests/server/ServerTestSupport.h"

using namespace tessel;

namespace {

namespace fs = std::filesystem;

// A temp folder with its own file log, log writer and connection manager: two SQLite definitions,
// one traced through the custom monitor and one not.
class SQLMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers keep the name apart from other runs, so no Monitor file or database left
    // by one of them is found here.
    dir_ = fs::temp_directory_path() / ("nimbo-sqlmonitor-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    fileLog_.Start(dir_ / "log");
    // The definition is pooled as well as monitored, yet the ConnectsAndExecutes row still expects
    // one Open and one Close line for a single Work call.
    manager_.AddDefinition("DriverID=SQLite;Name=ORVA;Pooled=True;MonitorBy=Custom;Database=" +
                           (dir_ / "a.db").string());
    manager_.AddDefinition("DriverID=SQLite;Name=PLAIN;Database=" + (dir_ / "b.db").string());
  }
  void TearDown() override {
    // The log is stopped before its folder is deleted. The error_code overload keeps a failed
    // removal from throwing out of TearDown.
    fileLog_.Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Writers made here share the fixture's file log, but TakeLines empties only the writer it is
  // called on. The link gets the writer as a raw pointer, so tests declare the writer first and it
  // is destroyed last.
  std::unique_ptr<TLogWriter> Writer(std::uint32_t ALogSaveTypes) {
    return std::make_unique<TLogWriter>(ALogSaveTypes, &fileLog_, (dir_ / "qqwry.dat").string());
  }
  // A good statement with "%" in it, then a failing one.
  void Work(const char* ADefinition) {
    // The connection lives only for this call; its end is what gives the Close line.
    db::Connection c(ADefinition, &manager_);
    db::Command cmd(c);
    // Percent signs would be changed, or would read arguments that do not exist, if any logging
    // step used the SQL text as a printf format.
    cmd.SetSQL("SELECT '100%s %d %%' AS p");
    cmd.Execute();
    cmd.SetSQL("SELECT * FROM missing");
    EXPECT_THROW(cmd.Execute(), db::DatabaseError);
  }
  fs::path MonitorFile() { return dir_ / "log" / (http::FileLog::DatedName("Monitor") + ".log"); }
  // The lines of today's "Monitor" file without their time stamps.
  std::vector<std::string> MonitorLines() {
    fileLog_.Flush();
    std::vector<std::string> out;
    std::ifstream in(MonitorFile());
    // The stamp takes the first 25 characters and differs between runs, so it is cut off to allow
    // an exact comparison. A shorter line would make substr throw std::out_of_range.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(25));
    return out;
  }
  static bool Has(const std::vector<std::string>& ALines, const std::string& AText) {
    for (const std::string& l : ALines)
      if (l == AText) return true;
    return false;
  }

  fs::path dir_;
  // As members, the log and the manager outlive the writers and links that the tests hold as
  // locals.
  http::FileLog fileLog_;
  db::ConnectionManager manager_;
};

// One row of settings and its expected result. The log types decide whether there is a trace at
// all, the event kinds which events enter it.
struct ConfigCase {
  const char* name;
  std::uint32_t logSaveTypes;
  std::uint32_t eventKinds;
  std::vector<std::string> lines;  // exactly these, in order ("" = no Monitor file at all)
};
// GoogleTest finds this overload by argument-dependent lookup and shows the row's name instead of
// its raw bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class SQLMonitorConfigTest : public SQLMonitorTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(SQLMonitorConfigTest, SettingsChooseWhatTheMonitorLogHolds) {
  const ConfigCase& c = GetParam();
  auto writer = Writer(c.logSaveTypes);
  TMoniCustomClientLink link(&manager_.CustomMonitor(), writer.get());
  link.Configure(c.logSaveTypes, c.eventKinds);
  ::testing::internal::CaptureStdout();
  Work("ORVA");
  // Any line from this second run would lengthen the list and fail the exact comparison below.
  Work("PLAIN");  // never traced
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // A row without lines must leave no file and print nothing. The flush comes first so that a line
  // still waiting would have created the file by the time of the check.
  if (c.lines.empty()) {
    fileLog_.Flush();
    EXPECT_FALSE(fs::exists(MonitorFile()));
    EXPECT_EQ(printed, "");
    return;
  }
  EXPECT_EQ(MonitorLines(), c.lines);
}

// 383 is 256 + 127, so bit 7 (128) is clear and the first row stays silent even with all twelve
// kinds; 383 | 128 is 511 and lets the trace through. Kind mask 2 is bit 1, errors. In the last
// row bit 2 brings Open and Close and bit 6 brings Execute; with bit 1 clear the failing statement
// shows only its plain Execute line.
INSTANTIATE_TEST_SUITE_P(
    Settings, SQLMonitorConfigTest,
    ::testing::Values(
        // The default log types: no trace, whatever the kinds.
        ConfigCase{"WithoutTheMonitorLogType", 383, 0xFFF, {}},
        ConfigCase{"DefaultSettings", 127, 3071, {}},
        ConfigCase{"MonitorTypeWithoutKinds", 383 | 128, 0, {}},
        ConfigCase{"OnlyErrors",
                   383 | 128,
                   2,
                   {"Execute: SELECT * FROM missing failed: no such table: missing"}},
        ConfigCase{"ConnectsAndExecutes",
                   511,
                   (1u << 2) | (1u << 6),
                   {"Open: driver SQLite", "Execute: SELECT '100%s %d %%' AS p", "Execute: SELECT * FROM missing",
                    "Close"}}));

TEST_F(SQLMonitorTest, LinesReachTheRingAndStandardOutputUnchanged) {
  // Despite its name, kLogSaveTypesAll leaves bit 7 clear, so the monitor type is added here. The
  // shift binds tighter than the |.
  auto writer = Writer(kLogSaveTypesAll | 1u << ltSQLMonitor);
  TMoniCustomClientLink link(&manager_.CustomMonitor(), writer.get());
  link.Configure(writer->LogSaveTypes(), 1u << 6);
  ::testing::internal::CaptureStdout();
  Work("ORVA");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // The match runs from the semicolon before the message to the line break after it, so extra text
  // on either side fails too.
  EXPECT_NE(printed.find(";Execute: SELECT '100%s %d %%' AS p\n"), std::string::npos) << printed;
  std::vector<std::pair<int, std::string>> ring;
  // Each text is copied by its Length, so the strings stay valid after the callback and need no
  // terminating zero.
  writer->TakeLines([&](int, const TSharedLogItem& AItem) {
    ring.emplace_back(int{AItem.LogType}, std::string(AItem.Data, AItem.Length));
  });
  // One line for each statement: with only bit 6 set, opening, closing and the error itself add
  // none.
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring[0], (std::pair<int, std::string>{ltSQLMonitor, "Execute: SELECT '100%s %d %%' AS p"}));
}

TEST_F(SQLMonitorTest, DefaultsBeforeTheFirstStartAndNothingAfterTheLinkIsGone) {
  auto writer = Writer(511);
  auto link = std::make_unique<TMoniCustomClientLink>(&manager_.CustomMonitor(), writer.get());
  EXPECT_FALSE(link->Tracing());
  // The kinds already have a default before Configure is called, although tracing is still off.
  EXPECT_EQ(link->EventKinds(), db::MonitorEventKindMask({db::MonitorEventKind::ekError,
                                                          db::MonitorEventKind::ekConnConnect,
                                                          db::MonitorEventKind::ekCmdPrepare,
                                                          db::MonitorEventKind::ekCmdExecute,
                                                          db::MonitorEventKind::ekCmdDataIn,
                                                          db::MonitorEventKind::ekCmdDataOut,
                                                          db::MonitorEventKind::ekAdaptUpdate}));
  // Of the 32 bits passed in, only the low twelve are kept, hence 0xFFF below.
  link->Configure(511, 0xFFFFFFFFu);
  EXPECT_TRUE(link->Tracing());
  EXPECT_EQ(link->EventKinds(), 0xFFFu);
  // ORVA stays marked for the custom monitor after the link is destroyed, so the statements below
  // run with nobody to receive their trace.
  link.reset();
  ::testing::internal::CaptureStdout();
  Work("ORVA");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  fileLog_.Flush();
  EXPECT_FALSE(fs::exists(MonitorFile()));
}

TEST_F(SQLMonitorTest, TheLinkConfiguredLastReceivesTheTrace) {
  // Both writers feed the same file log, so only their rings can tell which link received a line.
  auto writerA = Writer(511), writerB = Writer(511);
  TMoniCustomClientLink a(&manager_.CustomMonitor(), writerA.get());
  {
    TMoniCustomClientLink b(&manager_.CustomMonitor(), writerB.get());
    b.Configure(511, 1u << 6);
    a.Configure(511, 1u << 6);  // a second StartListen of the first server takes the trace back
    ::testing::internal::CaptureStdout();
    Work("ORVA");
    ::testing::internal::GetCapturedStdout();
    int linesB = 0;
    writerB->TakeLines([&](int, const TSharedLogItem&) { ++linesB; });
    // Zero lines here show that Configure on a moved the trace away from b. Destroying b
    // afterwards must not detach a.
    EXPECT_EQ(linesB, 0);
  }  // b goes: a keeps the trace
  ::testing::internal::CaptureStdout();
  Work("ORVA");
  ::testing::internal::GetCapturedStdout();
  int linesA = 0;
  writerA->TakeLines([&](int, const TSharedLogItem&) { ++linesA; });
  // The ring of writerA was not emptied between the runs, so it holds 2 + 2 Execute lines.
  EXPECT_EQ(linesA, 4);  // two statements in each run
}

// The data server owns its link and configures the process-wide trace from its settings when it
// starts listening: a custom-monitored definition then fills the "Monitor" file log.
TEST(SQLMonitorDataServer, StartListenConfiguresTheTraceFromTheSettings) {
  TTempFolder folder;
  auto settings = folder.NewSettings();
  settings->SetLogSaveTypes(static_cast<std::int32_t>(kLogSaveTypesDefault | 1u << ltSQLMonitor));
  settings->SetEventKinds(2);  // ekError only
  db::MonitorLink& link = db::ConnectionManager::Instance().CustomMonitor();
  // The writer is shared by the whole process and the server applies its settings to it, so the
  // old value is kept for the end of the test.
  const std::uint32_t logTypesBefore = GetLogWriter().LogSaveTypes();
  {
    TDataServer server(settings.get());
    ASSERT_TRUE(server.StartListen());
    EXPECT_TRUE(link.Tracing());
    EXPECT_EQ(link.EventKinds(), 2u);
    db::ConnectionManager::Instance().AddDefinition("DriverID=SQLite;Name=SQLMONITOR_TEST;MonitorBy=Custom;Database=" +
                                                    (folder.Path() / "t.db").string());
    // Empties the shared ring, so that lines from starting the server or from earlier tests are
    // not counted.
    GetLogWriter().TakeLines([](int, const TSharedLogItem&) {});
    ::testing::internal::CaptureStdout();
    {
      // Without a manager argument the name is looked up in the process-wide manager, where the
      // definition was just added.
      db::Connection c("SQLMONITOR_TEST");
      db::Command cmd(c);
      cmd.SetSQL("SELECT 1");
      cmd.Execute();  // not an error: not traced
      cmd.SetSQL("SELECT * FROM missing");
      EXPECT_THROW(cmd.Execute(), db::DatabaseError);
    }
    ::testing::internal::GetCapturedStdout();
    std::vector<std::string> traced;
    GetLogWriter().TakeLines([&](int, const TSharedLogItem& AItem) {
      // The ring holds lines of other log types as well, so only the monitor's own are collected.
      if (AItem.LogType == ltSQLMonitor) traced.push_back(std::string(AItem.Data, std::size_t{AItem.Length}));
    });
    EXPECT_EQ(traced, (std::vector<std::string>{"Execute: SELECT * FROM missing failed: no such table: missing"}));
    // The process-wide manager outlives this test, so the definition is taken out again.
    db::ConnectionManager::Instance().RemoveDefinition("SQLMONITOR_TEST");
    server.StopListen();

    // A second start must apply changed settings: tracing goes off because of the log types, while
    // the new event kinds are stored all the same.
    settings->SetLogSaveTypes(static_cast<std::int32_t>(kLogSaveTypesAll));  // bit 7 clear
    settings->SetEventKinds(3071);
    ASSERT_TRUE(server.StartListen());
    EXPECT_FALSE(link.Tracing());
    EXPECT_EQ(link.EventKinds(), 3071u);
    server.StopListen();
  }
  GetLogWriter().SetLogSaveTypes(logTypesBefore);
  link.SetTracing(false);
}

}  // namespace
