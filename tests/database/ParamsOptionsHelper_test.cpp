#include "database/ParamsOptionsHelper.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/db/Query.h"
#include "platform/db/StorageFormat.h"
#include "platform/db/Tpf0.h"
#include "platform/http/JsonRpc.h"
#include "tests/platform/db/DbTestSupport.h"

namespace tessel {
namespace {

using db::FieldType;
using db::ParamType;
using db::Variant;

using dbtest::Hex;

db::Params Sample() {
  db::Params ps;
  ps.Add("NAME", FieldType::ftString, ParamType::ptInput).SetValue(Variant("张三"));
  db::Param& blob = ps.Add("PIC", FieldType::ftBlob, ParamType::ptInput);  // null large object
  blob.size = 0;
  ps.Add("AGE", FieldType::ftInteger, ParamType::ptInputOutput).SetValue(Variant(42));
  db::Param& arr = ps.Add("IDS", FieldType::ftLargeint, ParamType::ptInput);
  arr.SetArraySize(3);
  arr.SetValue(Variant(1), 0);
  arr.SetValue(Variant(5000000000LL), 2);  // row 1 stays null
  db::Param& when = ps.Add("WHEN", FieldType::ftTimeStamp, ParamType::ptOutput);
  when.SetValue(Variant::DateTime(db::EncodeDateTime({2020, 1, 2, 3, 4, 5, 6})));
  when.precision = 3;
  ps.Add("DATA", FieldType::ftBlob, ParamType::ptInput).SetValue(Variant::Bytes(std::string("\0\xFF", 2)));
  return ps;
}

TEST(ParamStream, EmptyListIsSixBytes) {
  EXPECT_EQ(TFDParamsHelper::SaveToStream(db::Params{}), std::string("TPF0\x01\x00", 6));
  db::Params ps = Sample();
  TFDParamsHelper::LoadFromStream(ps, std::string("TPF0\x01\x00", 6));
  EXPECT_TRUE(ps.empty());
  ps = Sample();
  TFDParamsHelper::LoadFromStream(ps, "");  // an empty stream changes nothing
  EXPECT_EQ(ps.size(), 6u);
}

TEST(ParamStream, ExactBytesOfOneStringParameter) {
  db::Params ps;
  ps.Add("P", FieldType::ftString, ParamType::ptInput).SetValue(Variant("ab"));
  EXPECT_EQ(Hex(TFDParamsHelper::SaveToStream(ps)),
            "54 50 46 30 01 "                                      // TPF0, list begin
            "02 01 02 01 02 00 02 00 02 00 02 01 02 01 02 00 02 00 02 00 "  // ten integers
            "06 01 50 06 08 66 74 53 74 72 69 6E 67 "              // "P", "ftString"
            "14 02 00 00 00 61 62 "                                // the value as a UTF-8 string
            "00");
}

TEST(ParamStream, RoundTripKeepsNamesKindsTypesAndValues) {
  const db::Params ps = Sample();
  const std::string stream = TFDParamsHelper::SaveToStream(ps);
  db::Params back;
  back.Add("STALE");
  TFDParamsHelper::LoadFromStream(back, stream);
  EXPECT_EQ(back, ps);
  EXPECT_TRUE(back.ParamByName("PIC").IsNull());  // written with count 0, the next ones read fine
  EXPECT_EQ(back.ParamByName("IDS").ArraySize(), 3);
  EXPECT_EQ(back.ParamByName("DATA").Value(), Variant::Bytes(std::string("\0\xFF", 2)));
  // The null large object is exactly a zero count.
  db::Params one;
  one.Add("B", FieldType::ftBlob, ParamType::ptInput);
  const std::string s = TFDParamsHelper::SaveToStream(one);
  EXPECT_EQ(s.substr(s.size() - 3), std::string("\x02\x00\x00", 3));
}

TEST(ParamStream, TruncatedOrForgedStreamsFailAndLeaveNoParameters) {
  const std::string stream = TFDParamsHelper::SaveToStream(Sample());
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    db::Params ps;
    try {
      TFDParamsHelper::LoadFromStream(ps, std::string_view(stream).substr(0, cut));
      ADD_FAILURE() << "accepted a stream cut at " << cut;
    } catch (const EParamsOptionsError& e) {
      EXPECT_NE(std::string(e.what()).find("TPF0 stream"), std::string::npos) << e.what();
      EXPECT_TRUE(ps.empty());
    }
  }
  // An array size of two billion in a tiny stream is refused before anything is sized.
  std::string forged;
  db::Tpf0Writer w(forged);
  w.WriteSignature();
  w.WriteListBegin();
  for (std::int64_t v : {25, 1, 0, 0, 0, 1, 2000000000, 0, 0, 0}) w.WriteInteger(v);
  w.WriteString("X");
  w.WriteString("ftLargeint");
  db::Params ps;
  try {
    TFDParamsHelper::LoadFromStream(ps, forged);
    ADD_FAILURE();
  } catch (const EParamsOptionsError& e) {
    EXPECT_NE(std::string(e.what()).find("TPF0 stream ends inside the 2000000000 values of parameter 'X'"),
              std::string::npos)
        << e.what();
  }
  for (const std::string& bad : {std::string("TPF1\x01\x00", 6), std::string("TPF0\x01\x02\x63", 7)}) {
    EXPECT_THROW(TFDParamsHelper::LoadFromStream(ps, bad), EParamsOptionsError);
  }
}

TEST(ParamRecords, LoadFindsOrAddsAndConvertsByType) {
  http::Value arr = http::ParseJson(R"([
    {"name":"id","value":7},
    {"name":"NEWONE","param_type":"ptOutput","data_type":"ftString","value":123,"size":20},
    {"name":"PIC","data_type":"ftBlob","value":"AP8="},
    {"name":"WHEN","data_type":"ftTimeStamp","value":"2020-01-02T03:04:05.006"},
    {"name":"AMOUNT","data_type":"ftFMTBcd","value":"12.5","precision":18,"numeric_scale":2},
    {"name":"GONE","value":null}
  ])");
  db::Params ps;
  ps.Add("ID", FieldType::ftInteger, ParamType::ptInput);
  ps.Add("GONE", FieldType::ftString, ParamType::ptInput).SetValue(Variant("x"));
  TFDParamsHelper::LoadFromJSON(ps, arr.AsArray());
  EXPECT_EQ(ps.size(), 6u);
  EXPECT_EQ(ps.ParamByName("ID").Value(), Variant(7));
  EXPECT_EQ(ps.ParamByName("ID").dataType, FieldType::ftInteger);  // empty data_type keeps the type
  const db::Param& added = ps.ParamByName("NEWONE");
  EXPECT_EQ(added.paramType, ParamType::ptOutput);
  EXPECT_EQ(added.Value(), Variant("123"));
  EXPECT_EQ(added.size, 20);
  EXPECT_EQ(ps.ParamByName("PIC").Value(), Variant::Bytes(std::string("\0\xFF", 2)));
  EXPECT_EQ(ps.ParamByName("WHEN").Value(), Variant::DateTime(db::EncodeDateTime({2020, 1, 2, 3, 4, 5, 6})));
  EXPECT_EQ(ps.ParamByName("AMOUNT").Value(), Variant(12.5));
  EXPECT_EQ(ps.ParamByName("AMOUNT").numericScale, 2);
  EXPECT_TRUE(ps.ParamByName("GONE").IsNull());
  http::Value bad = http::ParseJson(R"([{"name":"X","param_type":"ptSideways"}])");
  EXPECT_THROW(TFDParamsHelper::LoadFromJSON(ps, bad.AsArray()), EParamsOptionsError);
}

