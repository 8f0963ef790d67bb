// The trace of a live PostgreSQL link: scripts/test-services.sh starts the server and exports NIMBO_PG_*.
#include "platform/db/Monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/Command.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"
#include "platform/db/Query.h"
#include "tests/platform/db/DbTestSupport.h"

namespace tessel::db {
namespace {

std::string PgDefinition(const std::string& extra) {
    return "DriverID=PG;" + dbtest::PgServerEntries() + ";CharacterSet=UTF8;" + extra;
}

// "<object> <message>" of every event, or "<kind> <message>" with withKinds.
class Recorder : public MonitorOutput {
  public:
    explicit Recorder(bool withKinds = false) : withKinds_(withKinds) {}
    void MonitorMessage(MonitorEventKind kind, std::string_view, std::string_view objectName,
                        std::string_view message) override {
        std::lock_guard guard(lock_);
        seen_.push_back(std::string(withKinds_ ? MonitorEventKindName(kind) : objectName) + " " +
                        std::string(message));
    }
    void Clear() {
        std::lock_guard guard(lock_);
        seen_.clear();
    }
    std::vector<std::string> Seen() {
        std::lock_guard guard(lock_);
        return seen_;
    }

  private:
    const bool withKinds_;
    std::mutex lock_;
    std::vector<std::string> seen_;
};

TEST(PgMonitor, ServerNoticesAreVendorEventsOfTheTracedConnectionOnly) {
    NIMBO_SKIP_WITHOUT_PG();
    ConnectionManager manager;
    manager.AddDefinition(PgDefinition("Name=PGTRACED;MonitorBy=Custom"));
    manager.AddDefinition(PgDefinition("Name=PGPLAIN"));
    MonitorLink& link = manager.CustomMonitor();
    link.SetTracing(true);
    Recorder out;
    MonitorAttachment attach(link, out);
    const std::string missing = "monitor_missing_" + std::to_string(getpid());
    auto run = [&](const char* definition) {
        Connection c(definition, &manager);
        Command cmd(c);
        cmd.SetSQL("DROP TABLE IF EXISTS " + missing);
        cmd.Execute();
        cmd.SetSQL("DO $$BEGIN RAISE NOTICE 'hello % from the server', 42; END$$");
        cmd.Execute();
    };
    auto notices = [&] {
        std::vector<std::string> n;
        for (const std::string& e : out.Seen())
            if (e.find("PG: NOTICE") != std::string::npos) n.push_back(e);
        return n;
    };

    run("PGTRACED");  // the default kinds leave vendor messages out
    EXPECT_FALSE(out.Seen().empty());
    EXPECT_TRUE(notices().empty());
    link.SetEventKinds(kAllMonitorEventKinds);
    out.Clear();
    run("PGPLAIN");
    EXPECT_TRUE(out.Seen().empty());

    link.SetEventKinds(MonitorEventKindMask({MonitorEventKind::ekVendor}));
    run("PGTRACED");
    EXPECT_EQ(out.Seen(), (std::vector<std::string>{
                              "PGTRACED PG: NOTICE:  table \"" + missing + "\" does not exist, skipping",
                              "PGTRACED PG: NOTICE:  hello 42 from the server"}));
}

// The server's error text spans lines (`LINE 1:` and the caret under the place); its trace is one
// line, so that it stays one entry of the monitor log.
TEST(PgMonitor, AnErrorOfSeveralLinesIsTracedOnOne) {
    NIMBO_SKIP_WITHOUT_PG();
    ConnectionManager manager;
    manager.AddDefinition(PgDefinition("Name=PGTRACED;MonitorBy=Custom"));
    MonitorLink& link = manager.CustomMonitor();
    link.SetTracing(true);
    link.SetEventKinds(MonitorEventKindMask({MonitorEventKind::ekError}));
    Recorder out(true);
    MonitorAttachment attach(link, out);
    Connection c("PGTRACED", &manager);
    Query q(c);
    q.SetSQL("SELECT * FROM no_such_table_of_the_monitor");
    try {
        q.Open();
        ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find('\n'), std::string::npos)
            << "the server's text has one line now";
    }
    const auto seen = out.Seen();
    ASSERT_FALSE(seen.empty());
    for (const std::string& line : seen) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        EXPECT_NE(line.find("LINE 1: SELECT"), std::string::npos) << line;
    }
}

TEST(PgMonitor, ALostLinkIsALifeCycleEventBeforeItsReplacement) {
    NIMBO_SKIP_WITHOUT_PG();
    ConnectionManager manager;
    manager.AddDefinition(PgDefinition("Name=PGTRACED;MonitorBy=Custom"));
    manager.AddDefinition(PgDefinition("Name=PGADMIN"));
    MonitorLink& link = manager.CustomMonitor();
    link.SetTracing(true);
    link.SetEventKinds(
        MonitorEventKindMask({MonitorEventKind::ekLiveCycle, MonitorEventKind::ekConnService}));
    Connection c("PGTRACED", &manager);
    Connection admin("PGADMIN", &manager);
    auto scalar = [](Connection& on, const std::string& sql) {
        Query q(on);
        q.SetSQL(sql);
        q.Open();
        return q.Data().Value(0, 0).AsInt64();
    };
    const std::int64_t pid = scalar(c, "SELECT pg_backend_pid()");
    Recorder out(true);
    MonitorAttachment attach(link, out);
    scalar(admin, "SELECT pg_terminate_backend(" + std::to_string(pid) + ")::int");
    const std::string gone = "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid);
    for (int i = 0; i < 1000 && scalar(admin, gone) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(scalar(c, "SELECT pg_backend_pid()"), pid);  // a read runs again on a new link
    c.Close();
    const auto seen = out.Seen();
    ASSERT_EQ(seen.size(), 4u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[0], "ekLiveCycle Link closed (lost)");
    EXPECT_EQ(seen[1].rfind("ekConnService Link lost: ", 0), 0u) << seen[1];
    EXPECT_EQ(seen[2], "ekLiveCycle Link opened");
    EXPECT_EQ(seen[3], "ekLiveCycle Link closed");
}

}  // namespace
}  // namespace tessel::db
