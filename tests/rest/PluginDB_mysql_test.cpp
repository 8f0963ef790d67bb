// The database and user plugins on MariaDB. The test account has one database, so every scenario
// runs in this one test (one process) on the fixed table names.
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
};

TEST_F(RestMySqlTest, EveryScenario) {
  QueryFormsAndPaging();
  BadData();
  RightsAndRowLimit();
  ExecuteRollsBackAndBatchInsertsInOneExecution();
  StoredCommandMode();
  DefinitionList();
  LoginRules();
  FailureTable();
}

}  // namespace
}  // namespace tessel
