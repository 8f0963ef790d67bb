// The rights bypasses against the live PostgreSQL server: a definition without rights refuses them
// in the rights check, and its links run every transaction read-only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/db/ConnectionManager.h"
#include "platform/db/Query.h"
#include "tests/database/RightsFenceSupport.h"
#include "tests/platform/db/DbTestSupport.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using rightstest::Bypass;

class PgRightsFenceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NIMBO_SKIP_WITHOUT_PG();
        locked_ = rightstest::AddOpenAndLocked(manager_, "DriverID=PG;" + dbtest::PgServerEntries());
        open_ = std::make_unique<db::Connection>("OPEN", &manager_);
        ASSERT_NO_THROW(open_->Open()) << "the announced PostgreSQL server is unreachable";
        t_ = "fence_" + std::to_string(getpid());
        rightstest::RunStatement(*open_, "DROP TABLE IF EXISTS " + t_ + "; DROP SEQUENCE IF EXISTS " + t_ +
                                             "_s; CREATE TABLE " + t_ + " (id int PRIMARY KEY, name text); " +
                                             "INSERT INTO " + t_ + " VALUES (1, 'a'), (2, 'b'), (3, 'c'); " +
                                             "CREATE SEQUENCE " + t_ + "_s");
    }
    void TearDown() override {
        if (open_) rightstest::RunStatement(*open_, "DROP TABLE IF EXISTS " + t_ + "; DROP SEQUENCE IF EXISTS " + t_ + "_s");
        open_.reset();
        for (const fs::path& p : files_) fs::remove(p);
    }
    std::string Text(const std::string& sql) { return rightstest::Text(*open_, sql); }
    std::function<std::string()> Rows() {
        return [this] { return Text("SELECT string_agg(id || name, ',' ORDER BY id) FROM " + t_); };
    }
    std::function<std::string()> Exists(const fs::path& p) {
        files_.push_back(p);
        return [p] { return fs::exists(p) ? "exists" : "absent"; };
    }

    db::ConnectionManager manager_;
    std::string locked_, t_;
    std::unique_ptr<db::Connection> open_;
    std::vector<fs::path> files_;
};

TEST_F(PgRightsFenceTest, BypassesAreRefusedAndTheLinkItselfIsReadOnly) {
    db::Connection locked("LOCKED", &manager_);
    const fs::path ran = fs::temp_directory_path() / ("nimbo-fence-program-" + std::to_string(getpid()));
    const fs::path copied = fs::temp_directory_path() / ("nimbo-fence-copy-" + std::to_string(getpid()));
    const std::string t = t_;
    rightstest::ExpectNothingHappens(
        locked_, locked,
        {
            // What the read-only fence cannot stop by itself: only the check (and a login without
            // superuser rights) keeps them out.
            Bypass{"COPY (SELECT 1) TO PROGRAM 'touch " + ran.string() + "'", Exists(ran), false},
            Bypass{"COPY " + t + " TO '" + copied.string() + "'", Exists(copied), false},
            Bypass{"SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE; DELETE FROM " + t, Rows(), false},
            Bypass{"SET default_transaction_read_only = off; DELETE FROM " + t, Rows(), false},
            Bypass{"SELECT set_config('default_transaction_read_only', 'off', false); DELETE FROM " + t, Rows(),
                   false},
            Bypass{"BEGIN READ WRITE; DELETE FROM " + t + "; COMMIT", Rows(), false},
            Bypass{"RESET ALL; DELETE FROM " + t, Rows(), false},
            // A read-only transaction lets a server-side lo_import write a large object.
            Bypass{"SELECT lo_import('/etc/hostname')",
                   [this] { return Text("SELECT count(*) FROM pg_largeobject_metadata"); }, false},
            // What both fences stop.
            Bypass{"DO 'BEGIN DELETE FROM " + t + "; END'", Rows()},
            Bypass{"PREPARE fence_s AS DELETE FROM " + t + "; EXECUTE fence_s", Rows()},
            Bypass{"SELECT nextval('" + t + "_s')", [this] { return Text("SELECT last_value FROM " + t_ + "_s"); }},
            Bypass{"WITH d AS (DELETE FROM " + t + " RETURNING *) SELECT * FROM d", Rows()},
            Bypass{"SELECT 1; DELETE FROM " + t, Rows()},
            Bypass{"TRUNCATE " + t, Rows()},
            Bypass{"CREATE TABLE " + t + "_x (a int)",
                   [this] { return Text("SELECT count(*) FROM pg_class WHERE relname = '" + t_ + "_x'"); }},
        });
    if (locked.Connected()) rightstest::RunStatement(locked, "DEALLOCATE ALL");
    EXPECT_EQ(dbtest::Scalar(locked, "SELECT count(*) FROM " + t).AsInt64(), 3);  // reads still work
}

TEST_F(PgRightsFenceTest, AWriteThroughTheLockedLinkFailsWithTheServersOwnError) {
    db::Connection locked("LOCKED", &manager_);
    try {
        rightstest::RunStatement(locked, "DELETE FROM " + t_);
        ADD_FAILURE() << "the delete ran";
    } catch (const db::DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("read-only transaction"), std::string::npos) << e.what();
        EXPECT_EQ(e.SqlState(), "25006");
    }
    EXPECT_EQ(Rows()(), "1a,2b,3c");
}

}  // namespace
}  // namespace tessel
