// Shared helpers: URL coding, digests, size and time texts, random digits, patterns, GBK,
// folder listings, stopwatch and background functions.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "system/Utils.h"

using namespace tessel;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/nimbo_utils_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string Write(const std::string& rel, const std::string& content) {
        fs::path p = path / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
};

}  // namespace

// The short way gives exactly std::to_chars's text: whole numbers and one or two decimals around
// every edge of it (zeros, signs, 1e5 where the exponent form gets shorter, 0.01, 1e9), and
// random doubles of every size.
TEST(ShortestDouble, GivesExactlyToCharsText) {
  std::vector<double> values = {0.0, -0.0, 1, -1, 0.5, -0.5, 0.05, 0.01, -0.01, 0.009999, 0.1, 0.15, 0.25,
                                9999, 10000, 20000, 99999, 99999.5, 100000, -100000, 100000.5, 123456,
                                1e9, 999999999.99, -999999999.99, 1e9 - 1, 323.83, 72.44, 58, 2.675, 1.005,
                                1e-7, 1e21, 1.7976931348623157e308, 4.9e-324, 0.1 + 0.2};
  std::mt19937_64 rng(12345);
  std::uniform_int_distribution<long long> cents(-100000000000LL, 100000000000LL);
  std::uniform_int_distribution<int> scale(0, 3);
  for (int i = 0; i < 200000; ++i) {
    const double tens[] = {1, 10, 100, 1000};
    values.push_back(static_cast<double>(cents(rng) >> (i % 30)) / tens[scale(rng)]);
    std::uint64_t bits = rng();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) values.push_back(any);
  }
  for (const double v : values) {
    char want[40], got[40];
    const std::string expected(want, std::to_chars(want, want + sizeof want, v).ptr);
    EXPECT_EQ(std::string(got, ShortestDoubleChars(got, v)), expected) << "bits of " << expected;
  }
}

