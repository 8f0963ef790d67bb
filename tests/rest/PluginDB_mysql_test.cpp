// The database and user plugins on MariaDB (one test running every shared scenario).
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

// A procedure with IN, OUT and INOUT parameters, a function's value, and a procedure's rows.
TEST_F(RestMySqlTest, StoredRoutinesRunWithTheirParameters) {
  CreateRoutine("CREATE PROCEDURE add_pair(IN a INT, IN b INT, OUT total INT, INOUT tally INT) BEGIN "
                "INSERT INTO Audit VALUES (a, 'pair'); SET total = a + b; SET tally = tally + 1; END",
                "DROP PROCEDURE IF EXISTS add_pair");
  CreateRoutine("CREATE FUNCTION add_one(a INT) RETURNS INT DETERMINISTIC RETURN a + 1",
                "DROP FUNCTION IF EXISTS add_one");
  CreateRoutine("CREATE PROCEDURE list_items(IN lim INT) SELECT id, name FROM Items ORDER BY id LIMIT lim",
                "DROP PROCEDURE IF EXISTS list_items");
  ProcedureOutputs();
  const std::string token = Login("alice");

  const http::Value f = Rest("/rest/db/storedproc", token,
                             R"({"db_name":"RESTDB","proc_name":"add_one","method":"exec_func",)"
                             R"("params":[{"name":"a","value":41}]})").Json();
  ASSERT_EQ(f["status"].AsInteger(), 0) << f.DebugString();
  EXPECT_EQ(ParamValue(f, "Result").AsInteger(), 42) << f.DebugString();

  const http::Value o = Rest("/rest/db/storedproc", token,
                             R"({"db_name":"RESTDB","proc_name":"list_items","method":"open_proc",)"
                             R"("params":[{"name":"lim","value":3}]})").Json();
  ASSERT_EQ(o["status"].AsInteger(), 0) << o.DebugString();
  ASSERT_EQ(o["data"].AsArray().Count(), 3u) << o.DebugString();
  EXPECT_EQ(o["meta"].AsArray().Count(), 2u);
  EXPECT_EQ(At(At(o["data"], 2), 1).AsText(), "item3") << o.DebugString();

  const http::Value missing = Rest("/rest/db/storedproc", token,
                                   R"({"db_name":"RESTDB","proc_name":"no_such_proc","method":"exec_proc"})").Json();
  EXPECT_EQ(missing["status"].AsInteger(), 4);
  EXPECT_NE(missing["message"].AsText().find("no_such_proc"), std::string::npos) << missing.DebugString();
}

}  // namespace
}  // namespace tessel
