// Statement texts on the live MariaDB server: output parameters of CALL written back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/db/Command.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"
#include "platform/db/MySqlDriver.h"
#include "platform/db/Query.h"
#include "platform/db/SqlScript.h"
#include "tests/platform/db/DbTestSupport.h"

namespace tessel::db {
namespace {

using dbtest::Exec;
using dbtest::Scalar;

// A statement that runs for minutes (the SEQUENCE engine's tables, ten billion pairs).
constexpr const char* kLong = "SELECT SUM(a.seq * b.seq) FROM seq_1_to_100000 a, seq_1_to_100000 b";

class MySqlStatementsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NIMBO_SKIP_WITHOUT_MYSQL();
        RegisterDriver(MakeMySqlDriver());
        manager_.AddDefinition("DriverID=MySQL;Name=MYS;" + dbtest::MySqlServerEntries());
        Connection probe("MYS", &manager_);
        ASSERT_NO_THROW(probe.Open()) << "the announced MariaDB server is unreachable";
        suffix_ = std::to_string(getpid());
    }
    std::string T(const std::string& base) const { return base + "_" + suffix_; }
    std::string suffix_;
    ConnectionManager manager_;
};

TEST_F(MySqlStatementsTest, OutputParametersOfACallAreWrittenBack) {
    Connection c("MYS", &manager_);
    const std::string acc = T("out_acc");
    Exec(c, "DROP PROCEDURE IF EXISTS " + acc);
    Exec(c, "CREATE PROCEDURE " + acc +
                "(IN step int, INOUT counter int, OUT doubled decimal(10,2)) BEGIN "
                "SELECT step AS echoed; SET counter = counter + step; SET doubled = counter * 2.5; END");
    Command call(c);
    call.SetSQL("CALL " + acc + "(:step, :counter, :doubled)");
    call.Parameters().ParamByName("step").SetValue(2);
    Param& counter = call.Parameters().ParamByName("counter");
    counter.paramType = ParamType::ptInputOutput;
    counter.SetValue(40);
    call.Parameters().ParamByName("doubled").paramType = ParamType::ptOutput;
    call.Execute();
    EXPECT_EQ(call.Parameters().ParamByName("counter").Value().AsInt64(), 42);
    EXPECT_EQ(call.Parameters().ParamByName("doubled").Value().AsDouble(), 105.0);
    EXPECT_EQ(Scalar(c, "SELECT 1").AsInt64(), 1);  // the link is ready again
    Exec(c, "DROP PROCEDURE " + acc);
}

// Row counts on one link: what an INSERT ... RETURNING wrote counts although it answers rows, in
// both the prepared and the text form; a statement that writes nothing (DDL, a prepare) counts 0
// whatever ran before it.
TEST_F(MySqlStatementsTest, RowCountsOfReturningDdlAndPrepare) {
    Connection c("MYS", &manager_);
    const std::string t = T("counts_t");
    Exec(c, "DROP TABLE IF EXISTS " + t);
    Exec(c, "CREATE TABLE " + t + " (id int AUTO_INCREMENT PRIMARY KEY, a int)");
    Command cmd(c);
    const struct {
        std::string Sql;
        std::int64_t Rows;
    } cases[] = {
        {"INSERT INTO " + t + " (a) VALUES (1), (2), (3) RETURNING id", 3},
        {"INSERT INTO " + t + " (a) VALUES (:a), (:a) RETURNING id, a", 2},
        {"CREATE INDEX " + t + "_a ON " + t + " (a)", 0},
        {"DELETE FROM " + t + " WHERE a = 1 RETURNING id", 1},
        {"ALTER TABLE " + t + " ADD COLUMN b int", 0},
        {"UPDATE " + t + " SET b = 1", 4},
        {"DROP INDEX " + t + "_a ON " + t, 0},
        {"SELECT * FROM " + t, 0},
    };
    for (const auto& k : cases) {
        cmd.SetSQL(k.Sql);
        if (Param* a = cmd.Parameters().Find("a")) a->SetValue(7);
        EXPECT_EQ(cmd.Execute(), k.Rows) << k.Sql;
        EXPECT_EQ(cmd.RowsAffected(), k.Rows) << k.Sql;
    }
    cmd.SetSQL("INSERT INTO " + t + " (a) VALUES (5), (6)");
    EXPECT_EQ(cmd.Execute(), 2);
    cmd.SetSQL("SELECT * FROM " + t + " WHERE a = :a");
    cmd.Prepare();
    EXPECT_EQ(cmd.RowsAffected(), 0);
    Exec(c, "DROP TABLE " + t);
}