TEST(ParamRecords, SaveLeavesOutInputParameters) {
  db::Params ps = Sample();
  ps.Add("BCD", FieldType::ftFMTBcd, ParamType::ptOutput);              // no digits: value left out
  ps.Add("S", FieldType::ftWideString, ParamType::ptResult);            // null text: ""
  const std::string json = TFDParamsHelper::ToJSON(ps);
  EXPECT_EQ(json,
            R"([{"name":"AGE","value":42,"param_type":"ptInputOutput","data_type":"ftInteger"},)"
            R"({"name":"WHEN","value":"2020-01-02T03:04:05.006","param_type":"ptOutput","data_type":"ftTimeStamp","precision":3},)"
            R"({"name":"BCD","param_type":"ptOutput","data_type":"ftFMTBcd"},)"
            R"({"name":"S","value":"","param_type":"ptResult","data_type":"ftWideString"}])");
  const std::string ex = TFDParamsHelper::ToJSONEx(ps);
  EXPECT_NE(ex.find(R"({"Name":"NAME","Value":"张三","ParamType":"ptInput","DataType":"ftString","Size":0,"Precision":0,"NumericScale":0})"),
            std::string::npos)
      << ex;
}

TEST(ParamRecords, ResultRecordCarriesParamsAndRowsAffected) {
  const db::Params ps = Sample();
  http::Record normal, compat;
  TFDParamsHelper::SaveToStream(ps, normal, false, 3);
  TFDParamsHelper::SaveToStream(ps, compat, true, 5000000000LL);
  EXPECT_EQ(normal.Get("Params").Type(), http::ValueType::Stream);
  EXPECT_EQ(normal.AsInteger("RowsAffected"), 3);
  EXPECT_EQ(compat.Get("Params").AsArray().Count(), 2u);
  EXPECT_EQ(compat.AsLargeInt("RowsAffected"), 5000000000LL);
  db::Params back;
  TFDParamsHelper::LoadFromStream(back, normal, false);
  EXPECT_EQ(back, ps);
  db::Params untouched = ps;
  TFDParamsHelper::LoadFromStream(untouched, http::Record{}, false);  // no "Params": nothing happens
  EXPECT_EQ(untouched, ps);
}

