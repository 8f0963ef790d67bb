#include "server/ConnectionDefManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/Settings.h"
#include "platform/db/ConnectionManager.h"
#include "platform/http/Value.h"
#include "server/Consts.h"
#include "system/Classes.h"
#include "system/DateTime.h"

namespace tessel {
namespace {

class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbo-defs-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        FPath = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(FPath, ec);
    }
    std::string File(const std::string& name) const { return (FPath / name).string(); }

  private:
    std::filesystem::path FPath;
};

struct ParseCase {
    const char* name;
    const char* text;
    std::function<void(const TConnectionDef&)> check;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseDef : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDef, ReadsTheServersKeys) {
    GetParam().check(ParseConnectionDef(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDef,
    ::testing::Values(
        ParseCase{"empty_text_gives_the_defaults", "",
                  [](const TConnectionDef& d) {
                      EXPECT_TRUE(d.EnableDelete && d.EnableUpdate && d.EnableInsert && d.EnableDDL &&
                                  d.Available);
                      EXPECT_FALSE(d.Pooled);
                      EXPECT_EQ(d.PoolMaximumItems, 200);
                      EXPECT_EQ(d.ModifiedDate, 0.0);
                      EXPECT_EQ(d.DBVersion, 0u);
                  }},
        ParseCase{"default_definition", DefaultConnectionDefString.data(),
                  [](const TConnectionDef& d) {
                      EXPECT_EQ(d.Name, "ORVA");
                      EXPECT_EQ(d.DriverID, "SQLite");
                      EXPECT_EQ(d.Database, "./ORVA.db");
                      EXPECT_TRUE(d.Pooled);
                      EXPECT_TRUE(d.Available);
                  }},
        ParseCase{"only_exact_False_disables",
                  "EnableDelete=false;EnableUpdate=FALSE;EnableInsert=False;EnableDDL=NotFalse;Available=0",
                  [](const TConnectionDef& d) {
                      EXPECT_TRUE(d.EnableDelete);
                      EXPECT_TRUE(d.EnableUpdate);
                      EXPECT_FALSE(d.EnableInsert);
                      EXPECT_FALSE(d.EnableDDL);
                      EXPECT_TRUE(d.Available);
                  }},
        ParseCase{"keys_compare_with_case", "name=x;DRIVERID=PG;pooled=garbage",
                  [](const TConnectionDef& d) {
                      EXPECT_EQ(d.Name, "");
                      EXPECT_EQ(d.DriverID, "");
                  }},
        ParseCase{"description_is_cut_at_a_semicolon", "Description=sales; Available=False;Available=False",
                  [](const TConnectionDef& d) {
                      EXPECT_EQ(d.Description, "sales");
                      EXPECT_FALSE(d.Available);
                  }},
        ParseCase{"later_entries_win_and_value_keeps_equals",
                  "Database=a.db;Database=b=c.db;Pooled=1;Pooled=0",
                  [](const TConnectionDef& d) {
                      EXPECT_EQ(d.Database, "b=c.db");
                      EXPECT_FALSE(d.Pooled);
                  }},
        ParseCase{"entries_without_equals_are_ignored", "Available;;=x;POOL_MaximumItems=12",
                  [](const TConnectionDef& d) {
                      EXPECT_TRUE(d.Available);
                      EXPECT_EQ(d.PoolMaximumItems, 12);
                  }},
        ParseCase{"modified_date_in_local_form", "ModifiedDate=2020-05-01 13:45:10",
                  [](const TConnectionDef& d) {
                      EXPECT_DOUBLE_EQ(d.ModifiedDate, EncodeDateTime(2020, 5, 1, 13, 45, 10));
                  }},
        ParseCase{"modified_date_with_slashes", "ModifiedDate=2020/5/1 8:05",
                  [](const TConnectionDef& d) {
                      EXPECT_DOUBLE_EQ(d.ModifiedDate, EncodeDateTime(2020, 5, 1, 8, 5));
                  }},
        ParseCase{"unparsable_modified_date_is_now", "ModifiedDate=yesterday",
                  [](const TConnectionDef& d) { EXPECT_NEAR(d.ModifiedDate, Now(), 1.0 / 1440); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionDefs, MalformedPoolValuesRaiseTheConversionError) {
    for (const char* text : {"Pooled=Yes please", "Pooled=", "POOL_MaximumItems=ten",
                             "POOL_MaximumItems=99999999999", "POOL_MaximumItems=1.5"}) {
        try {
            ParseConnectionDef(std::string(text) + ";Password=secret");
            FAIL() << text;
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(ParseConnectionDef("Pooled=true").Pooled);
    EXPECT_TRUE(ParseConnectionDef("Pooled=-1").Pooled);
}

// A registry of three definitions: stored in mixed case, in use, and disabled.
class Registry : public ::testing::Test {
  protected:
    void SetUp() override {
        TSettings s(FDir.File("Nimbo.ini"));
        s.SetConnectionDefString("Sales", "DriverID=PG;Name=Sales;Database=sales");
        s.SetConnectionDefString("busy", "DriverID=SQLite;Name=busy;Database=busy.db");
        s.SetConnectionDefString("Old", "DriverID=SQLite;Name=Old;Available=False");
        LoadConnectionDefs(FDefs, s);
        FDefs.at("BUSY").ConnectionCount = 2;
    }
    TempFolder FDir;
    TConnectionDefs FDefs;
};

TEST_F(Registry, LoadKeysByUpperCaseNameAndKeepsTheStoredSpelling) {
    ASSERT_EQ(FDefs.size(), 3u);
    EXPECT_EQ(FDefs.at("SALES").Name, "Sales");
    EXPECT_EQ(FDefs.at("SALES").DriverID, "PG");
    EXPECT_FALSE(FDefs.at("OLD").Available);  // the text's value is kept
    EXPECT_FALSE(FDefs.at("SALES").Disconnected);
}

TEST_F(Registry, CheckFindsAnyCaseAndRefusesUnknownDisconnectedAndDisabled) {
    TConnectionDef d;
    CheckConnectionDef(d, "sales", FDefs);
    EXPECT_EQ(d.Name, "Sales");

    struct Case {
        const char* name;
        const char* message;
    } cases[] = {
        {"nope", "连接名称“NOPE”不存在"}, {"old", "数据库连接名称“Old”已停用"}, {"", "连接名称“”不存在"}};
    for (const auto& c : cases) {
        try {
            CheckConnectionDef(d, c.name, FDefs);
            FAIL() << c.name;
        } catch (const EConnectionDefError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    FDefs.at("SALES").Disconnected = true;
    EXPECT_THROW(
        {
            try {
                CheckConnectionDef(d, "Sales", FDefs);
            } catch (const EConnectionDefError& e) {
                EXPECT_STREQ(e.what(), "无法连接数据库服务");
                throw;
            }
        },
        EConnectionDefError);

    http::Value param = http::Value::NewRecord();
    param.MutableRecord().SetText("ConnectionDefName", "BuSy");
    CheckConnectionDef(d, param, FDefs);
    EXPECT_EQ(d.ConnectionCount, 2);
}

TEST_F(Registry, AddIgnoresAKnownNameAndMakesTheNewOneAvailable) {
    AddConnectionDefName("sales", "DriverID=MySQL", FDefs);
    EXPECT_EQ(FDefs.at("SALES").DriverID, "PG");
    AddConnectionDefName("Extra", "DriverID=MySQL;Available=False;Name=whatever", FDefs);
    const TConnectionDef& d = FDefs.at("EXTRA");
    EXPECT_EQ(d.Name, "EXTRA");
    EXPECT_TRUE(d.Available);
    EXPECT_EQ(d.DriverID, "MySQL");
    EXPECT_THROW(AddConnectionDefName("Bad", "Pooled=perhaps", FDefs), EConvertError);
    EXPECT_EQ(FDefs.count("BAD"), 0u);
}

TEST_F(Registry, DeleteRefusesDefinitionsInUse) {
    std::string error = "stale";
    EXPECT_FALSE(DeleteConnectionDefName("Busy", error, FDefs));
    EXPECT_EQ(error, "数据库连接正在被使用，不允许删除");
    EXPECT_EQ(FDefs.count("BUSY"), 1u);

    EXPECT_TRUE(DeleteConnectionDefName("sAles", error, FDefs));
    EXPECT_EQ(error, "");
    EXPECT_EQ(FDefs.count("SALES"), 0u);

    EXPECT_TRUE(DeleteConnectionDefName("Ghost", error, FDefs));
    EXPECT_EQ(error, "连接名称“Ghost”不存在");
}

// The data server holds the registry lock around its own steps and calls these inside it.
TEST_F(Registry, OperationsRunWhileTheCallerHoldsTheLock) {
    std::lock_guard guard(ConnectionDefsLock());
    TSettings s(FDir.File("Nimbo.ini"));
    LoadConnectionDefs(FDefs, s);
    AddConnectionDefName("More", "DriverID=SQLite", FDefs);
    std::string error;
    EXPECT_TRUE(DeleteConnectionDefName("More", error, FDefs));
    TConnectionDef d;
    CheckConnectionDef(d, "SALES", FDefs);
    EXPECT_EQ(FDefs.size(), 3u);
}

TEST(ConnectionDefs, RegisterStoresTheDefaultDefinitionOnce) {
    TempFolder dir;
    const std::string path = dir.File("Nimbo.ini");
    db::ConnectionManager manager;
    {
        TSettings s(path);
        TConnectionDefTable table = {TConnectionDefRow{}};
        RegisterConnectionDefs(&table, s, manager);
        ASSERT_EQ(table.size(), 1u);
        EXPECT_EQ(table[0].DBNo, 1);
        EXPECT_EQ(table[0].DefName, "ORVA");
        EXPECT_EQ(table[0].DriverID, "SQLite");
        EXPECT_EQ(table[0].Database, "./ORVA.db");
        EXPECT_TRUE(table[0].Pooled);
        EXPECT_TRUE(table[0].Available);
        EXPECT_TRUE(manager.HasDefinition("orva"));
    }
    TSettings again(path);  // written to the file at once
    EXPECT_EQ(again.ConnectionDefCount(), 1);
    EXPECT_EQ(again.ConnectionDefStrings()[0].second, std::string(DefaultConnectionDefString));
    // A new default definition journals through SQLite's write-ahead log.
    EXPECT_NE(again.ConnectionDefStrings()[0].second.find(";JournalMode=WAL;"), std::string::npos);
    RegisterConnectionDefs(nullptr, again, manager);
    EXPECT_EQ(again.ConnectionDefCount(), 1);
}

TEST(ConnectionDefs, AStoredDefinitionKeepsItsJournalMode) {
    TempFolder dir;
    const std::string path = dir.File("Nimbo.ini");
    db::ConnectionManager manager;
    const std::string old = "DriverID=SQLite;Name=ORVA;Database=./ORVA.db;JournalMode=Memory";
    {
        TSettings s(path);
        s.SetConnectionDefString("ORVA", old);
    }
    TSettings again(path);
    RegisterConnectionDefs(nullptr, again, manager);
    ASSERT_EQ(again.ConnectionDefCount(), 1);
    EXPECT_EQ(again.ConnectionDefStrings()[0].second, old);
}

TEST(ConnectionDefs, RegisterDropsDriveLetterPathsToMissingFiles) {
    TempFolder dir;
    const std::string path = dir.File("Nimbo.ini");
    const std::string windowsLike = dir.File("C:\\data\\kept.db");  // exists on this system
    std::ofstream(windowsLike) << "";
    db::ConnectionManager manager;
    {
        TSettings s(path);
        s.SetConnectionDefString("Local", "DriverID=SQLite;Name=Local;Database=./local.db");
        s.SetConnectionDefString("Gone", "DriverID=SQLite;Name=Gone;Database=C:\\data\\gone.db");
        s.SetConnectionDefString("Kept",
                                 "DriverID=SQLite;Name=Kept;Database=" + windowsLike + ";EnableDDL=False");
        s.SetConnectionDefString("Unnamed", "DriverID=SQLite;Database=u.db;POOL_MaximumItems=7;Pooled=True");
        TConnectionDefTable table;
        RegisterConnectionDefs(&table, s, manager);
        ASSERT_EQ(table.size(), 3u);
        EXPECT_EQ(table[0].DefName, "Unnamed");  // walked from the last stored
        EXPECT_EQ(table[0].DBNo, 4);
        EXPECT_EQ(table[0].PoolMaximumItems, 7);
        EXPECT_EQ(table[1].DefName, "Kept");
        EXPECT_FALSE(table[1].EnableDDL);
        EXPECT_EQ(table[2].DefName, "Local");
        EXPECT_EQ(table[2].DBNo, 1);
        EXPECT_FALSE(manager.HasDefinition("Gone"));
        EXPECT_TRUE(manager.HasDefinition("Kept"));
    }
    TSettings again(path);
    std::vector<std::string> lines;
    again.LoadConnectionDefStrings(lines);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_EQ(line.find("Gone"), std::string::npos) << line;
}

TEST(ConnectionDefs, CloseAsksTheManagerForEveryDefinition) {
    TempFolder dir;
    db::ConnectionManager manager;
    TSettings s(dir.File("Nimbo.ini"));
    s.SetConnectionDefString("A", "DriverID=SQLite;Name=A;Database=" + dir.File("a.db") + ";Pooled=True");
    RegisterConnectionDefs(nullptr, s, manager);
    TConnectionDefs defs;
    LoadConnectionDefs(defs, s);
    {
        db::PooledLink link = manager.Acquire("A");
        manager.Release(std::move(link), true);
    }
    EXPECT_EQ(manager.StateOf("A").idle, 1u);
    CloseConnectionDefs(defs, manager);
    EXPECT_EQ(manager.StateOf("A").idle, 0u);
    EXPECT_TRUE(manager.HasDefinition("A"));
}

}  // namespace
}  // namespace tessel
