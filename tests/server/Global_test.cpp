/*
 * Checks the JSON text, default values and set operations of the server's records against fixed
 * literals. The larger record tests fill an object, compare its text, parse that text back and
 * compare once more, so writer and reader are held to the same form. Dates are local day counts in
 * memory but UTC in the text, so tests that compare dates first put a ZoneGuard on the stack. The
 * zone belongs to the whole process, which is why the guard must live until the test's last
 * conversion.
 */
#include "server/Global.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

namespace tessel {
namespace {

// Runs a block with the process time zone set to zone, then restores it.
class ZoneGuard {
  public:
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid afterwards. The tzset call makes the C library take up the new zone, which localtime_r
    // alone need not do.
    explicit ZoneGuard(const char* zone) {
        const char* old = std::getenv("TZ");
        FHad = old != nullptr;
        if (old) FOld = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Runs on every way out of the test's scope, so a changed zone does not leak into the tests
    // that follow.
    ~ZoneGuard() {
        if (FHad)
            ::setenv("TZ", FOld.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    // Tells a TZ that was unset from one set to an empty string; FOld is empty in both cases.
    bool FHad = false;
    std::string FOld;
};

// 2020-05-01 13:45:10.250 as a day count.
constexpr TDateTime kMay1 = 43952.0 + (13 * 3600 + 45 * 60 + 10.25) / 86400.0;

TEST(Global, NewClientIsConnectedWithItsCreationTime) {
    TClient c;
    EXPECT_TRUE(c.FIsConnected);
    EXPECT_EQ(c.FRequestCount, 0);
    // Exact equality is meant: all three times must hold the same value, not merely close readings
    // of the clock.
    EXPECT_EQ(c.FConnectedTime, c.FActivityTime);
    EXPECT_EQ(c.FConnectedTime, c.FSessionExpireTime);
    EXPECT_EQ(c.FConnection, nullptr);
    // Within a minute of the local wall clock.
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    double nowSeconds = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    // The fraction of a day count is the time of day, so 0.5 * 86400 gives 43200 seconds, which is
    // noon.
    double clientSeconds = (c.FConnectedTime - std::floor(c.FConnectedTime)) * 86400.0;
    EXPECT_LT(std::fabs(nowSeconds - clientSeconds), 60.0);
}

TEST(Global, ClientTypesAreWrittenAsBitMasks) {
    // The two types take the bits 1 and 2, hence 3 for both together.
    EXPECT_EQ(ClientTypesToJSON({ctNormalClient, ctWebSocketClient}), "3");
    EXPECT_EQ(ClientTypesToJSON({ctWebSocketClient}), "2");
    EXPECT_EQ(ClientTypesToJSON({}), "0");
    EXPECT_EQ(ClientTypesFromJSON("3"), (TClientTypes{ctNormalClient, ctWebSocketClient}));
    EXPECT_TRUE(ClientTypesFromJSON(" 1 ").Contains(ctNormalClient));
    // 4 is a bit that neither type uses. The others are numbers out of form, a quoted number, no
    // text at all, and an array.
    for (const char* bad : {"4", "-1", "\"3\"", "1.5", "", "[1]"})
        EXPECT_THROW(ClientTypesFromJSON(bad), EJsonError) << bad;
}

TEST(Global, DriverIsMSSQL2000) {
    struct Case {
        const char* driver;
        bool expected;
    } cases[] = {{"MSSQL2000", true},  {"mssql2000", true}, {"ODBC_MSSQL2000_X", true}, {"MSSQL", false},
                 {"MSSQL2005", false}, {"", false},         {"MS SQL2000", false}};
    // The match is a substring search that ignores case, so a prefix or suffix is accepted, while
    // the space in "MS SQL2000" breaks it.
    for (const auto& c : cases) {
        TConnectionDef d;
        d.DriverID = c.driver;
        EXPECT_EQ(d.DriverIsMSSQL2000(), c.expected) << c.driver;
    }
}

TEST(Global, ConnectionDefJsonIsCompactInFieldOrderWithUtcDates) {
    ZoneGuard zone("CST-8");  // UTC+8, no daylight saving
    TConnectionDef d;
    d.Name = "ORVA";
    d.DriverID = "SQLite";
    // The largest unsigned 64-bit value, 2^64 - 1. Passing through a double would round it up to
    // 18446744073709551616.
    d.DBVersion = 18446744073709551615ull;
    d.EnableDDL = false;
    d.Database = "./ORVA \"main\".db";
    d.Pooled = true;
    d.ModifiedDate = kMay1;
    // Comparing the whole text fixes the member order and also the defaults of fields not set
    // above, such as a pool maximum of 200. The local time 13:45:10.250 less eight hours gives
    // 05:45:10.250Z.
    EXPECT_EQ(d.ToJSON(),
              "{\"Name\":\"ORVA\",\"DriverID\":\"SQLite\",\"DBVersion\":18446744073709551615,"
              "\"EnableDelete\":true,\"EnableUpdate\":true,\"EnableInsert\":true,\"EnableDDL\":false,"
              "\"Disconnected\":false,\"Available\":true,\"ConnectionCount\":0,"
              "\"Database\":\"./ORVA \\\"main\\\".db\",\"Pooled\":true,\"PoolMaximumItems\":200,"
              "\"Description\":\"\",\"ModifiedDate\":\"2020-05-01T05:45:10.250Z\"}");
    // Parses the indented form but compares the compact one, so the layout must not affect the
    // values read.
    TConnectionDef back = TConnectionDef::FromJSON(d.ToJSON(true));
    EXPECT_EQ(back.ToJSON(), d.ToJSON());
}

TEST(Global, ServerInfoPrintsNumbersPlainly) {
    ZoneGuard zone("UTC0");
    TServerInfo info;
    info.FVersion = "1.0.0";
    info.FOS = "Linux";
    info.FCPU = "x86_64 ×4";
    info.FCpuUsage = 2.5f;
    info.FMemoryAvail = 1LL << 33;
    info.FMemoryTotal = 1LL << 34;
    info.FDateTime = kMay1;
    info.FRunningStatus.RequestCount = 12;
    // 0.1f widened to double would print as 0.10000000149011612; the text must keep the short
    // float form.
    info.FRunningStatus.CpuUsage = 0.1f;
    // Above 2147483647, so a signed 32-bit conversion would turn it negative.
    info.FRunningStatus.ThreadCount = 4000000000u;
    // Day 0 is 1899-12-30 at midnight, so 1.5 is noon on the next day.
    info.FRunningStatus.ConnectionPeakTime = 1.5;
    const std::string text = info.ToJSON();
    EXPECT_NE(text.find("\"FCpuUsage\":2.5,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"CpuUsage\":0.1,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"ThreadCount\":4000000000}"), std::string::npos) << text;
    EXPECT_NE(text.find("\"FDateTime\":\"2020-05-01T13:45:10.250Z\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"ConnectionPeakTime\":\"1899-12-31T12:00:00.000Z\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"StartTime\":\"1899-12-30T00:00:00.000Z\""), std::string::npos) << text;
    // No member name or value here has a capital E, so one could only come from a number written
    // with an exponent.
    EXPECT_EQ(text.find('E'), std::string::npos) << text;

    TServerInfo back = TServerInfo::FromJSON(info.ToJSON(true));
    EXPECT_EQ(back.ToJSON(), text);
    EXPECT_EQ(back.FRunningStatus.ThreadCount, 4000000000u);
    EXPECT_DOUBLE_EQ(back.FDateTime, kMay1);
}

TEST(Global, ClientJsonRoundTripsAndNamesTheFields) {
    ZoneGuard zone("CST-8");
    TClient c;
    c.FUserName = "张三";
    c.FIPAddress = "127.0.0.1";
    c.FPort = "50123";
    // This is 2^53 + 1, the first whole number a double cannot hold. A reader going through double
    // would return 9007199254740992, and the second text would differ.
    c.FRequestCount = 9007199254740993LL;
    c.FPlatform = pfLinux;
    c.FIsWebSocket = true;
    c.FUserAgent = "tab\there\nnext\x01";
    c.FConnectedTime = kMay1;
    const std::string text = c.ToJSON();
    EXPECT_EQ(text.rfind("{\"FUserName\":\"张三\",\"FUserID\":\"\",\"FIPAddress\":\"127.0.0.1\"", 0), 0u)
        << text;
    EXPECT_NE(text.find("\"FConnectedTime\":\"2020-05-01T05:45:10.250Z\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"FPlatform\":5,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"FConnection\":null,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"tab\\there\\nnext\\u0001\""), std::string::npos) << text;
    TClient back = TClient::FromJSON(text);
    EXPECT_EQ(back.ToJSON(), text);
    EXPECT_DOUBLE_EQ(back.FConnectedTime, kMay1);

    const std::string indented = c.ToJSON(true);
    EXPECT_EQ(indented.rfind("{\n  \"FUserName\": \"张三\",\n  \"FUserID\"", 0), 0u) << indented;
    EXPECT_EQ(indented.back(), '}');
}

TEST(Global, FromJsonRefusesWhatIsNotItsForm) {
    // Covers missing text, a wrong outer type, wrong member types, 2^32 as one more than 32
    // unsigned bits hold, a fraction for a whole number, bad dates, and a surplus closing brace.
    struct Case {
        const char* text;
    } cases[] = {{""},
                 {"[]"},
                 {"{\"Name\":1}"},
                 {"{\"ConnectionCount\":4294967296}"},
                 {"{\"PoolMaximumItems\":1.5}"},
                 {"{\"ModifiedDate\":\"yesterday\"}"},
                 {"{\"ModifiedDate\":\"2020-13-01T00:00:00Z\"}"},
                 {"{\"Name\":\"x\""}};
    for (const auto& c : cases) EXPECT_THROW(TConnectionDef::FromJSON(c.text), EJsonError) << c.text;
    EXPECT_THROW(TClient::FromJSON("{\"FPlatform\":9}"), EJsonError);
    EXPECT_THROW(TServerInfo::FromJSON("{\"FRunningStatus\":3}"), EJsonError);
    // Missing members keep their defaults.
    TConnectionDef d = TConnectionDef::FromJSON("{\"Name\":\"X\",\"Unknown\":[1,2]}");
    EXPECT_EQ(d.Name, "X");
    EXPECT_TRUE(d.Available);
    EXPECT_EQ(d.PoolMaximumItems, 200);
}

TEST(Global, DateOffsetsAreHonouredOnRead) {
    ZoneGuard zone("UTC0");
    // 21:45:10.250 at +08:00 is 13:45:10.250 UTC, which is also local time under this guard and so
    // equals kMay1.
    TConnectionDef d = TConnectionDef::FromJSON("{\"ModifiedDate\":\"2020-05-01T21:45:10.250+08:00\"}");
    EXPECT_NEAR(d.ModifiedDate, kMay1, 1e-9);
}

TEST(Global, RunningStatusLayout) {
    TServerRunningStatus s;
    s.DataOutTotal = -1;
    EXPECT_EQ(RunningStatusFromJSON(RunningStatusToJSON(s)).DataOutTotal, -1);
    // Inserting or resizing a field ahead of ThreadCount can shift this byte offset, so the test
    // guards the memory layout and not just the JSON.
    EXPECT_EQ(offsetof(TServerRunningStatus, ThreadCount), 84u);
}

TEST(Global, AccessPermissionSets) {
    TAccessPermissions p{arSelect, arDelete};
    EXPECT_TRUE(p.Contains(arSelect));
    EXPECT_TRUE(p.Contains(arDelete));
    EXPECT_FALSE(p.Contains(arDDL));
    // Bits 0 and 3 are set, 1 + 8 = 9, which ties the mask to the numeric order of the
    // enumerators.
    EXPECT_EQ(p.Mask(), 0b01001u);
    EXPECT_EQ(p | TAccessPermissions{arDDL}, (TAccessPermissions{arSelect, arDelete, arDDL}));
}

}  // namespace
}  // namespace tessel