// A "Params" member of a shape its encoding does not allow is refused with its name and the
// expected form; it never reads as "no parameters" (which bound NULL to every :name).
TEST(ParamRecords, AMemberOfTheWrongShapeIsRefusedNamingIt) {
  struct Case {
    const char* json;
    bool compatibility;
    const char* message;
  };
  const Case cases[] = {
      {R"({"x":"new"})", false, "Params must be a parameter stream"},
      {R"("new")", false, "Params: parameter stream"},
      {R"("n!w")", false, "not a text that is not Base64"},
      {R"([42])", false, "Params must be a parameter stream"},
      {R"(42)", false, "Params must be a parameter stream"},
      {R"([{"value":"new"}])", false, "Params must be a parameter stream"},
      {R"({"x":"new"})", true, "Params must be an array of parameter records"},
      {R"("new")", true, "Params must be an array of parameter records"},
      {R"([42])", true, "Params[0] must be a parameter record"},
      {R"([{"name":"x","value":1},{"value":"new"}])", true, "Params[1] must be a parameter record with a \"name\""},
      {R"([{"name":"","value":"new"}])", true, "Params[0] must be a parameter record with a \"name\""},
      {R"([{"name":7,"value":"new"}])", true, "Params[0] must be a parameter record with a \"name\""},
  };
  for (const Case& c : cases) {
    http::Record call;
    call.Set("Params", http::ParseJson(c.json));
    db::Params ps;
    try {
      TFDParamsHelper::LoadFromStream(ps, call, c.compatibility);
      ADD_FAILURE() << c.json << " was read";
    } catch (const EParamsOptionsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.json << ": " << e.what();
    }
    EXPECT_TRUE(ps.empty()) << c.json;
  }
  // The forms each encoding allows: a stream (or its Base64 text) and an array of named records.
  const db::Params sample = Sample();
  http::Record call;
  call.SetText("Params", http::Base64Encode(TFDParamsHelper::SaveToStream(sample)));
  db::Params back;
  TFDParamsHelper::LoadFromStream(back, call, false);
  EXPECT_EQ(back, sample);
  call.Set("Params", http::ParseJson(R"([{"name":"x","value":"new"}])"));
  db::Params named;
  TFDParamsHelper::LoadFromStream(named, call, true);
  EXPECT_EQ(named.ParamByName("x").Value().AsString(), "new");
}

