// The database and user plugins on SQLite (the scenarios of tests/rest/RestDbSupport.h).
#include "rest/PluginDB.h"

#include <stdexcept>

#include "tests/rest/RestDbSupport.h"

namespace tessel {
namespace {

class RestSqliteTest : public RestDbScenarios {
 protected:
  std::string Definition() override { return "DriverID=SQLite;Database=" + (FFolder.Path() / "rest.db").string(); }
  std::string SchemaFile() override { return "sqlite.sql"; }
  std::string TextType() override { return "TEXT"; }
};

TEST_F(RestSqliteTest, QueryFormsAndPaging) { QueryFormsAndPaging(); }
TEST_F(RestSqliteTest, BadData) { BadData(); }
TEST_F(RestSqliteTest, RightsAndRowLimit) { RightsAndRowLimit(); }
TEST_F(RestSqliteTest, ExecuteRollsBackAndBatchInsertsInOneExecution) { ExecuteRollsBackAndBatchInsertsInOneExecution(); }
TEST_F(RestSqliteTest, StoredCommandMode) { StoredCommandMode(); }
TEST_F(RestSqliteTest, DefinitionList) { DefinitionList(); }
TEST_F(RestSqliteTest, Fences) { Fences(); }
TEST_F(RestSqliteTest, LoginRules) { LoginRules(); }
TEST_F(RestSqliteTest, FailureTable) { FailureTable(); }

TEST_F(RestSqliteTest, StoredProceduresOnADatabaseWithoutThemAnswerStatus4) {
  const std::string token = Login("alice");
  const http::Value v = Rest("/rest/db/storedproc", token, R"({"db_name":"RESTDB","proc_name":"p","method":"exec_proc"})").Json();
  EXPECT_EQ(v["status"].AsInteger(), 4);
  EXPECT_FALSE(v["message"].AsText().empty());
}

TEST(RestLoginTableTest, HoldsAtMost100000NamesDroppingTheOldest) {
  TUserLoginPlugin plugin;
  for (std::size_t i = 0; i <= TUserLoginPlugin::kMaxEntries; ++i) plugin.SetValidateCode("u" + std::to_string(i), "1");
  EXPECT_EQ(plugin.FailureEntries(), TUserLoginPlugin::kMaxEntries);
}

// The users' rows are read again once older than the maximum age or forgotten; rows not found are
// never kept, a failing read keeps nothing, and the cache stays bounded.
TEST(RestUserCacheTest, RowsAreReadAgainWhenOldForgottenOrMissing) {
  TRestUserCache::Clock::time_point now{};
  TRestUserCache cache(std::chrono::seconds(2), [&] { return now; });
  int reads = 0;
  bool mayDelete = false;
  std::string name = "bob";
  auto read = [&] {
    ++reads;
    TUser u;
    u.UserName = name;
    u.EnableDelete = mayDelete;
    return u;
  };
  auto get = [&](const std::string& definition = "RESTDB") { return cache.Get(definition, "bob", read); };

  EXPECT_FALSE(get().EnableDelete);
  mayDelete = true;  // the operator grants a right
  now += std::chrono::milliseconds(1999);
  EXPECT_FALSE(get().EnableDelete) << "still the kept row";
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(cache.Get("restdb", "bob", read).EnableDelete) << "definition names have no case";
  EXPECT_TRUE(cache.Get("RESTDB", "BOB", read).EnableDelete) << "user names keep theirs";
  EXPECT_EQ(reads, 2);
  now += std::chrono::milliseconds(1);
  EXPECT_TRUE(get().EnableDelete) << "two seconds old: read again";
  EXPECT_EQ(reads, 3);
  mayDelete = false;
  cache.Forget("RESTDB", "bob");  // a new login
  EXPECT_FALSE(get().EnableDelete);
  EXPECT_TRUE(get("OTHER").UserName == "bob");
  EXPECT_EQ(reads, 5);

  // A removed user: the empty row is answered and never kept.
  now += std::chrono::seconds(2);
  name.clear();
  EXPECT_TRUE(get().UserName.empty());
  EXPECT_TRUE(get().UserName.empty());
  EXPECT_EQ(reads, 7);
  EXPECT_THROW(cache.Get("RESTDB", "bob", []() -> TUser { throw std::runtime_error("no Users table"); }),
               std::runtime_error);

  // Bounded: a full cache drops its stale rows, and when none is stale, all of them.
  name = "x";
  for (std::size_t i = 0; i < TRestUserCache::kMaxEntries; ++i) cache.Get("D", std::to_string(i), read);
  EXPECT_EQ(cache.Size(), TRestUserCache::kMaxEntries);
  cache.Get("D", "one more", read);
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(RestDbVersionTest, VersionNumbersAreWrittenAsBase100Digits) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"}, {5, "5"}, {120005, "12.0.5"}, {100311, "10.3.11"}, {159900, "15.0.0"}, {3045000, "3.4.50.0"}};
  for (const auto& [version, text] : cases) EXPECT_EQ(DBVersionText(version), text) << version;
}

}  // namespace
}  // namespace tessel
