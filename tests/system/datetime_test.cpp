// Day-count date-times: fields, Unix time, zones, ISO 8601 text and formats.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string_view>

#include "system/Classes.h"
#include "system/DateTime.h"

using namespace tessel;

namespace {

// Runs the test body under a fixed time zone and restores the previous one.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

}  // namespace

TEST(DateTime, FieldsAndDayCountsAgree) {
    struct Case {
        TDateTimeParts parts;
        double value;
    } cases[] = {
        {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
        {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
        {{1970, 1, 1, 0, 0, 0, 0}, 25569.0},
        {{2000, 2, 29, 12, 0, 0, 0}, 36585.5},
        {{1899, 12, 29, 6, 0, 0, 0}, -1.25},  // fraction counted as the absolute time of day
        {{2020, 5, 1, 13, 45, 10, 500}, 43952.0 + (13 * 3600 + 45 * 60 + 10.5) / 86400},
        {{9999, 12, 31, 23, 59, 59, 999}, 2958465.0 + 86399.999 / 86400},
    };
    for (const auto& c : cases) {
        auto v = TryEncodeDateTime(c.parts);
        ASSERT_TRUE(v) << c.value;
        EXPECT_NEAR(*v, c.value, 1e-9) << c.value;
        EXPECT_EQ(DecodeDateTime(c.value), c.parts) << c.value;
    }
    for (TDateTimeParts bad : {TDateTimeParts{2021, 2, 29}, TDateTimeParts{2020, 13, 1}, TDateTimeParts{2020, 1, 0},
                               TDateTimeParts{2020, 1, 1, 24}, TDateTimeParts{2020, 1, 1, 0, 60},
                               TDateTimeParts{0, 1, 1}, TDateTimeParts{2020, 1, 1, 0, 0, 0, 1000}})
        EXPECT_FALSE(TryEncodeDateTime(bad)) << bad.Year << "-" << bad.Month << "-" << bad.Day;
    EXPECT_THROW(EncodeDateTime(2021, 2, 29), EConvertError);
    // A value a hair below midnight rounds to the next day, not to 24:00.
    EXPECT_EQ(DecodeDateTime(1.0 - 1e-10), (TDateTimeParts{1899, 12, 31}));
}

TEST(DateTime, UnixTime) {
    EXPECT_EQ(DateTimeToUnixMs(UnixDateDelta), 0);
    EXPECT_EQ(DateTimeToUnixMs(EncodeDateTime(2019, 12, 12)), 1576108800000);
    EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2018, 12, 12)), 1544572800);
    for (std::int64_t ms : {0LL, 1LL, -1LL, 1576108800123LL, -2209161600000LL - 5, 253402300799999LL}) {
        EXPECT_EQ(DateTimeToUnixMs(UnixMsToDateTime(ms)), ms) << ms;
    }
    EXPECT_EQ(DecodeDateTime(UnixMsToDateTime(-1)), (TDateTimeParts{1969, 12, 31, 23, 59, 59, 999}));
    EXPECT_EQ(DateTimeToUnix(UnixMsToDateTime(-1)), -1);
}

TEST(DateTime, ZoneShifts) {
    ZoneGuard zone("Asia/Shanghai");
    TDateTime utc = EncodeDateTime(2020, 5, 1, 5, 45, 10);
    EXPECT_EQ(DateTimeToISO8601(UTCToLocal(utc)), "2020-05-01T13:45:10");
    EXPECT_EQ(DateTimeToISO8601(LocalToUTC(EncodeDateTime(2020, 5, 1, 13, 45, 10))), "2020-05-01T05:45:10");
    EXPECT_NEAR(Now() - NowUTC(), 8.0 / 24, 1.0 / 86400);
    {
        ZoneGuard ny("America/New_York");  // daylight saving in July, not in January
        EXPECT_EQ(DateTimeToISO8601(UTCToLocal(EncodeDateTime(2021, 7, 1, 12))), "2021-07-01T08:00:00");
        EXPECT_EQ(DateTimeToISO8601(UTCToLocal(EncodeDateTime(2021, 1, 1, 12))), "2021-01-01T07:00:00");
        EXPECT_EQ(DateTimeToISO8601(LocalToUTC(EncodeDateTime(2021, 7, 1, 8))), "2021-07-01T12:00:00");
    }
}

TEST(DateTime, ISO8601TextBothWays) {
    EXPECT_EQ(DateTimeToISO8601(EncodeDateTime(2020, 5, 1, 13, 45, 10)), "2020-05-01T13:45:10");
    EXPECT_EQ(DateTimeToISO8601(EncodeDateTime(2020, 5, 1, 13, 45, 10, 7)), "2020-05-01T13:45:10.007");
    const std::pair<const char*, const char*> parsed[] = {
        {"2020-05-01T13:45:10", "2020-05-01T13:45:10"}, {"2020-05-01 13:45:10.5", "2020-05-01T13:45:10.500"},
        {"2020-05-01", "2020-05-01T00:00:00"},          {"2020-05-01T13:45", "2020-05-01T13:45:00"},
        {"2020-05-01T13:45:10Z", "2020-05-01T13:45:10"}, {"2020-05-01T13:45:10.123456", "2020-05-01T13:45:10.123"},
    };
    for (auto [in, out] : parsed) {
        auto v = ISO8601ToDateTime(in);
        ASSERT_TRUE(v) << in;
        EXPECT_EQ(DateTimeToISO8601(*v), out) << in;
    }
    for (const char* bad : {"", "2020", "2020-5-1", "2020-05-01T", "2020-05-01T25:00", "2020-02-30",
                            "2020-05-01T13:45:10x", "2020-05-01T13:45:10.", "13:45:10", "2020-05-01T13:45:10+8"})
        EXPECT_FALSE(ISO8601ToDateTime(bad)) << bad;
    ZoneGuard zone("Asia/Shanghai");
    auto withOffset = ISO8601ToDateTime("2020-05-01T05:45:10+00:00");
    ASSERT_TRUE(withOffset);
    EXPECT_EQ(DateTimeToISO8601(*withOffset), "2020-05-01T13:45:10");
}

TEST(DateTime, FormatTokens) {
    TDateTime v = EncodeDateTime(2021, 3, 4, 5, 6, 7, 89);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", v), "2021-03-04 05:06:07.089");
    EXPECT_EQ(FormatDateTime("yyyymmdd", v), "20210304");
    EXPECT_EQ(FormatDateTime("yy/m/d h:n:s", v), "21/3/4 5:6:7");
    EXPECT_EQ(FormatDateTime("YYYY\"year\"MM", v), "2021year03");
}

TEST(DateTime, EveryPrefixOfAnISOTextIsReadSafely) {
    const std::string text = "2020-05-01T13:45:10.123+08:00";
    std::set<std::size_t> complete = {10, 16, 19, 21, 22, 23, 29};  // lengths that are whole forms
    for (std::size_t n = 0; n <= text.size(); ++n)
        EXPECT_EQ(ISO8601ToDateTime(std::string_view(text).substr(0, n)).has_value(), complete.count(n) == 1)
            << text.substr(0, n);
}
