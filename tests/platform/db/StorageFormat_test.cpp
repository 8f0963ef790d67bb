#include "platform/db/StorageFormat.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <cstdlib>
#include <iterator>

namespace tessel::db {
namespace {

using F = FieldType;

struct TypeSample {
  FieldType type;
  Variant a;  // first row
  Variant b;  // value set by the modification
};

double Dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return EncodeDateTime({y, mo, d, h, mi, s, ms});
}

// Every field type a driver produces, with values that stress each format's escaping.
const std::vector<TypeSample>& Samples() {
  static const std::vector<TypeSample> s = {
      {F::ftString, Variant("plain"), Variant("q\"uote <&> 'x'")},
      {F::ftSmallint, Variant(-32768), Variant(32767)},
      {F::ftInteger, Variant(2147483647), Variant(-1)},
      {F::ftWord, Variant(65535), Variant(0)},
      {F::ftBoolean, Variant(true), Variant(false)},
      {F::ftFloat, Variant(0.1), Variant(-1e300)},
      {F::ftCurrency, Variant::Currency(-123456789), Variant::Currency(1)},
      {F::ftBCD, Variant("12345.6789"), Variant("-0.01")},
      {F::ftDate, Variant::DateTime(Dt(2020, 1, 2)), Variant::DateTime(Dt(1, 1, 1))},
      {F::ftTime, Variant::DateTime(Dt(1899, 12, 30, 13, 45, 10, 5)), Variant::DateTime(0.0)},
      {F::ftDateTime, Variant::DateTime(Dt(2020, 1, 2, 3, 4, 5, 6)), Variant::DateTime(Dt(1899, 12, 29, 6))},
      {F::ftBytes, Variant::Bytes(std::string("\0\1\2", 3)), Variant::Bytes("")},
      {F::ftVarBytes, Variant::Bytes("\xFF\xFE"), Variant::Bytes("x")},
      {F::ftAutoInc, Variant(1), Variant(2)},
      {F::ftBlob, Variant::Bytes(std::string(300, '\0')), Variant::Bytes("\x89PNG")},
      {F::ftMemo, Variant("line1\r\nline2\n"), Variant("\ttab")},
      {F::ftGraphic, Variant::Bytes("GIF89a"), Variant::Bytes("\x01")},
      {F::ftFmtMemo, Variant("{\\rtf1}"), Variant("")},
      {F::ftTypedBinary, Variant::Bytes("typed"), Variant::Bytes("t")},
      {F::ftFixedChar, Variant("AB  "), Variant("   ")},
      {F::ftWideString, Variant("中文字符"), Variant("emoji \xF0\x9F\x98\x80")},
      {F::ftLargeint, Variant(-9223372036854775807LL - 1), Variant(9223372036854775807LL)},
      {F::ftOraBlob, Variant::Bytes("ora"), Variant::Bytes("b")},
      {F::ftOraClob, Variant("clob"), Variant("c")},
      {F::ftGuid, Variant("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"), Variant("{00000000-0000-0000-0000-000000000000}")},
      {F::ftTimeStamp, Variant::DateTime(Dt(9999, 12, 31, 23, 59, 59, 999)), Variant::DateTime(Dt(1970, 1, 1))},
      {F::ftFMTBcd, Variant("123456789012345678901234567890.123456"), Variant("0")},
      {F::ftFixedWideChar, Variant("宽"), Variant("w")},
      {F::ftWideMemo, Variant("备注\x01control"), Variant("m")},
      {F::ftOraTimeStamp, Variant::DateTime(Dt(2000, 2, 29, 12)), Variant::DateTime(Dt(2001, 3, 1))},
      {F::ftLongWord, Variant(4294967295LL), Variant(0)},
      {F::ftShortint, Variant(-128), Variant(127)},
      {F::ftByte, Variant(255), Variant(0)},
      {F::ftExtended, Variant(3.141592653589793), Variant(2.5e-308)},
      {F::ftStream, Variant::Bytes("stream"), Variant::Bytes("s")},
      {F::ftTimeStampOffset, Variant::DateTime(Dt(2021, 6, 1, 8)), Variant::DateTime(Dt(2021, 6, 2))},
      {F::ftSingle, Variant(0.5), Variant(-2.0)},
  };
  return s;
}

// A data set with a column per type: an unchanged row, a modified row, a row of NULLs, an inserted row
// and a deleted row, so every format must carry states, originals and the deleted list.
DataSet AllTypes(bool withVariantColumn = true) {
  DataSet ds;
  ds.SetName("ALL_TYPES");
  int i = 0;
  for (const auto& s : Samples()) {
    FieldDef f("F" + std::to_string(i++) + "_" + std::string(FieldTypeName(s.type)), s.type, 20);
    if (s.type == F::ftBCD || s.type == F::ftFMTBcd) {
      f.precision = 38;
      f.scale = 6;
    }
    f.required = i % 3 == 0;
    f.readOnly = s.type == F::ftAutoInc;
    f.autoIncrement = s.type == F::ftAutoInc;
    f.key = s.type == F::ftAutoInc;
    f.origin = i % 4 == 0 ? "T.C" + std::to_string(i) : "";
    ds.AddField(f);
  }
  if (withVariantColumn) ds.AddField({"COUNT(*)", F::ftVariant});
  std::vector<Variant> a, b, nulls(ds.FieldCount());
  for (const auto& s : Samples()) {
    a.push_back(s.a);
    b.push_back(s.b);
  }
  if (withVariantColumn) {
    a.push_back(Variant::Currency(5));
    b.push_back(Variant("text in a variant"));
  }
  ds.SetLogChanges(false);
  ds.AppendRow(a);
  ds.AppendRow(a);
  ds.AppendRow(nulls);
  ds.AppendRow(b);
  ds.SetLogChanges(true);
  for (std::size_t f = 0; f < ds.FieldCount(); ++f) ds.SetValue(1, f, b[f]);  // modified
  ds.DeleteRow(3);                                                             // deleted
  ds.AppendRow(b);                                                             // inserted
  ds.SetValue(2, 0, Variant("no longer null"));                                // modified from NULLs
  return ds;
}

class StorageRoundTrip : public ::testing::TestWithParam<StorageFormat> {};

TEST_P(StorageRoundTrip, EveryTypeNullsAndTheChangeLog) {
  const DataSet ds = AllTypes();
  ASSERT_EQ(ds.ChangeCount(), 4u);
  const std::string saved = SaveDataSet(ds, GetParam());
  EXPECT_EQ(DetectStorageFormat(saved), GetParam());
  if (GetParam() == StorageFormat::sfXML) {
    EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dataset version=\"1\" items=\"meta,data,delta\"", 0), 0u)
        << saved.substr(0, 200);
  }
  const DataSet back = LoadDataSet(saved);  // automatic detection
  ASSERT_EQ(back.FieldCount(), ds.FieldCount());
  for (std::size_t f = 0; f < ds.FieldCount(); ++f) {
    EXPECT_EQ(back.Field(f), ds.Field(f)) << ds.Field(f).name;
    for (std::size_t r = 0; r < ds.RowCount() && r < back.RowCount(); ++r) {
      EXPECT_EQ(back.Value(r, f), ds.Value(r, f)) << ds.Field(f).name << " row " << r;
      EXPECT_EQ(back.OriginalValue(r, f), ds.OriginalValue(r, f)) << ds.Field(f).name << " row " << r;
    }
  }
  EXPECT_EQ(back, ds);
  // The loaded change log is the same log: saving again gives the same bytes.
  EXPECT_EQ(SaveDataSet(back, GetParam()), saved);
}

