// Statement texts on the live PostgreSQL server: output parameters written back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/db/Command.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"
#include "platform/db/Query.h"
#include "tests/platform/db/DbTestSupport.h"

namespace tessel::db {
namespace {

using dbtest::Exec;
using dbtest::Scalar;

class PgStatementsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NIMBO_SKIP_WITHOUT_PG();
        manager_.AddDefinition("DriverID=PG;Name=PGS;" + dbtest::PgServerEntries());
        Connection probe("PGS", &manager_);
        ASSERT_NO_THROW(probe.Open()) << "the announced PostgreSQL server is unreachable";
        suffix_ = std::to_string(getpid());
    }
    std::string T(const std::string& base) const { return base + "_" + suffix_; }
    std::string suffix_;
    ConnectionManager manager_;
};

TEST_F(PgStatementsTest, OutputParametersOfCallsAndReturningAreWrittenBack) {
    Connection c("PGS", &manager_);
    const std::string bump = T("out_bump"), t = T("out_t");
    Exec(c, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (id serial PRIMARY KEY, name text)");
    Exec(c, "CREATE OR REPLACE PROCEDURE " + bump +
                "(step int, INOUT counter int, INOUT label text) AS $$ BEGIN counter := counter + step; "
                "label := label || '!'; END $$ LANGUAGE plpgsql");
    Command call(c);
    call.SetSQL("CALL " + bump + "(:step, :counter, :label)");
    call.Parameters().ParamByName("step").SetValue(2);
    Param& counter = call.Parameters().ParamByName("counter");
    counter.paramType = ParamType::ptInputOutput;
    counter.dataType = FieldType::ftInteger;
    counter.SetValue(40);
    Param& label = call.Parameters().ParamByName("label");
    label.paramType = ParamType::ptInputOutput;
    label.dataType = FieldType::ftWideString;
    label.SetValue("hi");
    call.Execute();
    EXPECT_EQ(call.Parameters().ParamByName("counter").Value().AsInt64(), 42);
    EXPECT_EQ(call.Parameters().ParamByName("label").Value().AsString(), "hi!");
    EXPECT_EQ(call.Parameters().ParamByName("step").Value().AsInt64(), 2);

    Command insert(c);
    insert.SetSQL("INSERT INTO " + t + " (name) VALUES (:name) RETURNING id AS new_id");
    insert.Parameters().ParamByName("name").SetValue("a");
    insert.Parameters().Add("new_id", FieldType::ftInteger, ParamType::ptOutput);
    EXPECT_EQ(insert.Execute(), 1);
    EXPECT_EQ(insert.Parameters().ParamByName("new_id").Value().AsInt64(), 1);
    insert.Execute();
    EXPECT_EQ(insert.Parameters().ParamByName("new_id").Value().AsInt64(), 2);
    Exec(c, "DROP TABLE " + t + "; DROP PROCEDURE " + bump);
}

// Row counts on one link: RETURNING counts the rows it wrote; DDL, a read and a prepare count 0
// whatever ran before them.
TEST_F(PgStatementsTest, RowCountsOfReturningDdlAndPrepare) {
    Connection c("PGS", &manager_);
    const std::string t = T("counts_t");
    Exec(c, "DROP TABLE IF EXISTS " + t);
    Command cmd(c);
    const struct {
        std::string Sql;
        std::int64_t Rows;
    } cases[] = {
        {"CREATE TABLE " + t + " (id serial PRIMARY KEY, a int)", 0},
        {"INSERT INTO " + t + " (a) VALUES (1), (2), (3) RETURNING id", 3},
        {"CREATE INDEX " + t + "_a ON " + t + " (a)", 0},
        {"UPDATE " + t + " SET a = a + 1 WHERE a < :a", 2},
        {"ALTER TABLE " + t + " ADD COLUMN b int", 0},
        {"SELECT * FROM " + t, 0},
        {"DELETE FROM " + t + " WHERE a = 3 RETURNING id", 2},
        {"DROP TABLE " + t, 0},
    };
    for (const auto& k : cases) {
        cmd.SetSQL(k.Sql);
        if (Param* a = cmd.Parameters().Find("a")) a->SetValue(3);
        EXPECT_EQ(cmd.Execute(), k.Rows) << k.Sql;
    }
    cmd.SetSQL("SELECT 1 WHERE 1 = :a");
    cmd.Prepare();
    EXPECT_EQ(cmd.RowsAffected(), 0);
}

TEST_F(PgStatementsTest, AStatementPastCmdExecTimeoutIsCancelledAndTheLinkWorksOn) {
    Connection c("PGS", &manager_);
    const std::string t = T("timeout_t");
    Exec(c, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (a int)");
    Command slow(c);
    slow.Options().resource.CmdExecTimeout = 1;
    slow.SetSQL("SELECT pg_sleep(20)");
    try {
        slow.Execute();
        ADD_FAILURE() << "the statement finished";
    } catch (const StatementTimeoutError& e) {
        EXPECT_EQ(e.SqlState(), "57014");
        EXPECT_NE(std::string(e.what()).find("CmdExecTimeout (1 ms)"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Scalar(c, "SELECT 42").AsInt64(), 42);

    // A stored routine past its limit as well.
    const std::string sleepy = T("timeout_sleepy");
    Exec(c, "CREATE OR REPLACE FUNCTION " + sleepy + "() RETURNS int AS $$ SELECT 1 FROM pg_sleep(20) $$ LANGUAGE sql");
    const ProcedureInfo routine = c.DescribeProcedure("", sleepy);
    Params none;
    EXPECT_THROW(c.ExecProcedure(routine, none, 1), StatementTimeoutError);
    Exec(c, "DROP FUNCTION " + sleepy + "()");

    // Inside a transaction: the server aborts it; the rollback leaves nothing and the link works on.
    c.StartTransaction();
    Exec(c, "INSERT INTO " + t + " VALUES (1)");
    EXPECT_THROW(slow.Execute(), StatementTimeoutError);
    c.Rollback();
    EXPECT_EQ(Scalar(c, "SELECT count(*) FROM " + t).AsInt64(), 0);
    Exec(c, "DROP TABLE " + t);
}

TEST_F(PgStatementsTest, ColumnDefaultsAreDescribed) {
    Connection c("PGS", &manager_);
    const std::string t = T("defaults_t");
    Exec(c, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t +
                " (id serial PRIMARY KEY, made timestamp DEFAULT now(), note text, n int NOT NULL DEFAULT 0)");
    Query q(c);
    q.SetSQL("SELECT id, made, note, n, 1 AS one FROM " + t);
    q.Open();
    const DataSet& d = q.Data();
    EXPECT_TRUE(d.Field(0).autoIncrement);
    EXPECT_TRUE(d.Field(1).hasDefault);
    EXPECT_FALSE(d.Field(2).hasDefault);
    EXPECT_TRUE(d.Field(3).hasDefault);
    EXPECT_FALSE(d.Field(3).required && !d.Field(3).hasDefault);
    EXPECT_FALSE(d.Field(4).hasDefault);
    Exec(c, "DROP TABLE " + t);
}

}  // namespace
}  // namespace tessel::db
