// The data server: listening, status counters, the client registry through real connections,
// the remote-function table and the session, information and messaging functions.
#include "server/DataServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <utility>

#include "config/Settings.h"
#include "platform/http/Connection.h"
#include "platform/http/JsonRpc.h"
#include "platform/http/Provider.h"
#include "platform/http/Server.h"
#include "platform/http/SessionStore.h"
#include "platform/http/Value.h"
#include "server/IPBlackList.h"
#include "server/LogWriter.h"
#include "server/ServerInfo.h"
#include "server/Sessions.h"
#include "system/DateTime.h"
#include "system/Utils.h"
#include "tests/server/LogTestSupport.h"
#include "tests/server/ServerTestSupport.h"

namespace tessel {
namespace {

using http::Value;

// One JSON-RPC answer of the remote-function module.
struct TAnswer {
  int Status = 0;
  std::string Body;
  Value Result;       // "result"
  std::string Error;  // "error"."message"; empty when the call succeeded
};

bool HasLine(const std::vector<std::string>& ALines, const std::string& APart) {
  return std::any_of(ALines.begin(), ALines.end(), [&](const std::string& l) { return l.find(APart) != std::string::npos; });
}

class DataServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSettings = FFolder.NewSettings();
    FServer = std::make_unique<TDataServer>(FSettings.get());
    TakeLogLines();
  }
  void TearDown() override {
    if (FServer->IsListening()) FServer->StopListen();
    FServer.reset();
    TDataServer::Hooks() = {};
  }

  void Start() {
    ASSERT_TRUE(FServer->StartListen());
    ASSERT_NE(FServer->LocalPort(), 0);
  }

