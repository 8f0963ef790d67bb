#include "config/RttiIniFile.h"

#include <gtest/gtest.h>

#include "tests/config/TempDir.h"

namespace tessel {
namespace {

using test::TempDir;

// A small descendant covering every way a property resolves its section, key and default.
class TProbe : public TRttiIniFile {
  public:
    static std::vector<TPropInfo> Table() {
        return {
            {"Port", TPropKind::pkInteger, 0, "general", "http_port", "8809"},
            {"NoKey", TPropKind::pkInteger, 1, "socket", "", "11680"},
            {"NoSection", TPropKind::pkInteger, 2, "", "no_section", "5"},
            {"Declared", TPropKind::pkInteger, 3, "s", "declared", "", 42},
            {"BadDefault", TPropKind::pkInteger, 4, "s", "bad_default", "12abc"},
            {"Flag", TPropKind::pkBoolean, 0, "", "flag", "1"},
            {"WordFlag", TPropKind::pkBoolean, 1, "s", "word_flag", "yes"},
            {"Ratio", TPropKind::pkFloat, 0, "s", "ratio", "2.5"},
            {"Title", TPropKind::pkString, 0, "ui", "title", ""},
            {"Unregistered", TPropKind::pkString, 1, "ui", "unregistered", ""},
            {"Fixed", TPropKind::pkString, 2, "ui", "fixed", "text"},
            {"Epoch", TPropKind::pkInt64, 0, "snowflake", "epoch", "1544572800"},
            {"BadEpoch", TPropKind::pkInt64, 1, "snowflake", "bad_epoch", "x"},
        };
    }
    explicit TProbe(std::string file) : TRttiIniFile("TProbe", Table(), stIniFile, std::move(file)) {
        InitDefaults();
    }

