// CmdExecTimeout on SQLite: a statement past it is interrupted with a timeout error naming the
// limit, nothing of it stays, and the connection works on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/db/Command.h"
#include "platform/db/ConnectionManager.h"
#include "platform/db/Query.h"
#include "tests/platform/db/DbTestSupport.h"

namespace tessel::db {
namespace {

namespace fs = std::filesystem;

// A statement that runs for seconds.
constexpr const char* kLong =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) SELECT count(*) FROM c";

TEST(SqliteTimeout, ALongStatementIsInterruptedAndTheConnectionWorksOn) {
    const fs::path dir = fs::temp_directory_path() / ("tessel-timeout-" + std::to_string(getpid()));
    fs::create_directories(dir);
    ConnectionManager manager;
    manager.AddDefinition("DriverID=SQLite;Name=T;Database=" + (dir / "t.db").string());
    Connection c("T", &manager);
    dbtest::Exec(c, "CREATE TABLE t (a int)");

    Query q(c);
    q.Options().resource.CmdExecTimeout = 1;
    q.SetSQL(kLong);
    try {
        q.Open();
        ADD_FAILURE() << "the statement finished";
    } catch (const StatementTimeoutError& e) {
        EXPECT_NE(std::string(e.what()).find("CmdExecTimeout (1 ms)"), std::string::npos) << e.what();
    }
    EXPECT_EQ(dbtest::Scalar(c, "SELECT 41 + 1").AsInt64(), 42);

    // Inside a transaction: the caller rolls back and nothing of it stays.
    c.StartTransaction();
    dbtest::Exec(c, "INSERT INTO t VALUES (1)");
    Command cmd(c);
    cmd.Options().resource.CmdExecTimeout = 1;
    cmd.SetSQL(std::string("INSERT INTO t ") + kLong);
    EXPECT_THROW(cmd.Execute(), StatementTimeoutError);
    c.Rollback();
    EXPECT_FALSE(c.InTransaction());
    EXPECT_EQ(dbtest::Scalar(c, "SELECT count(*) FROM t").AsInt64(), 0);

    // The same command without a limit (the default) runs to its end.
    cmd.Options().resource.CmdExecTimeout = 0xFFFFFFFFLL;
    cmd.SetSQL("INSERT INTO t SELECT 5");
    EXPECT_EQ(cmd.Execute(), 1);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tessel::db
