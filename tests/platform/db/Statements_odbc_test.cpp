// Statement texts through ODBC (psqlODBC on the test PostgreSQL server, the SQLite ODBC driver on
// a temp file): output parameters written back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/db/Command.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"
#include "platform/db/Query.h"
#include "platform/db/SqlScript.h"
#include "system/Utils.h"
#include "platform/db/ChangeSetApply.h"
#include "tests/platform/db/ApplyTestSupport.h"
#include "tests/platform/db/DbTestSupport.h"

namespace tessel::db {
namespace {

namespace fs = std::filesystem;
using dbtest::Env;
using dbtest::Exec;

class OdbcStatementsTest : public ::testing::Test {
  protected:
    void TearDown() override {
        c_.reset();
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }
    // A connection through psqlODBC; false (and the test skipped) without the server.
    bool OpenPg() {
        if (!std::getenv("NIMBO_PG_PORT")) return false;
        const std::string lib = dbtest::OdbcDriverLibrary("psqlodbcw.so");
        EXPECT_FALSE(lib.empty()) << "psqlODBC (Debian odbc-postgresql) is not installed";
        ConnectionParams p;
        p.Set("DriverID", "ODBC");
        p.Set("ODBCDriver", lib);
        dbtest::SetPgServerEntries(p);
        params_ = p;
        return Make(p);
    }
    bool OpenSqlite() {
        const std::string lib = dbtest::OdbcDriverLibrary("libsqlite3odbc.so");
        EXPECT_FALSE(lib.empty()) << "the SQLite ODBC driver (Debian libsqliteodbc) is not installed";
        dir_ = fs::temp_directory_path() / ("odbc-statements-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        ConnectionParams p;
        p.Set("DriverID", "ODBC");
        p.Set("ODBCDriver", lib);
        p.Set("Database", (dir_ / "s.db").string());
        params_ = p;
        return Make(p);
    }
    // The same target with the four rights off.
    static ConnectionParams Locked(ConnectionParams p) {
        for (const char* key : {"EnableInsert", "EnableUpdate", "EnableDelete", "EnableDDL"}) p.Set(key, "False");
        return p;
    }
    bool Make(const ConnectionParams& p) {
        c_ = std::make_unique<Connection>();
        c_->SetParams(p);
        EXPECT_NO_THROW(c_->Open()) << p.MaskedText();
        return c_->Connected();
    }
    std::string T(const std::string& base) const { return base + "_" + std::to_string(getpid()); }

    // A write through a link of a definition without rights fails at the database; reads work.
    void ExpectReadOnlyWhenLocked(const std::string& table, const std::string& messagePart) {
        Exec(*c_, "CREATE TABLE " + table + " (id integer PRIMARY KEY, name varchar(20))");
        Exec(*c_, "INSERT INTO " + table + " VALUES (1, 'a')");
        Connection locked;
        locked.SetParams(Locked(params_));
        for (const std::string& write : {"DELETE FROM " + table, "UPDATE " + table + " SET name = 'q'",
                                         "INSERT INTO " + table + " VALUES (2, 'b')", "DROP TABLE " + table}) {
            SCOPED_TRACE(write);
            try {
                Exec(locked, write);
                ADD_FAILURE() << "the write ran";
            } catch (const DatabaseError& e) {
                EXPECT_NE(LowerCase(e.what()).find(messagePart), std::string::npos) << e.what();
            }
        }
        EXPECT_EQ(dbtest::Scalar(locked, "SELECT count(*) FROM " + table).AsInt64(), 1);
        EXPECT_EQ(dbtest::Scalar(*c_, "SELECT name FROM " + table).AsString(), "a");
        Exec(*c_, "DROP TABLE " + table);
    }

    fs::path dir_;
    ConnectionParams params_;
    std::unique_ptr<Connection> c_;
};

TEST_F(OdbcStatementsTest, PsqlOdbcLinksOfADefinitionWithoutRightsAreReadOnly) {
    if (!OpenPg()) GTEST_SKIP() << "NIMBO_PG_PORT not set (run through scripts/test-services.sh)";
    ExpectReadOnlyWhenLocked(T("odbc_fence"), "read-only transaction");
}

TEST_F(OdbcStatementsTest, SqliteOdbcLinksOfADefinitionWithoutRightsAreReadOnly) {
    if (!OpenSqlite()) return;
    ExpectReadOnlyWhenLocked("fence", "readonly");
}

TEST_F(OdbcStatementsTest, PsqlOdbcBoundOutputBuffersAreWrittenBack) {
    if (!OpenPg()) GTEST_SKIP() << "NIMBO_PG_PORT not set (run through scripts/test-services.sh)";
    const std::string tax = T("odbc_out_tax");
    Exec(*c_, "CREATE OR REPLACE FUNCTION " + tax +
                  "(amount integer, rate float8, OUT total float8, OUT tax float8) "
                  "AS $$ SELECT amount * (1 + rate), amount * rate $$ LANGUAGE sql");
    Command call(*c_);
    call.SetSQL("{call " + tax + "(:amount, :rate, :total, :tax)}");
    call.Parameters().ParamByName("amount").SetValue(10);
    call.Parameters().ParamByName("rate").SetValue(0.5);
    for (const char* out : {"total", "tax"}) {
        Param& p = call.Parameters().ParamByName(out);
        p.paramType = ParamType::ptOutput;
        p.dataType = FieldType::ftFloat;
    }
    call.Execute();
    EXPECT_EQ(call.Parameters().ParamByName("total").Value().AsDouble(), 15.0);
    EXPECT_EQ(call.Parameters().ParamByName("tax").Value().AsDouble(), 5.0);
    Exec(*c_, "DROP FUNCTION " + tax + "(integer, float8)");
}

// A statement past CmdExecTimeout is cancelled (SQLCancel) and the link works on.
TEST_F(OdbcStatementsTest, StatementsPastCmdExecTimeoutAreCancelledOnBothDrivers) {
    for (const bool pg : {true, false}) {
        SCOPED_TRACE(pg ? "psqlODBC" : "SQLite ODBC");
        if (pg ? !OpenPg() : !OpenSqlite()) continue;
        Query slow(*c_);
        slow.Options().resource.CmdExecTimeout = 1;
        slow.SetSQL(pg ? "SELECT pg_sleep(20)"
                       : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
                         "SELECT count(*) FROM c");
        try {
            slow.Open();
            ADD_FAILURE() << "the statement finished";
        } catch (const StatementTimeoutError& e) {
            EXPECT_NE(std::string(e.what()).find("CmdExecTimeout (1 ms)"), std::string::npos) << e.what();
        }
        EXPECT_EQ(dbtest::Scalar(*c_, "SELECT 42").AsInt64(), 42);
        c_.reset();
    }
}

// TIME values keep their milliseconds both ways, and generated keys come back after an insert.
TEST_F(OdbcStatementsTest, TimesKeepTheirFractionsAndInsertsGiveTheirKeys) {
    for (const bool pg : {true, false}) {
        SCOPED_TRACE(pg ? "psqlODBC" : "SQLite ODBC");
        if (pg ? !OpenPg() : !OpenSqlite()) continue;
        const std::string t = pg ? T("odbc_times") : "times";
        Exec(*c_, "DROP TABLE IF EXISTS " + t);
        Exec(*c_, "CREATE TABLE " + t + (pg ? " (id serial PRIMARY KEY, at time(3))" : " (id INTEGER PRIMARY KEY, at time)"));
        Command insert(*c_);
        insert.SetSQL("INSERT INTO " + t + " (at) VALUES (:at)");
        Param& at = insert.Parameters().ParamByName("at");
        at.dataType = FieldType::ftTime;
        at.SetValue(Variant::DateTime(EncodeDateTime({1899, 12, 30, 13, 45, 10, 250})));
        insert.Execute();
        insert.Execute();
        if (!pg) {
            EXPECT_EQ(insert.LastInsertId().value_or(0), 2);  // PostgreSQL: ask with RETURNING
        }
        // A change set's inserted row gets its generated key.
        DataSet rows;
        {
            Query q(*c_);
            q.SetSQL("SELECT id, at FROM " + t + " WHERE 1 = 0");
            q.Open();
            rows = q.Data();
        }
        rows.AppendRow({Variant(), Variant::DateTime(EncodeDateTime({1899, 12, 30, 1, 2, 3, 4}))});
        ApplyOptions o;
        o.update.UpdateTableName = t;
        const ApplyResult applied = ApplyChanges(*c_, rows, o);
        ASSERT_TRUE(applied.Ok()) << dbtest::ApplyMessages(applied);
        EXPECT_EQ(applied.generatedFields, std::vector<std::string>{"id"});
        EXPECT_EQ(rows.Value(0, 0).AsInt64(), 3);
        Exec(*c_, "INSERT INTO " + t + " (at) VALUES ('08:09:10.5')");
        Query q(*c_);
        q.SetSQL("SELECT at FROM " + t + " ORDER BY id");
        q.Open();
        ASSERT_EQ(q.Data().RowCount(), 4u);
        EXPECT_EQ(FieldTypeName(q.Data().Field(0).type), "ftTime");
        EXPECT_EQ(DateTimeToIso(q.Data().Value(0, 0).AsDateTime()).substr(11), "13:45:10.250");
        EXPECT_EQ(DateTimeToIso(q.Data().Value(2, 0).AsDateTime()).substr(11), "01:02:03.004");
        EXPECT_EQ(DateTimeToIso(q.Data().Value(3, 0).AsDateTime()).substr(11), "08:09:10.500");
        Exec(*c_, "DROP TABLE " + t);
        c_.reset();
    }
}

// A definition naming MSSQL2000 connects through the SQL Server driver (nothing listens on port 1,
// so the attempt fails at once, with the SQL Server driver's message).
TEST(OdbcMssql2000, ConnectsLikeMssql) {
    EXPECT_EQ(FindDriver("MSSQL2000")->Id(), "MSSQL");
    EXPECT_EQ(FindDriver("mssql2000")->Id(), "MSSQL");
    ConnectionManager manager;
    manager.AddDefinition("Name=OLD;DriverID=MSSQL2000;Server=127.0.0.1;Port=1;Database=Sales;User_Name=sa;"
                          "LoginTimeout=3");
    Connection c("OLD", &manager);
    try {
        c.Open();
        ADD_FAILURE() << "connected to a closed port";
    } catch (const DriverNotAvailableError& e) {
        ADD_FAILURE() << e.what();
    } catch (const ConnectFailedError& e) {
        EXPECT_NE(e.LogText().find("MSSQL: cannot connect to database 'Sales' on 127.0.0.1:1"),
                  std::string::npos)
            << e.LogText();
        EXPECT_EQ(
            std::string(e.what()).rfind("MSSQL: cannot connect through the connection definition 'OLD': ", 0),
            0u)
            << e.what();
    }
    EXPECT_TRUE(ScriptDialectFor("MSSQL2000").bracketIdentifiers);
}

}  // namespace
}  // namespace tessel::db
