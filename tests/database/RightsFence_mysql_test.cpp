// The rights bypasses against the live MariaDB server: a definition without rights refuses them in
// the rights check, and its links run every transaction read-only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/db/ConnectionManager.h"
#include "platform/db/MySqlDriver.h"
#include "platform/db/Query.h"
#include "tests/database/RightsFenceSupport.h"
#include "tests/platform/db/DbTestSupport.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using rightstest::Bypass;

class MySqlRightsFenceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NIMBO_SKIP_WITHOUT_MYSQL();
        db::RegisterDriver(db::MakeMySqlDriver());
        locked_ = rightstest::AddOpenAndLocked(manager_, "DriverID=MySQL;" + dbtest::MySqlServerEntries());
        open_ = std::make_unique<db::Connection>("OPEN", &manager_);
        ASSERT_NO_THROW(open_->Open()) << "the announced MariaDB server is unreachable";
        t_ = "fence_" + std::to_string(getpid());
        rightstest::RunStatement(*open_, "DROP TABLE IF EXISTS " + t_);
        rightstest::RunStatement(*open_, "CREATE TABLE " + t_ + " (id int PRIMARY KEY, name text) ENGINE=InnoDB");
        rightstest::RunStatement(*open_, "INSERT INTO " + t_ + " VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    }
    void TearDown() override {
        if (open_) rightstest::RunStatement(*open_, "DROP TABLE IF EXISTS " + t_);
        open_.reset();
    }
    std::string Text(const std::string& sql) { return rightstest::Text(*open_, sql); }
    std::function<std::string()> Rows() {
        return [this] { return Text("SELECT group_concat(id, name ORDER BY id) FROM " + t_); };
    }

    db::ConnectionManager manager_;
    std::string locked_, t_;
    std::unique_ptr<db::Connection> open_;
};

TEST_F(MySqlRightsFenceTest, BypassesAreRefusedAndTheLinkItselfIsReadOnly) {
    db::Connection locked("LOCKED", &manager_);
    const std::string t = t_;
    const fs::path out = fs::temp_directory_path() / ("nimbo-fence-outfile-" + std::to_string(getpid()));
    rightstest::ExpectNothingHappens(
        locked_, locked,
        {
            Bypass{"SET SESSION TRANSACTION READ WRITE; DELETE FROM " + t, Rows(), false},
            Bypass{"SET SESSION tx_read_only = 0; DELETE FROM " + t, Rows(), false},
            Bypass{"SELECT * FROM " + t + " INTO OUTFILE '" + out.string() + "'",
                   [out] { return fs::exists(out) ? "exists" : "absent"; }, false},
            Bypass{"SELECT 1; /*M! DELETE FROM " + t + " */", Rows()},
            Bypass{"/*M!100000 DELETE FROM " + t + " */", Rows()},
            Bypass{"/*!50000 DELETE FROM " + t + " */", Rows()},
            Bypass{"PREPARE fence_s FROM 'DELETE FROM " + t + "'; EXECUTE fence_s", Rows()},
            Bypass{"EXECUTE IMMEDIATE 'DELETE FROM " + t + "'", Rows()},
            Bypass{"SET STATEMENT max_statement_time = 10 FOR DELETE FROM " + t, Rows()},
            Bypass{"REPLACE INTO " + t + " VALUES (1, 'x')", Rows()},
            Bypass{"DELETE FROM " + t, Rows()},
            Bypass{"# note\nDELETE FROM " + t, Rows()},
            Bypass{"INSERT INTO " + t + " VALUES (9, 'z') ON DUPLICATE KEY UPDATE name = 'q'", Rows()},
            Bypass{"DROP TABLE " + t, [this] {
                       return Text("SELECT count(*) FROM information_schema.TABLES WHERE TABLE_NAME = '" + t_ + "'");
                   }},
        });
    EXPECT_EQ(dbtest::Scalar(locked, "SELECT count(*) FROM " + t).AsInt64(), 3);  // reads still work
}

TEST_F(MySqlRightsFenceTest, AWriteThroughTheLockedLinkFailsWithTheServersOwnError) {
    db::Connection locked("LOCKED", &manager_);
    try {
        rightstest::RunStatement(locked, "UPDATE " + t_ + " SET name = 'q'");
        ADD_FAILURE() << "the update ran";
    } catch (const db::DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("READ ONLY"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Rows()(), "1a,2b,3c");
}

}  // namespace
}  // namespace tessel