  TAnswer Call(TRawClient& AClient, const std::string& AFunction, const std::string& AParams = "{}") {
    const std::string body =
        R"({"jsonrpc":"2.0","method":")" + AFunction + R"(","params":)" + AParams + R"(,"id":1})";
    AClient.Send("POST /RemoteFunction HTTP/1.1\r\nHost: t\r\nUser-Agent: srv-test\r\n"
                 "Content-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string response = AClient.ReadResponse();
    TAnswer answer;
    if (response.size() < 12) return answer;
    answer.Status = std::stoi(response.substr(9, 3));
    answer.Body = response.substr(response.find("\r\n\r\n") + 4);
    if (answer.Status != 200) return answer;
    const Value reply = http::ParseJson(answer.Body);
    answer.Result = reply["result"];
    answer.Error = reply["error"]["message"].AsText();
    return answer;
  }

  TAnswer Call(const std::string& AFunction, const std::string& AParams = "{}") {
    TRawClient client(FServer->LocalPort());
    return Call(client, AFunction, AParams);
  }

  TTempFolder FFolder;
  std::unique_ptr<TSettings> FSettings;
  std::unique_ptr<TDataServer> FServer;
};

// ---- listening and the running status ------------------------------------------------------------

TEST_F(DataServerTest, LimitSettingsReachTheListenerAndTheModule) {
  EXPECT_EQ(RemoteFunctionBodyLimit(*FSettings), 45787820u);  // 32 MB in Base64 and 1 MiB
  FSettings->SetUploadFileMaxSize(1);
  EXPECT_EQ(RemoteFunctionBodyLimit(*FSettings), 16u << 20);  // never below 16 MiB
  FSettings->SetRemoteFunctionMaxBody(2000);
  FSettings->SetRemoteFunctionBatchMax(2);
  FSettings->SetWebSocketQueueMaxMessages(7);
  FSettings->SetRequestBodyMinRate(0);
  EXPECT_EQ(RemoteFunctionBodyLimit(*FSettings), 2000u);
  Start();
  const http::ServerOptions& o = FServer->HttpServer().Options();
  EXPECT_EQ(o.maxBodySize, kDefaultMaxRequestSize);
  EXPECT_EQ(o.maxWebSocketQueueMessages, 7u);
  EXPECT_EQ(o.bodyMinRate, 0u);
  TRawClient big(FServer->LocalPort());
  big.Send("POST /RemoteFunction HTTP/1.1\r\nHost: t\r\nContent-Length: 2001\r\n\r\n");
  EXPECT_EQ(big.ReadResponse().substr(9, 3), "413");
  const std::string call = R"({"jsonrpc":"2.0","method":"Utils","params":{"FunctionName":"GetDateTime"},"id":1})";
  const std::string batch = "[" + call + "," + call + "," + call + "]";
  TRawClient client(FServer->LocalPort());
  client.Send("POST /RemoteFunction HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(batch.size()) + "\r\n\r\n" + batch);
  EXPECT_NE(client.ReadResponse().find("-32600"), std::string::npos) << "three calls, the limit is two";
  EXPECT_EQ(Call("Utils", R"({"FunctionName":"GetDateTime"})").Status, 200);
}

TEST_F(DataServerTest, StartStopStartKeepsTotalsAndRestartsRunCounters) {
  FSettings->SetDataInTotal(5000);
  FSettings->SetDataOutTotal(7000);
  Start();
  const std::uint16_t port = FServer->LocalPort();
  EXPECT_TRUE(HasLine(TakeLogLines(), "HTTP 服务已启动，端口 " + std::to_string(port)));
  {
    TRawClient client(port);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Call(client, "GetProduct").Error, "");
  }
  FServer->StopListen();
  EXPECT_FALSE(FServer->IsListening());
  EXPECT_TRUE(HasLine(TakeLogLines(), "HTTP 服务已停止。"));
  // Read once the listener is down: the last answer's bytes may be counted after the client has it.
  const TServerRunningStatus running = TDataServer::RunningStatusSnapshot();
  EXPECT_EQ(running.RequestCount, 3);
  EXPECT_GT(running.DataInBytes, 0);
  EXPECT_GT(running.DataOutBytes, 0);
  EXPECT_EQ(running.DataInTotal, 5000 + running.DataInBytes);
  EXPECT_EQ(running.DataOutTotal, 7000 + running.DataOutBytes);
  EXPECT_EQ(FServer->Clients().Count(), 0u);
  // Written to the file, not only to the in-memory settings.
  TSettings reread(FSettings->FileName());
  EXPECT_EQ(reread.DataInTotal(), running.DataInTotal);
  EXPECT_EQ(reread.DataOutTotal(), running.DataOutTotal);
  EXPECT_EQ(reread.ConnectionPeak(), 1);

  Start();
  const TServerRunningStatus again = TDataServer::RunningStatusSnapshot();
  EXPECT_EQ(again.RequestCount, 0);
  EXPECT_EQ(again.DataInBytes, 0);
  EXPECT_EQ(again.DataOutBytes, 0);
  EXPECT_EQ(again.DataInTotal, running.DataInTotal);
  EXPECT_EQ(again.ConnectionPeak, 1);
}

TEST_F(DataServerTest, TrafficCountingOffLeavesBytesButMovesActivity) {
  FSettings->SetCountNetworkTraffic(false);
  Start();
  TDateTime before = TDataServer::RunningStatusSnapshot().Activity;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Call("GetProduct").Status, 200);
  const TServerRunningStatus status = TDataServer::RunningStatusSnapshot();
  EXPECT_EQ(status.DataInBytes, 0);
  EXPECT_EQ(status.DataOutBytes, 0);
  EXPECT_EQ(status.RequestCount, 1);
  EXPECT_GT(status.Activity, before);
}

TEST_F(DataServerTest, StatusTimerPublishesTheRunningStatusIntoSlotZero) {
  Start();
  TServerRunningStatus published;
  GetLogWriter().TakeStatus(published);  // a block left by an earlier server
  ASSERT_TRUE(WaitFor([&] { return GetLogWriter().TakeStatus(published); }, std::chrono::seconds(4)));
  EXPECT_NEAR(published.StartTime, TDataServer::RunningStatusSnapshot().StartTime, 1e-9);
}

TEST_F(DataServerTest, ListenFailureIsLoggedAndReported) {
  Start();
  auto second = FFolder.NewSettings();
  second->SetPort(FServer->LocalPort());
  second->SetRestartOnListenError(false);
  TDataServer clash(second.get());
  std::string reported;
  clash.FOnServerListenError = [&](TDataServer&, const std::string& message) { reported = message; };
  EXPECT_FALSE(clash.StartListen());
  EXPECT_FALSE(reported.empty());
  const std::vector<std::string> lines = TakeLogLines();
  EXPECT_TRUE(HasLine(lines, "Listening Error: cannot listen on port " + std::to_string(FServer->LocalPort()) +
                                 ": bind: Address already in use"));
  EXPECT_FALSE(HasLine(lines, "[system:"));
  // Without retries nothing listens, and the operator is told so.
  EXPECT_TRUE(HasLine(lines, "端口 " + std::to_string(FServer->LocalPort()) + " 未能打开，服务没有在监听"));
  clash.StopListen();
}

