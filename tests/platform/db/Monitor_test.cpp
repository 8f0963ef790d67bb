#include "platform/db/Monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/ChangeSetApply.h"
#include "platform/db/Command.h"
#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "platform/db/SqlScript.h"
#include "platform/db/TraceHooks.h"

namespace tessel::db {
namespace {

namespace fs = std::filesystem;

// Keeps what it is told, thread-safe.
class Recorder : public MonitorOutput {
  public:
    void MonitorMessage(MonitorEventKind kind, std::string_view className, std::string_view objectName,
                        std::string_view message) override {
        std::lock_guard guard(lock_);
        seen_.push_back({kind, std::string(className), std::string(objectName), std::string(message)});
    }
    struct Event {
        MonitorEventKind kind;
        std::string className, objectName, message;
    };
    std::vector<Event> Seen() {
        std::lock_guard guard(lock_);
        return seen_;
    }
    std::vector<std::string> Messages(MonitorEventKind kind) {
        std::vector<std::string> out;
        for (const Event& e : Seen())
            if (e.kind == kind) out.push_back(e.message);
        return out;
    }

  private:
    std::mutex lock_;
    std::vector<Event> seen_;
};

class MonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("tessel-monitor-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
        manager_.AddDefinition("DriverID=SQLite;Name=TRACED;MonitorBy=Custom;Database=" +
                               (dir_ / "a.db").string());
        manager_.AddDefinition("DriverID=SQLite;Name=PLAIN;Database=" + (dir_ / "b.db").string());
        manager_.AddDefinition("DriverID=SQLite;Name=OTHER;MonitorBy=FlatFile;Database=" +
                               (dir_ / "c.db").string());
        link().SetTracing(true);
        link().SetEventKinds(kAllMonitorEventKinds);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    MonitorLink& link() { return manager_.CustomMonitor(); }
    void Work(const char* definition) {
        Connection c(definition, &manager_);
        c.StartTransaction();
        SqlScript script(
            "CREATE TABLE IF NOT EXISTS t (a INTEGER);\nINSERT INTO t VALUES (:a);\nSELECT * FROM t");
        script.Parameters().ParamByName("a").SetValue(std::int64_t{1});
        script.Execute(c);
        c.Commit();
        Command bad(c);
        bad.SetSQL("SELECT * FROM missing");
        EXPECT_THROW(bad.Execute(), DatabaseError);
    }

    fs::path dir_;
    ConnectionManager manager_;
};

TEST_F(MonitorTest, OnlyCustomMonitoredDefinitionsReachTheOutput) {
    Recorder out;
    MonitorAttachment attach(link(), out);
    Work("PLAIN");
    Work("OTHER");
    EXPECT_TRUE(out.Seen().empty());

    Work("TRACED");
    const auto seen = out.Seen();
    ASSERT_FALSE(seen.empty());
    for (const auto& e : seen) {
        EXPECT_EQ(e.className, "Connection");
        EXPECT_EQ(e.objectName, "TRACED");
    }
    // The statements of a script, each traced as it runs, in order.
    EXPECT_EQ(out.Messages(MonitorEventKind::ekCmdExecute),
              (std::vector<std::string>{"Execute: CREATE TABLE IF NOT EXISTS t (a INTEGER)",
                                        "Execute: INSERT INTO t VALUES (:a)", "Execute: SELECT * FROM t",
                                        "Execute: SELECT * FROM missing"}));
    const auto errors = out.Messages(MonitorEventKind::ekError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("no such table: missing"), std::string::npos) << errors[0];
    EXPECT_EQ(out.Messages(MonitorEventKind::ekConnTransact),
              (std::vector<std::string>{"StartTransaction", "Commit"}));
}

TEST_F(MonitorTest, TheFirstUseOfAClosedConnectionIsTraced) {
    Recorder out;
    MonitorAttachment attach(link(), out);
    {
        Connection c("TRACED", &manager_);  // opened by its first statement
        Command cmd(c);
        cmd.SetSQL("SELECT 1");
        cmd.Execute();
    }
    {
        Connection c("TRACED", &manager_);  // opened by its transaction
        c.StartTransaction();
        c.Rollback();
    }
    EXPECT_EQ(out.Messages(MonitorEventKind::ekCmdExecute), (std::vector<std::string>{"Execute: SELECT 1"}));
    EXPECT_EQ(out.Messages(MonitorEventKind::ekConnTransact),
              (std::vector<std::string>{"StartTransaction", "Rollback"}));
    EXPECT_EQ(out.Messages(MonitorEventKind::ekConnConnect),
              (std::vector<std::string>{"Open: driver SQLite", "Close", "Open: driver SQLite", "Close"}));
}

TEST_F(MonitorTest, EventKindMaskAndTracingSwitchChooseWhatIsReported) {
    Recorder out;
    MonitorAttachment attach(link(), out);
    link().SetEventKinds(MonitorEventKindMask({MonitorEventKind::ekError}));  // the setting value 2
    Work("TRACED");
    auto seen = out.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, MonitorEventKind::ekError);

