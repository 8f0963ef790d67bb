// Remote-function values: records, conversions, date-times and Base64.
#include "platform/http/Value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "system/DateTime.h"

namespace tessel::http {
namespace {

TEST(Value, RecordNamesIgnoreCaseAndKeepSpellingAndOrder) {
    Record r;
    r.SetText("UserName", "alice");
    r.SetInteger("Count", 3);
    r.Set("username", Value::Text("bob"));  // replaces, keeps the first spelling
    EXPECT_EQ(r.Count(), 2u);
    EXPECT_EQ(r.AsText("USERNAME"), "bob");
    EXPECT_EQ(r.begin()->name, "UserName");
    EXPECT_EQ((r.begin() + 1)->name, "Count");
    EXPECT_TRUE(r.Remove("COUNT"));
    EXPECT_FALSE(r.Has("count"));
    EXPECT_FALSE(r.Remove("count"));
}

TEST(Value, LargeRecordsFindEveryMemberAfterChanges) {
    Record r;
    for (int i = 0; i < 100; ++i) r.SetInteger("Name" + std::to_string(i), i);
    r.SetInteger("NAME7", 700);  // replaces, keeps "Name7"
    EXPECT_TRUE(r.Remove("name50"));
    EXPECT_EQ(r.Count(), 99u);
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        const Value* v = r.Find("nAmE" + std::to_string(i));
        if (i == 50) {
            EXPECT_EQ(v, nullptr);
        } else {
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->AsInteger(), i == 7 ? 700 : i);
        }
    }
    Record copy = r;
    r.Clear();
    EXPECT_FALSE(r.Has("name1"));
    EXPECT_EQ(copy.AsInteger("NAME99"), 99);
    copy.SetText("late", "x");
    EXPECT_EQ((copy.end() - 1)->name, "late");
    EXPECT_EQ(copy.AsText("LATE"), "x");
}

TEST(Value, MissingMembersReadAsEmptyAndNeverThrow) {
    Record r;
    EXPECT_EQ(r.AsText("x"), "");
    EXPECT_EQ(r.AsInteger("x"), 0);
    EXPECT_EQ(r.AsLargeInt("x"), 0);
    EXPECT_FALSE(r.AsBoolean("x"));
    EXPECT_EQ(r.AsFloat("x"), 0.0);
    EXPECT_EQ(r.AsDateTime("x"), 0.0);
    EXPECT_EQ(r.AsStream("x"), "");
    EXPECT_TRUE(r.AsRecord("x").Empty());
    EXPECT_TRUE(r.AsArray("x").Empty());
    EXPECT_TRUE(r.AsRecord("x").AsRecord("y").Get("z").IsNull());
    Array a;
    EXPECT_TRUE(a[5].IsNull());
    // Readers on the wrong type: empty views, no exception.
    Value text = Value::Text("abc");
    EXPECT_TRUE(text.AsRecord().Empty());
    EXPECT_TRUE(text["member"].IsNull());
    EXPECT_EQ(text.FunctionName(), "");
}

struct Conversion {
    const char* what;
    Value value;
    std::string text;
    bool boolean;
    std::int32_t integer;
    std::int64_t large;
    double number;
};

void PrintTo(const Conversion& c, std::ostream* os) {
    *os << c.what;
}

class ValueConversion : public ::testing::TestWithParam<Conversion> {};

TEST_P(ValueConversion, TypedReaders) {
    const Conversion& c = GetParam();
    EXPECT_EQ(c.value.AsText(), c.text);
    EXPECT_EQ(c.value.AsBoolean(), c.boolean);
    EXPECT_EQ(c.value.AsInteger(), c.integer);
    EXPECT_EQ(c.value.AsLargeInt(), c.large);
    if (std::isnan(c.number))
        EXPECT_TRUE(std::isnan(c.value.AsFloat()));
    else
        EXPECT_DOUBLE_EQ(c.value.AsFloat(), c.number);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValueConversion,
    ::testing::Values(
        Conversion{"null", Value(), "", false, 0, 0, 0},
        Conversion{"true", Value::Boolean(true), "True", true, 1, 1, 1},
        Conversion{"int", Value::Integer(-42), "-42", true, -42, -42, -42},
        Conversion{"large int saturates to 32 bits", Value::LargeInt(5000000000LL), "5000000000", true,
                   std::numeric_limits<std::int32_t>::max(), 5000000000LL, 5e9},
        Conversion{"float truncates", Value::Float(2.75), "2.75", true, 2, 2, 2.75},
        Conversion{"currency", Value::Currency(12.3456), "12.3456", true, 12, 12, 12.3456},
        Conversion{"negative currency", Value::CurrencyScaled(-5), "-0.0005", true, 0, 0, -0.0005},
        Conversion{"numeric text", Value::Text(" 17 "), " 17 ", true, 17, 17, 17},
        Conversion{"decimal text", Value::Text("3.5"), "3.5", true, 3, 3, 3.5},
        Conversion{"word true", Value::Text("TRUE"), "TRUE", true, 1, 1, 0},
        Conversion{"garbage text", Value::Text("12abc"), "12abc", false, 0, 0, 0},
        Conversion{"nan float", Value::Float(std::nan("")), "NaN", false, 0, 0, std::nan("")},
        Conversion{"error", Value::Error("boom"), "boom", false, 0, 0, 0}));