// ---- the client registry -------------------------------------------------------------------------

TEST_F(DataServerTest, EachConnectionIsOneClientAndCallsRefreshIt) {
  Start();
  TRawClient a(FServer->LocalPort());
  TRawClient b(FServer->LocalPort());
  EXPECT_EQ(Call(a, "CheckLoginRequired", R"({"UserName":"alice","ConnectionDefName":"Main"})").Status, 200);
  // With session checking off the call's definition name is the client's.
  EXPECT_EQ(FServer->Clients().Find(ClientKey("127.0.0.1", a.LocalPort()))->FConnectionDefName, "Main");
  EXPECT_EQ(Call(a, "CheckLoginRequired").Status, 200);
  EXPECT_EQ(Call(b, "GetProduct").Status, 200);
  ASSERT_EQ(FServer->Clients().Count(), 2u);

  const std::optional<TClient> ca = FServer->Clients().Find(ClientKey("127.0.0.1", a.LocalPort()));
  const std::optional<TClient> cb = FServer->Clients().Find("127001" + std::to_string(b.LocalPort()));
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(ca->FRequestCount, 3);  // connect + two calls
  EXPECT_EQ(ca->FUserName, "alice");
  EXPECT_EQ(ca->FUserAgent, "srv-test");
  EXPECT_EQ(ca->FIPAddress, "127.0.0.1");
  EXPECT_EQ(ca->FPort, std::to_string(a.LocalPort()));
  EXPECT_FALSE(ca->FIsWebSocket);
  EXPECT_EQ(cb->FRequestCount, 1);
  EXPECT_TRUE(HasLine(TakeLogLines(), "客户端已连接"));

  a.Close();
  EXPECT_TRUE(WaitFor([&] { return FServer->Clients().Count() == 1; }));
  EXPECT_TRUE(HasLine(TakeLogLines(), "客户端已断开"));
}

TEST_F(DataServerTest, BlackListedPeerIsDisconnectedWarnedAndNotRegistered) {
  FServer->BlackList().Add("127.0.0.1");
  Start();  // reloads the list from the settings
  TRawClient client(FServer->LocalPort());
  EXPECT_TRUE(client.PeerClosed());
  const std::vector<std::string> lines = TakeLogLines();
  EXPECT_TRUE(HasLine(lines, "127.0.0.1 已在IP黑名单中！"));
  EXPECT_FALSE(HasLine(lines, "客户端已连接"));
  EXPECT_EQ(FServer->Clients().Count(), 0u);
}

TEST_F(DataServerTest, ExpirySweepDropsAndDisconnectsIdleClients) {
  FSettings->SetSessionTimeout(1440);
  Start();
  TRawClient client(FServer->LocalPort());
  ASSERT_TRUE(WaitFor([&] { return FServer->Clients().Count() == 1; }));
  const TDateTime now = Now();
  EXPECT_EQ(FServer->Clients().ExpireClients(now + 1439.0 / 86400, TGlobal::SessionTimeout), 0u);
  EXPECT_EQ(FServer->Clients().ExpireClients(now + 1441.0 / 86400, TGlobal::SessionTimeout), 1u);
  EXPECT_EQ(FServer->Clients().Count(), 0u);
  EXPECT_TRUE(client.PeerClosed());
}

TEST_F(DataServerTest, ExpirySweepUsesAnHourWhenTheTimeoutIsZero) {
  Start();
  TRawClient client(FServer->LocalPort());
  ASSERT_TRUE(WaitFor([&] { return FServer->Clients().Count() == 1; }));
  EXPECT_EQ(FServer->Clients().ExpireClients(Now() + 3500.0 / 86400, 0), 0u);
  EXPECT_EQ(FServer->Clients().ExpireClients(Now() + 3700.0 / 86400, 0), 1u);
}

