// Tests of the QQWry reader against small database files written byte by byte here.
#include "server/QQWry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using tessel::EIPAddressError;
using tessel::EQQWryError;
using tessel::TQQWry;

namespace {

// GBK bytes of the texts used below.
const std::string kZhongGuo = "\xD6\xD0\xB9\xFA";  // 中国
const std::string kBeiJing = "\xB1\xB1\xBE\xA9";   // 北京

std::string U32(std::uint32_t v) {
  return {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
}
std::string U24(std::uint32_t v) { return U32(v).substr(0, 3); }
std::string Z(const std::string& s) { return s + '\0'; }

// Writes a database: header, then whatever the test appends, then the index at the end.
class QQWryFile {
 public:
  QQWryFile() : bytes_(8, '\0') {}
  std::uint32_t Here() const { return static_cast<std::uint32_t>(bytes_.size()); }
  std::uint32_t Put(const std::string& data) {
    std::uint32_t at = Here();
    bytes_ += data;
    return at;
  }
  void Entry(std::uint32_t start, std::uint32_t record) { index_ += U32(start) + U24(record); }
  std::string Finish() const {
    std::string out = bytes_;
    std::uint32_t first = Here();
    std::uint32_t last = first + static_cast<std::uint32_t>(index_.size()) - 7;
    out.replace(0, 8, U32(first) + U32(last));
    return out + index_;
  }

 private:
  std::string bytes_, index_;
};

std::uint32_t Ip(const char* text) { return TQQWry::IPToNumber(text); }

// One entry of every location layout the format has.
std::string SampleDatabase() {
  QQWryFile f;
  // 1: the strings follow the end address directly.
  std::uint32_t r1 = f.Put(U32(Ip("1.0.0.255")) + Z(kZhongGuo) + Z(kBeiJing));
  // 2: mode 2, the country elsewhere, the area after the pointer.
  std::uint32_t shared = f.Put(Z("Shared"));
  std::uint32_t r2 = f.Put(U32(Ip("1.0.1.255")) + "\x02" + U24(shared) + Z("Area2"));
  // 3: mode 1 to a block that itself starts with mode 2.
  std::uint32_t a3 = f.Put("\x02" + U24(shared) + Z("Area3"));
  std::uint32_t r3 = f.Put(U32(Ip("2.255.255.255")) + "\x01" + U24(a3));
  // 4: mode 1 to plain strings; the area is a redirect with offset 0.
  std::uint32_t a4 = f.Put(Z("Country4") + "\x01" + U24(0));
  std::uint32_t r4 = f.Put(U32(Ip("3.255.255.255")) + "\x01" + U24(a4));
  // 5: the area is a mode-2 redirect to a string; the end address does not limit the match.
  std::uint32_t area5 = f.Put(Z("Area5"));
  std::uint32_t r5 = f.Put(U32(Ip("5.0.0.1")) + Z("Country5") + "\x02" + U24(area5));
  // 6: empty country and area.
  std::uint32_t r6 = f.Put(U32(Ip("255.255.255.255")) + Z("") + Z(""));
  f.Entry(Ip("1.0.0.0"), r1);
  f.Entry(Ip("1.0.1.0"), r2);
  f.Entry(Ip("2.0.0.0"), r3);
  f.Entry(Ip("3.0.0.0"), r4);
  f.Entry(Ip("5.0.0.0"), r5);
  f.Entry(Ip("9.0.0.0"), r6);
  return f.Finish();
}

class QQWryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qqwry_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& bytes, const std::string& name = "qqwry.dat") {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  fs::path dir_;
};

TEST_F(QQWryTest, LocationsOfEveryRecordLayout) {
  TQQWry db(Write(SampleDatabase()));
  EXPECT_EQ(db.RecordCount(), 6u);
  struct Case {
    const char* address;
    std::string location;
  };
  const Case cases[] = {
      {"0.255.255.255", ""},  // below the first range
      {"1.0.0.0", "中国 北京"},
      {"1.0.0.255", "中国 北京"},
      {"1.0.1.0", "Shared Area2"},
      {"1.255.255.255", "Shared Area2"},
      {"2.0.0.0", "Shared Area3"},
      {"3.0.0.0", "Country4 未知地区"},
      {"4.255.255.255", "Country4 未知地区"},  // gap above the end address: only starts decide
      {"5.0.0.0", "Country5 Area5"},
      {"8.255.255.255", "Country5 Area5"},
      {"9.0.0.0", " "},  // the last entry takes its start ...
      {"255.255.255.255", " "},  // ... and everything above
  };
  for (const auto& c : cases) EXPECT_EQ(db.GetLocation(c.address), c.location) << c.address;

  auto r = db.GetRecord(1);
  EXPECT_EQ(r.StartIP, "1.0.0.0");
  EXPECT_EQ(r.EndIP, "1.0.0.255");
  EXPECT_EQ(r.Country, "中国");
  EXPECT_EQ(r.Area, "北京");
  EXPECT_EQ(db.GetRecord(5).EndIP, "5.0.0.1");
  EXPECT_EQ(db.GetRecord(0).StartIP, "");
  EXPECT_EQ(db.GetRecord(7).StartIP, "");
}

TEST_F(QQWryTest, BinarySearchFindsTheEntryBelowEveryAddress) {
  QQWryFile f;
  std::uint32_t record = f.Put(U32(0) + Z("c") + Z("a"));
  constexpr std::uint32_t kEntries = 1001, kStep = 0x00400000 / 97;
  for (std::uint32_t i = 0; i < kEntries; ++i) f.Entry(0x01000000 + i * kStep, record);
  TQQWry db(Write(f.Finish()));
  ASSERT_EQ(db.RecordCount(), kEntries);
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    for (std::uint32_t probe : {0u, 1u, kStep - 1}) {
      std::uint32_t addr = 0x01000000 + i * kStep + probe;
      EXPECT_EQ(db.GetLocation(TQQWry::NumberToIP(addr)), "c a") << TQQWry::NumberToIP(addr);
    }
  }
  EXPECT_EQ(db.GetLocation("0.255.255.255"), "");
}