TEST(URLCoding, DecodesComponents) {
    const std::pair<std::string, std::string> cases[] = {
        {"a%20b", "a b"},          {"a+b", "a b"},       {"%E4%B8%AD%E6%96%87", "中文"},
        {"%e4%b8%ad", "中"},       {"a%2Bb", "a+b"},     {"100%", "100%"},
        {"%zz%41", "%zzA"},        {"%4", "%4"},         {"%", "%"},
        {"%00x", std::string("\0x", 2)}, {"", ""},       {"plain-text_.~", "plain-text_.~"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(URLDecode(in), out) << in;
}

TEST(URLCoding, EncodesComponentsAndRoundTripsEveryByte) {
    const std::pair<std::string, std::string> cases[] = {
        {"a b", "a+b"},         {"中", "%E4%B8%AD"}, {"-_.*~", "-_.*%7E"},
        {"a+b=c&d", "a%2Bb%3Dc%26d"}, {"/?#%", "%2F%3F%23%25"}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(URLEncode(in), out) << in;
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    EXPECT_EQ(URLDecode(URLEncode(all)), all);
}

TEST(Digest, MD5OfTextsFilesAndStreams) {
    EXPECT_EQ(MD5Text(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(MD5Text("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(MD5Text("中文"), "a7bac2239fcdcb3a067903d8077c4a07");

    TempDir dir;
    std::string small = dir.Write("abc.bin", "abc");
    EXPECT_EQ(TFileHelper::MD5(small), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(TFileHelper::Size(small), 3);
    EXPECT_EQ(TFileHelper::MD5(dir.Write("empty", "")), MD5Text(""));

    std::istringstream s("xxabc");
    s.seekg(2);
    std::int64_t total = 0;
    EXPECT_EQ(StreamMD5(s, [&](std::int64_t t, std::int64_t, bool&) { total = t; }), MD5Text("abc"));
    EXPECT_EQ(total, 3);
}

TEST(Digest, ProgressEveryTenMebibytesAndCancel) {
    TempDir dir;
    std::string content(25 * 1048576 + 5, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + (i >> 20));
    std::string path = dir.Write("big.bin", content);
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    std::string md5 = TFileHelper::MD5(path, [&](std::int64_t t, std::int64_t d, bool&) { calls.push_back({t, d}); });
    EXPECT_EQ(md5, MD5Text(content));
    const std::int64_t MiB = 1048576, size = static_cast<std::int64_t>(content.size());
    std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{size, 11 * MiB}, {size, 22 * MiB}, {size, size}};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(TFileHelper::MD5(path, [](std::int64_t, std::int64_t, bool& cancel) { cancel = true; }), "");
}

TEST(Digest, MissingFilesRaiseWithThePath) {
    const std::string missing = "/nonexistent/nimbo/file.bin";
    for (auto op : {+[](const std::string& p) { TFileHelper::Size(p); },
                    +[](const std::string& p) { TFileHelper::MD5(p); }}) {
        try {
            op(missing);
            ADD_FAILURE() << "no error";
        } catch (const EInOutError& e) {
            EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
        }
    }
    TempDir dir;
    EXPECT_THROW(TFileHelper::MD5(dir.path.string()), EInOutError);  // a folder is not readable as a file
}

TEST(Texts, FormatSize) {
    const std::int64_t K = 1024;
    struct Case {
        std::int64_t bytes;
        int decimals;
        const char* text;
    } cases[] = {
        {0, 1, "0 B"},          {1023, 1, "1023 B"},         {1024, 0, "1 KB"},
        {1536, 1, "1.5 KB"},    {1048576, 2, "1.00 MB"},     {5 * K * K * K / 2, 1, "2.5 GB"},
        {K * K * K * K, 2, "1.00 TB"}, {K * K * K * K * K, 0, "1 PB"},
        {K * K * K * K * K * K - 1, 0, "1024 PB"}, {K * K * K * K * K * K, 2, ""},
        {INT64_MAX, 2, ""},     {-5, 1, "-5 B"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatSize(c.bytes, c.decimals), c.text) << c.bytes;
}

TEST(Texts, RelativeTime) {
    const TDateTime now = EncodeDateTime(2024, 6, 15, 12, 0, 0);
    const double sec = 1.0 / 86400;
    struct Case {
        double ago;  // seconds
        const char* text;
    } cases[] = {
        {0, "刚刚"},           {10, "刚刚"},          {14.9, "刚刚"},         {15, "15 秒前"},
        {20, "20 秒前"},       {59, "59 秒前"},       {60, "1 分钟前"},       {90 * 60, "1 小时前"},
        {86399, "23 小时前"},  {86400, "1 天前"},     {29 * 86400, "29 天前"}, {31 * 86400, "1 个月前"},
        {400 * 86400.0, "1 年前"}, {-20, "20 秒前"},
    };
    for (const auto& c : cases) EXPECT_EQ(RelativeTime(now - c.ago * sec, now), c.text) << c.ago;
    EXPECT_EQ(RelativeTime(0, now), "未知");
    EXPECT_EQ(RelativeTime(-3, now), "未知");
    EXPECT_EQ(RelativeTime(Now() - 20 * sec), "20 秒前");
    EXPECT_EQ(FormatThousands(1234567), "1,234,567");
    EXPECT_EQ(FormatThousands(-1000), "-1,000");
    EXPECT_EQ(FormatThousands(999), "999");
    EXPECT_EQ(ReplaceLineBreaks("a\r\nb\nc\rd"), "a  b c d");
    // Case folding touches ASCII letters only: UTF-8 bytes pass unchanged.
    EXPECT_TRUE(SameText("Orva_1", "oRVA_1"));
    EXPECT_FALSE(SameText("orva", "orvab"));
    EXPECT_FALSE(SameText("[", "{"));
    EXPECT_EQ(UpperCase("définition 名"), "DéFINITION 名");
    EXPECT_EQ(LowerCase("SELECT Ä"), "select Ä");
}

TEST(Texts, RandomDigitsStayInRangeAndCoverIt) {
    for (int i = 0; i < 2000; ++i) {
        std::string s = RandomDigits(6);
        ASSERT_EQ(s.size(), 6u);
        long v = std::stol(s);
        ASSERT_GE(v, 100000);
        ASSERT_LT(v, 900000);
    }
    std::map<char, int> first;
    for (int i = 0; i < 8000; ++i) ++first[RandomDigits(2)[0]];
    EXPECT_EQ(first.size(), 8u);  // 1..8, never 9
    for (auto [digit, count] : first) {
        EXPECT_GE(digit, '1');
        EXPECT_LE(digit, '8');
        EXPECT_GT(count, 700) << digit;
        EXPECT_LT(count, 1300) << digit;
    }
    std::string big = RandomDigits(19);
    EXPECT_EQ(big.size(), 19u);
    EXPECT_LE(big[0], '8');
    std::string one = RandomDigits(1);
    EXPECT_TRUE(one >= "1" && one <= "8") << one;
    EXPECT_THROW(RandomDigits(0), ERangeError);
    EXPECT_THROW(RandomDigits(20), ERangeError);
}

TEST(Patterns, IPv4) {
    for (const char* ok : {"192.168.1.1", "0.0.0.0", "255.255.255.255", "1.2.3.4", "001.02.3.250"})
        EXPECT_TRUE(IsIPv4(ok)) << ok;
    for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.", "1.2.3.4.5", "1.2.3.4\n", " 1.2.3.4", "", "a.b.c.d",
                            "1..2.3", "1.2.3.256", "1.2.3.-1", "1234.1.1.1"})
        EXPECT_FALSE(IsIPv4(bad)) << bad;
}

TEST(Patterns, MobileNumbers) {
    for (const char* ok : {"13412345678", "15712345678", "17812345678", "17051234567", "13012345678",
                           "16612345678", "17041234567", "13312345678", "19912345678", "17001234567"})
        EXPECT_TRUE(IsMobileNumber(ok)) << ok;
    for (const char* bad : {"1341234567", "134123456789", "12012345678", "1341234567a", "1991234567８",
                            "", "17031234567", "14012345678", "+8613412345678", "13412345678\n"})
        EXPECT_FALSE(IsMobileNumber(bad)) << bad;
}

TEST(Texts, GBKToUTF8) {
    EXPECT_EQ(GBKToUTF8("\xD6\xD0\xCE\xC4"), "中文");
    EXPECT_EQ(GBKToUTF8("IP \xB1\xB1\xBE\xA9"), "IP 北京");
    EXPECT_EQ(GBKToUTF8(""), "");
    EXPECT_EQ(GBKToUTF8("ab\xFF"), "ab?");  // an invalid byte
    EXPECT_EQ(GBKToUTF8("ab\xD6"), "ab?");  // a sequence cut off at the end
}

TEST(Folders, ListsByMaskAndDepth) {
    TempDir dir;
    for (const char* f : {"a.txt", "b.TXT", "c.so", "sub/d.txt", "sub/deep/e.txt", "sub/f.so"}) dir.Write(f, "x");
    fs::create_directories(dir.path / "x.txt");
    const std::string root = dir.path.string();
    auto rel = [&](const std::vector<std::string>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths) {
            EXPECT_EQ(p.rfind(root + "/", 0), 0u) << p;
            out.push_back(p.substr(root.size() + 1));
        }
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(rel(GetFiles(root, "*.txt", false)), (V{"a.txt", "b.TXT"}));
    EXPECT_EQ(rel(GetFiles(root, "*.txt", true)), (V{"a.txt", "b.TXT", "sub/d.txt", "sub/deep/e.txt"}));
    EXPECT_EQ(rel(GetFiles(root + "/", "*.so;?.TXT", true)), (V{"a.txt", "b.TXT", "c.so", "sub/d.txt", "sub/deep/e.txt", "sub/f.so"}));
    EXPECT_EQ(rel(GetDirectories(root, "*", true)), (V{"sub", "sub/deep", "x.txt"}));
    EXPECT_EQ(rel(GetEntries(root, "*.txt", false)), (V{"a.txt", "b.TXT", "x.txt"}));
    EXPECT_TRUE(GetFiles(root, "", true).empty());
    EXPECT_THROW(GetFiles(root + "/missing", "*", false), EInOutError);
    for (auto [name, masks, match] : std::vector<std::tuple<const char*, const char*, bool>>{
             {"lib.so", "*.so", true}, {"lib.so.1", "*.so", false}, {"a", "?", true}, {"ab", "?", false},
             {"abc", "a*c", true}, {"abc", "a*b", false}, {"aXbXc", "a*b*c", true}, {"x", ";;x", true},
             {"x", "", false}, {"x", ";", false}, {"README", "readme", true}, {"", "*", true}})
        EXPECT_EQ(MatchesMasks(name, masks), match) << name << " / " << masks;
}

TEST(Background, StopwatchAndAnonymousThread) {
    TStopwatch w = TStopwatch::StartNew();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_GE(w.Milliseconds(), 30.0);
    w.Stop();
    double stopped = w.Milliseconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(w.Milliseconds(), stopped);

    std::promise<int> result;
    TAnonymousThread<int>::Create([] { return 42; }, [&](int v) { result.set_value(v); },
                                  [&](std::exception_ptr) { result.set_value(-1); });
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), 42);

    std::promise<std::string> error;
    TAnonymousThread<int>::Create([]() -> int { throw std::runtime_error("boom"); },
                                  [&](int) { error.set_value("finished"); },
                                  [&](std::exception_ptr e) {
                                      try {
                                          std::rethrow_exception(e);
                                      } catch (const std::exception& ex) {
                                          error.set_value(ex.what());
                                      }
                                  });
    auto g = error.get_future();
    ASSERT_EQ(g.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(g.get(), "boom");
}
