#include "platform/db/Tpf0.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tests/platform/db/DbTestSupport.h"

namespace tessel::db {
namespace {

using dbtest::Hex;

std::string Write(const std::function<void(Tpf0Writer&)>& f) {
  std::string s;
  Tpf0Writer w(s);
  f(w);
  return s;
}

TEST(Tpf0, ExactBytesOfEachEncoding) {
  struct Case {
    const char* what;
    std::function<void(Tpf0Writer&)> write;
    const char* hex;
  };
  const Case cases[] = {
      {"int8", [](Tpf0Writer& w) { w.WriteInteger(-1); }, "02 FF"},
      {"int8 max", [](Tpf0Writer& w) { w.WriteInteger(127); }, "02 7F"},
      {"int16", [](Tpf0Writer& w) { w.WriteInteger(128); }, "03 80 00"},
      {"int16 min", [](Tpf0Writer& w) { w.WriteInteger(-32768); }, "03 00 80"},
      {"int32", [](Tpf0Writer& w) { w.WriteInteger(32768); }, "04 00 80 00 00"},
      {"int64", [](Tpf0Writer& w) { w.WriteInteger(0x100000000LL); }, "13 00 00 00 00 01 00 00 00"},
      {"short string", [](Tpf0Writer& w) { w.WriteString("ab"); }, "06 02 61 62"},
      {"utf8 string", [](Tpf0Writer& w) { w.WriteString("\xC3\xA9"); }, "14 02 00 00 00 C3 A9"},
      {"wide string", [](Tpf0Writer& w) { w.WriteWideString("A\xC3\xA9"); }, "12 02 00 00 00 41 00 E9 00"},
      {"ident", [](Tpf0Writer& w) { w.WriteIdent("fmAll"); }, "07 05 66 6D 41 6C 6C"},
      {"set", [](Tpf0Writer& w) { const std::string m[] = {"a", "bc"}; w.WriteSet(m); }, "0B 01 61 02 62 63 00"},
      {"true/false", [](Tpf0Writer& w) { w.WriteBoolean(true); w.WriteBoolean(false); }, "09 08"},
      {"binary", [](Tpf0Writer& w) { w.WriteBinary(std::string("\0\1", 2)); }, "0A 02 00 00 00 00 01"},
      {"currency", [](Tpf0Writer& w) { w.WriteCurrency(12345); }, "10 39 30 00 00 00 00 00 00"},
      {"double", [](Tpf0Writer& w) { w.WriteDouble(1.0); }, "15 00 00 00 00 00 00 F0 3F"},
      {"extended 1.0", [](Tpf0Writer& w) { w.WriteExtended(1.0); }, "05 00 00 00 00 00 00 00 80 FF 3F"},
      {"extended -2.5", [](Tpf0Writer& w) { w.WriteExtended(-2.5); }, "05 00 00 00 00 00 00 00 A0 00 C0"},
      {"null variant", [](Tpf0Writer& w) { w.WriteVariant(Variant()); }, "00"},
      {"text variant", [](Tpf0Writer& w) { w.WriteVariant(Variant("x")); }, "14 01 00 00 00 78"},
      {"date variant", [](Tpf0Writer& w) { w.WriteVariant(Variant::DateTime(2.0)); }, "11 00 00 00 00 00 00 00 40"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(Write(c.write)), c.hex) << c.what;
}

TEST(Tpf0, VariantsRoundTrip) {
  const Variant values[] = {
      Variant(),          Variant(true),        Variant(false),       Variant(0),
      Variant(-129),      Variant(70000),       Variant(-5000000000LL), Variant(0.1),
      Variant(-1e-300),   Variant::Currency(-9), Variant::DateTime(43831.5), Variant(""),
      Variant("中文 text"), Variant::Bytes(std::string("\0\xFF", 2)),
  };
  for (const Variant& v : values) {
    std::string s = Write([&](Tpf0Writer& w) { w.WriteVariant(v); });
    Tpf0Reader r(s);
    EXPECT_EQ(r.ReadVariant(), v) << v.AsString();
    EXPECT_TRUE(r.AtEnd());
  }
}

TEST(Tpf0, ReaderAcceptsEveryStringAndFloatForm) {
  std::string s = Write([](Tpf0Writer& w) {
    w.WriteString(std::string(300, 'x'));  // long string
    w.WriteWideString("\xF0\x9F\x98\x80");  // surrogate pair
    w.WriteExtended(1234.5);
    w.WriteSingle(0.5f);
    w.WriteInteger(3);
    w.WriteIdent("True");
    w.WriteBoolean(true);
  });
  Tpf0Reader r(s);
  EXPECT_EQ(r.ReadString(), std::string(300, 'x'));
  EXPECT_EQ(r.ReadString(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(r.ReadFloat(), 1234.5);
  EXPECT_EQ(r.ReadFloat(), 0.5);
  EXPECT_EQ(r.ReadFloat(), 3.0);
  EXPECT_EQ(r.ReadIdent(), "True");
  EXPECT_EQ(r.ReadIdent(), "True");  // a Boolean read as an identifier
  EXPECT_TRUE(r.AtEnd());
}

TEST(Tpf0, ExtendedFloatsConvertBothWays) {
  for (double d : {0.0, -0.0, 1.0, 3.141592653589793, 1e300, -1e-300, 4.9e-324, static_cast<double>(INFINITY)}) {
    std::string s = Write([&](Tpf0Writer& w) { w.WriteExtended(d); });
    Tpf0Reader r(s);
    EXPECT_EQ(r.ReadFloat(), d) << d;
  }
  std::string s = Write([](Tpf0Writer& w) { w.WriteExtended(NAN); });
  Tpf0Reader r(s);
  EXPECT_TRUE(std::isnan(r.ReadFloat()));
}

// A stream cut at every byte fails with a clear message and never reads past its end.
TEST(Tpf0, EveryTruncationFailsCleanly) {
  const std::string full = Write([](Tpf0Writer& w) {
    w.WriteSignature();
    w.WriteListBegin();
    w.WriteInteger(100000);
    w.WriteString("name");
    w.WriteUtf8String("\xE4\xB8\xAD");
    w.WriteWideString("wide");
    w.WriteBinary("bytes");
    w.WriteDouble(2.5);
    w.WriteExtended(2.5);
    w.WriteCurrency(1);
    const std::string m[] = {"siMeta"};
    w.WriteSet(m);
    w.WriteListEnd();
  });
  auto readAll = [](std::string_view data) {
    Tpf0Reader r(data);
    r.ReadSignature();
    r.ReadListBegin();
    EXPECT_EQ(r.ReadInteger(), 100000);
    EXPECT_EQ(r.ReadString(), "name");
    r.ReadString();
    EXPECT_EQ(r.ReadString(), "wide");
    EXPECT_EQ(r.ReadBinary(), "bytes");
    r.ReadFloat();
    r.ReadFloat();
    r.ReadCurrency();
    r.ReadSet();
    r.ReadListEnd();
  };
  readAll(full);
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    try {
      readAll(std::string_view(full).substr(0, cut));
      ADD_FAILURE() << "no error when cut at " << cut;
    } catch (const Tpf0Error& e) {
      EXPECT_NE(std::string(e.what()).find("TPF0 stream ends inside"), std::string::npos) << e.what();
    }
  }
  // The whole stream is skippable as one value after the signature.
  Tpf0Reader r(full);
  r.ReadSignature();
  r.SkipValue();
  EXPECT_TRUE(r.AtEnd());
}

TEST(Tpf0, ForgedStreamsAreRefused) {
  struct Case {
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {std::string("\x0C\xFF\xFF\xFF\x7F", 5) + "abc", "TPF0 stream ends inside a long string at offset 5"},
      {std::string("\x12\xFF\xFF\xFF\xFF", 5), "TPF0 stream ends inside a wide string at offset 5"},
      {std::string("\x0A\x00\x00\x00\x10", 5), "TPF0 stream ends inside a binary value at offset 5"},
      {"\x63", "TPF0 stream has an unknown value tag 99 at offset 0"},
      {"\x06\x01", "TPF0 stream ends inside a short string at offset 2"},
  };
  for (const Case& c : cases) {
    Tpf0Reader r(c.bytes);
    try {
      r.ReadVariant();
      ADD_FAILURE() << c.message;
    } catch (const Tpf0Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  Tpf0Reader sig("TPF1");
  EXPECT_THROW(sig.ReadSignature(), Tpf0Error);
  const std::string tagTrue("\x09", 1);
  Tpf0Reader wrong(tagTrue);
  EXPECT_THROW(wrong.ReadInteger(), Tpf0Error);
  std::string deep(200, '\x01');
  Tpf0Reader nested(deep);
  EXPECT_THROW(nested.SkipValue(), Tpf0Error);
}

}  // namespace
}  // namespace tessel::db