TEST_P(StorageRoundTrip, StoreItemsSelectWhatTravels) {
  const DataSet ds = AllTypes();
  // Delta only (how change sets travel): only the changed rows, loaded into a data set with the fields.
  const std::string delta = SaveDataSet(ds, GetParam(), StoreItems{StoreItem::siDelta});
  DataSet target;
  for (const auto& f : ds.Fields()) target.AddField(f);
  LoadDataSet(delta, target);
  auto changes = target.Changes();
  auto expected = ds.Changes();
  ASSERT_EQ(changes.size(), expected.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].state, expected[i].state);
    EXPECT_EQ(changes[i].seq, expected[i].seq);
    EXPECT_TRUE(std::equal(changes[i].values.begin(), changes[i].values.end(), expected[i].values.begin()));
    EXPECT_TRUE(std::equal(changes[i].original.begin(), changes[i].original.end(), expected[i].original.begin()));
  }
  EXPECT_EQ(target.RowCount(), 3u);  // two modified + one inserted; the unchanged row stayed home
  // Without its fields the target must match the column count.
  DataSet wrong;
  wrong.AddField({"ONLY", F::ftInteger});
  EXPECT_THROW(LoadDataSet(delta, wrong), StorageError);
  EXPECT_EQ(wrong.RowCount(), 0u);
  // Data without delta: the current rows, all unchanged, no deleted rows.
  const DataSet snapshot = LoadDataSet(SaveDataSet(ds, GetParam(), StoreItems{StoreItem::siMeta, StoreItem::siData}));
  EXPECT_EQ(snapshot.RowCount(), ds.RowCount());
  EXPECT_EQ(snapshot.ChangeCount(), 0u);
  for (std::size_t f = 0; f < ds.FieldCount(); ++f) EXPECT_EQ(snapshot.Value(1, f), ds.Value(1, f));
}

