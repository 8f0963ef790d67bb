// The database and user plugins on MariaDB (one test running every scenario).
#include "rest/PluginDB.h"

#include "tests/platform/db/DbTestSupport.h"
#include "tests/rest/RestDbSupport.h"

namespace tessel {
namespace {

class RestMySqlTest : public RestDbScenarios {
 protected:
  std::string Definition() override {
    if (!std::getenv("NIMBO_MYSQL_PORT")) return {};
    return "DriverID=MySQL;" + dbtest::MySqlServerEntries() + ";CharacterSet=utf8mb4";
  }
  std::string SchemaFile() override { return "mariadb.sql"; }
};

TEST_F(RestMySqlTest, EveryScenario) {
  QueryFormsAndPaging();
  BadData();
  RightsAndRowLimit();
  ExecuteRollsBackAndBatchInsertsInOneExecution();
  StoredCommandMode();
  DefinitionList();
  Fences();
  LoginRules();
  FailureTable();
}

}  // namespace
}  // namespace tessel