TEST(OptionStream, OnlyChangedPropertiesAreWritten) {
  db::FetchOptions f;
  EXPECT_EQ(TPersistentHelper::SaveToStream(f), std::string("TPF0\x12TPersistentStorage\x00\x00\x00", 26));
  f.RecsMax = 10;
  const std::string s = TPersistentHelper::SaveToStream(f);
  EXPECT_EQ(Hex(s.substr(23)),  // from the empty component name on
            "00 19 53 61 76 65 4F 62 6A 65 63 74 2E 41 73 73 69 67 6E 65 64 56 61 6C 75 65 73 "  // SaveObject.AssignedValues
            "0B 09 65 76 52 65 63 73 4D 61 78 00 "                                               // [evRecsMax]
            "12 53 61 76 65 4F 62 6A 65 63 74 2E 52 65 63 73 4D 61 78 02 0A "                   // SaveObject.RecsMax = 10
            "00 00");
}

TEST(OptionStream, EveryKindOfPropertyRoundTrips) {
  db::CommandOptions o;
  o.fetch.Mode = db::FetchMode::fmAll;
  o.fetch.RecsSkip = 100000;
  o.fetch.Items = {db::FetchItem::fiMeta};
  o.fetch.AutoClose = false;
  o.resource.CmdExecTimeout = 4000000000LL;
  o.resource.StoreItems = {db::StoreItem::siMeta, db::StoreItem::siDelta};
  o.update.UpdateTableName = "订单";
  o.update.EnableDelete = false;
  o.format.DefaultParamDataType = FieldType::ftWideString;
  o.format.FmtDisplayDate = "yyyy-mm-dd";
  http::Record call;
  TFDAdaptedDataSetHelper::SaveOptionsToStream(o, call);
  db::CommandOptions back;
  TFDAdaptedDataSetHelper::LoadOptionsFromStream(back, call);
  EXPECT_EQ(back, o);
  // A missing member leaves that option object as it was.
  db::CommandOptions partial;
  partial.update.KeyFields = "ID";
  call.Remove("UpdateOptions");
  TFDAdaptedDataSetHelper::LoadOptionsFromStream(partial, call);
  EXPECT_EQ(partial.update.KeyFields, "ID");
  EXPECT_EQ(partial.fetch, o.fetch);
}

TEST(OptionStream, UnknownPropertiesAreSkippedAndBadStreamsRefused) {
  std::string s;
  db::Tpf0Writer w(s);
  w.WriteSignature();
  w.WriteShortString("TPersistentStorage");
  w.WriteShortString("");
  w.WriteShortString("SaveObject.FutureProperty");
  w.WriteListBegin();
  w.WriteInteger(1);
  w.WriteListEnd();
  w.WriteShortString("SaveObject.Mode");
  w.WriteIdent("fmManual");
  w.WriteListEnd();
  w.WriteListEnd();
  db::FetchOptions f;
  TPersistentHelper::LoadFromStream(f, s);
  EXPECT_EQ(f.Mode, db::FetchMode::fmManual);
  for (std::size_t cut = 1; cut < s.size() - 1; ++cut) {
    db::FetchOptions g;
    EXPECT_THROW(TPersistentHelper::LoadFromStream(g, std::string_view(s).substr(0, cut)), EParamsOptionsError) << cut;
    EXPECT_EQ(g, db::FetchOptions{});  // nothing half-applied
  }
  std::string badValue = s;
  badValue.replace(badValue.find("fmManual"), 8, "fmBogus!");
  EXPECT_THROW(TPersistentHelper::LoadFromStream(f, badValue), EParamsOptionsError);
}

db::DataSet Small(int id) {
  db::DataSet ds;
  ds.AddField({"ID", FieldType::ftInteger});
  ds.AddField({"NAME", FieldType::ftString, 10});
  ds.SetLogChanges(false);
  ds.AppendRow({id, "n" + std::to_string(id)});
  return ds;
}