TEST_F(DataServerTest, TheRegistryTellsEveryChangeAndWhetherTheListChanged) {
  struct TEvent {
    std::string Key;
    bool Present;
    bool ListChanged;
    std::int64_t Requests;
  };
  std::mutex lock;
  std::vector<TEvent> events;
  FServer->Clients().SetOnChange([&](const std::string& AKey, const TClient* AClient, bool AListChanged) {
    std::lock_guard guard(lock);
    events.push_back({AKey, AClient != nullptr, AListChanged, AClient ? AClient->FRequestCount : 0});
  });
  const auto taken = [&] {
    std::lock_guard guard(lock);
    return std::exchange(events, {});
  };
  Start();
  TRawClient client(FServer->LocalPort());
  ASSERT_TRUE(WaitFor([&] { return FServer->Clients().Count() == 1; }));
  const std::string key = ClientKey("127.0.0.1", client.LocalPort());
  std::vector<TEvent> seen = taken();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Key, key);
  EXPECT_TRUE(seen[0].Present && seen[0].ListChanged);
  Call(client, "Utils", R"({"FunctionName":"GetDateTime"})");
  seen = taken();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().Present);
  EXPECT_FALSE(seen.back().ListChanged) << "a call changes the counters, not the list";
  EXPECT_EQ(seen.back().Requests, 2);
  EXPECT_EQ(FServer->Clients().ExpireClients(Now() + 2, 60), 1u);
  seen = taken();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Key, key);
  EXPECT_FALSE(seen[0].Present);
  EXPECT_TRUE(seen[0].ListChanged);
  FServer->Clients().SetOnChange(nullptr);
}

// ---- the function table --------------------------------------------------------------------------

TEST_F(DataServerTest, EveryFunctionNameAnswersAndLaterOnesSayNotAvailable) {
  const std::vector<std::string>& names = TDataServer::RemoteFunctionNames();
  ASSERT_EQ(names.size(), 33u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 33u);
  const std::set<std::string> built = {"Logout",        "Connect",    "CheckLoginRequired", "SessionExists",
                                       "GetServerInfo", "GetClients", "GetProduct",         "Utils",
                                       "SendMessage"};
  Start();
  TRawClient client(FServer->LocalPort());
  for (const std::string& name : names) {
    const TAnswer answer = Call(client, name, R"({"ClientTypes":"3"})");
    ASSERT_EQ(answer.Status, 200) << name;
    if (built.count(name)) {
      EXPECT_EQ(answer.Error, "") << name << ": " << answer.Body;
    } else {
      EXPECT_EQ(answer.Error, "Remote function \"" + name + "\" is not available yet") << name;
    }
  }
  EXPECT_NE(Call(client, "NoSuchFunction").Error, "");
}

TEST_F(DataServerTest, HookFunctionsReplaceTheNotAvailableAnswer) {
  TDataServer::Hooks().RemoteFunctions.push_back(
      {"OpenTable", [](TDataServer&, http::Connection&, const Value& p, Value& r) { r = Value::Text("t:" + p["X"].AsText()); }});
  FServer = std::make_unique<TDataServer>(FSettings.get());
  Start();
  EXPECT_EQ(Call("opentable", R"({"X":"1"})").Result.AsText(), "t:1");
}

TEST_F(DataServerTest, DefinitionCheckResolvesAnyCaseRefusesAndRegistersTheCaller) {
  FSettings->SetConnectionDefString("Main", "DriverID=SQLite;Name=Main;Database=./main.db");
  FSettings->SetConnectionDefString("Off", "DriverID=SQLite;Name=Off;Database=./off.db;Available=False");
  TDataServer::Hooks().RemoteFunctions.push_back(
      {"OpenTable", [](TDataServer& server, http::Connection& c, const Value& p, Value& r) {
         TConnectionDef def;
         server.CheckConnectionDef(def, c, p);
         r = Value::Text(def.Name + "/" + def.DriverID);
       }});
  FServer = std::make_unique<TDataServer>(FSettings.get());
  Start();
  TRawClient client(FServer->LocalPort());
  EXPECT_EQ(Call(client, "OpenTable", R"({"ConnectionDefName":"mAIN"})").Result.AsText(), "Main/SQLite");
  EXPECT_EQ(FServer->Clients().Find(ClientKey("127.0.0.1", client.LocalPort()))->FRequestCount, 2);
  EXPECT_EQ(Call(client, "OpenTable", R"({"ConnectionDefName":"nope"})").Error, "连接名称“NOPE”不存在");
  EXPECT_EQ(Call(client, "OpenTable", R"({"ConnectionDefName":"off"})").Error, "数据库连接名称“Off”已停用");
}

// ---- sessions ------------------------------------------------------------------------------------

struct TDeviceCase {
  const char* Name;
  bool Enabled;
  const char* DeviceIDs;
  const char* DeviceID;
  bool Locked;
};
void PrintTo(const TDeviceCase& c, std::ostream* os) { *os << c.Name; }

