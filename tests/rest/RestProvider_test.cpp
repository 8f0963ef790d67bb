// The REST provider on a listening data server: routing, the answer headers, bodies in pieces,
// the error line, compression, the system plugins and the OpenAPI document.
#include "rest/RestProvider.h"

#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "platform/http/Server.h"

#include "rest/Plugin.h"
#include "rest/PluginSystem.h"
#include "system/Compression.h"
#include "system/Snowflake.h"
#include "tests/rest/RestTestSupport.h"

namespace tessel {
namespace {

// Counts its calls and answers what it saw; the token flag is on for "/t/secure".
class TProbePlugin : public TPlugin {
 public:
  explicit TProbePlugin(std::string APath, bool AToken, std::string AName = "probe") {
    FInfo.FCategory = "test";
    FInfo.FName = std::move(AName);
    FInfo.FFileName = std::move(APath);
    FInfo.FMethod = "GET/POST";
    FInfo.FParams = "a,token";
    FInfo.FTokenRequired = AToken;
  }
  TAnswer ProcessRequest(IRestRequest& ARequest) override {
    ++Calls;
    http::Record answer;
    ResponseStatus(answer, 0);
    answer.SetInteger("calls", Calls.load());
    answer.SetText("method", std::string(ARequest.Method()));
    answer.SetText("a", ARequest.Query("a"));
    answer.SetInteger("body", static_cast<int>(ARequest.Body().size()));
    answer.SetText("pad", std::string(static_cast<std::size_t>(std::atoi(ARequest.Query("pad").c_str())), 'x'));
    return Answer(answer);
  }
  std::atomic<int> Calls{0};
};

class RestProviderTest : public RestServerTest {
 protected:
  void ConfigureSettings(TSettings& s) override { s.SetCompressionLevel(2); }
  void AddPlugins(TPluginManager& m) override {
    FProbe = std::make_shared<TProbePlugin>("/t/probe", false, "<b>probe</b> & \"co\"");
    FSecure = std::make_shared<TProbePlugin>("/t/secure", true);
    m.AddPlugin(FProbe, plgCustom);
    m.AddPlugin(FSecure, plgCustom);
  }
  std::shared_ptr<TProbePlugin> FProbe, FSecure;
};

TEST_F(RestProviderTest, PluginPathsAreAnsweredWithTheRestHeadersOthersAreLeftAlone) {
  const TReply r = Get("/system/systime");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header("Server"), "ORVA Web Server");
  EXPECT_TRUE(std::regex_match(r.Header("Date"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << r.Header("Date");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET,HEAD,OPTIONS,POST,PUT");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"),
            "Origin,X-Requested-With,cache-control,Content-Type,Accept,Authorization");
  const http::Value v = r.Json();
  EXPECT_EQ(v["status"].AsInteger(), 0);
  EXPECT_EQ(v["message"].AsText(), "ok");
  EXPECT_TRUE(std::regex_match(v["systime"].AsText(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  EXPECT_EQ(Get("/index.html").Status, 404) << "not a plugin path: the chain goes on";
  EXPECT_EQ(Get("/SYSTEM/SYSTIME").Status, 404) << "paths are case-sensitive";

  // Any method runs the plugin; the query string is not part of the path.
  const TReply options = Send("OPTIONS /t/probe?a=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(options.Status, 200);
  EXPECT_EQ(options.Json()["method"].AsText(), "OPTIONS");
  EXPECT_EQ(options.Json()["a"].AsText(), "1");
}

TEST_F(RestProviderTest, ABodyInPiecesRunsThePluginOnceAfterTheLastPiece) {
  TRawClient client(FServer->LocalPort());
  const std::string body(70000, 'b');  // beyond one read piece
  client.Send("POST /t/probe?a=x%20y HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body.substr(0, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.Send(body.substr(10, 30000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.Send(body.substr(30010));
  const TReply r = ParseReply(client.ReadResponse());
  ASSERT_EQ(r.Status, 200);
  const http::Value v = r.Json();
  EXPECT_EQ(v["calls"].AsInteger(), 1);
  EXPECT_EQ(v["body"].AsInteger(), 70000);
  EXPECT_EQ(v["a"].AsText(), "x%20y") << "plugins get query values as sent";
  EXPECT_EQ(FProbe->Calls.load(), 1);
}

TEST_F(RestProviderTest, TokenCheckRefusesUnknownTokensAndLogsThemCut) {
  const std::string token = "abcdef0123456789abcdef0123456789";
  const TReply r = Get("/t/secure?token=" + token);
  ASSERT_EQ(r.Status, 200) << "errors never change the HTTP status";
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  const http::Value v = r.Json();
  EXPECT_EQ(v["status"].AsInteger(), 2);
  EXPECT_EQ(v["message"].AsText(), "授权码错误或已过期:" + UpperCase(token));
  EXPECT_EQ(v.AsRecord().Count(), 2u) << "an error answer carries only status and message";
  EXPECT_EQ(FSecure->Calls.load(), 0);
  const auto lines = TakeLogLines();
  EXPECT_TRUE(HasLine(lines, "ABCDEF***")) << "the error line shows the token's first 6 characters";
  EXPECT_FALSE(HasLine(lines, UpperCase(token)));
  EXPECT_FALSE(HasLine(lines, token));

  // A live session: lower- or upper-case token alike; a POST form body carries it when the URL does not.
  const std::string id = OpenSession();
  EXPECT_EQ(Get("/t/secure?token=" + LowerCase(id)).Json()["status"].AsInteger(), 0);
  EXPECT_EQ(Get("/t/secure?token=" + id).Json()["status"].AsInteger(), 0);
  const TReply form = Post("/t/secure", "a=from+body&token=" + LowerCase(id));
  EXPECT_EQ(form.Json()["status"].AsInteger(), 0) << form.Body;
  EXPECT_EQ(form.Json()["a"].AsText(), "from+body") << "the body's values read like query values";
  // A GET does not read the body for the token; a 10 KiB token is just a wrong one.
  EXPECT_EQ(Get("/t/secure").Json()["status"].AsInteger(), 2);
  const TReply big = Get("/t/secure?token=" + std::string(10240, 'a'));
  EXPECT_EQ(big.Json()["status"].AsInteger(), 2);
  EXPECT_FALSE(HasLine(TakeLogLines(), std::string(10240, 'A')));
}

TEST_F(RestProviderTest, AnswersFrom1024BytesAreCompressedWhenTheClientAcceptsIt) {
  const TReply small = Get("/t/probe?pad=100", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(small.Header("Content-Encoding"), "");
  const TReply gz = Get("/t/probe?pad=3000", "Accept-Encoding: gzip, deflate\r\n");
  ASSERT_EQ(gz.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(http::ParseJson(DecompressBytes(gz.Body, caGZip))["pad"].AsText().size(), 3000u);
  const TReply df = Get("/t/probe?pad=3000", "Accept-Encoding: deflate\r\n");
  ASSERT_EQ(df.Header("Content-Encoding"), "deflate");
  EXPECT_EQ(http::ParseJson(DecompressBytes(df.Body, caDeflate))["pad"].AsText().size(), 3000u);
  EXPECT_EQ(Get("/t/probe?pad=3000").Header("Content-Encoding"), "") << "no Accept-Encoding, no compression";
}

TEST_F(RestProviderTest, ABodyBeyondTheLimitIsStatus11AndTheServerGoesOn) {
  const std::string body(kMaxRestBodySize + 1, 'a');
  const TReply r = Post("/t/probe", body);
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Json()["status"].AsInteger(), 11);
  EXPECT_EQ(r.Json()["message"].AsText(), "JSON参数不合法");
  EXPECT_EQ(FProbe->Calls.load(), 0);
  EXPECT_EQ(Get("/system/myip").Json()["status"].AsInteger(), 0);
}

TEST_F(RestProviderTest, SystemPluginsAnswerTheirFacts) {
  EXPECT_EQ(Get("/system/myip").Json()["myip"].AsText(), "127.0.0.1");
  EXPECT_FALSE(Get("/system/sysinfo").Json()["sysinfo"].AsText().empty());
  const std::int64_t a = Get("/system/newid").Json()["id"].AsLargeInt();
  const std::int64_t b = Get("/system/newid").Json()["id"].AsLargeInt();
  EXPECT_GT(a, 0);
  EXPECT_GT(b, a);
  const auto& worker = TSnowflakeIdWorker::GetInstance();
  EXPECT_EQ(TSnowflakeIdWorker::IdWorker(a), worker.WorkerID());
  EXPECT_EQ(TSnowflakeIdWorker::IdDatacenter(a), worker.DatacenterId());

  const TReply hello = Get("/api/test?hello=a%20bc", "X-Probe: 1\r\n");
  EXPECT_EQ(hello.Header("Content-Type"), "text/plain;charset=UTF-8");
  EXPECT_EQ(hello.Body.rfind("Hello world，你好，世界！\na bc", 0), 0u) << hello.Body;
  EXPECT_NE(hello.Body.find("X-Probe: 1\r\n"), std::string::npos);
  EXPECT_NE(hello.Body.find("Host: t\r\n"), std::string::npos);
}

TEST_F(RestProviderTest, HelpPageListsEveryPluginInOrderEscaped) {
  const TReply r = Get("/system/help");
  EXPECT_EQ(r.Header("Content-Type"), "text/html");
  const std::string& page = r.Body;
  EXPECT_EQ(page.rfind("<!DOCTYPE html><html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
                       "charset=UTF-8\"/><title>帮助信息</title></head><body><table border=\"1\" cellpadding=\"5\" "
                       "cellspacing=\"0\" style=\"border-c\"><tr><th>名称</th><th>文件名</th><th>方法</th><th>参数"
                       "</th><th>描述</th><th>例子</th></tr>",
                       0),
            0u);
  EXPECT_EQ(page.substr(page.size() - 22), "</table></body></html>");
  std::size_t at = 0;
  for (const std::string& path : FManager->FileNames()) {
    const auto next = page.find("<td>" + path + "</td>", at);
    ASSERT_NE(next, std::string::npos) << path << " missing or out of order";
    at = next;
  }
  std::size_t rows = 0;
  for (auto p = page.find("<tr><td>"); p != std::string::npos; p = page.find("<tr><td>", p + 1)) ++rows;
  EXPECT_EQ(rows, FManager->PluginCount());
  EXPECT_NE(page.find("<td>&lt;b&gt;probe&lt;/b&gt; &amp; &quot;co&quot;</td>"), std::string::npos);
  EXPECT_EQ(page.find("<b>probe</b>"), std::string::npos);
}

TEST_F(RestProviderTest, OpenApiDocumentListsEveryRegisteredPath) {
  const TReply r = Get(std::string(kOpenApiPath));
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  const http::Value doc = r.Json();
  EXPECT_EQ(doc["openapi"].AsText(), "3.1.0");
  const http::Record& paths = doc["paths"].AsRecord();
  EXPECT_EQ(paths.Count(), FManager->PluginCount());
  for (const std::string& path : FManager->FileNames()) {
    ASSERT_TRUE(paths.Has(path)) << path;
    EXPECT_TRUE(paths[path].AsRecord().Has("get")) << path;
  }
  EXPECT_FALSE(FManager->PluginExits(std::string(kOpenApiPath))) << "the registry keeps its own entries";
  const http::Array& params = paths["/t/secure"]["post"]["parameters"].AsArray();
  ASSERT_EQ(params.Count(), 2u);
  EXPECT_EQ(params[1]["name"].AsText(), "token");
  EXPECT_TRUE(params[1]["required"].AsBoolean());
}

TEST(RestProviderHeadersTest, ResponseHeadersComeFromTheSettingTextReadAtCreation) {
  TPluginManager manager;
  TRestProvider provider(manager, "A:1\nBroken line\nB: two:parts\r\n:novalue\n");
  ASSERT_EQ(provider.ResponseHeaders().size(), 2u);
  EXPECT_EQ(provider.ResponseHeaders()[0], std::make_pair(std::string("A"), std::string("1")));
  EXPECT_EQ(provider.ResponseHeaders()[1], std::make_pair(std::string("B"), std::string(" two:parts")));
}

// Notes the thread of each call; "/t/hold" waits in its call until Release() (it is filed as
// may-block, so it holds the only pool thread).
class TThreadPlugin : public TPlugin {
 public:
  TThreadPlugin(std::string APath, bool AToken) {
    FInfo.FCategory = "test";
    FInfo.FName = "thread";
    FInfo.FFileName = std::move(APath);
    FInfo.FTokenRequired = AToken;
  }
  TAnswer ProcessRequest(IRestRequest& ARequest) override {
    {
      std::lock_guard lock(Mutex);
      Threads.insert(std::this_thread::get_id());
    }
    if (ARequest.Path() == "/t/hold") {
      Entered.set_value();
      Released.wait();
    }
    return StatusAnswer(0);
  }
  void ReleaseHold() {
    std::call_once(ReleasedOnce, [this] { Release.set_value(); });
  }
  std::set<std::thread::id> Seen() {
    std::lock_guard lock(Mutex);
    return Threads;
  }
  std::mutex Mutex;
  std::set<std::thread::id> Threads;
  std::promise<void> Entered, Release;
  std::shared_future<void> Released = Release.get_future().share();
  std::once_flag ReleasedOnce;
};

// A plugin filed as never blocking (the system plugins, the OpenAPI document) is called on the
// network thread that read its request: it is answered while the only worker thread is held by a
// may-block plugin, without a hand-off to the pool, and it reports the thread that onDataIn
// reports from. May-block plugins, and a
// never-blocking one that needs a token (the session store may wait), are called on the pool.
TEST(RestProviderThreads, NeverBlockingPluginsAnswerOnTheNetworkThreadOthersOnThePool) {
  TPluginManager manager;
  RegisterBuiltInPlugins(manager);
  auto quick = std::make_shared<TThreadPlugin>("/t/quick", false);
  auto quickToken = std::make_shared<TThreadPlugin>("/t/quick-token", true);
  auto hold = std::make_shared<TThreadPlugin>("/t/hold", false);
  manager.AddPlugin(quick, plgCustom, false);
  manager.AddPlugin(quickToken, plgCustom, false);
  manager.AddPlugin(hold, plgCustom);
  for (const std::string path : {"/system/systime", "/system/sysinfo", "/system/myip", "/system/newid",
                                 "/system/help", "/api/test", "/t/quick"})
    EXPECT_FALSE(manager.PluginMayBlock(path)) << path;
  for (const std::string path : {"/rest/db/opensql", "/rest/user/login", "/t/quick-token", "/t/hold", "/nothing"})
    EXPECT_TRUE(manager.PluginMayBlock(path)) << path;

  std::mutex mu;
  std::set<std::thread::id> network;
  http::ServerEvents events;
  events.onDataIn = events.onDataOut = [&](http::Connection&, std::size_t) {
    std::lock_guard lock(mu);
    network.insert(std::this_thread::get_id());
  };
  http::ServerOptions options;
  options.bindAddress = "127.0.0.1";
  options.port = 0;
  options.ioThreads = 1;
  options.workerThreadsMax = 1;
  http::Server server(options, events);
  http::MemorySessionStore sessions;
  TRestProvider provider(manager, "");
  provider.Attach(server, &sessions);
  ASSERT_TRUE(server.Start());
  const std::uint16_t port = server.LocalPort();
  auto get = [](TRawClient& AClient, const std::string& ATarget) {
    AClient.Send("GET " + ATarget + " HTTP/1.1\r\nHost: t\r\n\r\n");
    return ParseReply(AClient.ReadResponse());  // nothing after 5 s: status 0
  };

  // Released however the test ends, before the server (whose pool thread waits) goes.
  struct TLet {
    TThreadPlugin& Plugin;
    ~TLet() { Plugin.ReleaseHold(); }
  } let{*hold};
  TRawClient held(port);
  held.Send("GET /t/hold HTTP/1.1\r\nHost: t\r\n\r\n");
  hold->Entered.get_future().wait();  // the pool's only thread now waits in the plugin
  const std::uint64_t handOffs = server.PoolHandOffs();
  {
    TRawClient c(port);
    for (const std::string& path : std::vector<std::string>{"/system/systime", "/system/sysinfo", "/system/myip",
                                                            "/system/newid", "/api/test", "/system/help",
                                                            std::string(kOpenApiPath), "/t/quick"}) {
      const TReply r = get(c, path);
      ASSERT_EQ(r.Status, 200) << path << " was not answered while the pool was busy";
      EXPECT_FALSE(r.Body.empty()) << path;
    }
  }
  EXPECT_EQ(server.PoolHandOffs(), handOffs) << "a never-blocking plugin's request crossed to the pool";
  hold->ReleaseHold();
  EXPECT_EQ(ParseReply(held.ReadResponse()).Json()["status"].AsInteger(), 0);

  const std::string token =
      sessions.Open({"127.0.0.1", ""}, http::SessionLock::None, std::chrono::seconds(60))->Id();
  {
    TRawClient c(port);
    EXPECT_EQ(get(c, "/t/quick-token?token=" + token).Json()["status"].AsInteger(), 0);
  }
  server.Stop();

  std::lock_guard lock(mu);
  ASSERT_EQ(quick->Seen().size(), 1u);
  EXPECT_TRUE(network.count(*quick->Seen().begin())) << "a never-blocking plugin ran off the network thread";
  for (const auto& plugin : {hold, quickToken}) {
    ASSERT_EQ(plugin->Seen().size(), 1u) << plugin->Info().FFileName;
    EXPECT_FALSE(network.count(*plugin->Seen().begin()))
        << plugin->Info().FFileName << " ran on the network thread";
  }
}

}  // namespace
}  // namespace tessel