TEST(ResultDataSets, OneMemberPerResultSetUnlessClosingAutomatically) {
  const db::DataSetList sets = {Small(1), Small(2)};
  const db::Params ps = Sample();
  http::Record multi, single, compat;
  TFDRdbmsDataSetHelper::SaveToRtcStream(sets, ps, false, multi, false);
  TFDRdbmsDataSetHelper::SaveToRtcStream(sets, ps, true, single, false);
  TFDRdbmsDataSetHelper::SaveToRtcStream(sets, ps, false, compat, true);
  ASSERT_EQ(multi.AsRecord("DataSet").Count(), 2u);
  EXPECT_EQ(db::LoadDataSet(multi.AsRecord("DataSet").AsStream("1")), sets[1]);
  EXPECT_EQ(single.AsRecord("DataSet").Count(), 1u);
  const std::string packet = compat.AsRecord("DataSet").AsStream("0");
  EXPECT_TRUE(db::IsDataPacket(packet));
  EXPECT_EQ(db::LoadDataSet(packet).Value(0, 1), Variant("n1"));
  EXPECT_EQ(compat.Get("Params").AsArray().Count(), 2u);
  db::Params back;
  TFDParamsHelper::LoadFromStream(back, multi, false);
  EXPECT_EQ(back, ps);
}

TEST(ResultDataSets, RealSqliteQuery) {
  const auto dir = std::filesystem::temp_directory_path() / ("poh_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    db::Connection conn;
    conn.SetParams(db::ConnectionParams::Parse("DriverID=SQLite;Database=" + (dir / "t.db").string()));
    db::Query q(conn);
    q.SetSQL("CREATE TABLE T (ID INTEGER PRIMARY KEY, NAME TEXT)");
    q.Execute();
    q.SetSQL("INSERT INTO T (NAME) VALUES ('a'), ('b'), (NULL)");
    q.Execute();
    q.SetSQL("SELECT ID, NAME FROM T WHERE ID >= :MINID ORDER BY ID");
    q.Parameters().ParamByName("MINID").dataType = FieldType::ftInteger;
    q.Parameters().ParamByName("MINID").SetValue(Variant(2));
    q.Open();
    http::Record result;
    TFDRdbmsDataSetHelper::SaveToRtcStream(q, result, false);
    const db::DataSet ds = db::LoadDataSet(result.AsRecord("DataSet").AsStream("0"));
    ASSERT_EQ(ds.RowCount(), 2u);
    EXPECT_EQ(ds.Value(0, "NAME"), Variant("b"));
    EXPECT_TRUE(ds.Value(1, "NAME").IsNull());
    const std::string json = TDataSetHelper::ToJSON(ds, false);
    EXPECT_EQ(json, R"({"data":[{"ID":2,"NAME":"b"},{"ID":3,"NAME":""}]})");
  }
  std::filesystem::remove_all(dir);
}

TEST(DataSetJson, WithAndWithoutFieldDescriptions) {
  db::DataSet ds;
  ds.AddField({"ID", FieldType::ftInteger});
  ds.AddField({"NAME", FieldType::ftWideString, 30});
  db::FieldDef price("PRICE", FieldType::ftBCD, 10);
  price.precision = 12;
  ds.AddField(price);
  ds.AddField({"WHEN", FieldType::ftDateTime});
  ds.AddField({"PIC", FieldType::ftBlob});
  ds.AddField({"OK", FieldType::ftBoolean});
  ds.AddField({"BIG", FieldType::ftLargeint});
  ds.AddField({"F", FieldType::ftFloat});
  ds.AddField({"AI", FieldType::ftAutoInc});
  ds.SetLogChanges(false);
  ds.AppendRow({1, "中", "1.50", Variant::DateTime(db::EncodeDateTime({2020, 1, 2, 3, 4, 5, 6})),
                Variant::Bytes("hi"), true, 5000000000LL, 0.5, 9});
  ds.AppendRow({});
  EXPECT_EQ(TDataSetHelper::ToJSON(ds, true),
            R"({"meta":[{"field_name":"ID","data_type":"ftInteger"},{"field_name":"NAME","data_type":"ftWideString","size":30},)"
            R"({"field_name":"PRICE","data_type":"ftBCD","size":10,"precision":12},{"field_name":"WHEN","data_type":"ftDateTime"},)"
            R"({"field_name":"PIC","data_type":"ftBlob"},{"field_name":"OK","data_type":"ftBoolean"},)"
            R"({"field_name":"BIG","data_type":"ftLargeint"},{"field_name":"F","data_type":"ftFloat"},)"
            R"({"field_name":"AI","data_type":"ftAutoInc"}],)"
            R"("data":[[1,"中","1.50","2020-01-02T03:04:05.006Z","aGk=",true,5000000000,0.5,"9"],)"
            R"(["","","","","","","","",""]]})");
  ds.SetActive(false);
  EXPECT_EQ(TDataSetHelper::ToJSON(ds, false), R"({"data":[]})");
}

