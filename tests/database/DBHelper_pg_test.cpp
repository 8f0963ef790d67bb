// Pooled database workers on a live PostgreSQL server (scripts/test-services.sh starts one and
// exports NIMBO_PG_*): paged queries and their row counts, key fields, stored procedures with
// outputs, set-returning functions, scripts with dollar-quoted bodies, and the rollback when a worker
// goes back to the pool.
#include "database/DBHelper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "database/DataServerHooks.h"
#include "database/ObjectPooling.h"
#include "database/ParamsOptionsHelper.h"
#include "platform/db/ConnectionManager.h"
#include "platform/http/Value.h"
#include "tests/platform/db/DbTestSupport.h"

namespace tessel {
namespace {

using dbtest::Env;

class DBHelperPgTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NIMBO_SKIP_WITHOUT_PG();
        // Workers use the process-wide manager, as in the server.
        db::ConnectionManager::Instance().AddDefinition("DriverID=PG;Name=" + FDef + ";" +
                                                        dbtest::PgServerEntries() +
                                                        ";CharacterSet=UTF8;Pooled=True;LoginTimeout=10");
        InstallObjectPoolEvents(FPool);
        FPool.Start(true);
        // The server was announced: not reaching it is a failure, not a reason to skip.
        TPooledDBHelper probe(FPool, FDef);
        ASSERT_NO_THROW(probe->Connection().Open()) << "PostgreSQL at " << Env("NIMBO_PG_HOST", "127.0.0.1")
                                                    << ":" << Env("NIMBO_PG_PORT") << " is unreachable";
        FSuffix = std::to_string(::getpid());
    }
    void TearDown() override {
        if (FPool.Active()) {
            TPooledDBHelper worker(FPool, FDef);
            for (const std::string& drop : FDrops) {
                try {
                    Exec(*worker, drop);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << drop << ": " << e.what();
                }
            }
            FPool.Stop();
        }
        db::ConnectionManager::Instance().RemoveDefinition(FDef);
    }

    // A name of this process's own (tests of several processes share the database).
    std::string Name(const std::string& ABase) const { return ABase + "_" + FSuffix; }
    // Run at the end of the test, the last one given first.
    void DropLater(std::string AStatement) { FDrops.insert(FDrops.begin(), std::move(AStatement)); }

    static void Exec(TDBHelper& AWorker, const std::string& ASQL) {
        AWorker.Command().SetSQL(ASQL);
        AWorker.Command().Execute();
    }
    static int64_t Scalar(TDBHelper& AWorker, const std::string& ASQL) {
        db::Query& q = AWorker.Query();
        q.SetSQL(ASQL);
        q.Open();
        return q.Data().Value(0, std::size_t{0}).AsInt64();
    }
    // A table of ACount numbered rows in three groups.
    std::string NumberTable(TDBHelper& AWorker, int ACount) {
        const std::string t = Name("nums");
        Exec(AWorker, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t +
                          " (id int PRIMARY KEY, grp int NOT NULL, name text); INSERT INTO " + t +
                          " SELECT g, g % 3, 'n' || g FROM generate_series(1, " + std::to_string(ACount) +
                          ") g");
        DropLater("DROP TABLE IF EXISTS " + t);
        return t;
    }

    const std::string FDef = "PGWORK";
    TObjectPool FPool;
    std::string FSuffix;
    std::vector<std::string> FDrops;
};

