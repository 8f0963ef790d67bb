// PostgreSQL as the oracle of the statement classifier: a text the classifier calls read-only runs
// inside a read-only transaction that is rolled back; the server must never refuse one of its
// statements for writing, and the guard table must keep its rows.
#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ClassifierOracleCases.h"
#include "DbTestSupport.h"

namespace tessel::dbtest {
namespace {

struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

class PgOracle : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string host = Env("NIMBO_PG_HOST", "127.0.0.1"), port = Env("NIMBO_PG_PORT"),
                          dbname = Env("NIMBO_PG_DATABASE"), user = Env("NIMBO_PG_USER"),
                          password = Env("NIMBO_PG_PASSWORD");
        const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
        const char* values[] = {host.c_str(), port.c_str(), dbname.c_str(), user.c_str(), password.c_str(), nullptr};
        conn_.reset(PQconnectdbParams(keys, values, 0));
        ASSERT_EQ(PQstatus(conn_.get()), CONNECTION_OK)
            << "PostgreSQL at " << host << ":" << port << " is unreachable: " << PQerrorMessage(conn_.get());
        Run("DROP TABLE IF EXISTS guard; CREATE TABLE guard(id int PRIMARY KEY, note text);"
            "INSERT INTO guard VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    }
    void TearDown() override {
        if (conn_) Run("DROP TABLE IF EXISTS guard");
    }

    Result Run(const std::string& sql) { return Result(PQexec(conn_.get(), sql.c_str())); }

    std::string GuardRows() {
        Result r = Run("SELECT count(*) FROM guard");
        return PQresultStatus(r.get()) == PGRES_TUPLES_OK ? PQgetvalue(r.get(), 0, 0) : "?";
    }

    std::unique_ptr<PGconn, ConnDeleter> conn_;
};

TEST_F(PgOracle, AReadOnlyTransactionRefusesNothingInATextCalledReadOnly) {
    int readOnly = 0;
    for (const std::string& sql : ClassifierOracleTexts()) {
        if (!ClassifiedReadOnly(sql)) continue;
        ++readOnly;
        Run("BEGIN TRANSACTION READ ONLY");
        Result r = Run(sql);
        const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
        EXPECT_NE(std::string(state ? state : ""), "25006")  // read_only_sql_transaction
            << "called read-only, but PostgreSQL found a write: " << ::testing::PrintToString(sql);
        Run("ROLLBACK");
        ASSERT_EQ(GuardRows(), "3") << "rows changed by: " << ::testing::PrintToString(sql);
    }
    EXPECT_GT(readOnly, 20);
    // The oracle itself: a write inside the transaction is refused.
    Run("BEGIN TRANSACTION READ ONLY");
    Result r = Run("SELECT 1; DELETE FROM guard");
    const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
    EXPECT_EQ(std::string(state ? state : ""), "25006");
    Run("ROLLBACK");
}

}  // namespace
}  // namespace tessel::dbtest
