// Scripts against a live PostgreSQL server: scripts/test-services.sh starts one and exports NIMBO_PG_*.
#include "platform/db/SqlScript.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"
#include "platform/db/Query.h"
#include "tests/platform/db/DbTestSupport.h"

namespace tessel::db {
namespace {

using dbtest::Env;

class PgScriptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NIMBO_SKIP_WITHOUT_PG();
        manager_.AddDefinition("DriverID=PG;Name=PGS;" + dbtest::PgServerEntries() + ";CharacterSet=UTF8");
        connection_ = std::make_unique<Connection>("PGS", &manager_);
        ASSERT_NO_THROW(connection_->Open())
            << "PostgreSQL at " << Env("NIMBO_PG_HOST") << ":" << Env("NIMBO_PG_PORT") << " is unreachable";
        suffix_ = std::to_string(getpid());
    }
    void TearDown() override {
        if (!connection_) return;
        if (connection_->InTransaction()) connection_->Rollback();
        SqlScript cleanup("DROP TABLE IF EXISTS " + T("script_t") + "; DROP FUNCTION IF EXISTS " +
                          T("script_f") + "(int)");
        try {
            cleanup.Execute(*connection_);
        } catch (const std::exception&) {
        }
    }
    std::string T(const std::string& base) const { return base + "_" + suffix_; }
    std::string Text(const std::string& sql) { return dbtest::Scalar(*connection_, sql).AsString(); }

    std::string suffix_;
    ConnectionManager manager_;
    std::unique_ptr<Connection> connection_;
};

TEST_F(PgScriptTest, DollarQuotedFunctionBodyAndDoBlockRunWithTheirOwnSemicolons) {
    const std::string t = T("script_t"), f = T("script_f");
    SqlScript script("CREATE TABLE " + t +
                     " (id int PRIMARY KEY, note text);\n"
                     "CREATE FUNCTION " +
                     f +
                     "(n int) RETURNS text LANGUAGE plpgsql AS $body$\n"
                     "BEGIN\n"
                     "  INSERT INTO " +
                     t +
                     " VALUES (n, 'from f; with '';'' inside');\n"
                     "  RETURN 'done;' || n;\n"
                     "END;\n"
                     "$body$;\n"
                     "DO $do$\n"
                     "BEGIN\n"
                     "  PERFORM " +
                     f +
                     "(1);\n"
                     "  EXECUTE $inner$INSERT INTO " +
                     t +
                     " VALUES (2, 'inner; text')$inner$;\n"
                     "END\n"
                     "$do$;\n"
                     "INSERT INTO " +
                     t + " VALUES (:id, :note);");
    ASSERT_EQ(script.Statements().size(), 4u);
    script.Parameters().ParamByName("id").SetValue(std::int64_t{3});
    script.Parameters().ParamByName("note").SetValue(std::string("参数;"));
    connection_->StartTransaction();
    script.Execute(*connection_);
    connection_->Commit();
    EXPECT_EQ(Text("SELECT string_agg(id || '=' || note, '|' ORDER BY id) FROM " + t),
              "1=from f; with ';' inside|2=inner; text|3=参数;");
    EXPECT_EQ(Text("SELECT " + f + "(4)"), "done;4");
}

TEST_F(PgScriptTest, AFailingStatementCarriesTheServersMessageAndTheRollbackUndoesTheRest) {
    const std::string t = T("script_t");
    SqlScript setup("CREATE TABLE " + t + " (id int PRIMARY KEY)");
    setup.Execute(*connection_);
    SqlScript script("INSERT INTO " + t + " VALUES (1);\nINSERT INTO " + t + " VALUES (2);\nINSERT INTO " +
                     t + " VALUES (1);");
    connection_->StartTransaction();
    try {
        script.Execute(*connection_);
        FAIL() << "ran";
    } catch (const SqlScriptError& e) {
        EXPECT_EQ(e.StatementIndex(), 2u);
        EXPECT_EQ(e.Position().line, 3u);
        EXPECT_EQ(e.SqlState(), "23505") << e.what();  // unique violation
    }
    connection_->Rollback();
    EXPECT_EQ(Text("SELECT count(*) FROM " + t), "0");
}

}  // namespace
}  // namespace tessel::db
