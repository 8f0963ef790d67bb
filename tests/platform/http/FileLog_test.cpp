// Tests of the dated file log: line format, buffering, file names, removal of old days, threads.
#include "platform/http/FileLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using tessel::http::FileLog;

namespace {

class FileLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("filelog_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
  }
  void TearDown() override {
    log_.Stop();
    fs::remove_all(folder_);
  }

  static std::vector<std::string> Lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static void Touch(const fs::path& file, std::chrono::hours age) {
    std::ofstream(file) << "old\n";
    fs::last_write_time(file, fs::file_time_type::clock::now() - age);
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(folder_)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path folder_;
  FileLog log_;
};

TEST_F(FileLogTest, LinesCarryATimeStampAndGoToTheFileOfTheirName) {
  log_.Start(folder_);  // creates the folder
  log_.Append("Monitor20261231", "select 1");
  log_.Append("20261231", "第一行");
  log_.Append("Monitor20261231", "");
  log_.Flush();

  EXPECT_EQ(Names(), (std::set<std::string>{"Monitor20261231.log", "20261231.log"}));
  auto monitor = Lines(folder_ / "Monitor20261231.log");
  ASSERT_EQ(monitor.size(), 2u);
  const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}; )");
  EXPECT_TRUE(std::regex_search(monitor[0], stamp)) << monitor[0];
  EXPECT_EQ(monitor[0].substr(25), "select 1");
  EXPECT_EQ(monitor[1].size(), 25u);
  EXPECT_EQ(Lines(folder_ / "20261231.log").at(0).substr(25), "第一行");
}

TEST_F(FileLogTest, NothingIsWrittenWhileOffAndStopWritesTheBuffer) {
  log_.Append("x", "before start");
  EXPECT_FALSE(fs::exists(folder_));
  log_.Start(folder_);
  log_.Append("x", "kept");
  EXPECT_FALSE(fs::exists(folder_ / "x.log")) << "a line is buffered, not written at once";
  log_.Stop();
  EXPECT_FALSE(log_.Active());
  log_.Append("x", "after stop");
  auto lines = Lines(folder_ / "x.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(25), "kept");

  log_.Start(folder_);  // appends to the existing file of the day
  log_.Append("x", "again");
  log_.Stop();
  EXPECT_EQ(Lines(folder_ / "x.log").size(), 2u);
}

TEST_F(FileLogTest, TheBackgroundFlusherWritesWithoutAnExplicitFlush) {
  log_.Start(folder_);
  log_.Append("bg", "line");
  auto file = folder_ / "bg.log";
  for (int i = 0; i < 50 && (!fs::exists(file) || fs::file_size(file) == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(Lines(file).size(), 1u);
}

TEST_F(FileLogTest, NamesCannotLeaveTheFolder) {
  struct Case {
    std::string name, file;
  };
  const Case cases[] = {
      {"../escape", "_._escape.log"}, {"a/b", "a_b.log"}, {".hidden", "_hidden.log"},
      {"", "log.log"},               {"..", "_..log"},    {std::string("n\0ul", 4), "n_ul.log"},
  };
  log_.Start(folder_);
  for (const auto& c : cases) log_.Append(c.name, "x");
  log_.Stop();
  std::set<std::string> expected;
  for (const auto& c : cases) expected.insert(c.file);
  EXPECT_EQ(Names(), expected);
  EXPECT_FALSE(fs::exists(folder_.parent_path() / "escape.log"));
}

TEST_F(FileLogTest, OldLogFilesAreRemovedByTheHistoryDays) {
  fs::create_directories(folder_);
  Touch(folder_ / "old.log", std::chrono::hours(24 * 9));
  Touch(folder_ / "edge.log", std::chrono::hours(24 * 6));
  Touch(folder_ / "old.txt", std::chrono::hours(24 * 30));  // not ours: kept
  log_.SetHistoryDays(0);
  log_.Start(folder_);
  EXPECT_EQ(Names().size(), 3u) << "0 days keeps everything";

  log_.SetHistoryDays(7);
  EXPECT_EQ(Names(), (std::set<std::string>{"edge.log", "old.txt"}));
  log_.SetHistoryDays(5);
  EXPECT_EQ(Names(), (std::set<std::string>{"old.txt"}));
  EXPECT_EQ(log_.HistoryDays(), 5);
}

TEST_F(FileLogTest, LinesFromManyThreadsStayWhole) {
  log_.Start(folder_);
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const std::string text = "thread " + std::to_string(t) + " " + std::string(100, char('a' + t));
      for (int i = 0; i < kLines; ++i) log_.Append(t % 2 ? "odd" : "even", text);
    });
  }
  for (auto& th : threads) th.join();
  log_.Stop();
  std::size_t total = 0;
  for (const char* name : {"odd.log", "even.log"}) {
    for (const auto& line : Lines(folder_ / name)) {
      ++total;
      ASSERT_EQ(line.size(), 25u + 9 + 100) << line;
      int t = line[25 + 7] - '0';
      EXPECT_EQ(line.substr(25 + 9), std::string(100, char('a' + t)));
    }
  }
  EXPECT_EQ(total, std::size_t{kThreads} * kLines);
}

TEST_F(FileLogTest, StartFailsClearlyWhenTheFolderCannotBeMade) {
  fs::create_directories(folder_);
  std::ofstream(folder_ / "file") << "x";
  try {
    log_.Start(folder_ / "file");
    FAIL() << "no error";
  } catch (const tessel::http::FileLogError& e) {
    EXPECT_NE(std::string(e.what()).find((folder_ / "file").string()), std::string::npos) << e.what();
  }
  EXPECT_FALSE(log_.Active());
}

TEST(FileLogNames, DatedNameAppendsTheLocalDate) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(FileLog::DatedName("Monitor", when), "Monitor20260105");
  EXPECT_EQ(FileLog::DatedName("", when), "20260105");
  EXPECT_EQ(FileLog::DefaultFolder().filename(), "log");
}

}  // namespace
