// The database and user plugins on PostgreSQL.
#include "rest/PluginDB.h"

#include "tests/platform/db/DbTestSupport.h"
#include "tests/rest/RestDbSupport.h"

namespace tessel {
namespace {

class RestPgTest : public RestDbScenarios {
 protected:
  std::string Definition() override {
    if (!std::getenv("NIMBO_PG_PORT")) return {};
    return "DriverID=PG;" + dbtest::PgServerEntries() + ";CharacterSet=UTF8";
  }
  std::string SchemaFile() override { return "postgresql.sql"; }
};

TEST_F(RestPgTest, QueryFormsAndPaging) { QueryFormsAndPaging(); }
TEST_F(RestPgTest, BadData) { BadData(); }
TEST_F(RestPgTest, RightsAndRowLimit) { RightsAndRowLimit(); }
TEST_F(RestPgTest, ExecuteRollsBackAndBatchInsertsInOneExecution) { ExecuteRollsBackAndBatchInsertsInOneExecution(); }
TEST_F(RestPgTest, StoredCommandMode) { StoredCommandMode(); }
TEST_F(RestPgTest, DefinitionList) { DefinitionList(); }
TEST_F(RestPgTest, Fences) { Fences(); }
TEST_F(RestPgTest, LoginRules) { LoginRules(); }
TEST_F(RestPgTest, FailureTable) { FailureTable(); }

TEST_F(RestPgTest, StoredFunctionsAndProceduresRunWithTheirParameters) {
  Exec("CREATE FUNCTION add_one(a integer) RETURNS integer AS 'SELECT a + 1' LANGUAGE SQL");
  Exec("CREATE FUNCTION list_items(lim integer) RETURNS TABLE(id integer, name varchar) AS "
       "'SELECT id, name FROM Items ORDER BY id LIMIT lim' LANGUAGE SQL");
  const std::string token = Login("alice");
  const http::Value f = Rest("/rest/db/storedproc", token,
                             R"({"db_name":"RESTDB","proc_name":"add_one","method":" EXEC_FUNC ",)"
                             R"("params":[{"name":"a","value":41}]})").Json();
  ASSERT_EQ(f["status"].AsInteger(), 0) << f.DebugString();
  bool found = false;
  for (const http::Value& p : f["params"].AsArray()) found = found || p["value"].AsInteger() == 42;
  EXPECT_TRUE(found) << f.DebugString();

  const http::Value o = Rest("/rest/db/storedproc", token,
                             R"({"db_name":"RESTDB","proc_name":"list_items","method":"open_proc",)"
                             R"("params":[{"name":"lim","value":3}]})").Json();
  ASSERT_EQ(o["status"].AsInteger(), 0) << o.DebugString();
  EXPECT_EQ(o["data"].AsArray().Count(), 3u);
  EXPECT_EQ(o["meta"].AsArray().Count(), 2u);
  EXPECT_EQ(Rest("/rest/db/storedproc", token, R"({"db_name":"RESTDB","proc_name":"no_such_proc","method":"exec_proc"})")
                .Json()["status"].AsInteger(), 4);
  Exec("DROP FUNCTION list_items(integer)");
  Exec("DROP FUNCTION add_one(integer)");
}

// A procedure's OUT and INOUT values come back in "params", and what it wrote stays written.
TEST_F(RestPgTest, ProcedureReturnsItsOutputParameters) {
  CreateRoutine("CREATE PROCEDURE add_pair(a integer, b integer, OUT total integer, INOUT tally integer) "
                "LANGUAGE SQL AS 'INSERT INTO Audit VALUES (a, ''pair''); SELECT a + b, tally + 1'",
                "DROP PROCEDURE IF EXISTS add_pair(integer, integer, integer, integer)");
  ProcedureOutputs();
}

}  // namespace
}  // namespace tessel