TEST_F(DBHelperPgTest, PagedQueriesAndTheirRowCounts) {
    TPooledDBHelper worker(FPool, FDef);
    const std::string t = NumberTable(*worker, 25);
    struct Case {
        int64_t skip, max;
        std::vector<int64_t> ids;
    };
    for (const Case& c : {Case{-1, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, Case{10, 5, {11, 12, 13, 14, 15}},
                          Case{20, 10, {21, 22, 23, 24, 25}}, Case{30, 10, {}}}) {
        db::Query& q = worker->Query();
        q.SetSQL("SELECT id, name FROM " + t + " ORDER BY id");
        q.Options().fetch.RecsSkip = c.skip;
        q.Options().fetch.RecsMax = c.max;
        EXPECT_EQ(worker->GetRowCount(), 25) << c.skip;  // the page window does not shrink the count
        q.SetSQL("SELECT id, name FROM " + t + " ORDER BY id");
        q.Open();
        std::vector<int64_t> ids;
        for (std::size_t row = 0; row < q.Data().RowCount(); ++row)
            ids.push_back(q.Data().Value(row, "id").AsInt64());
        EXPECT_EQ(ids, c.ids) << "skip " << c.skip << " max " << c.max;
    }

    // Counts of statements with parameters, groups and distinct values, as the server counts them.
    worker->Query().Options().fetch.RecsSkip = -1;
    worker->Query().Options().fetch.RecsMax = -1;
    db::Params params;
    params.Add("g").SetValue(db::Variant(2LL));
    http::Record call;
    call.SetStream("Params", TFDParamsHelper::SaveToStream(params));
    worker->Query().SetSQL("SELECT * FROM " + t + " WHERE grp = :g ORDER BY id DESC");
    EXPECT_EQ(worker->GetRowCount(&call), 8);
    worker->Query().SetSQL("SELECT grp, COUNT(*) FROM " + t + " GROUP BY grp ORDER BY grp");
    EXPECT_EQ(worker->GetRowCount(), 3);
    worker->Query().SetSQL("SELECT DISTINCT grp FROM " + t);
    EXPECT_EQ(worker->GetRowCount(), 3);
    EXPECT_GE(worker->GetServerVersion(), 100000u);  // PostgreSQL 10 or later
}

TEST_F(DBHelperPgTest, KeyFieldNamesOfTheTableTheSelectReads) {
    TPooledDBHelper worker(FPool, FDef);
    const std::string orders = Name("orders"), notes = Name("notes");
    Exec(*worker, "DROP TABLE IF EXISTS " + orders + ", " + notes + "; CREATE TABLE " + orders +
                      " (region text, no int, note text, PRIMARY KEY (region, no)); CREATE TABLE " + notes +
                      " (body text)");
    DropLater("DROP TABLE IF EXISTS " + orders + ", " + notes);
    struct Case {
        std::string sql, keys;
    };
    for (const Case& c : {Case{"SELECT * FROM " + orders, "region;no"},
                          Case{"select note from " + orders + " where no > 3 order by no", "region;no"},
                          Case{"SELECT o.note FROM public." + orders + " o ORDER BY 1", "region;no"},
                          Case{"SELECT * FROM " + notes, ""}, Case{"SELECT 1", ""}}) {
        EXPECT_EQ(worker->GetKeyFieldNames(c.sql), c.keys) << c.sql;
    }
}

TEST_F(DBHelperPgTest, StoredProceduresArePreparedAndRunWithTheirOutputs) {
    TPooledDBHelper worker(FPool, FDef);
    const std::string tax = Name("add_tax"), bump = Name("bump"), log = Name("bump_log");
    Exec(*worker, "DROP TABLE IF EXISTS " + log + "; CREATE TABLE " + log + " (msg text);" +
                      "CREATE OR REPLACE FUNCTION " + tax +
                      "(amount numeric, rate numeric, OUT total numeric, OUT tax numeric) "
                      "AS $$ SELECT amount * (1 + rate), amount * rate $$ LANGUAGE sql;"
                      "CREATE OR REPLACE PROCEDURE " +
                      bump + "(msg text, INOUT counter int) AS $$ BEGIN INSERT INTO " + log +
                      " VALUES (msg); counter := counter + 1; END $$ LANGUAGE plpgsql");
    DropLater("DROP TABLE IF EXISTS " + log);
    DropLater("DROP FUNCTION IF EXISTS " + tax + "(numeric, numeric)");
    DropLater("DROP PROCEDURE IF EXISTS " + bump + "(text, int)");

    TDBStoredProc& sp = worker->StoredProc();
    sp.StoredProcName = tax;
    sp.Parameters().Add("amount").SetValue(db::Variant(10LL));  // kept by Prepare
    sp.Prepare();
    ASSERT_EQ(sp.Parameters().size(), 4u);
    const char* names[] = {"amount", "rate", "total", "tax"};
    const db::ParamType kinds[] = {db::ParamType::ptInput, db::ParamType::ptInput, db::ParamType::ptOutput,
                                   db::ParamType::ptOutput};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sp.Parameters()[i].name, names[i]);
        EXPECT_EQ(db::ParamTypeName(sp.Parameters()[i].paramType), db::ParamTypeName(kinds[i])) << names[i];
    }
    sp.Parameters().ParamByName("rate").SetValue(db::Variant("0.5"));
    sp.ExecProc();
    EXPECT_DOUBLE_EQ(sp.Parameters().ParamByName("total").Value().AsDouble(), 15.0);
    EXPECT_DOUBLE_EQ(sp.Parameters().ParamByName("tax").Value().AsDouble(), 5.0);
    // The outputs travel back to the client in the parameter stream.
    const db::Params back = [&] {
        db::Params p;
        TFDParamsHelper::LoadFromStream(p, TFDParamsHelper::SaveToStream(sp.Parameters()));
        return p;
    }();
    EXPECT_DOUBLE_EQ(back.ParamByName("total").Value().AsDouble(), 15.0);

    // A procedure whose input-output argument comes back changed; the text is bound, never run.
    sp.ClearProcedure();
    sp.StoredProcName = bump;
    sp.Prepare();
    const std::string hostile = "x'); DROP TABLE " + log + "; --";
    sp.Parameters().ParamByName("msg").SetValue(db::Variant(hostile));
    sp.Parameters().ParamByName("counter").SetValue(db::Variant(41LL));
    sp.ExecProc();
    EXPECT_EQ(sp.Parameters().ParamByName("counter").Value().AsInt64(), 42);
    worker->Query().SetSQL("SELECT msg FROM " + log);
    worker->Query().Open();
    ASSERT_EQ(worker->Query().Data().RowCount(), 1u);
    EXPECT_EQ(worker->Query().Data().Value(0, "msg").AsString(), hostile);

    // An unknown routine names itself.
    sp.ClearProcedure();
    sp.StoredProcName = Name("no_such_routine");
    try {
        sp.Prepare();
        ADD_FAILURE() << "an unknown routine was prepared";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(sp.StoredProcName), std::string::npos) << e.what();
    }
}