class DeviceLockTest : public ::testing::TestWithParam<TDeviceCase> {};
TEST_P(DeviceLockTest, Decides) {
  const TDeviceCase& c = GetParam();
  EXPECT_EQ(IsDeviceLocked(c.DeviceID, c.Enabled, c.DeviceIDs), c.Locked);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceLockTest,
    ::testing::Values(TDeviceCase{"LockOff", false, "pc,AAA", "BBB", false},
                      TDeviceCase{"EmptyListAdmitsAll", true, "", "BBB", false},
                      TDeviceCase{"EntriesWithoutCommaListNothing", true, "AAA;BBB", "CCC", false},
                      TDeviceCase{"ListedDevice", true, "phone,BBB;pc,AAA", "AAA", false},
                      TDeviceCase{"UnlistedDevice", true, "phone,BBB;pc,AAA", "CCC", true},
                      TDeviceCase{"ComparedWithCase", true, "pc,AAA", "aaa", true},
                      TDeviceCase{"EmptyDeviceIdIsUnlisted", true, "pc,AAA", "", true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(DataServerTest, SessionExistsExtendsLiveSessionsAndLogoutClosesThem) {
  FSettings->SetSessionTimeout(30);
  Start();
  std::string id;
  {
    http::SessionHandle session = FServer->SessionStore().Open({"127.0.0.1", ""}, http::SessionLock::None,
                                                               std::chrono::seconds(60));
    id = session->Id();
  }
  const std::string lower = LowerCase(id);

  const auto before = http::SessionClock::now();
  EXPECT_EQ(Call("SessionExists", R"({"Token":")" + lower + R"("})").Result.AsInteger(), 0);
  {
    http::SessionHandle session = FServer->SessionStore().Find(id, {"127.0.0.1", ""});
    ASSERT_TRUE(session);
    EXPECT_EQ(session->KeepAlive(), std::chrono::seconds(30 * 60));
    EXPECT_GE(session->FinalExpire(), before + std::chrono::seconds(30 * 60));
  }
  EXPECT_EQ(Call("SessionExists", R"({"Token":"0123456789ABCDEF"})").Result.AsInteger(), -1);
  EXPECT_EQ(Call("Logout", R"({"Token":"0123456789ABCDEF"})").Status, 200);

  EXPECT_EQ(Call("Logout", R"({"Token":")" + id + R"("})").Status, 200);
  EXPECT_FALSE(FServer->SessionStore().Exists(id));
  EXPECT_EQ(Call("SessionExists", R"({"Token":")" + id + R"("})").Result.AsInteger(), -1);
  const std::vector<std::string> lines = TakeLogLines();
  EXPECT_TRUE(HasLine(lines, "Logout " + id.substr(0, 6) + "**"));
  EXPECT_FALSE(HasLine(lines, id)) << "the whole token must not reach the log";
}

TEST_F(DataServerTest, SessionCheckGuardsServerInfoAndMessages) {
  FSettings->SetCheckSession(true);
  Start();
  EXPECT_EQ(Call("GetServerInfo", R"({"Token":"nope"})").Result, Value::Boolean(false));
  EXPECT_EQ(Call("SendMessage", R"({"Message":"x"})").Result, Value::Boolean(false));
  std::string id = FServer->SessionStore().Open({"127.0.0.1", ""}, http::SessionLock::None, std::chrono::seconds(60))->Id();
  const Value info = Call("GetServerInfo", R"({"Token":")" + id + R"("})").Result;
  ASSERT_TRUE(info.IsRecord()) << info.DebugString();
  EXPECT_EQ(info["FOS"].AsText(), GetOSDescription());
  EXPECT_EQ(info["FRunningStatus"]["RequestCount"].AsInteger(), 3) << "this call included";
  EXPECT_EQ(info["FVersion"].AsText(), "");
  // The token is compared as given: an upper-case session id does not match its lower-case form.
  const std::string lower = LowerCase(id);
  EXPECT_EQ(Call("GetServerInfo", R"({"Token":")" + lower + R"("})").Result, Value::Boolean(false));
}

TEST_F(DataServerTest, ConnectAndCheckLoginRequiredReportTheLimits) {
  FSettings->SetUploadFileMaxSize(64);
  FSettings->SetCheckSession(true);
  Start();
  const Value check = Call("CheckLoginRequired").Result;
  EXPECT_EQ(check["UpLoadFileMaxSize"].AsInteger(), 64);
  EXPECT_TRUE(check["LoginRequired"].AsBoolean());
  const Value connect = Call("Connect").Result;
  EXPECT_EQ(connect["UploadMaxFileSize"].AsInteger(), 64);
  EXPECT_TRUE(connect["LoginRequired"].AsBoolean());
}

TEST_F(DataServerTest, ConnectListsOnlyAvailableDefinitions) {
  FSettings->SetConnectionDefString("Main", "DriverID=SQLite;Name=Main;Database=./main.db;Available=True");
  FSettings->SetConnectionDefString("Off", "DriverID=PG;Name=Off;Database=x;Available=False");
  Start();
  const Value defs = Call("Connect").Result["DefNames"];
  ASSERT_EQ(defs.AsArray().Count(), 1u) << defs.DebugString();
  const Value& main = defs.AsArray()[0];
  EXPECT_EQ(main.AsArray()[0].AsText(), "Main");
  EXPECT_EQ(main.AsArray()[1].AsText(), "SQLite");
  EXPECT_EQ(main.AsArray()[2].AsLargeInt(), 0);
  EXPECT_EQ(TConnectionDef::FromJSON(main.AsArray()[3].AsText()).Database, "./main.db");
}

// ---- information and messaging -------------------------------------------------------------------

TEST_F(DataServerTest, GetClientsNumbersTheTakenClientsFromZero) {
  Start();
  TRawClient a(FServer->LocalPort());
  TRawClient b(FServer->LocalPort());
  ASSERT_TRUE(WaitFor([&] { return FServer->Clients().Count() == 2; }));
  const Value all = Call(a, "GetClients", R"({"ClientTypes":"3"})").Result;
  ASSERT_EQ(all.AsRecord().Count(), 2u) << all.DebugString();
  EXPECT_EQ(TClient::FromJSON(all["0"].AsText()).FIPAddress, "127.0.0.1");
  EXPECT_TRUE(all.AsRecord().Has("1"));
  EXPECT_EQ(Call(a, "GetClients", R"({"ClientTypes":"1"})").Result.AsRecord().Count(), 2u);
  EXPECT_EQ(Call(a, "GetClients", R"({"ClientTypes":"2"})").Result.AsRecord().Count(), 0u);
  EXPECT_NE(Call(a, "GetClients", R"({"ClientTypes":"ws"})").Error, "");
}

TEST_F(DataServerTest, UtilsServesTimeAddressAndIncreasingIds) {
  Start();
  TRawClient client(FServer->LocalPort());
  const Value time = Call(client, "Utils", R"({"FunctionName":"getdatetime"})").Result;
  EXPECT_LT(std::fabs(time.AsDateTime() - Now()) * 86400, 5.0) << time.DebugString();
  EXPECT_EQ(Call(client, "Utils", R"({"FunctionName":"GetClientAddr"})").Result.AsText(), "127.0.0.1");
  const std::int64_t first = Call(client, "Utils", R"({"FunctionName":"GenerateId"})").Result.AsLargeInt();
  const std::int64_t second = Call(client, "Utils", R"({"FunctionName":"GENERATEID","Count":0})").Result.AsLargeInt();
  EXPECT_GT(first, 0);
  EXPECT_GT(second, first);
  EXPECT_EQ((first >> 12) & 1023, 9 + 9 * 32) << "worker 9 and data centre 9 from the settings";
  EXPECT_TRUE(Call(client, "Utils", R"({"FunctionName":"GenerateId","Count":5})").Result.IsNull());
  EXPECT_TRUE(Call(client, "Utils", R"({"FunctionName":"Other"})").Result.IsNull());
  EXPECT_TRUE(HasLine(TakeLogLines(), "耗时 "));
}

// One file-size error for both pushes, naming the file, before anything is sent.
TEST_F(DataServerTest, FilePushesOfAMissingFileRaiseTheSameSizeError) {
  Start();
  TRawClient client(FServer->LocalPort());
  ASSERT_TRUE(WaitFor([&] { return FServer->Clients().Count() == 1; }));
  const std::string missing = (FFolder.Path() / "missing.bin").string();
  auto connection = FServer->Clients().ConnectionOf(ClientKey("127.0.0.1", client.LocalPort()));
  ASSERT_TRUE(connection);
  std::string one, all;
  try {
    FServer->SendFile(*connection, missing);
  } catch (const EInOutError& e) {
    one = e.what();
  }
  try {
    FServer->SendFileToAll(missing);
  } catch (const EInOutError& e) {
    all = e.what();
  }
  EXPECT_NE(one.find(missing), std::string::npos) << one;
  EXPECT_EQ(one, all);
}

TEST_F(DataServerTest, SendMessageToNobodyUnknownOrPlainHttpClients) {
  Start();
  TRawClient client(FServer->LocalPort());
  EXPECT_EQ(Call(client, "SendMessage", R"({"Message":"hi"})").Result.AsInteger(), 0);
  EXPECT_EQ(Call(client, "SendMessage", R"({"ClientID":"1","Message":"hi"})").Error, "用户已离线");
  const std::string self = ClientKey("127.0.0.1", client.LocalPort());
  EXPECT_TRUE(Call(client, "SendMessage", R"({"ClientID":")" + self + R"(","Message":"hi"})").Result.IsNull());
}

// ---- attach points -------------------------------------------------------------------------------

TEST_F(DataServerTest, ProvidersAttachWithTheirSettings) {
  std::optional<TWebProviderConfig> web;
  std::vector<bool> webSocket;
  int rest = 0;
  std::vector<bool> webOn, restOn;
  TDataServer::Hooks().AttachWebProvider = [&](TDataServer&, const TWebProviderConfig& c, bool on) {
    webOn.push_back(on);
    if (on) web = c;
  };
  TDataServer::Hooks().AttachRestProvider = [&](TDataServer&, const TSettings&, bool on) {
    restOn.push_back(on);
    rest += on;
  };
  TDataServer::Hooks().AttachWebSocketProvider = [&](TDataServer&, const TSettings&, bool on) { webSocket.push_back(on); };
  Start();
  ASSERT_TRUE(web);
  EXPECT_EQ(web->IndexPages, std::vector<std::string>{"index.htm"});
  EXPECT_EQ(web->ContentTypes, std::vector<std::string>{"html,htm=text/html"});
  EXPECT_EQ(rest, 1);
  FServer->StopListen();

  web.reset();
  FSettings->SetIndexPages(0, "default.html");
  FSettings->SetWebServerEnabled(false);
  FSettings->SetWebSocketEnabled(false);
  FSettings->SetRestEnabled(false);
  Start();
  EXPECT_FALSE(web);
  EXPECT_EQ(webSocket, (std::vector<bool>{true, false})) << "a start with WebSocket off unlinks it";
  EXPECT_EQ(webOn, (std::vector<bool>{true, false})) << "a start with the web server off unlinks it";
  EXPECT_EQ(restOn, (std::vector<bool>{true, false})) << "a start with REST off unlinks it";
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {
TEST_F(DataServerTest, SessionExistsWithZeroTimeoutKeepsTheSession) {
  FSettings->SetSessionTimeout(0);
  Start();
  std::string id = FServer->SessionStore().Open({"127.0.0.1", ""}, http::SessionLock::None, std::chrono::seconds(60))->Id();
  EXPECT_EQ(Call("SessionExists", R"({"Token":")" + id + R"("})").Result.AsInteger(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Call("SessionExists", R"({"Token":")" + id + R"("})").Result.AsInteger(), 0) << "second call";
}
}  // namespace
}  // namespace tessel

namespace tessel {
namespace {
TEST_F(DataServerTest, PeakTimeIsTheTimeOfThePeak) {
  Start();
  const TDateTime started = TDataServer::RunningStatusSnapshot().StartTime;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  TRawClient a(FServer->LocalPort());
  ASSERT_TRUE(WaitFor([&] { return FServer->Clients().Count() == 1; }));
  const TServerRunningStatus s = TDataServer::RunningStatusSnapshot();
  EXPECT_EQ(s.ConnectionPeak, 1);
  EXPECT_GT((s.ConnectionPeakTime - started) * 86400, 0.25) << "peak time must be the connect, not the start";
}
TEST_F(DataServerTest, ServerInfoCountsClients) {
  Start();
  TRawClient a(FServer->LocalPort());
  TRawClient b(FServer->LocalPort());
  ASSERT_TRUE(WaitFor([&] { return FServer->Clients().Count() == 2; }));
  const Value info = Call(a, "GetServerInfo").Result;
  EXPECT_EQ(info["FRunningStatus"]["ClientCount"].AsInteger(), 2) << info.DebugString();
}
}  // namespace
}  // namespace tessel
