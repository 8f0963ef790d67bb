// The database remote functions on a real listener and SQLite files: the pool is idle again after
// many concurrent and failing calls, the log lines carry no credentials, the rights hold through
// the query functions; and the pure pieces (paging statement, call members, update error text).
#include "database/DatabaseFunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/Settings.h"
#include "database/DataServerHooks.h"
#include "database/DatabaseFunctionsDetail.h"
#include "database/FunctionInfoHelper.h"
#include "database/ObjectPooling.h"
#include "platform/db/ConnectionManager.h"
#include "platform/http/JsonRpc.h"
#include "server/ConnectionDefManager.h"
#include "server/DataServer.h"
#include "server/LogWriter.h"
#include "tests/server/LogTestSupport.h"
#include "tests/server/ServerTestSupport.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

TEST(DatabaseFunctions, MSSQL2000PagingStatement) {
    EXPECT_EQ(MSSQL2000PagingSQL("SELECT * FROM t WHERE a='x' ORDER BY b", 2, 10),
              "EXEC PagingQuery 'SELECT * FROM t WHERE a=''x'' ORDER BY b',2,10");
    EXPECT_EQ(MSSQL2000PagingSQL("", 0, 1), "EXEC PagingQuery '',0,1");
}

TEST(DatabaseFunctions, FunctionInfoMembers) {
    http::Record r;
    TRtcFunctionInfoHelper info(r);
    struct Case {
        double version;
        bool compatibility;
    };
    for (const Case c : {Case{0, false}, Case{0.5, false}, Case{1, true}, Case{25, true}, Case{25.9, true},
                         Case{26, false}, Case{-3, false}}) {
        r.SetFloat("RTLVersion", c.version);
        EXPECT_EQ(info.IsCompatibilityMode(), c.compatibility) << c.version;
    }
    EXPECT_EQ(info.StorageFormat(), db::StorageFormat::sfBinary);
    for (const auto& [text, format] :
         std::vector<std::pair<std::string, db::StorageFormat>>{{"", db::StorageFormat::sfBinary},
                                                                {"Binary", db::StorageFormat::sfBinary},
                                                                {"JSON", db::StorageFormat::sfJSON},
                                                                {"xml", db::StorageFormat::sfXML}}) {
        r.SetText("StorageFormat", text);
        EXPECT_EQ(info.StorageFormat(), format) << text;
    }
    r.SetText("StorageFormat", "csv");
    EXPECT_THROW(info.StorageFormat(), std::exception);
    EXPECT_EQ(info.PageSize(), 0);  // missing members read as 0 / empty / false
    EXPECT_FALSE(info.WithTransaction());
    EXPECT_EQ(info.SQL(), "");
}

TEST(DatabaseFunctions, UpdateErrorTextTakesFiveMessagesOnOneLine) {
    std::vector<db::ChangeRowError> errors;
    EXPECT_EQ(dbfn::UpdateErrorText(errors), "未知的原因导致更新失败");
    for (int i = 1; i <= 6; ++i)
        errors.push_back({static_cast<std::uint32_t>(i), db::RowState::rsModified, 0,
                          "row " + std::to_string(i) + (i == 2 ? "\r\nsecond line" : "")});
    errors.insert(errors.begin() + 1, db::ChangeRowError{});  // a row without a message is skipped
    EXPECT_EQ(dbfn::UpdateErrorText(errors), "row 1;row 2  second line;row 3;row 4;row 5");
}

// A listening data server with the database functions, on a pooled SQLite definition.
class DatabaseFunctionsServer : public ::testing::Test {
  protected:
    void SetUp() override {
        FSettings = FFolder.NewSettings();
        const std::string file = (FFolder.Path() / "work.db").string();
        FSettings->SetConnectionDefString(
            "WORK", "DriverID=SQLite;Name=WORK;Pooled=True;JournalMode=WAL;Database=" + file);
        FSettings->SetConnectionDefString(
            "READER",
            "DriverID=SQLite;Name=READER;Pooled=True;EnableDelete=False;EnableUpdate=False;Database=" + file);
        FSettings->SetConnectionDefString("OLDMS",
                                          "DriverID=SQLite;Name=OLDMS;MonitorBy=Custom;Database=" + file);
        // Nothing listens on port 1 of loopback: every connect fails at once.
        FSettings->SetConnectionDefString(
            "GONE", "DriverID=PG;Name=GONE;Server=127.0.0.1;Port=1;Database=hiddendb;User_Name=hiddenuser");
        RegisterConnectionDefs(nullptr, *FSettings, db::ConnectionManager::Instance());
        TDataServer::Hooks() = {};
        InstallDatabaseHooks();
        InstallDatabaseFunctions();
        FServer = std::make_unique<TDataServer>(FSettings.get());
        ASSERT_TRUE(FServer->StartListen());
        ASSERT_EQ(
            Call(R"J({"ConnectionDefName":"WORK","SQL":"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"})J",
                 "ExecSQL")["RowsAffected"]
                .AsInteger(),
            0);
        Call(R"J({"ConnectionDefName":"WORK","SQL":"INSERT INTO t (v) VALUES ('a'),('b'),('c')"})J",
             "ExecSQL");
    }
    void TearDown() override {
        if (FServer->IsListening()) FServer->StopListen();
        FServer.reset();
        GetObjectPool().SetPoolSize(5);  // the process-wide pool as it started (a test may have grown it)
        TDataServer::Hooks() = {};
        for (const char* name : {"WORK", "READER", "OLDMS", "GONE"})
            db::ConnectionManager::Instance().RemoveDefinition(name);
        std::lock_guard guard(ConnectionDefsLock());
        TGlobal::ConnectionDefs.clear();
    }

