// SQLite as the oracle of the statement classifier: every statement SQLite itself finds in a text
// (sqlite3_prepare_v2 and its tail) must be read-only when the classifier calls the text read-only.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>

#include "ClassifierOracleCases.h"

namespace tessel::dbtest {
namespace {

class SqliteOracle {
  public:
    SqliteOracle() {
        sqlite3_open(":memory:", &db_);
        sqlite3_exec(db_, "CREATE TABLE guard(id INTEGER PRIMARY KEY, note TEXT); CREATE TABLE E(a)", nullptr,
                     nullptr, nullptr);
    }
    ~SqliteOracle() { sqlite3_close(db_); }

    // The first statement SQLite would run that writes, or "" when none does. Preparing stops at
    // the first statement SQLite cannot read, as running the text would.
    std::string FirstWrite(const std::string& sql) const {
        const char* rest = sql.c_str();
        while (rest && *rest) {
            sqlite3_stmt* stmt = nullptr;
            const char* tail = nullptr;
            if (sqlite3_prepare_v2(db_, rest, -1, &stmt, &tail) != SQLITE_OK) return {};
            if (stmt) {
                const bool readOnly = sqlite3_stmt_readonly(stmt) != 0;
                const std::string text = sqlite3_sql(stmt);
                sqlite3_finalize(stmt);
                if (!readOnly) return text;
            }
            rest = tail;
        }
        return {};
    }

  private:
    sqlite3* db_ = nullptr;
};

TEST(SqlClassifyOracle, SqliteFindsNoWriteInATextCalledReadOnly) {
    const SqliteOracle oracle;
    int readOnly = 0;
    for (const std::string& sql : ClassifierOracleTexts()) {
        if (!ClassifiedReadOnly(sql)) continue;
        ++readOnly;
        EXPECT_EQ(oracle.FirstWrite(sql), "") << "called read-only: " << ::testing::PrintToString(sql);
    }
    EXPECT_GT(readOnly, 20) << "the table should also hold texts that only read";
}

TEST(SqlClassifyOracle, TheOracleSeesWrites) {
    const SqliteOracle oracle;
    EXPECT_EQ(oracle.FirstWrite("SELECT 1; DELETE FROM guard"), " DELETE FROM guard");
    EXPECT_EQ(oracle.FirstWrite("SELECT * FROM guard"), "");
}

}  // namespace
}  // namespace tessel::dbtest