    link().SetEventKinds(kAllMonitorEventKinds);
    link().SetTracing(false);
    Work("PLAIN");
    Connection c("TRACED", &manager_);
    Command cmd(c);
    cmd.SetSQL("SELECT 1");
    cmd.Execute();
    EXPECT_EQ(out.Seen().size(), 1u);
}

TEST_F(MonitorTest, DetachedOutputIsNeverCalledAgainAndANewerAttachmentStays) {
    Recorder first, second;
    auto a = std::make_unique<MonitorAttachment>(link(), first);
    auto b = std::make_unique<MonitorAttachment>(link(), second);  // replaces the first
    a.reset();                                                     // must not remove the second
    Work("TRACED");
    EXPECT_TRUE(first.Seen().empty());
    EXPECT_FALSE(second.Seen().empty());
    b.reset();
    const std::size_t before = second.Seen().size();
    Work("TRACED");
    EXPECT_EQ(second.Seen().size(), before);
}

TEST_F(MonitorTest, DetachWaitsForCallsInProgressOnOtherThreads) {
    // The output is destroyed right after its attachment, while four threads keep tracing.
    std::atomic<bool> stop = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            Connection c("TRACED", &manager_);
            Command cmd(c);
            cmd.SetSQL("SELECT 1");
            for (int n = 0; n < 5000 && !stop; ++n) cmd.Execute();
        });
    }
    for (int round = 0; round < 50; ++round) {
        auto out = std::make_unique<Recorder>();
        auto attach = std::make_unique<MonitorAttachment>(link(), *out);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        attach.reset();
        out.reset();  // a call after the detach would touch freed memory
    }
    stop = true;
    for (auto& t : threads) t.join();
}

TEST_F(MonitorTest, OpenAndCloseOfTheLinkAreLifeCycleEvents) {
    manager_.AddDefinition("DriverID=SQLite;Name=POOLED;Pooled=True;MonitorBy=Custom;Database=" +
                           (dir_ / "p.db").string());
    link().SetEventKinds(
        MonitorEventKindMask({MonitorEventKind::ekLiveCycle, MonitorEventKind::ekConnConnect}));
    struct Case {
        const char* definition;
        std::vector<std::string> expected;  // "<kind> <message>", in order
    };
    const Case cases[] = {
        {"TRACED",
         {"ekLiveCycle Link opened", "ekConnConnect Open: driver SQLite", "ekConnConnect Close",
          "ekLiveCycle Link closed"}},
        {"POOLED",
         {"ekLiveCycle Link taken from the pool", "ekConnConnect Open: driver SQLite", "ekConnConnect Close",
          "ekLiveCycle Link given back to the pool"}},
        {"PLAIN", {}},
        {"OTHER", {}},
    };
    for (const Case& c : cases) {
        Recorder out;
        MonitorAttachment attach(link(), out);
        {
            Connection conn(c.definition, &manager_);
            conn.Open();
            conn.Open();  // already open: no second event
            conn.Close();
            conn.Close();
        }
        std::vector<std::string> seen;
        for (const auto& e : out.Seen())
            seen.push_back(std::string(MonitorEventKindName(e.kind)) + " " + e.message);
        EXPECT_EQ(seen, c.expected) << c.definition;
    }
}

// One inserted and one deleted row of a table whose rows hold texts that must never show in a trace.
void ApplyInsertAndDelete(Connection& c) {
    Command setup(c);
    setup.SetSQL("CREATE TABLE IF NOT EXISTS people (id INTEGER PRIMARY KEY, name TEXT); DELETE FROM people");
    setup.Execute();
    setup.SetSQL("INSERT INTO people VALUES (1, :name)");
    setup.Parameters().ParamByName("name").SetValue(std::string("secret-old"));
    setup.Execute();
    Query q(c);
    q.SetSQL("SELECT id, name FROM people");
    q.Open();
    DataSet ds = q.Data();
    ds.AppendRow({2, "secret-new"});
    ds.DeleteRow(0);
    ApplyOptions o;
    o.update.UpdateTableName = "people";
    const ApplyResult r = ApplyChanges(c, ds, o);
    ASSERT_TRUE(r.Ok());
    ASSERT_EQ(r.applied, 2u);
}