// The REST answers write the rows straight from the data set: the text is the value tree's, in
// both forms, for every kind of field and for nulls, quotes, control bytes and bytes that are no text.
TEST(DataSetJson, RowsWrittenStraightAreTheValueTreesRows) {
  db::DataSet ds;
  ds.AddField({"ID", FieldType::ftInteger});
  ds.AddField({"Name \"q\"", FieldType::ftWideString, 30});
  ds.AddField({"WHEN", FieldType::ftTimeStamp});
  ds.AddField({"PIC", FieldType::ftBlob});
  ds.AddField({"RAW", FieldType::ftBytes});
  ds.AddField({"OK", FieldType::ftBoolean});
  ds.AddField({"U", FieldType::ftLongWord});
  ds.AddField({"F", FieldType::ftFloat});
  ds.SetLogChanges(false);
  ds.AppendRow({-7, "a \"b\" \\ \t\x01 中", Variant::DateTime(db::EncodeDateTime({1999, 12, 31, 23, 59, 59, 999})),
                Variant::Bytes(std::string("\0\xFF\x10", 3)), Variant::Bytes("text"), false, 4294967295LL, 3.0});
  ds.AppendRow({});
  ds.AppendRow({Variant(), Variant(""), Variant(), Variant::Bytes(""), Variant::Bytes(std::string("\xC3", 1)), true,
                Variant(), -0.25});
  for (const bool meta : {true, false}) {
    std::string tree;
    http::JsonWriter(tree).WriteValue(TDataSetHelper::ToJSONObject(ds, meta));
    EXPECT_EQ(TDataSetHelper::ToJSON(ds, meta), tree) << (meta ? "with" : "without") << " field descriptions";
  }
}

TEST(DataSetJson, NestedFieldDescriptionsAndWideUnsignedValues) {
  db::DataSet ds;
  db::FieldDef lines("LINES", FieldType::ftDataSet);
  lines.children = {db::FieldDef("SKU", FieldType::ftString, 8), db::FieldDef("QTY", FieldType::ftInteger)};
  ds.AddField(lines);
  ds.AddField({"U", FieldType::ftLongWord});
  ds.AddField({"RAW", FieldType::ftBytes});
  ds.SetLogChanges(false);
  ds.AppendRow({Variant(), 4294967295LL, Variant::Bytes(std::string("\xFF\x00", 2))});
  EXPECT_EQ(TDataSetHelper::ToJSON(ds, true),
            R"({"meta":[{"field_name":"LINES","data_type":"ftDataSet","meta":[{"field_name":"SKU","data_type":"ftString","size":8},)"
            R"({"field_name":"QTY","data_type":"ftInteger"}]},{"field_name":"U","data_type":"ftLongWord"},)"
            R"({"field_name":"RAW","data_type":"ftBytes"}],"data":[["",4294967295,"/wA="]]})");
}

