// The rights bypasses against a real SQLite file: a definition without rights refuses them in the
// rights check, and its links are read-only in SQLite itself (PRAGMA query_only).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/db/ConnectionManager.h"
#include "platform/db/Query.h"
#include "tests/database/RightsFenceSupport.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using rightstest::Bypass;

class SqliteRightsFenceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("nimbo-fence-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        locked_ = rightstest::AddOpenAndLocked(manager_, "DriverID=SQLite;Database=" + (dir_ / "f.db").string());
        open_ = std::make_unique<db::Connection>("OPEN", &manager_);
        rightstest::RunStatement(*open_, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
        rightstest::RunStatement(*open_, "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    }
    void TearDown() override {
        open_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Text(const std::string& sql) { return rightstest::Text(*open_, sql); }
    std::function<std::string()> Rows() {
        return [this] { return Text("SELECT group_concat(id || name) FROM t"); };
    }
    std::function<std::string()> Exists(const fs::path& p) {
        return [p] { return fs::exists(p) ? "exists" : "absent"; };
    }

    fs::path dir_;
    db::ConnectionManager manager_;
    std::string locked_;
    std::unique_ptr<db::Connection> open_;
};

TEST_F(SqliteRightsFenceTest, BypassesAreRefusedAndTheLinkItselfIsReadOnly) {
    db::Connection locked("LOCKED", &manager_);
    rightstest::ExpectNothingHappens(
        locked_, locked,
        {
            Bypass{"PRAGMA user_version = 7", [this] { return Text("PRAGMA user_version"); }},
            Bypass{"PRAGMA query_only = OFF; DELETE FROM t", Rows(), false},
            Bypass{"ATTACH DATABASE '" + (dir_ / "other.db").string() + "' AS o", Exists(dir_ / "other.db"), false},
            Bypass{"VACUUM INTO '" + (dir_ / "copy.db").string() + "'", Exists(dir_ / "copy.db"), false},
            Bypass{"SELECT load_extension('" + (dir_ / "x.so").string() + "')", Rows(), false},
            Bypass{"DELETE FROM t", Rows()},
            Bypass{"\tDELETE FROM t", Rows()},
            Bypass{"WITH x AS (SELECT 1) DELETE FROM t", Rows()},
            Bypass{"REPLACE INTO t VALUES (1, 'x')", Rows()},
            Bypass{"INSERT INTO t VALUES (9, 'z')", Rows()},
            Bypass{"UPDATE t SET name = 'q'", Rows()},
            Bypass{"DROP TABLE t", Rows()},
            Bypass{"CREATE TABLE x (a)", [this] { return Text("SELECT count(*) FROM sqlite_master"); }},
            Bypass{"DELIMITER //\nDELETE FROM t//", Rows(), false},
        });
    // Reads still work on the locked link.
    db::Query q(locked);
    q.SetSQL("SELECT count(*) FROM t");
    q.Open();
    EXPECT_EQ(q.Data().Value(0, 0).AsInt64(), 3);
}

TEST_F(SqliteRightsFenceTest, AWriteThroughTheLockedLinkFailsWithSqlitesOwnError) {
    db::Connection locked("LOCKED", &manager_);
    try {
        rightstest::RunStatement(locked, "DELETE FROM t");
        ADD_FAILURE() << "the delete ran";
    } catch (const db::DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("readonly"), std::string::npos) << e.what();
    }
    // One right on: the definition is not read-only at the database.
    manager_.AddDefinition("Name=SOME;DriverID=SQLite;Database=" + (dir_ / "f.db").string() +
                           ";EnableInsert=False;EnableUpdate=False;EnableDelete=False");
    db::Connection some("SOME", &manager_);
    rightstest::RunStatement(some, "CREATE TABLE made (a)");
    EXPECT_EQ(Text("SELECT count(*) FROM sqlite_master WHERE name = 'made'"), "1");
}

}  // namespace
}  // namespace tessel
