// The trace of a live PostgreSQL link: scripts/test-services.sh starts the server and exports NIMBO_PG_*.
#include "platform/db/Monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/db/Command.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"

namespace tessel::db {
namespace {

std::string Env(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

class VendorRecorder : public MonitorOutput {
  public:
    void MonitorMessage(MonitorEventKind kind, std::string_view, std::string_view objectName,
                        std::string_view message) override {
        if (kind != MonitorEventKind::ekVendor) return;
        std::lock_guard guard(lock_);
        seen_.push_back(std::string(objectName) + " " + std::string(message));
    }
    std::vector<std::string> Seen() {
        std::lock_guard guard(lock_);
        return seen_;
    }

  private:
    std::mutex lock_;
    std::vector<std::string> seen_;
};

TEST(PgMonitor, ServerNoticesAreVendorEventsOfTheTracedConnectionOnly) {
    if (!std::getenv("NIMBO_PG_PORT"))
        GTEST_SKIP() << "NIMBO_PG_PORT not set (run through scripts/test-services.sh)";
    ConnectionManager manager;
    const std::string base = "DriverID=PG;Server=" + Env("NIMBO_PG_HOST", "127.0.0.1") +
                             ";Port=" + Env("NIMBO_PG_PORT") + ";Database=" + Env("NIMBO_PG_DATABASE") +
                             ";User_Name=" + Env("NIMBO_PG_USER") + ";Password=" + Env("NIMBO_PG_PASSWORD") +
                             ";CharacterSet=UTF8";
    manager.AddDefinition(base + ";Name=PGTRACED;MonitorBy=Custom");
    manager.AddDefinition(base + ";Name=PGPLAIN");
    MonitorLink& link = manager.CustomMonitor();
    link.SetTracing(true);
    VendorRecorder out;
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

    run("PGTRACED");  // the default kinds leave vendor messages out
    run("PGPLAIN");
    link.SetEventKinds(kAllMonitorEventKinds);
    run("PGPLAIN");
    EXPECT_TRUE(out.Seen().empty());

    run("PGTRACED");
    EXPECT_EQ(out.Seen(), (std::vector<std::string>{
                              "PGTRACED PG: NOTICE:  table \"" + missing + "\" does not exist, skipping",
                              "PGTRACED PG: NOTICE:  hello 42 from the server"}));
}

}  // namespace
}  // namespace tessel::db
