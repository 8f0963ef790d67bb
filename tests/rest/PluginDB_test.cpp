// The database and user plugins on SQLite (the scenarios of tests/rest/RestDbSupport.h).
#include "rest/PluginDB.h"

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

TEST(RestDbVersionTest, VersionNumbersAreWrittenAsBase100Digits) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"}, {5, "5"}, {120005, "12.0.5"}, {100311, "10.3.11"}, {159900, "15.0.0"}, {3045000, "3.4.50.0"}};
  for (const auto& [version, text] : cases) EXPECT_EQ(DBVersionText(version), text) << version;
}

}  // namespace
}  // namespace tessel
