// The database hooks of the data server on a real listener with a temp settings file and SQLite
// definitions: the worker pool lives from StartListen to StopListen, the SQL log options follow
// the settings, and the connection check marks, logs and recovers definitions.
#include "database/DataServerHooks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/Settings.h"
#include "database/ObjectPooling.h"
#include "platform/db/Command.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"
#include "platform/db/Query.h"
#include "server/ConnectionDefManager.h"
#include "server/DataServer.h"
#include "server/LogWriter.h"
#include "server/OpsProvider.h"
#include "tests/server/LogTestSupport.h"
#include "tests/server/ServerTestSupport.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

std::size_t CountLines(const std::vector<std::string>& ALines, const std::string& APart) {
    return static_cast<std::size_t>(std::count_if(ALines.begin(), ALines.end(), [&](const std::string& l) {
        return l.find(APart) != std::string::npos;
    }));
}

TConnectionDef Registered(const std::string& AName) {
    std::lock_guard guard(ConnectionDefsLock());
    return TGlobal::ConnectionDefs.at(AName);
}

class DataServerHooksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FSettings = FFolder.NewSettings();
        fs::create_directories(FFolder.Path() / "work");
        // WORK opens; LATER's folder does not exist yet, so SQLite cannot create its file; OFF
        // could not open either but is switched off.
        FSettings->SetConnectionDefString("WORK", Definition("WORK", "work/work.db", true));
        FSettings->SetConnectionDefString("LATER", Definition("LATER", "later/later.db", true));
        FSettings->SetConnectionDefString("OFF", Definition("OFF", "nowhere/off.db", false));
        RegisterConnectionDefs(nullptr, *FSettings, db::ConnectionManager::Instance());
        TDataServer::Hooks() = {};
        InstallDatabaseHooks();
        FServer = std::make_unique<TDataServer>(FSettings.get());
        TakeLogLines();
    }
    void TearDown() override {
        if (FServer->IsListening()) FServer->StopListen();
        FServer.reset();
        TDataServer::Hooks() = {};
        for (const char* name : {"WORK", "LATER", "OFF"})
            db::ConnectionManager::Instance().RemoveDefinition(name);
        std::lock_guard guard(ConnectionDefsLock());
        TGlobal::ConnectionDefs.clear();
    }

    std::string Definition(const std::string& AName, const std::string& AFile, bool AAvailable) const {
        return "DriverID=SQLite;Name=" + AName + ";Database=" + (FFolder.Path() / AFile).string() +
               ";Pooled=True;Available=" + (AAvailable ? "True" : "False");
    }

    void Start() { ASSERT_TRUE(FServer->StartListen()); }

    TTempFolder FFolder;
    std::unique_ptr<TSettings> FSettings;
    std::unique_ptr<TDataServer> FServer;
};

TEST_F(DataServerHooksTest, TheWorkerPoolLivesFromStartListenToStopListen) {
    for (int run = 0; run < 2; ++run) {  // a second start after a stop lends again
        Start();
        ASSERT_TRUE(GetObjectPool().Active());
        EXPECT_FALSE(GetObjectPool().RaiseExceptions());  // misuse is ignored while listening
        {
            TPooledDBHelper worker(GetObjectPool(), "work");
            EXPECT_EQ(worker->ConnectionDefName(), "work");
            worker->Command().SetSQL("CREATE TABLE IF NOT EXISTS t (a INT); INSERT INTO t VALUES (1)");
            worker->Command().Execute();
            worker->Query().SetSQL("SELECT COUNT(*) FROM t");
            worker->Query().Open();
            EXPECT_EQ(worker->Query().Data().Value(0, std::size_t{0}).AsInt64(), run + 1);
            EXPECT_EQ(GetObjectPool().UsageCount(), 1);
        }
        EXPECT_EQ(GetObjectPool().UsageCount(), 0);

        FServer->StopListen();
        EXPECT_FALSE(GetObjectPool().Active());
        try {
            TPooledDBHelper worker(GetObjectPool(), "WORK");
            ADD_FAILURE() << "a stopped pool lent a worker";
        } catch (const EObjectPoolError& e) {
            EXPECT_STREQ(e.what(), "Cannot acquire an object before calling Start");
        }
    }
}