TEST(QQWryAddress, DottedTextToNumberAndBack) {
  EXPECT_EQ(TQQWry::IPToNumber("0.0.0.0"), 0u);
  EXPECT_EQ(TQQWry::IPToNumber("1.2.3.4"), 0x01020304u);
  EXPECT_EQ(TQQWry::IPToNumber("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(TQQWry::IPToNumber("010.0.0.1"), 0x0A000001u);
  EXPECT_EQ(TQQWry::NumberToIP(0xC0A80101u), "192.168.1.1");
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "a.b.c.d", "::1", "1.2.3.256", "1..2.3", "1.2.3.4 ",
                          "-1.2.3.4", "1.2.3.", "0001.2.3.4", "1.2.3.4\n"}) {
    EXPECT_THROW(TQQWry::IPToNumber(bad), EIPAddressError) << bad;
  }
}

TEST_F(QQWryTest, AMissingFileNamesItsPath) {
  std::string path = (dir_ / "none.dat").string();
  try {
    TQQWry db(path);
    FAIL() << "opened a missing file";
  } catch (const EQQWryError& e) {
    EXPECT_EQ(std::string(e.what()), "\"" + path + "\" File not found");
  }
  EXPECT_THROW(TQQWry{dir_.string()}, EQQWryError) << "a folder is not a database";
  TQQWry db(Write(SampleDatabase()));
  EXPECT_THROW(db.GetLocation("::1"), EIPAddressError);
}

// Every prefix of a good file: opening and looking up never fail or read outside the file.
TEST_F(QQWryTest, TruncatedFilesGiveEmptyTextsNotFaults) {
  const std::string good = SampleDatabase();
  const char* probes[] = {"0.0.0.0", "1.0.0.1", "1.0.1.1", "2.1.1.1", "3.1.1.1", "5.0.0.0", "200.1.1.1"};
  for (std::size_t len = 0; len <= good.size(); ++len) {
    TQQWry db(Write(good.substr(0, len), "cut.dat"));
    ASSERT_EQ(db.FileSize(), len);
    if (len >= 8) {
      EXPECT_LE(std::uint64_t{db.RecordCount()} * 7, len - std::min<std::uint64_t>(len, db.StartIndex()));
    }
    for (const char* p : probes) (void)db.GetLocation(p);
    for (std::uint32_t i = 0; i <= 7; ++i) (void)db.GetRecord(i);
  }
  TQQWry whole(Write(good, "cut.dat"));
  EXPECT_EQ(whole.GetLocation("1.0.0.1"), "中国 北京");
}

TEST_F(QQWryTest, DamagedHeadersAndOffsetsStayInsideTheFile) {
  const std::string good = SampleDatabase();
  struct Case {
    const char* what;
    std::string bytes;
    std::uint32_t records;
  };
  std::string endBeforeStart = good;
  endBeforeStart.replace(4, 4, U32(8));
  std::string startPastEnd = good;
  startPastEnd.replace(0, 4, U32(0xFFFFFFF0u));
  std::string endPastEnd = good;
  endPastEnd.replace(4, 4, U32(0x7FFFFFFFu));
  QQWryFile wild;  // record offsets and redirects that point outside the file
  std::uint32_t r = wild.Put(U32(0) + "\x01" + U24(0xFFFFFF));
  std::uint32_t r2 = wild.Put(U32(0) + "\x02" + U24(0xFFFFFE) + "\x02" + U24(0xFFFFFD));
  wild.Entry(Ip("1.0.0.0"), r);
  wild.Entry(Ip("2.0.0.0"), r2);
  wild.Entry(Ip("3.0.0.0"), 0xFFFFFF);
  const Case cases[] = {
      {"end before start", endBeforeStart, 0},
      {"start past the end", startPastEnd, 0},
      {"end past the end", endPastEnd, 6},
      {"wild offsets", wild.Finish(), 3},
  };
  for (const auto& c : cases) {
    TQQWry db(Write(c.bytes, "bad.dat"));
    EXPECT_EQ(db.RecordCount(), c.records) << c.what;
    for (const char* p : {"0.0.0.1", "1.0.0.1", "2.0.0.1", "3.0.0.1", "9.9.9.9"}) (void)db.GetLocation(p);
  }
  TQQWry db(Write(wild.Finish(), "bad.dat"));
  EXPECT_EQ(db.GetLocation("1.0.0.1"), " ");
  EXPECT_EQ(db.GetLocation("2.0.0.1"), " ");
  EXPECT_EQ(db.GetRecord(3).EndIP, "");
}

TEST_F(QQWryTest, TextThatIsNotGbkIsReplacedNotDropped) {
  QQWryFile f;
  // "中" then a lone lead byte inside, then a lead byte cut off by the terminating zero.
  std::uint32_t r = f.Put(U32(0) + Z(kZhongGuo.substr(0, 2) + "\xFF" + "x") + Z("ab\x81"));
  f.Entry(0, r);
  TQQWry db(Write(f.Finish()));
  EXPECT_EQ(db.GetLocation("1.1.1.1"), "中?x ab?");
}

TEST_F(QQWryTest, LookupsFromManyThreadsAgree) {
  TQQWry db(Write(SampleDatabase()));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (db.GetLocation("1.0.0.7") != "中国 北京") ++wrong;
        if (db.GetLocation("5.1.1.1") != "Country5 Area5") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