    // One JSON-RPC call on a connection of its own: the result, or an error value with the message.
    http::Value Call(const std::string& AParams, const std::string& AMethod) {
        TRawClient client(FServer->LocalPort());
        const std::string body =
            R"({"jsonrpc":"2.0","id":1,"method":")" + AMethod + R"(","params":)" + AParams + "}";
        client.Send(
            "POST /RemoteFunction HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
        const std::string response = client.ReadResponse();
        const std::size_t at = response.find("\r\n\r\n");
        if (at == std::string::npos) return http::Value::Error("no answer");
        const http::Value answer = http::ParseJson(response.substr(at + 4));
        if (!answer["error"].IsNull()) return http::Value::Error(answer["error"]["message"].AsText());
        return answer["result"];
    }

    TTempFolder FFolder;
    std::unique_ptr<TSettings> FSettings;
    std::unique_ptr<TDataServer> FServer;
};

TEST_F(DatabaseFunctionsServer, SixtyFourClientsLeaveThePoolIdle) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i) {
        clients.emplace_back([&, i] {
            for (int round = 0; round < 2; ++round) {
                const http::Value open = Call(
                    R"({"ConnectionDefName":"WORK","StorageFormat":"json","SQL":"SELECT v FROM t WHERE id = )" +
                        std::to_string(i % 3 + 1) + R"("})",
                    "OpenTable");
                const std::string expected =
                    std::string(R"("values":[")") + static_cast<char>('a' + i % 3) + "\"]";
                if (open.IsError() || open["DataSet"]["0"].AsText().find(expected) == std::string::npos)
                    ++wrong;
                const http::Value exec = Call(
                    R"({"ConnectionDefName":"WORK","SQL":"UPDATE t SET v = v WHERE id = 1"})", "ExecSQL");
                if (exec.IsError() || exec["RowsAffected"].AsInteger() != 1) ++wrong;
                // Failing calls give their worker back too.
                if (!Call(R"({"ConnectionDefName":"WORK","SQL":"SELECT * FROM missing"})", "OpenTable")
                         .IsError())
                    ++wrong;
                if (!Call(R"({"ConnectionDefName":"WORK","SQL":"x","Params":"VFBGMAEC"})", "ExecSQL")
                         .IsError())
                    ++wrong;
            }
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(WaitFor([] { return GetObjectPool().UsageCount() == 0; }));
    EXPECT_GE(GetObjectPool().PoolSize(), 5);
}

TEST_F(DatabaseFunctionsServer, QueryFunctionsKeepTheRights) {
    for (const char* function : {"OpenTable", "PrepareSQL", "ExecSQL"}) {
        const http::Value answer = Call(
            R"({"ConnectionDefName":"READER","SQL":"DELETE FROM t WHERE id = 1 RETURNING *"})", function);
        EXPECT_EQ(answer.ErrorMessage(), "没有 DELETE 权限") << function;
    }
    const http::Value sets = Call(
        R"({"ConnectionDefName":"READER","Count":1,"0":{"SQL":"UPDATE t SET v = 'z' WHERE id = 1 RETURNING *"}})",
        "OpenDataSets");
    EXPECT_EQ(sets.ErrorMessage(), "没有 UPDATE 权限");
    const http::Value count = Call(
        R"({"ConnectionDefName":"READER","StorageFormat":"json","SQL":"SELECT COUNT(*) FROM t WHERE id = 1"})",
        "OpenTable");
    EXPECT_NE(count["DataSet"]["0"].AsText().find(R"("values":[1])"), std::string::npos)
        << count.DebugString();
}