TEST_F(MonitorTest, ApplyTracesEachGeneratedStatementWithItsRowStateAndNoValues) {
    Recorder out;
    MonitorAttachment attach(link(), out);
    for (const char* untraced : {"PLAIN", "OTHER"}) {
        Connection c(untraced, &manager_);
        ApplyInsertAndDelete(c);
    }
    EXPECT_TRUE(out.Seen().empty());

    Connection c("TRACED", &manager_);
    ApplyInsertAndDelete(c);
    const std::vector<std::string> updates = out.Messages(MonitorEventKind::ekAdaptUpdate);
    EXPECT_EQ(updates, (std::vector<std::string>{
                           "Apply inserted row: INSERT INTO \"people\" (\"id\", \"name\") VALUES (:v0, :v1)",
                           "Apply deleted row: DELETE FROM \"people\" WHERE \"id\" = :o0"}));
    // Each is reported just before the execution of the same statement; nothing else of the apply is.
    const auto seen = out.Seen();
    std::size_t matched = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].message.find("secret-"), std::string::npos) << seen[i].message;
        if (seen[i].kind != MonitorEventKind::ekAdaptUpdate) continue;
        const std::string sql = seen[i].message.substr(seen[i].message.find(": ") + 2);
        bool executed = false;
        for (std::size_t j = i + 1; j < seen.size() && !executed; ++j)
            if (seen[j].kind == MonitorEventKind::ekAdaptUpdate)
                break;
            else
                executed =
                    seen[j].kind == MonitorEventKind::ekCmdExecute && seen[j].message == "Execute: " + sql;
        EXPECT_TRUE(executed) << sql;
        ++matched;
    }
    EXPECT_EQ(matched, 2u);

    // Statements run on the connection after the apply are not updates.
    Command after(c);
    after.SetSQL("DELETE FROM people");
    after.Execute();
    EXPECT_EQ(out.Messages(MonitorEventKind::ekAdaptUpdate).size(), 2u);
}

TEST_F(MonitorTest, DriverMessagesReachOnlyTheTracedConnectionWorkingOnThisThread) {
    Recorder out;
    MonitorAttachment attach(link(), out);
    ReportVendorMessage("X", "outside any connection");  // dropped
    Connection traced("TRACED", &manager_);
    traced.Open();
    ReportVendorMessage("X", "between calls");  // no driver call in progress: dropped
    EXPECT_TRUE(out.Messages(MonitorEventKind::ekVendor).empty());
}

TEST(MonitorEventKinds, MasksAndNamesFollowTheKindOrder) {
    EXPECT_EQ(MonitorEventKindMask({MonitorEventKind::ekError, MonitorEventKind::ekConnConnect,
                                    MonitorEventKind::ekCmdPrepare, MonitorEventKind::ekCmdExecute,
                                    MonitorEventKind::ekCmdDataIn, MonitorEventKind::ekCmdDataOut,
                                    MonitorEventKind::ekAdaptUpdate}),
              MonitorLink::kDefaultKinds);
    EXPECT_EQ(kAllMonitorEventKinds & ~MonitorEventKindBit(MonitorEventKind::ekVendor),
              3071u);  // settings default
    EXPECT_EQ(MonitorEventKindNames(2), "ekError");
    EXPECT_EQ(MonitorEventKindNames(0), "");
    EXPECT_EQ(MonitorEventKindNames(0xFFFFFFFFu).substr(0, 23), "ekLiveCycle,ekError,ekC");
    for (int i = 0; i < kMonitorEventKindCount; ++i) {
        const auto kind = static_cast<MonitorEventKind>(i);
        EXPECT_EQ(MonitorEventKindByName(MonitorEventKindNames(1u << i)), kind);
    }
    EXPECT_EQ(MonitorEventKindByName("EKCOMPONENT"), MonitorEventKind::ekComponent);
    EXPECT_EQ(MonitorEventKindByName("ekNothing"), std::nullopt);
    EXPECT_EQ(MonitorEventKindNames(0xFFF).find("ekComponent"), MonitorEventKindNames(0xFFF).size() - 11);
}

}  // namespace
}  // namespace tessel::db