TEST(OptionsJson, LogTextWithoutStreamsAndWithSelectedOptions) {
  http::Value call = http::Value::Function("OpenTable");
  http::Record& p = call.MutableRecord();
  p.SetText("SQL", "SELECT 1");
  p.SetStream("FetchOptions", "binary\x01");
  p.SetStream("Params", "TPF0");
  const http::Value before = call;
  db::CommandOptions o;
  o.fetch.RecsMax = 5;
  db::Params ps;
  ps.Add("A", FieldType::ftInteger, ParamType::ptInput).SetValue(Variant(1));
  const std::string plain = TFDAdaptedDataSetHelper::OptionsToJSON(o, ps, call, 0);
  // The call as the JSON writer writes calls, with the streams set to null.
  EXPECT_EQ(plain.rfind(R"({"method":"OpenTable","params":)", 0), 0u) << plain;
  EXPECT_NE(plain.find(R"({"SQL":"SELECT 1","FetchOptions":null,"Params":null})"), std::string::npos) << plain;
  EXPECT_EQ(call, before);  // the call itself is not changed
  const std::string full = TFDAdaptedDataSetHelper::OptionsToJSON(o, ps, call);
  http::Value parsed = http::ParseJson(full);
  EXPECT_EQ(parsed["Method"].AsText(), "OpenTable");
  EXPECT_EQ(parsed["SQL"].AsText(), "SELECT 1");
  EXPECT_EQ(parsed["Params"].AsArray()[0]["Name"].AsText(), "A");
  EXPECT_EQ(parsed["FetchOptions"]["RecsMax"].AsInteger(), 5);
  EXPECT_EQ(parsed["FetchOptions"]["Mode"].AsText(), "fmOnDemand");
  EXPECT_EQ(parsed["FetchOptions"]["AssignedValues"].AsArray()[0].AsText(), "evRecsMax");
  EXPECT_EQ(parsed["ResourceOptions"]["StoreItems"].AsArray().Count(), 3u);
  EXPECT_TRUE(parsed["UpdateOptions"].IsRecord());
  EXPECT_TRUE(parsed["FormatOptions"].IsRecord());
  const std::string onlyParams =
      TFDAdaptedDataSetHelper::OptionsToJSON(o, ps, call, TFDAdaptedDataSetHelper::soDataSetParams);
  EXPECT_EQ(onlyParams.find("FetchOptions\":{"), std::string::npos) << onlyParams;
}

TEST(OptionsJson, CredentialsAreMasked) {
  http::Value call = http::Value::Function("Login");
  http::Record& p = call.MutableRecord();
  p.SetText("token", "0123456789ABCDEF0123456789ABCDEF");
  p.SetText("Password", "s3cret");
  p.SetText("UserName", "alice");
  for (std::uint32_t options : {0u, TFDAdaptedDataSetHelper::kAllSQLLogOptions}) {
    const std::string text = TFDAdaptedDataSetHelper::OptionsToJSON(db::CommandOptions{}, db::Params{}, call, options);
    EXPECT_EQ(text.find("0123456789ABCDEF"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("token":"***")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("Password":"***")"), std::string::npos) << text;
    EXPECT_NE(text.find("alice"), std::string::npos) << text;
  }
  EXPECT_EQ(call["Password"].AsText(), "s3cret");  // the call itself is not changed
}

TEST(RecordJson, ParseHelpers) {
  http::Record r;
  EXPECT_TRUE(TRtcRecordHelper::TyrParse(R"({"a":1,"b":"x"})", r));
  EXPECT_EQ(r.AsInteger("a"), 1);
  for (const char* bad : {"", "{", "[1]", "nope", R"({"a":})"}) {
    http::Record keep;
    keep.SetInteger("k", 1);
    EXPECT_FALSE(TRtcRecordHelper::TyrParse(bad, keep)) << bad;
    EXPECT_EQ(keep.AsInteger("k"), 1);
    EXPECT_FALSE(TRtcRecordHelper::FromJSONString(bad)) << bad;
  }
  EXPECT_EQ(TRtcRecordHelper::FromJSONString(R"({"z":true})")->AsBoolean("z"), true);
}

}  // namespace
}  // namespace tessel