TEST_F(DatabaseFunctionsServer, ErrorLinesMaskTheCredentials) {
    const std::uint32_t saved = GetLogWriter().LogSaveTypes();
    GetLogWriter().SetLogSaveTypes(kLogSaveTypesAll);
    TakeLogLines();
    const http::Value answer = Call(
        R"({"ConnectionDefName":"WORK","Token":"ABCDEF0123456789ABCDEF0123456789","Password":"hunter2","SQL":"SELECT * FROM missing"})",
        "OpenTable");
    ASSERT_TRUE(answer.IsError());
    bool sawError = false;
    for (const std::string& line : TakeLogLines()) {
        EXPECT_EQ(line.find("ABCDEF0123456789"), std::string::npos) << line;
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        if (line.find("missing") != std::string::npos && line.find(R"("Token":"***")") != std::string::npos)
            sawError = true;
    }
    GetLogWriter().SetLogSaveTypes(saved);
    EXPECT_TRUE(sawError);
}

// A caller learns which definition failed and why, not where its database lives; the log line
// keeps the target and stays one line although the client library's message has several.
TEST_F(DatabaseFunctionsServer, AFailedConnectTellsTheCallerTheDefinitionAndTheLogTheTarget) {
    const std::uint32_t saved = GetLogWriter().LogSaveTypes();
    GetLogWriter().SetLogSaveTypes(kLogSaveTypesAll);
    TakeLogLines();
    for (const char* function : {"OpenTable", "ExecSQL"}) {
        const http::Value answer = Call(R"({"ConnectionDefName":"GONE","SQL":"SELECT 1"})", function);
        ASSERT_TRUE(answer.IsError()) << function;
        const std::string message = answer.ErrorMessage();
        EXPECT_EQ(message.rfind("PG: cannot connect through the connection definition 'GONE': ", 0), 0u)
            << message;
        EXPECT_NE(message.find("Connection refused"), std::string::npos) << message;
        for (const char* hidden : {"127.0.0.1", "port 1", "hiddendb", "hiddenuser", "\n"})
            EXPECT_EQ(message.find(hidden), std::string::npos) << hidden << " in " << message;
    }
    int logged = 0;
    for (const std::string& line : TakeLogLines()) {
        if (line.find("GONE") == std::string::npos) continue;
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        if (line.find("database 'hiddendb' on 127.0.0.1:1 as 'hiddenuser'") != std::string::npos &&
            line.find("Connection refused") != std::string::npos)
            ++logged;
    }
    GetLogWriter().SetLogSaveTypes(saved);
    EXPECT_EQ(logged, 2);
}

TEST_F(DatabaseFunctionsServer, OnlyGetTableNamesWritesItsTimingLine) {
    const std::uint32_t saved = GetLogWriter().LogSaveTypes();
    GetLogWriter().SetLogSaveTypes(kLogSaveTypesAll);
    TakeLogLines();
    const http::Value tables =
        Call(R"({"ConnectionDefName":"WORK","Token":"ABCDEF0123456789ABCDEF0123456789"})", "GetTableNames");
    const http::Value fields = Call(R"({"ConnectionDefName":"WORK","TableName":"t"})", "GetFieldNames");
    const std::vector<std::string> lines = TakeLogLines();
    GetLogWriter().SetLogSaveTypes(saved);
    EXPECT_EQ(tables["0"].AsText(), "t");
    EXPECT_EQ(fields["1"].AsText(), "v");
    int timing = 0;
    for (const std::string& line : lines) {
        if (line.find("耗时") == std::string::npos) continue;
        ++timing;
        EXPECT_NE(line.find(R"("Token":"***")"), std::string::npos) << line;
    }
    EXPECT_EQ(timing, 1);
}

// The paging form of a definition whose driver id names MSSQL2000, as far as it can be seen without
// such a server: the statement sent is the stored-procedure call with the SQL quoted.
TEST_F(DatabaseFunctionsServer, MSSQL2000PagingSendsThePagingQueryCall) {
    const std::uint32_t saved = GetLogWriter().LogSaveTypes();
    FServer->StopListen();
    FSettings->SetLogSaveTypes(kLogSaveTypesAll | 1u << ltSQLMonitor);  // the SQL trace
    ASSERT_TRUE(FServer->StartListen());
    {
        std::lock_guard guard(ConnectionDefsLock());
        TGlobal::ConnectionDefs.at("OLDMS").DriverID = "MSSQL2000";
    }
    TakeLogLines();
    const http::Value answer = Call(
        R"({"ConnectionDefName":"OLDMS","SQL":"SELECT * FROM t WHERE v = 'a'","PageSize":10,"PageIndex":1})",
        "OpenTable");
    const std::vector<std::string> lines = TakeLogLines();
    GetLogWriter().SetLogSaveTypes(saved);
    EXPECT_TRUE(answer.IsError());  // SQLite has no EXEC
    const std::string sent = "EXEC PagingQuery 'SELECT * FROM t WHERE v = ''a''',1,10";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(sent) != std::string::npos; }));
}

}  // namespace
}  // namespace tessel