TEST_P(StorageRoundTrip, EmptyAndFieldlessDataSets) {
  DataSet empty;
  EXPECT_EQ(LoadDataSet(SaveDataSet(empty, GetParam())), empty);
  DataSet noRows;
  noRows.SetName("N");
  noRows.AddField({"A", F::ftString, 5});
  EXPECT_EQ(LoadDataSet(SaveDataSet(noRows, GetParam())), noRows);
}

TEST_P(StorageRoundTrip, EveryTruncationFailsCleanly) {
  DataSet ds;
  ds.AddField({"ID", F::ftInteger});
  ds.AddField({"NAME", F::ftWideString, 10});
  ds.AddField({"DATA", F::ftBlob});
  ds.SetLogChanges(false);
  ds.AppendRow({1, "中", Variant::Bytes("xy")});
  ds.AppendRow({2, Variant(), Variant()});
  ds.SetLogChanges(true);
  ds.SetValue(0, 1, Variant("new"));
  ds.DeleteRow(1);
  const std::string full = SaveDataSet(ds, GetParam());
  std::size_t accepted = 0;
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    DataSet target;
    try {
      LoadDataSet(std::string_view(full).substr(0, cut), target, GetParam());
      ++accepted;  // XML may end early only where nothing but closing tags or blanks were cut
    } catch (const StorageError&) {
      EXPECT_EQ(target.RowCount(), 0u);
    }
  }
  if (GetParam() != StorageFormat::sfXML) {
    EXPECT_EQ(accepted, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, StorageRoundTrip,
                         ::testing::Values(StorageFormat::sfBinary, StorageFormat::sfJSON, StorageFormat::sfXML),
                         [](const auto& info) {
                           return std::string(info.param == StorageFormat::sfBinary ? "Binary"
                                              : info.param == StorageFormat::sfJSON ? "Json"
                                                                                    : "Xml");
                         });

// The JSON form written once as the body of a JSON string stands for exactly the JSON text: a JSON
// reader takes it back (quotes, backslashes, control bytes and non-ASCII text of every kind
// included), and a byte that is no UTF-8 becomes U+FFFD as a JSON writer makes it.
TEST(StorageFormat, JsonStringBodyIsTheJsonTextEscapedOnce) {
  DataSet ds;
  ds.SetName("odd \"names\"");
  ds.AddField({"quote\"back\\slash\tname\xFF", F::ftString, 20});
  ds.AppendRow({Variant("a \"b\" \\ c\r\n\x7F \xE4\xB8\xAD")});
  for (const DataSet& set : {AllTypes(), AllTypes(false), ds}) {
    const std::string text = SaveJson(set);
    const std::string body = SaveJsonStringBody(set);
    boost::system::error_code ec;
    const boost::json::value back = boost::json::parse("\"" + body + "\"", ec);
    ASSERT_FALSE(ec) << ec.message();
    std::string expected = text;
    for (std::size_t at = 0; (at = expected.find('\xFF', at)) != std::string::npos; at += 3)
      expected.replace(at, 1, "\xEF\xBF\xBD");
    EXPECT_EQ(std::string_view(back.as_string()), expected);
  }
}

TEST(StorageFormat, DateTimesOffTheMillisecondStayExact) {
  DataSet ds;
  ds.AddField({"T", F::ftDateTime});
  ds.AppendRow({Variant::DateTime(43831.123456789)});
  for (auto fmt : {StorageFormat::sfBinary, StorageFormat::sfJSON, StorageFormat::sfXML}) {
    EXPECT_EQ(LoadDataSet(SaveDataSet(ds, fmt)).Value(0, 0), Variant::DateTime(43831.123456789));
  }
}

TEST(StorageFormat, DoublesLoadBackBitForBit) {
  // Shortest texts that a reader without correct rounding turns into a neighbouring double.
  const double floats[] = {949.3012028926441, 195.46646168002187, 96.05529063715511, -1.1336571580463707e+60,
                           4.5985954825255047e+300, -9.877459327671221e-293, 0.30000000000000004, 5e-324};
  const double times[] = {41125.800298415204, 44935.593896986284, 46522.767449650884};
  DataSet ds;
  ds.AddField({"F", F::ftFloat});
  ds.AddField({"T", F::ftDateTime});
  for (std::size_t i = 0; i < std::size(floats); ++i)
    ds.AppendRow({Variant(floats[i]), Variant::DateTime(times[i % std::size(times)])});
  for (auto fmt : {StorageFormat::sfBinary, StorageFormat::sfJSON, StorageFormat::sfXML}) {
    const DataSet back = LoadDataSet(SaveDataSet(ds, fmt));
    ASSERT_EQ(back.RowCount(), ds.RowCount());
    for (std::size_t r = 0; r < ds.RowCount(); ++r) {
      EXPECT_EQ(back.Value(r, 0), ds.Value(r, 0)) << "format " << static_cast<int>(fmt) << " row " << r;
      EXPECT_EQ(back.Value(r, 1), ds.Value(r, 1)) << "format " << static_cast<int>(fmt) << " row " << r;
    }
  }
  // A number written with more digits than a double holds reads as the nearest double.
  DataSet one;
  one.AddField({"F", F::ftFloat});
  one.AppendRow({Variant(1.5)});
  std::string text = SaveJson(one);
  const std::size_t at = text.find("1.5");
  ASSERT_NE(at, std::string::npos) << text;
  const char* longer = "8888888888888888888888888888888888888888888888888888888888881e+10";
  text.replace(at, 3, longer);
  DataSet read;
  LoadJson(text, read);
  EXPECT_EQ(read.Value(0, 0), Variant(std::strtod(longer, nullptr)));
}

TEST(StorageFormat, ForgedBinaryStreamsAreRefusedBeforeAllocating) {
  DataSet ds;
  ds.AddField({"A", F::ftInteger});
  ds.SetLogChanges(false);
  ds.AppendRow({7});
  const std::string good = SaveBinary(ds);
  auto patched = [&](std::size_t at, std::string_view bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // Header: "DSET" u16 version, u8 items, u32 name length, u32 field count, then fields.
  const std::size_t rowCountAt = good.size() - 4 /*deleted*/ - (1 + 1 + 8) /*row: state, kind, int64*/ - 4;
  struct Case {
    std::string bytes;
    const char* fragment;
  };
  const Case cases[] = {
      {patched(4, std::string("\x02\x00", 2)), "has version 2"},
      {patched(rowCountAt, "\xFF\xFF\xFF\x7F"), "ends inside the rows"},
      {patched(11, "\xFF\xFF\xFF\x0F"), "ends inside the field definitions"},
      {patched(rowCountAt + 4 + 1, "\x06"), "has a value of kind 6 in field 'A' of type ftInteger"},
      {patched(rowCountAt + 4, "\x07"), "has a row of unknown state 7"},
      {good + "x", "bytes after its end"},
      {"DSE", "ends inside the signature"},
  };
  for (const Case& c : cases) {
    try {
      LoadBinary(c.bytes, *std::make_unique<DataSet>());
      ADD_FAILURE() << c.fragment;
    } catch (const StorageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
}

TEST(StorageFormat, TextFormatsRefuseWrongKindsAndVersions) {
  const char* bad[] = {
      R"({"format":"dataset","version":2,"fields":[],"rows":[]})",
      R"({"format":"other","version":1})",
      R"({"format":"dataset","version":1,"fields":[{"name":"A","type":"ftInteger"}],"rows":[{"values":["x"]}]})",
      R"({"format":"dataset","version":1,"fields":[{"name":"A","type":"ftInteger"}],"rows":[{"values":[1,2]}]})",
      R"({"format":"dataset","version":1,"fields":[{"name":"A","type":"ftNope"}]})",
      R"({"format":"dataset","version":1,"fields":[{"name":"A","type":"ftBlob"}],"rows":[{"values":["!!"]}]})",
      R"(<dataset version="1"><fields><field name="A" type="ftInteger"/></fields><rows><row><v>x</v></row></rows></dataset>)",
      R"(<dataset version="9"/>)",
      R"(<dataset version="1"><fields><field name="A" type="ftInteger"/></fields><rows><row state="modified" seq="1"><v>1</v></row></rows></dataset>)",
      "not a data set",
  };
  for (const char* text : bad) {
    DataSet ds;
    EXPECT_THROW(LoadDataSet(text, ds), StorageError) << text;
  }
}

TEST(DataPacket, CarriesFieldsRowsAndRowStates) {
  const DataSet ds = AllTypes(false);
  const std::string packet = SaveDataPacket(ds);
  EXPECT_EQ(packet.rfind("<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>", 0), 0u)
      << packet.substr(0, 120);
  EXPECT_NE(packet.find("fieldtype=\"i4\""), std::string::npos);
  EXPECT_NE(packet.find("RowState=\"4\""), std::string::npos);
  EXPECT_TRUE(IsDataPacket(packet));
  const DataSet back = LoadDataSet(packet);
  ASSERT_EQ(back.FieldCount(), ds.FieldCount());
  ASSERT_EQ(back.RowCount(), ds.RowCount());
  for (std::size_t f = 0; f < ds.FieldCount(); ++f) {
    EXPECT_EQ(back.Field(f).type, ds.Field(f).type) << ds.Field(f).name;
    for (std::size_t r = 0; r < ds.RowCount(); ++r) {
      EXPECT_EQ(back.State(r), ds.State(r));
      EXPECT_EQ(back.Value(r, f), ds.Value(r, f)) << ds.Field(f).name << " row " << r;
      EXPECT_EQ(back.OriginalValue(r, f), ds.OriginalValue(r, f)) << ds.Field(f).name << " row " << r;
    }
  }
  EXPECT_EQ(back.ChangeCount(), ds.ChangeCount());
}

TEST(DataPacket, NamesThatAreNoXmlNamesStillTravel) {
  DataSet ds;
  ds.AddField({"COUNT(*)", F::ftInteger});
  ds.AddField({"my col", F::ftString, 10});
  ds.AddField({"1st", F::ftInteger});
  ds.AppendRow({3, "a\"b", 1});
  const DataSet back = LoadDataSet(SaveDataPacket(ds));
  EXPECT_EQ(back.Field(0).name, "COUNT(*)");
  EXPECT_EQ(back.Value(0, 0), Variant(3));
  EXPECT_EQ(back.Value(0, 1), Variant("a\"b"));
  EXPECT_EQ(back.Value(0, 2), Variant(1));
}

TEST(DataPacket, ReadsAHandWrittenPacket) {
  const char* packet =
      R"(<?xml version="1.0" standalone="yes"?><DATAPACKET Version="2.0"><METADATA><FIELDS>)"
      R"(<FIELD attrname="ID" fieldtype="i4" required="true"/><FIELD attrname="NAME" fieldtype="string" WIDTH="20"/>)"
      R"(<FIELD attrname="WHEN" fieldtype="dateTime"/><FIELD attrname="PRICE" fieldtype="fixed" DECIMALS="2" WIDTH="10"/>)"
      R"(</FIELDS><PARAMS/></METADATA><ROWDATA><ROW ID="1" NAME="ann" WHEN="20200102T03:04:05006" PRICE="1.50"/>)"
      R"(<ROW ID="2"/></ROWDATA></DATAPACKET>)";
  const DataSet ds = LoadDataSet(packet);
  ASSERT_EQ(ds.RowCount(), 2u);
  EXPECT_TRUE(ds.Field(0).required);
  EXPECT_EQ(ds.Field(1).size, 20);
  EXPECT_EQ(ds.Field(3).type, F::ftBCD);
  EXPECT_EQ(ds.Field(3).precision, 10);
  EXPECT_EQ(ds.Value(0, 2), Variant::DateTime(Dt(2020, 1, 2, 3, 4, 5, 6)));
  EXPECT_EQ(ds.Value(0, 3), Variant("1.50"));
  EXPECT_TRUE(ds.Value(1, 1).IsNull());
}

TEST(StorageFormat, Base64) {
  const char* cases[][2] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (auto& c : cases) {
    EXPECT_EQ(StorageBase64Encode(c[0]), c[1]);
    EXPECT_EQ(StorageBase64Decode(c[1]), c[0]);
  }
  EXPECT_EQ(StorageBase64Decode("Zm9v\r\nYg=="), "foob");
  for (const char* bad : {"Zg=", "Z", "Zm9v!", "Zg==Zg=="}) EXPECT_THROW(StorageBase64Decode(bad), StorageError) << bad;
}

}  // namespace
}  // namespace tessel::db