TEST_F(DBHelperPgTest, ASetReturningFunctionOpensItsRows) {
    TPooledDBHelper worker(FPool, FDef);
    const std::string rows = Name("some_rows");
    Exec(*worker, "CREATE OR REPLACE FUNCTION " + rows +
                      "(n int) RETURNS TABLE (k int, label text) "
                      "AS $$ SELECT g, 'row ' || g FROM generate_series(1, n) g $$ LANGUAGE sql");
    DropLater("DROP FUNCTION IF EXISTS " + rows + "(int)");
    TDBStoredProc& sp = worker->StoredProc();
    sp.StoredProcName = rows;
    sp.Prepare();
    for (int64_t n : {3, 0}) {
        sp.Parameters().ParamByName("n").SetValue(db::Variant(n));
        sp.Open();
        ASSERT_TRUE(sp.Active());
        db::DataSet& data = sp.Data();
        ASSERT_EQ(data.RowCount(), static_cast<std::size_t>(n));
        ASSERT_GE(data.FieldCount(), 2u);
        EXPECT_EQ(data.Field(0).name, "k");
        EXPECT_EQ(data.Field(1).name, "label");
        if (n == 3) {
            EXPECT_EQ(data.Value(2, "label").AsString(), "row 3");
        }
        sp.Close();
        EXPECT_FALSE(sp.Active());
    }
}