TEST_F(DataServerHooksTest, InstallingLeavesTheMonitorHookAndStartListenSetsTheLogOptions) {
    bool monitorCalled = false;
    TDataServer::Hooks().ConfigureSQLMonitor = [&](bool, std::uint32_t) { monitorCalled = true; };
    InstallDatabaseHooks();
    ASSERT_TRUE(TDataServer::Hooks().ConfigureSQLMonitor);

    struct Case {
        int setting;
        std::uint32_t options;
    };
    for (const Case& c : {Case{5, 5u}, Case{0, 0u}, Case{31, 31u}, Case{1028, 4u}}) {
        FSettings->SetSQLLogOptions(c.setting);
        Start();
        EXPECT_EQ(GetSQLLogOptions(), c.options) << c.setting;
        FServer->StopListen();
    }
    EXPECT_TRUE(monitorCalled);
    SetSQLLogOptions(0xFFFFu);  // only the five known bits are kept
    EXPECT_EQ(GetSQLLogOptions(), 31u);
}

TEST_F(DataServerHooksTest, TheCheckMarksLogsAndRecoversDefinitions) {
    Start();
    // Idle pooled links of WORK, to see them closed when WORK is lost.
    {
        db::Connection link("WORK");
        link.Open();
    }
    ASSERT_EQ(db::ConnectionManager::Instance().StateOf("WORK").idle, 1u);

    ASSERT_TRUE(TDataServer::Hooks().CheckConnections);
    TDataServer::Hooks().CheckConnections(*FServer);
    EXPECT_FALSE(Registered("WORK").Disconnected);
    EXPECT_GT(Registered("WORK").DBVersion, 3000000u);  // SQLite 3.x.y
    EXPECT_TRUE(Registered("LATER").Disconnected);
    EXPECT_EQ(Registered("LATER").DBVersion, 0u);
    EXPECT_FALSE(Registered("OFF").Disconnected);  // switched off: never probed
    std::vector<std::string> lines = TakeLogLines();
    EXPECT_EQ(CountLines(lines, "数据库连接“LATER”无法打开："), 1u);
    EXPECT_EQ(CountLines(lines, "“WORK”"), 0u);
    EXPECT_EQ(CountLines(lines, "“OFF”"), 0u);
    // A call naming the lost definition is refused.
    TConnectionDef def;
    try {
        CheckConnectionDef(def, "later");
        ADD_FAILURE() << "a lost definition passed the check";
    } catch (const EConnectionDefError& e) {
        EXPECT_STREQ(e.what(), "无法连接数据库服务");
    }

    // Still lost: marked again, but not logged at every tick.
    TDataServer::Hooks().CheckConnections(*FServer);
    EXPECT_TRUE(Registered("LATER").Disconnected);
    EXPECT_EQ(CountLines(TakeLogLines(), "LATER"), 0u);

    // LATER's folder appears and WORK's goes away.
    fs::create_directories(FFolder.Path() / "later");
    fs::rename(FFolder.Path() / "work", FFolder.Path() / "work.gone");
    TDataServer::Hooks().CheckConnections(*FServer);
    EXPECT_FALSE(Registered("LATER").Disconnected);
    EXPECT_GT(Registered("LATER").DBVersion, 3000000u);
    EXPECT_TRUE(Registered("WORK").Disconnected);
    EXPECT_GT(Registered("WORK").DBVersion, 3000000u);  // the version read earlier stays
    EXPECT_EQ(db::ConnectionManager::Instance().StateOf("WORK").idle, 0u);
    lines = TakeLogLines();
    EXPECT_EQ(CountLines(lines, "数据库连接“LATER”已恢复"), 1u);
    EXPECT_EQ(CountLines(lines, "数据库连接“WORK”无法打开："), 1u);
    CheckConnectionDef(def, "Later");
    EXPECT_EQ(def.Name, "LATER");
}