TEST(Value, DeepCopyIsIndependent) {
    Value a = Value::NewRecord();
    a.MutableRecord().NewArray("rows").Add(Value::Integer(1));
    Value b = a;
    b.MutableRecord().Find("rows")->MutableArray().Add(Value::Integer(2));
    EXPECT_EQ(a["rows"].AsArray().Count(), 1u);
    EXPECT_EQ(b["rows"].AsArray().Count(), 2u);
    EXPECT_FALSE(a == b);
    Value fn = Value::Function("OpenTable");
    fn.MutableRecord().SetText("SQL", "select 1");
    Value fn2 = fn;
    EXPECT_EQ(fn2.FunctionName(), "OpenTable");
    EXPECT_EQ(fn2["sql"].AsText(), "select 1");
    EXPECT_TRUE(fn == fn2);
}

TEST(Value, MutableViewOfAnotherTypeThrows) {
    Value t = Value::Text("x");
    EXPECT_THROW(t.MutableRecord(), ValueError);
    EXPECT_THROW(t.MutableArray(), ValueError);
    Value n;
    n.MutableArray().Add(Value::Boolean(true));
    EXPECT_TRUE(n.IsArray());
}

struct DateCase {
    const char* iso;
    double days;
};

TEST(Value, DateTimesConvertBothWays) {
    const DateCase cases[] = {
        {"1899-12-30T00:00:00", 0.0},
        {"1900-01-01T00:00:00", 2.0},
        {"2020-05-01T13:45:10", 43952.0 + (13 * 3600 + 45 * 60 + 10) / 86400.0},
        {"2020-05-01T13:45:10.250", 43952.0 + (13 * 3600 + 45 * 60 + 10.25) / 86400.0},
        {"2000-02-29T23:59:59.999", 36585.0 + 86399.999 / 86400.0},
        {"1899-12-29T06:00:00", -1.25},  // before the epoch the time of day is the absolute fraction
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iso);
        EXPECT_EQ(FormatIsoDateTime(c.days), c.iso);
        auto parsed = ParseIsoDateTime(c.iso);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_NEAR(*parsed, c.days, 1e-9);
        EXPECT_EQ(FormatIsoDateTime(*parsed), c.iso);
    }
    // Other accepted spellings.
    EXPECT_NEAR(*ParseIsoDateTime("20200501T13:45:10"), cases[2].days, 1e-9);  // XML-RPC form
    EXPECT_NEAR(*ParseIsoDateTime("2020-05-01 13:45:10"), cases[2].days, 1e-9);
    EXPECT_NEAR(*ParseIsoDateTime("2020-05-01T13:45:10.250Z"), cases[3].days, 1e-9);
    EXPECT_NEAR(*ParseIsoDateTime("2020-05-01"), 43952.0, 1e-9);
    for (const char* bad : {"", "2020-13-01", "2021-02-29", "2020-05-01T24:00:00", "2020-05-01T13:45:10+2",
                            "2020-05-01X", "20-05-01", "2020-05-01T13:45:10.", "yesterday"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseIsoDateTime(bad).has_value());
    }
    // A zone offset is converted to local time.
    EXPECT_NEAR(*ParseIsoDateTime("2020-05-01T13:45:10+02:00"),
                UTCToLocal(EncodeDateTime(2020, 5, 1, 11, 45, 10)), 1e-9);
    // A text read as a date-time, a date-time read as text.
    EXPECT_NEAR(Value::Text("2020-05-01T13:45:10").AsDateTime(), cases[2].days, 1e-9);
    EXPECT_EQ(Value::DateTime(cases[3].days).AsText(), "2020-05-01T13:45:10.250");
    // Rounding up to the next midnight moves the day.
    EXPECT_EQ(FormatIsoDateTime(43952.0 + 0.9999999999), "2020-05-02T00:00:00");
}

TEST(Value, Base64) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\x10", 3), "AP8Q"},
    };
    for (const auto& [raw, coded] : cases) {
        EXPECT_EQ(Base64Encode(raw), coded);
        EXPECT_EQ(Base64Decode(coded), raw);
    }
    EXPECT_EQ(Base64Decode("Zm9v\nYg==\n"), "foob");  // line breaks as MIME writers add them
    for (const char* bad : {"Zg=", "Z", "Zm9v!", "Zg==Zg==", "Zh=="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Base64Decode(bad).has_value());
    }
    // A text reads as a stream through Base64; text that is not Base64 reads as its own bytes.
    EXPECT_EQ(Value::Text("Zm9v").AsStream(), "foo");
    EXPECT_EQ(Value::Text("not base64!").AsStream(), "not base64!");
}

}  // namespace
}  // namespace tessel::http