TEST_F(MySqlStatementsTest, AStatementPastCmdExecTimeoutIsEndedAndTheLinkWorksOn) {
    Connection c("MYS", &manager_);
    const std::string t = T("timeout_t");
    Exec(c, "DROP TABLE IF EXISTS " + t);
    Exec(c, "CREATE TABLE " + t + " (a int) ENGINE=InnoDB");
    Command slow(c);
    slow.Options().resource.CmdExecTimeout = 1;
    slow.SetSQL(kLong);
    try {
        slow.Execute();
        ADD_FAILURE() << "the statement finished";
    } catch (const StatementTimeoutError& e) {
        EXPECT_NE(std::string(e.what()).find("CmdExecTimeout (1 ms)"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Scalar(c, "SELECT 42").AsInt64(), 42);

    // A stored procedure past its limit as well.
    const std::string slowProc = T("timeout_proc");
    Exec(c, "DROP PROCEDURE IF EXISTS " + slowProc);
    Exec(c, "CREATE PROCEDURE " + slowProc + "() BEGIN " + kLong + "; END");
    const ProcedureInfo routine = c.DescribeProcedure("", slowProc);
    Params none;
    EXPECT_THROW(c.ExecProcedure(routine, none, 1), StatementTimeoutError);
    EXPECT_EQ(Scalar(c, "SELECT 42").AsInt64(), 42);
    Exec(c, "DROP PROCEDURE " + slowProc);

    // Inside a transaction: the statement is undone, the caller rolls back the rest.
    c.StartTransaction();
    Exec(c, "INSERT INTO " + t + " VALUES (1)");
    Command slowInsert(c);
    slowInsert.Options().resource.CmdExecTimeout = 1;
    slowInsert.SetSQL("INSERT INTO " + t + " " + kLong);
    EXPECT_THROW(slowInsert.Execute(), StatementTimeoutError);
    c.Rollback();
    EXPECT_EQ(Scalar(c, "SELECT count(*) FROM " + t).AsInt64(), 0);
    Exec(c, "DROP TABLE " + t);
}

TEST_F(MySqlStatementsTest, ScriptsKeepRoutineBodiesWholeAndSayWhatDdlCommittedBeforeAFailure) {
    Connection c("MYS", &manager_);
    const std::string p = T("script_p"), t = T("script_t");
    Exec(c, "DROP PROCEDURE IF EXISTS " + p);
    Exec(c, "DROP TABLE IF EXISTS " + t);
    SqlScript script("CREATE TABLE " + t + " (a int);\nCREATE PROCEDURE " + p +
                         "(IN n int) BEGIN IF n > 0 THEN INSERT INTO " + t + " VALUES (n); END IF; INSERT INTO " + t +
                         " VALUES (n * 10); END;\nCALL " + p + "(2);\nINSERT INTO nope_" + T("x") + " VALUES (1)",
                     ScriptDialectFor("MySQL"));
    ASSERT_EQ(script.Statements().size(), 4u);
    c.StartTransaction();
    try {
        script.Execute(c);
        ADD_FAILURE() << "the script ran to its end";
    } catch (const SqlScriptError& e) {
        EXPECT_EQ(e.StatementIndex(), 3u);
        EXPECT_NE(std::string(e.what()).find("the server committed the DDL of statement(s) 1, 2"), std::string::npos)
            << e.what();
    }
    c.Rollback();
    // The table and the procedure stay: MariaDB committed them when they ran.
    EXPECT_EQ(Scalar(c, "SELECT count(*) FROM information_schema.ROUTINES WHERE ROUTINE_NAME = '" + p + "'").AsInt64(), 1);
    Exec(c, "DROP PROCEDURE " + p);
    Exec(c, "DROP TABLE " + t);
}

TEST_F(MySqlStatementsTest, DefaultsOfNotNullColumnsAreDescribed) {
    Connection c("MYS", &manager_);
    const std::string t = T("defaults_t");
    Exec(c, "DROP TABLE IF EXISTS " + t);
    Exec(c, "CREATE TABLE " + t +
                " (id int AUTO_INCREMENT PRIMARY KEY, n int NOT NULL DEFAULT 0, m int NOT NULL, note text)");
    Query q(c);
    q.SetSQL("SELECT id, n, m, note FROM " + t);
    q.Open();
    const DataSet& d = q.Data();
    EXPECT_TRUE(d.Field(0).autoIncrement);
    EXPECT_FALSE(d.Field(0).hasDefault);
    EXPECT_TRUE(d.Field(1).hasDefault);
    EXPECT_FALSE(d.Field(2).hasDefault);
    EXPECT_FALSE(d.Field(3).hasDefault);
    Exec(c, "DROP TABLE " + t);
}

}  // namespace
}  // namespace tessel::db