TEST_F(DataServerHooksTest, TheCheckDoesNotWaitForABusyPoolAndNeverThrows) {
    db::ConnectionManager manager;
    manager.SetAcquireWait(std::chrono::milliseconds(5000));
    // BUSY allows one pooled link and lends it for the whole check: the probe must not wait for it.
    manager.AddDefinition("DriverID=SQLite;Name=BUSY;Pooled=True;POOL_MaximumItems=1;Database=" +
                          (FFolder.Path() / "work" / "busy.db").string());
    db::Connection holder("BUSY", &manager);
    holder.Open();

    TConnectionDefs registry;
    for (const char* name : {"BUSY", "GHOST"}) {  // GHOST is not known to the database layer
        TConnectionDef def;
        def.Name = name;
        registry[name] = def;
    }
    const auto started = std::chrono::steady_clock::now();
    CheckConnectionDefs(registry, manager);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_FALSE(registry.at("BUSY").Disconnected);
    EXPECT_TRUE(holder.Connected());  // the lent link is left to its borrower
    EXPECT_TRUE(registry.at("GHOST").Disconnected);
    const std::vector<std::string> lines = TakeLogLines();
    EXPECT_EQ(CountLines(lines, "数据库连接“GHOST”无法打开："), 1u);
    EXPECT_EQ(CountLines(lines, "GHOST' is not registered"), 1u);

    // An empty registry is no error.
    TConnectionDefs empty;
    CheckConnectionDefs(empty, manager);
    EXPECT_TRUE(empty.empty());
}

// A loopback port that accepts connections and never answers: a database server that hangs.
class TSilentListener {
  public:
    TSilentListener() {
        FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (FSocket < 0 || ::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(FSocket, 8) != 0)
            throw std::runtime_error("cannot listen on loopback");
        socklen_t length = sizeof address;
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(address.sin_port);
    }
    ~TSilentListener() { ::close(FSocket); }
    std::uint16_t Port() const { return FPort; }

  private:
    int FSocket = -1;
    std::uint16_t FPort = 0;
};

TEST_F(DataServerHooksTest, ADefinitionDeletedWhileTheCheckRunsStaysDeleted) {
    TSilentListener silent;
    db::ConnectionManager manager;
    manager.AddDefinition("DriverID=PG;Name=SLOW;Server=127.0.0.1;Port=" + std::to_string(silent.Port()) +
                          ";Database=x;User_Name=x;LoginTimeout=2");
    TConnectionDefs registry;
    TConnectionDef def;
    def.Name = "SLOW";
    registry["SLOW"] = def;

    std::thread check([&] { CheckConnectionDefs(registry, manager); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the probe waits for the login
    std::string error;
    {
        std::lock_guard guard(ConnectionDefsLock());
        EXPECT_TRUE(DeleteConnectionDefName("slow", error, registry));
    }
    check.join();
    EXPECT_TRUE(registry.empty());
}

// The listener's own timer runs the check when listening starts and then every 10 s when
// CheckDBConnecion is on.
TEST_F(DataServerHooksTest, TheTimerChecksWhileListening) {
    FSettings->SetCheckDBConnecion(true);
    Start();
    EXPECT_TRUE(WaitFor([] { return Registered("LATER").Disconnected; }, std::chrono::seconds(25)));
    EXPECT_FALSE(Registered("WORK").Disconnected);
    // The check marks the definition before it writes its line: wait for the line as well.
    std::size_t lost = 0;
    EXPECT_TRUE(WaitFor([&] {
        lost += CountLines(TakeLogLines(), "数据库连接“LATER”无法打开：");
        return lost > 0;
    }, std::chrono::seconds(5)));
    EXPECT_EQ(lost, 1u);
}

// /ready says "starting" until the first check has probed every definition (here one whose server
// accepts and never answers the login), then what the check found.
TEST_F(DataServerHooksTest, ReadinessWaitsForTheFirstCheck) {
    TSilentListener silent;
    FSettings->SetConnectionDefString("SLOW", "DriverID=PG;Name=SLOW;Server=127.0.0.1;Port=" +
                                                  std::to_string(silent.Port()) +
                                                  ";Database=x;User_Name=x;LoginTimeout=2");
    RegisterConnectionDefs(nullptr, *FSettings, db::ConnectionManager::Instance());
    FSettings->SetCheckDBConnecion(true);
    Start();
    EXPECT_EQ(NotReadyReason(*FServer), "starting");
    EXPECT_TRUE(WaitFor([&] { return FServer->FirstConnectionCheckDone(); }, std::chrono::seconds(15)));
    EXPECT_EQ(NotReadyReason(*FServer), "connection definitions not reachable: LATER, SLOW");
    FServer->StopListen();
    // Without the check nothing is waited for.
    FSettings->SetCheckDBConnecion(false);
    Start();
    EXPECT_TRUE(FServer->FirstConnectionCheckDone());
    db::ConnectionManager::Instance().RemoveDefinition("SLOW");
}

}  // namespace
}  // namespace tessel