  protected:
    void InitDefaults() override { AddDefault("Title", "registered"); }
};

TEST(RttiIniFile, ResolvesSectionKeyAndDefault) {
    TempDir dir;
    TProbe probe(dir.File("probe.ini"));
    EXPECT_EQ(probe.GetInteger(0), 8809);
    EXPECT_EQ(probe.GetInteger(3), 42);  // the declared default
    EXPECT_TRUE(probe.GetBoolean(0));
    EXPECT_FALSE(probe.GetBoolean(1));  // a non-numeric Boolean default counts as 0
    EXPECT_DOUBLE_EQ(probe.GetFloat(0), 2.5);
    EXPECT_EQ(probe.GetString(0), "registered");
    EXPECT_EQ(probe.GetString(1), "");
    EXPECT_EQ(probe.GetString(2), "text");
    EXPECT_EQ(probe.GetInt64(0), 1544572800);

    probe.SetInteger(1, 7);  // no key: stored under the property name
    probe.SetInteger(2, 8);  // no section: stored under the type name
    probe.SetBoolean(0, false);
    probe.SetFloat(0, 0.125);
    probe.SetInt64(0, 1LL << 40);
    probe.SetString(0, "mine");
    const IniStore& store = *probe.Store();
    EXPECT_EQ(store.ReadString("socket", "NoKey", ""), "7");
    EXPECT_EQ(store.ReadString("Integer", "no_section", ""), "8");
    EXPECT_EQ(store.ReadString("Boolean", "flag", ""), "0");
    EXPECT_EQ(store.ReadString("s", "ratio", ""), "0.125");
    EXPECT_EQ(store.ReadString("snowflake", "epoch", ""), "1099511627776");
    EXPECT_EQ(probe.GetString(0), "mine");
    EXPECT_EQ(probe.GetInt64(0), 1LL << 40);
}

TEST(RttiIniFile, ConversionFailuresOfDefaultsAndStoredValues) {
    TempDir dir;
    const std::string path = dir.File("probe.ini");
    test::WriteText(path, "[general]\nhttp_port=eighty\n[snowflake]\nepoch=soon\n[s]\nratio=half\n");
    TProbe probe(path);
    EXPECT_EQ(probe.GetInteger(0), 8809);              // stored garbage: the default
    EXPECT_DOUBLE_EQ(probe.GetFloat(0), 2.5);          // likewise for floats
    EXPECT_THROW(probe.GetInteger(4), EConvertError);  // a default that is no integer
    EXPECT_THROW(probe.GetInt64(0), EConvertError);    // stored garbage in a 64-bit setting
    EXPECT_THROW(probe.GetInt64(1), EConvertError);    // and a 64-bit default that is no number
}

TEST(RttiIniFile, UnknownIndexOrWrongKindReadsEmptyAndWritesNothing) {
    TempDir dir;
    TProbe probe(dir.File("probe.ini"));
    EXPECT_EQ(probe.GetInteger(99), 0);
    EXPECT_FALSE(probe.GetBoolean(5));
    EXPECT_EQ(probe.GetFloat(1), 0.0);
    EXPECT_EQ(probe.GetString(9), "");
    EXPECT_EQ(probe.GetInt64(7), 0);
    probe.SetInteger(99, 1);
    probe.SetString(9, "x");
    EXPECT_TRUE(probe.Store()->ReadSections().empty());
    EXPECT_FALSE(probe.Store()->Modified());
}

struct DuplicateCase {
    const char* name;
    std::vector<TPropInfo> props;
    const char* error;  // nullptr: construction succeeds
};

void PrintTo(const DuplicateCase& c, std::ostream* os) {
    *os << c.name;
}

class RttiDuplicates : public ::testing::TestWithParam<DuplicateCase> {};

TEST_P(RttiDuplicates, IndexCheckAtConstruction) {
    const DuplicateCase& c = GetParam();
    auto make = [&] {
        TRttiIniFile f("TProbe", c.props, new IniFileStore("/nonexistent-folder/x.ini"), true);
    };
    if (!c.error) {
        EXPECT_NO_THROW(make());
        return;
    }
    try {
        make();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RttiDuplicates,
    ::testing::Values(
        DuplicateCase{
            "two_booleans",
            {{"A", TPropKind::pkBoolean, 3, "s", "a", "0"}, {"B", TPropKind::pkBoolean, 3, "s", "b", "0"}},
            "Property index does not allow duplicates. Class: TProbe, Property: A and B"},
        DuplicateCase{
            "boolean_and_integer",
            {{"A", TPropKind::pkBoolean, 3, "s", "a", "0"}, {"B", TPropKind::pkInteger, 3, "s", "b", "0"}},
            nullptr},
        DuplicateCase{"strings_apart",
                      {{"A", TPropKind::pkString, 0, "s", "a", ""},
                       {"B", TPropKind::pkString, 1, "s", "b", ""},
                       {"C", TPropKind::pkString, 0, "s", "c", ""}},
                      "Property index does not allow duplicates. Class: TProbe, Property: A and C"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RttiIniFile, DestructionWritesTheIniFile) {
    TempDir dir;
    const std::string path = dir.File("probe.ini");
    {
        TProbe probe(path);
        probe.SetInteger(0, 9001);
        probe.SetString(0, "line1\nline2");
    }
    TProbe again(path);
    EXPECT_EQ(again.GetInteger(0), 9001);
    EXPECT_EQ(again.GetString(0), "line1\nline2");
    EXPECT_EQ(test::FileMode(path), 0600u);
}

// A stored number that does not convert reads as the default, and one line per stored text names
// the section, key, text and default; a reload reports it again.
TEST(RttiIniFile, InvalidNumbersFallBackToTheDefaultWithOneWarning) {
    TempDir dir;
    const std::string path = dir.File("probe.ini");
    test::WriteText(path, "[general]\nhttp_port=8819 # comment\n[Boolean]\nflag=maybe\n[s]\nratio=abc\n");
    TProbe probe(path);
    std::vector<std::string> warnings;
    probe.SetOnInvalidValue([&](const std::string& m) { warnings.push_back(m); });
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(probe.GetInteger(0), 8809);
        EXPECT_TRUE(probe.GetBoolean(0));
        EXPECT_DOUBLE_EQ(probe.GetFloat(0), 2.5);
    }
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "设置 [general] http_port=8819 # comment 不是有效的数值，使用默认值 8809");
    EXPECT_NE(warnings[1].find("[Boolean] flag=maybe"), std::string::npos) << warnings[1];
    EXPECT_NE(warnings[2].find("[s] ratio=abc"), std::string::npos) << warnings[2];
    probe.Reload();
    EXPECT_EQ(probe.GetInteger(0), 8809);
    EXPECT_EQ(warnings.size(), 4u);
    EXPECT_EQ(probe.GetInteger(3), 42);  // missing keys are not invalid
    EXPECT_EQ(warnings.size(), 4u);
}

// A text value with a blank before ";" or "#" (what other readers take for an inline comment) is
// kept whole, and each load says so once, naming section and key; ";" without a blank before it
// (connection strings) and a number's text (reported as invalid by its reader) are not named.
TEST(RttiIniFile, TextsThatLookLikeInlineCommentsAreKeptAndNamedAtLoad) {
    TempDir dir;
    const std::string path = dir.File("probe.ini");
    test::WriteText(path,
                    "[sms]\nsign_name=测试签名            ; the sign name\ntemplate=SMS_1\t# id\nkey=a;b\n"
                    "[connection_defs]\nORVA=DriverID=SQLite;Database=./ORVA.db;Pooled=True\n"
                    "[general]\nhttp_port=8819 # comment\n[ui]\ntitle=x #1\n");
    TProbe probe(path);
    std::vector<std::string> warnings;
    probe.SetOnInvalidValue([&](const std::string& m) { warnings.push_back(m); });
    for (int pass = 0; pass < 2; ++pass) {
        warnings.clear();
        probe.Reload();
        probe.Reload();  // once per load: the second reload reports the same lines again
        ASSERT_EQ(warnings.size(), 6u) << ::testing::PrintToString(warnings);
        EXPECT_EQ(warnings[0], "设置 [sms] sign_name 的值中有空白后跟“;”或“#”：设置文件没有行尾注释，这些文字都算作值");
        EXPECT_NE(warnings[1].find("[sms] template "), std::string::npos) << warnings[1];
        EXPECT_NE(warnings[2].find("[ui] title "), std::string::npos) << warnings[2];
        EXPECT_EQ(warnings[3], warnings[0]);
    }
    EXPECT_EQ(probe.GetString(0), "x #1");  // the value stays as written
}

TEST(RttiIniFile, UnchangedSettingsWriteNoFile) {
    TempDir dir;
    const std::string path = dir.File("probe.ini");
    { TProbe probe(path); }
    EXPECT_FALSE(std::filesystem::exists(path));
}

class RttiStores : public ::testing::TestWithParam<TStoreType> {};

TEST_P(RttiStores, ValuesSurviveReopening) {
    TempDir dir;
    const std::string path = dir.File("probe.store");
    auto props = TProbe::Table();
    {
        TRttiIniFile f("TProbe", props, GetParam(), path, "pw");
        f.SetInteger(0, -5);
        f.SetBoolean(0, false);
        f.SetFloat(0, 45000.25);
        f.SetString(1, "值=\"x\"\n2");
        f.SetInt64(0, INT64_MIN);
        f.UpdateFile();
    }
    TRttiIniFile f("TProbe", props, GetParam(), path, "pw");
    EXPECT_EQ(f.GetInteger(0), -5);
    EXPECT_FALSE(f.GetBoolean(0));
    EXPECT_DOUBLE_EQ(f.GetFloat(0), 45000.25);
    EXPECT_EQ(f.GetString(1), "值=\"x\"\n2");
    EXPECT_EQ(f.GetInt64(0), INT64_MIN);
    EXPECT_EQ(f.GetInteger(3), 42);
    EXPECT_EQ(test::FileMode(path), 0600u);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, RttiStores, ::testing::Values(stIniFile, stSQLite, stJSON), [](const auto& info) {
        return std::string(info.param == stIniFile ? "ini" : info.param == stSQLite ? "sqlite" : "json");
    });

TEST(RttiIniFile, DefaultFileNamesFollowTheProgram) {
    const std::string dir = TRttiIniFile::ProgramDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    EXPECT_EQ(TRttiIniFile::ProgramPath().rfind(dir, 0), 0u);
    TRttiIniFile none("TProbe", TProbe::Table(), stRegistry);
    EXPECT_EQ(none.Store(), nullptr);
    EXPECT_EQ(none.GetInteger(0), 8809);  // defaults only
    none.SetInteger(0, 1);
    EXPECT_EQ(none.GetInteger(0), 8809);
}

TEST(JsonStore, DamagedFileFailsWithItsName) {
    TempDir dir;
    for (const char* text : {"{\"a\":", "[1,2]", "{\"a\":1}", "\xff\xfe"}) {
        const std::string path = dir.File("bad.json");
        test::WriteText(path, text);
        try {
            JsonFileStore store(path);
            FAIL() << "loaded: " << text;
        } catch (const EIniStoreError& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace tessel
