#include "platform/db/Variant.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tessel::db {
namespace {

TEST(DateTime, KnownDayCounts) {
  struct Case {
    DateTimeParts parts;
    double days;
  };
  const Case cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
      {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
      {{1970, 1, 1, 0, 0, 0, 0}, 25569.0},
      {{2000, 2, 29, 12, 0, 0, 0}, 36585.5},
      {{1899, 12, 29, 6, 0, 0, 0}, -1.25},  // before the epoch the fraction still counts forward
      {{1, 1, 1, 0, 0, 0, 0}, -693593.0},
      {{9999, 12, 31, 0, 0, 0, 0}, 2958465.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(EncodeDateTime(c.parts), c.days) << c.days;
    DateTimeParts back = DecodeDateTime(c.days);
    EXPECT_EQ(back.year, c.parts.year);
    EXPECT_EQ(back.month, c.parts.month);
    EXPECT_EQ(back.day, c.parts.day);
    EXPECT_EQ(back.hour, c.parts.hour);
  }
}

TEST(DateTime, MillisecondsSurviveEncodeDecodeEverywhere) {
  for (int ms : {0, 1, 6, 499, 500, 999}) {
    for (int year : {1, 1899, 1900, 2020, 9999}) {
      DateTimeParts p{year, 1, 2, 23, 59, 59, ms};
      DateTimeParts q = DecodeDateTime(EncodeDateTime(p));
      EXPECT_EQ(q.millisecond, ms) << year;
      EXPECT_EQ(q.second, 59);
      EXPECT_EQ(q.day, 2);
    }
  }
}

TEST(DateTime, RejectsImpossibleValues) {
  EXPECT_THROW(EncodeDateTime({2021, 2, 29, 0, 0, 0, 0}), ConversionError);
  EXPECT_THROW(EncodeDateTime({2021, 13, 1, 0, 0, 0, 0}), ConversionError);
  EXPECT_THROW(EncodeDateTime({2021, 1, 1, 24, 0, 0, 0}), ConversionError);
  EXPECT_THROW(DecodeDateTime(NAN), ConversionError);
  EXPECT_THROW(DecodeDateTime(1e300), ConversionError);
}

TEST(DateTime, IsoTextBothWays) {
  const double d = EncodeDateTime({2020, 1, 2, 3, 4, 5, 6});
  EXPECT_EQ(DateTimeToIso(d), "2020-01-02T03:04:05.006");
  EXPECT_EQ(DateTimeToIso(EncodeDateTime({2020, 1, 2, 3, 4, 5, 0})), "2020-01-02T03:04:05");
  struct Case {
    const char* text;
    DateTimeParts parts;
  };
  const Case cases[] = {
      {"2020-01-02T03:04:05.006", {2020, 1, 2, 3, 4, 5, 6}},
      {"2020-01-02T03:04:05.006Z", {2020, 1, 2, 3, 4, 5, 6}},
      {"2020-01-02 03:04", {2020, 1, 2, 3, 4, 0, 0}},
      {"2020-01-02", {2020, 1, 2, 0, 0, 0, 0}},
      {"2020-01-02T03:04:05.1", {2020, 1, 2, 3, 4, 5, 100}},
      {"2020-01-02T03:04:05.0064", {2020, 1, 2, 3, 4, 5, 6}},
      {"13:45:10", {1899, 12, 30, 13, 45, 10, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(DateTimeFromIso(c.text), EncodeDateTime(c.parts)) << c.text;
  for (const char* bad : {"", "2020", "2020-13-01", "2020-01-02X03:04", "2020-01-02T3:04", "2020-01-02T03:04:05.",
                          "abc", "2020-02-30"})
    EXPECT_THROW(DateTimeFromIso(bad), ConversionError) << bad;
}

TEST(Variant, ConversionsTable) {
  EXPECT_EQ(Variant("42").AsInt64(), 42);
  EXPECT_EQ(Variant(" -7 ").AsInt64(), -7);
  EXPECT_EQ(Variant(2.5).AsInt64(), 2);  // banker's rounding, as the classic variant does
  EXPECT_EQ(Variant(3.5).AsInt64(), 4);
  EXPECT_EQ(Variant(true).AsInt64(), 1);
  EXPECT_EQ(Variant::Currency(25000).AsInt64(), 2);
  EXPECT_EQ(Variant::Currency(35000).AsInt64(), 4);
  EXPECT_EQ(Variant::Currency(-15001).AsInt64(), -2);
  EXPECT_EQ(Variant::Currency(9223372036854775807LL).AsInt64(), 922337203685478LL);
  EXPECT_EQ(Variant().AsInt64(), 0);
  EXPECT_DOUBLE_EQ(Variant("1.5e3").AsDouble(), 1500.0);
  EXPECT_EQ(Variant("12.34567").AsCurrency(), 123457);
  EXPECT_EQ(Variant("-0.00005").AsCurrency(), -1);
  EXPECT_EQ(Variant(3).AsCurrency(), 30000);
  EXPECT_EQ(Variant::Currency(123450).AsString(), "12.345");
  EXPECT_EQ(Variant::Currency(-5).AsString(), "-0.0005");
  EXPECT_EQ(Variant::Currency(120000).AsString(), "12");
  EXPECT_EQ(Variant(0.1).AsString(), "0.1");
  EXPECT_EQ(Variant(false).AsString(), "False");
  EXPECT_TRUE(Variant("TRUE").AsBool());
  EXPECT_FALSE(Variant("0").AsBool());
  EXPECT_EQ(Variant("2020-01-02").AsDateTime(), EncodeDateTime({2020, 1, 2, 0, 0, 0, 0}));
  EXPECT_EQ(Variant::DateTime(EncodeDateTime({2020, 1, 2, 3, 4, 5, 6})).AsString(), "2020-01-02T03:04:05.006");
}

TEST(Variant, ImpossibleConversionsThrow) {
  EXPECT_THROW(Variant("abc").AsInt64(), ConversionError);
  EXPECT_THROW(Variant("12abc").AsInt64(), ConversionError);
  EXPECT_THROW(Variant("").AsInt64(), ConversionError);
  EXPECT_THROW(Variant("99999999999999999999").AsInt64(), ConversionError);
  EXPECT_THROW(Variant(1e30).AsInt64(), ConversionError);
  EXPECT_THROW(Variant(NAN).AsInt64(), ConversionError);
  EXPECT_THROW(Variant("x").AsBool(), ConversionError);
  EXPECT_THROW(Variant::Bytes("ab").AsInt64(), ConversionError);
  EXPECT_THROW(Variant(1e30).AsCurrency(), ConversionError);
  EXPECT_THROW(Variant(static_cast<long long>(1) << 62).AsCurrency(), ConversionError);
}

TEST(Variant, KindsEqualityAndFieldConversion) {
  EXPECT_EQ(Variant(1), Variant(1L));
  EXPECT_NE(Variant(1), Variant(1.0));
  EXPECT_NE(Variant("ab"), Variant::Bytes("ab"));
  EXPECT_EQ(Variant(NAN), Variant(NAN));
  EXPECT_EQ(Variant("5").ConvertedFor(FieldType::ftInteger), Variant(5));
  EXPECT_EQ(Variant(5).ConvertedFor(FieldType::ftString), Variant("5"));
  EXPECT_EQ(Variant(1.5).ConvertedFor(FieldType::ftCurrency), Variant::Currency(15000));
  EXPECT_EQ(Variant("x").ConvertedFor(FieldType::ftBlob), Variant::Bytes("x"));
  EXPECT_EQ(Variant().ConvertedFor(FieldType::ftInteger), Variant());
  EXPECT_EQ(Variant(3).ConvertedFor(FieldType::ftVariant), Variant(3));
  std::string big(100, 'x');
  Variant v(big);
  Variant moved = std::move(v);
  EXPECT_EQ(moved.RawString(), big);
}

}  // namespace
}  // namespace tessel::db