// PostgreSQL aborts a transaction at its first error: a worker given back in that state would
// fail every statement of its next borrower.
TEST_F(DBHelperPgTest, ReleaseRollsBackOpenAndAbortedTransactions) {
    std::string t;
    {
        TPooledDBHelper worker(FPool, FDef);
        t = NumberTable(*worker, 2);
    }
    FPool.SetAutoGrow(false);  // every borrower below gets the same single free worker
    struct Case {
        const char* what;
        bool fail;
    };
    for (const Case& c : {Case{"open", false}, Case{"aborted", true}}) {
        TDBHelper* lent = nullptr;
        {
            TPooledDBHelper worker(FPool, FDef);
            lent = worker.Get();
            worker->StartTransaction();
            Exec(*worker, "INSERT INTO " + t + " VALUES (100, 1, 'uncommitted')");
            if (c.fail) {
                EXPECT_THROW(Exec(*worker, "INSERT INTO " + t + " VALUES (100, 1, 'duplicate')"),
                             std::exception);
            }
            EXPECT_TRUE(worker->Connection().InTransaction());
        }  // released: rolled back, connection closed
        EXPECT_FALSE(lent->Connection().InTransaction()) << c.what;
        EXPECT_FALSE(lent->Connection().Connected()) << c.what;

        std::vector<std::unique_ptr<TPooledDBHelper>> all;
        TDBHelper* next = nullptr;
        for (int i = 0; i < FPool.PoolSize(); ++i) {
            all.push_back(std::make_unique<TPooledDBHelper>(FPool, FDef));
            if (all.back()->Get() == lent) next = lent;
        }
        ASSERT_EQ(next, lent) << "the released worker was not lent again";
        EXPECT_EQ(Scalar(*next, "SELECT COUNT(*) FROM " + t), 2) << c.what;
        EXPECT_FALSE(next->Connection().InTransaction()) << c.what;
    }
}

TEST_F(DBHelperPgTest, AScriptCreatesAFunctionWhoseDollarQuotedBodyHoldsSemicolons) {
    TPooledDBHelper worker(FPool, FDef);
    const std::string t = Name("script_t"), f = Name("script_f"), g = Name("script_g");
    DropLater("DROP TABLE IF EXISTS " + t);
    DropLater("DROP FUNCTION IF EXISTS " + f + "(bigint)");
    DropLater("DROP FUNCTION IF EXISTS " + g + "()");
    TDBScript& script = worker->Script();
    script.SetSQL("CREATE TABLE " + t + " (v bigint, note text);\n"
                  "CREATE FUNCTION " + f + "(x bigint) RETURNS bigint LANGUAGE plpgsql AS $body$\n"
                  "DECLARE y bigint;  -- ; inside the body\n"
                  "BEGIN\n"
                  "  y := x + 1;\n"
                  "  INSERT INTO " + t + " (v, note) VALUES (0, $n$a;b$n$);\n"
                  "  RETURN y;\n"
                  "END\n"
                  "$body$;\n"
                  "INSERT INTO " + t + " (v, note) VALUES (" + f + "(:x), 'after; the body')");
    script.Parameters().Add("x").SetValue(db::Variant(41LL));
    ASSERT_EQ(script.Statements().size(), 3u);
    EXPECT_TRUE(script.Statements()[1].text.ends_with("END\n$body$")) << script.Statements()[1].text;
    worker->StartTransaction();
    script.Validate();
    EXPECT_EQ(script.ExecuteAll(), 1);
    worker->Commit();
    EXPECT_EQ(Scalar(*worker, "SELECT v FROM " + t + " WHERE note = 'after; the body'"), 42);
    EXPECT_EQ(Scalar(*worker, "SELECT COUNT(*) FROM " + t + " WHERE note = 'a;b'"), 1);

    // A failing third statement undoes the function and the row of the first two.
    script.SetSQL("CREATE FUNCTION " + g + "() RETURNS int LANGUAGE sql AS $$ SELECT 1; $$;\n"
                  "INSERT INTO " + t + " VALUES (7, 'undone');\n"
                  "SELECT nosuch_column FROM " + t);
    worker->StartTransaction();
    try {
        script.ExecuteAll();
        ADD_FAILURE() << "a select of a missing column ran";
    } catch (const db::SqlScriptError& e) {
        EXPECT_EQ(e.StatementIndex(), 2u);
        EXPECT_EQ(e.Position().line, 3u);
        EXPECT_NE(std::string(e.what()).find("nosuch_column"), std::string::npos) << e.what();
    }
    worker->Rollback();
    EXPECT_EQ(Scalar(*worker, "SELECT COUNT(*) FROM " + t), 2);
    EXPECT_EQ(Scalar(*worker, "SELECT COUNT(*) FROM pg_proc WHERE proname = '" + g + "'"), 0);
}

}  // namespace
}  // namespace tessel
