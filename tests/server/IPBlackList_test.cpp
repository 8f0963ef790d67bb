// Tests of the IP black list and its settings section, on a real INI file in a temp folder.
#include "server/IPBlackList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "config/Settings.h"

namespace fs = std::filesystem;
using tessel::TIniEntries;
using tessel::TIPBlackList;
using tessel::TSettings;

namespace {

// Gives each test its own folder and INI path. The file itself is not created, so a test starts
// without one unless it writes it.
class IPBlackListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; the removal below clears what an earlier
    // run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("blacklist_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ini_ = (dir_ / "NimboConsole.ini").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The section as a fresh settings object reads it from the file.
  TIniEntries Saved() const {
    // Reading through a second object proves the data is on disk, not just in the memory of the
    // settings under test.
    TSettings fresh(ini_);
    return fresh.Store()->ReadSectionValues("blackList");
  }

  fs::path dir_;
  std::string ini_;
};

TEST_F(IPBlackListTest, AnEmptyListLetsEveryAddressPass) {
  TSettings settings(ini_);
  TIPBlackList list(&settings);
  EXPECT_EQ(list.Count(), 0);
  for (const char* a : {"127.0.0.1", "", "::1"}) EXPECT_FALSE(list.Contains(a)) << a;
}

TEST_F(IPBlackListTest, AddKeepsTheListSortedAndStoresEachAddressOnce) {
  TSettings settings(ini_);
  TIPBlackList list(&settings);
  struct Step {
    const char* address;
    int index;
  };
  const Step steps[] = {
      {"10.0.0.2", 0}, {"10.0.0.1", 0}, {"192.168.1.1", 2}, {"10.0.0.10", 1},
      {"10.0.0.2", -1}, {"FE80::1", 4}, {"fe80::1", -1},
  };
  for (const auto& s : steps) EXPECT_EQ(list.Add(s.address), s.index) << s.address;
  EXPECT_EQ(list.Items(), (std::vector<std::string>{"10.0.0.1", "10.0.0.10", "10.0.0.2", "192.168.1.1", "FE80::1"}));
  const TIniEntries expected = {
      {"0", "10.0.0.2"}, {"1", "10.0.0.1"}, {"2", "192.168.1.1"}, {"3", "10.0.0.10"}, {"4", "FE80::1"},
  };
  EXPECT_EQ(Saved(), expected) << "every Add reaches the file at once";

  for (const char* listed : {"10.0.0.1", "10.0.0.10", "192.168.1.1", "fe80::1"}) {
    EXPECT_TRUE(list.Contains(listed)) << listed;
  }
  // Only a whole address matches; prefixes, longer addresses and added spaces do not, as nothing
  // is trimmed.
  for (const char* other : {"10.0.0.11", "10.0.0", "10.0.0.1 ", " 10.0.0.1", "10.0.0.3", "0.0.0.0", "255.255.255.255"}) {
    EXPECT_FALSE(list.Contains(other)) << "'" << other << "'";
  }
}

TEST_F(IPBlackListTest, ClearErasesTheSectionAndTheNextLoadIsEmpty) {
  {
    TSettings settings(ini_);
    TIPBlackList list(&settings);
    list.Add("1.2.3.4");
    list.Add("5.6.7.8");
    list.Clear();
    EXPECT_FALSE(list.Contains("1.2.3.4"));
    EXPECT_FALSE(settings.Store()->SectionExists("blackList"));
  }
  // The first settings object is gone by now, so this one sees only what Clear left in the file.
  TSettings settings(ini_);
  EXPECT_FALSE(settings.Store()->SectionExists("blackList"));
  TIPBlackList list(&settings);
  list.Load();
  EXPECT_EQ(list.Count(), 0);
}

TEST_F(IPBlackListTest, LoadRenumbersTheSectionInTheOrderRead) {
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // TSettings opens the file.
  std::ofstream(ini_) << "[general]\nhttp_port=8809\n"
                         "[blackList]\n7=9.9.9.9\n3=1.1.1.1\n12=9.9.9.9\nx=2.2.2.2\n";
  TSettings settings(ini_);
  TIPBlackList list(&settings);
  list.Load();
  EXPECT_EQ(list.Items(), (std::vector<std::string>{"1.1.1.1", "2.2.2.2", "9.9.9.9"}));
  // The old keys 7, 3, 12 and x are dropped, and so is the second 9.9.9.9. Load writes the new
  // numbering back without any Add.
  const TIniEntries expected = {{"0", "9.9.9.9"}, {"1", "1.1.1.1"}, {"2", "2.2.2.2"}};
  EXPECT_EQ(Saved(), expected);
  EXPECT_EQ(TSettings(ini_).Port(), 8809) << "other sections are left alone";
}

TEST_F(IPBlackListTest, ChecksAndEditsFromManyThreads) {
  TSettings settings(ini_);
  TIPBlackList list(&settings);
  list.Add("10.0.0.1");
  std::atomic<int> missed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        list.Add("10.1." + std::to_string(t) + "." + std::to_string(i));
        // This address is never removed, so a miss would mean a lookup saw the list halfway
        // through an insert.
        if (!list.Contains("10.0.0.1")) ++missed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(list.Count(), 1 + 4 * 50);
  // The 200 added addresses all differ, so with the first one 201 entries must reach the file; a
  // lost write would show here.
  EXPECT_EQ(Saved().size(), 201u);
}

}  // namespace
