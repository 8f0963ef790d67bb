// The remote-function module on a real loopback server: both wire formats, errors, sessions,
// compression, limits, and Python's standard-library clients.
#include "platform/http/RemoteFunctions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http/Connection.h"
#include "platform/http/JsonRpc.h"
#include "platform/http/XmlRpc.h"
#include "system/Compression.h"
#include "tests/platform/http/HttpTestSupport.h"

namespace tessel::http {
namespace {

using test::Client;

class RemoteFunctionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        module = std::make_shared<RemoteFunctions>();
        RemoteFunctionsOptions o;
        o.maxRequestSize = 64 * 1024;
        module->SetOptions(o);
        module->SetEvents({[this](Connection&, std::string_view fn, std::string_view) {
            std::lock_guard lock(errorsMutex);
            errors.emplace_back(fn);
        }});
        module->Register("Echo", [](Connection&, const Value& p, Value& r) { r = p; });
        module->Register("Add", [](Connection&, const Value& p, Value& r) {
            r = Value::LargeInt(p.AsRecord().AsLargeInt("a") + p.AsRecord().AsLargeInt("b"));
        });
        module->Register("Fail", [](Connection&, const Value&, Value&) {
            throw std::runtime_error("连接定义 \"x\" 不存在");
        });
        module->Register("FailValue",
                         [](Connection&, const Value&, Value& r) { r = Value::Error("bad value"); });
        module->Register("NotANumber",
                         [](Connection&, const Value&, Value& r) { r = Value::Float(std::nan("")); });
        module->Register("Types", [](Connection&, const Value& p, Value& r) {
            Record& out = r.MutableRecord();
            out.SetStream("bytes", p.AsRecord().AsStream("bytes"));
            out.SetDateTime("when", p.AsRecord().AsDateTime("when"));
            out.SetText("stars", std::string(2000, '*'));
        });
        module->Register("Login", [](Connection& c, const Value& p, Value& r) {
            Session& s = RemoteFunctions::OpenSession(c);
            s.Values().SetText("UserName", p.AsRecord().AsText("UserName"));
            r.MutableRecord().SetText("token", s.Id());
        });
        module->Register("WhoAmI", [](Connection& c, const Value&, Value& r) {
            Session* s = RemoteFunctions::CurrentSession(c);
            r = Value::Text(s ? s->Values().AsText("UserName") : "");
        });
        module->Register("Logout", [](Connection& c, const Value& p, Value&) {
            if (Session* s = RemoteFunctions::FindSession(c, p.AsRecord().AsText("Token"))) s->Close();
        });
        module->Register("Count", [](Connection& c, const Value&, Value& r) {
            Session* s = RemoteFunctions::CurrentSession(c);
            if (!s) throw std::runtime_error("no session");
            // Read, wait, write: only exact when no two calls hold the session at once.
            int n = s->Values().AsInteger("n");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            s->Values().SetInteger("n", n + 1);
            r = Value::Integer(n + 1);
        });
        server = std::make_unique<Server>(test::LoopbackOptions());
        server->Attach(module, 1000);
        ASSERT_TRUE(server->Start());
        port = server->LocalPort();
    }
    void TearDown() override {
        if (server) server->Stop();
    }

    test::bhttp::response<test::bhttp::string_body> Post(const std::string& body,
                                                         const std::string& contentType = "application/json",
                                                         const std::string& extra = {},
                                                         const std::string& path = "/RemoteFunction") {
        Client c(port);
        c.Send("POST " + path + " HTTP/1.1\r\nHost: test\r\nContent-Type: " + contentType +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body);
        return c.Read();
    }

    std::shared_ptr<RemoteFunctions> module;
    std::unique_ptr<Server> server;
    std::uint16_t port = 0;
    std::mutex errorsMutex;
    std::vector<std::string> errors;
};

struct JsonCase {
    const char* what;
    std::string body;
    std::string answer;
};

TEST_F(RemoteFunctionsTest, JsonRpcAnswers) {
    const JsonCase cases[] = {
        {"object params", R"({"jsonrpc":"2.0","method":"Add","params":{"a":2,"b":40},"id":1})",
         R"({"jsonrpc":"2.0","result":42,"id":1})"},
        {"params in a one-element array, name without case",
         R"({"jsonrpc":"2.0","method":"add","params":[{"A":5000000000,"b":1}],"id":"q"})",
         R"({"jsonrpc":"2.0","result":5000000001,"id":"q"})"},
        {"escaped exception", R"({"jsonrpc":"2.0","method":"Fail","id":2})",
         R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"连接定义 \"x\" 不存在"},"id":2})"},
        {"error value", R"({"jsonrpc":"2.0","method":"FailValue","id":3})",
         R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"bad value"},"id":3})"},
        {"result JSON cannot carry", R"({"jsonrpc":"2.0","method":"NotANumber","id":4})",
         R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"JSON cannot carry the number NaN"},"id":4})"},
        {"unknown function", R"({"jsonrpc":"2.0","method":"Nope","id":5})",
         R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown remote function \"Nope\""},"id":5})"},
        {"batch with a notification and a bad element",
         R"([{"jsonrpc":"2.0","method":"Add","params":{"a":1,"b":1},"id":1},)"
         R"({"jsonrpc":"2.0","method":"Add","params":{"a":1,"b":1}},7,)"
         R"({"jsonrpc":"2.0","method":"Echo","params":{"s":"\u4e2d\ud83d\ude00"},"id":2}])",
         R"([{"jsonrpc":"2.0","result":2,"id":1},)"
         R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: a call must be a JSON object"},"id":null},)"
         "{\"jsonrpc\":\"2.0\",\"result\":{\"s\":\"中\xF0\x9F\x98\x80\"},\"id\":2}]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = Post(c.body);
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res[test::bhttp::field::content_type], "application/json; charset=utf-8");
        EXPECT_EQ(res.body(), c.answer);
    }
    auto parse = Post("{\"jsonrpc\":\"2.0\",\"method\":");
    EXPECT_EQ(ParseJson(parse.body())["error"]["code"].AsInteger(), kRpcParseError);
    EXPECT_TRUE(ParseJson(parse.body())["id"].IsNull());
    std::lock_guard lock(errorsMutex);
    EXPECT_GE(errors.size(), 5u);  // every failed call was reported
}

TEST_F(RemoteFunctionsTest, OnlyNotificationsGetAnEmptyAnswer) {
    auto res = Post(R"([{"jsonrpc":"2.0","method":"Add","params":{"a":1,"b":2}}])");
    EXPECT_EQ(res.result_int(), 204);
    EXPECT_EQ(res.body(), "");
}

TEST_F(RemoteFunctionsTest, XmlRpcByBodyOrContentType) {
    Record p;
    p.SetInteger("a", 2);
    p.SetInteger("b", 3);
    for (const char* type : {"text/xml", "application/json", "application/octet-stream"}) {
        SCOPED_TRACE(type);
        auto res = Post(WriteXmlRpcCall("Add", p), type);
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res[test::bhttp::field::content_type], "text/xml; charset=utf-8");
        EXPECT_EQ(ParseXmlRpcResponse(res.body()).AsLargeInt(), 5);
    }
    auto fault = ParseXmlRpcResponse(Post(WriteXmlRpcCall("Fail", {}), "text/xml").body());
    EXPECT_EQ(fault.ErrorMessage(), "-32000: 连接定义 \"x\" 不存在");
    auto bad = ParseXmlRpcResponse(Post("<methodCall><methodName>Add</methodName>", "text/xml").body());
    EXPECT_EQ(bad.ErrorMessage().rfind("-32700: invalid XML-RPC", 0), 0u) << bad.ErrorMessage();
    auto unknown = ParseXmlRpcResponse(Post(WriteXmlRpcCall("Nope", {}), "text/xml").body());
    EXPECT_EQ(unknown.ErrorMessage(), "-32601: unknown remote function \"Nope\"");
}

TEST_F(RemoteFunctionsTest, StreamsAndDateTimesTravelAsTextInJson) {
    auto res = Post(
        R"({"jsonrpc":"2.0","method":"Types","params":{"bytes":"AP8=","when":"2020-05-01T13:45:10.250"},"id":1})");
    Value r = ParseJson(res.body())["result"];
    EXPECT_EQ(r["bytes"].AsText(), "AP8=");
    EXPECT_EQ(r["when"].AsText(), "2020-05-01T13:45:10.250");
}

TEST_F(RemoteFunctionsTest, SessionsBindByHeaderOrToken) {
    auto login = Post(R"({"jsonrpc":"2.0","method":"Login","params":{"UserName":"alice"},"id":1})");
    std::string token = ParseJson(login.body())["result"]["token"].AsText();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(login[kSessionHeader], token);  // the answer that opened a session names it

    const std::string who = R"({"jsonrpc":"2.0","method":"WhoAmI","id":1})";
    auto byHeader = Post(who, "application/json", "X-Session-Id: " + token + "\r\n");
    EXPECT_EQ(ParseJson(byHeader.body())["result"].AsText(), "alice");
    EXPECT_EQ(byHeader[kSessionHeader], token);
    auto byToken =
        Post(R"({"jsonrpc":"2.0","method":"WhoAmI","params":{"Token":")" + token + R"("},"id":1})");
    EXPECT_EQ(ParseJson(byToken.body())["result"].AsText(), "alice");
    auto none = Post(who);
    EXPECT_EQ(ParseJson(none.body())["result"].AsText(), "");
    EXPECT_EQ(none.count(kSessionHeader), 0u);
    auto unknown = Post(who, "application/json", "X-Session-Id: 00000000000000000000000000000000\r\n");
    EXPECT_EQ(ParseJson(unknown.body())["result"].AsText(), "");
    EXPECT_EQ(unknown.count(kSessionHeader), 0u);

    // Logout looks up the call's own session by its Token without waiting on itself.
    auto logout = Post(R"({"jsonrpc":"2.0","method":"Logout","params":{"Token":")" + token + R"("},"id":1})");
    EXPECT_EQ(ParseJson(logout.body())["result"].Type(), ValueType::Null) << logout.body();
    EXPECT_FALSE(module->Sessions().Exists(token));
    EXPECT_EQ(logout.count(kSessionHeader), 0u);  // a closed session is not announced
    auto after = Post(who, "application/json", "X-Session-Id: " + token + "\r\n");
    EXPECT_EQ(ParseJson(after.body())["result"].AsText(), "");
}

TEST_F(RemoteFunctionsTest, ConcurrentCallsOfOneSessionTakeTurns) {
    std::string token =
        Post(R"({"jsonrpc":"2.0","method":"Login","params":{"UserName":"c"},"id":1})")[kSessionHeader];
    ASSERT_EQ(token.size(), 32u);
    constexpr int kThreads = 6, kCalls = 5;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                try {
                    auto res = Post(R"({"jsonrpc":"2.0","method":"Count","id":1})", "application/json",
                                    "X-Session-Id: " + token + "\r\n");
                    if (ParseJson(res.body())["result"].AsInteger() > 0) ++answered;
                } catch (...) {
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(answered.load(), kThreads * kCalls);
    auto last = Post(R"({"jsonrpc":"2.0","method":"Count","id":1})", "application/json",
                     "X-Session-Id: " + token + "\r\n");
    EXPECT_EQ(ParseJson(last.body())["result"].AsInteger(), kThreads * kCalls + 1);
}

TEST_F(RemoteFunctionsTest, SessionLockedToTheForwardedAddress) {
    server->Stop();
    RemoteFunctionsOptions o = module->Options();
    o.sessionLock = SessionLock::ForwardedAddress;
    module->SetOptions(o);
    ASSERT_TRUE(server->Start());
    port = server->LocalPort();
    auto login = Post(R"({"jsonrpc":"2.0","method":"Login","params":{"UserName":"bob"},"id":1})",
                      "application/json", "X-Forwarded-For: 203.0.113.7, 10.0.0.1\r\n");
    std::string token = login[kSessionHeader];
    const std::string who = R"({"jsonrpc":"2.0","method":"WhoAmI","id":1})";
    auto same =
        Post(who, "application/json", "X-Session-Id: " + token + "\r\nX-Forwarded-For: 203.0.113.7\r\n");
    EXPECT_EQ(ParseJson(same.body())["result"].AsText(), "bob");
    auto other =
        Post(who, "application/json", "X-Session-Id: " + token + "\r\nX-Forwarded-For: 198.51.100.2\r\n");
    EXPECT_EQ(ParseJson(other.body())["result"].AsText(), "");
}

TEST_F(RemoteFunctionsTest, AnswersAreCompressedWhenAcceptedAndSwitchedOn) {
    const std::string call = R"({"jsonrpc":"2.0","method":"Types","params":{},"id":1})";
    const std::string plain = Post(call).body();
    ASSERT_GT(plain.size(), 2000u);
    EXPECT_EQ(Post(call, "application/json", "Accept-Encoding: gzip\r\n").count("Content-Encoding"),
              0u);  // off

    server->Stop();
    RemoteFunctionsOptions o = module->Options();
    o.compression = 2;
    module->SetOptions(o);
    ASSERT_TRUE(server->Start());
    port = server->LocalPort();
    struct Case {
        const char* accept;
        const char* encoding;
        TCompressionAlgorithm algorithm;
    };
    const Case cases[] = {
        {"gzip, deflate", "gzip", caGZip},
        {"deflate", "deflate", caDeflate},
        {"gzip;q=0, deflate;q=0.5", "deflate", caDeflate},
        {"*", "gzip", caGZip},
        {"identity", "", caNone},
        {"", "", caNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept);
        auto res = Post(call, "application/json", std::string("Accept-Encoding: ") + c.accept + "\r\n");
        EXPECT_EQ(res["Content-Encoding"], c.encoding);
        std::string body = c.algorithm == caNone ? res.body() : DecompressBytes(res.body(), c.algorithm);
        EXPECT_EQ(body, plain);
        if (c.algorithm != caNone) {
            EXPECT_LT(res.body().size(), plain.size() / 4);
        }
    }
    // Small answers go out as they are.
    auto small = Post(R"({"jsonrpc":"2.0","method":"Add","params":{"a":1,"b":1},"id":1})", "application/json",
                      "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(small.count("Content-Encoding"), 0u);
    EXPECT_EQ(small.body(), R"({"jsonrpc":"2.0","result":2,"id":1})");
}

TEST_F(RemoteFunctionsTest, WrongMethodAndOtherPaths) {
    Client get(port);
    auto res = get.Get("/RemoteFunction");
    EXPECT_EQ(res.result_int(), 405);
    EXPECT_EQ(res["Allow"], "POST");
    EXPECT_EQ(Post(R"({"jsonrpc":"2.0","method":"Add","id":1})", "application/json", {}, "/remotefunction")
                  .result_int(),
              200);  // the module path compares without case
    EXPECT_EQ(Post("{}", "application/json", {}, "/Other").result_int(), 404);
}

TEST_F(RemoteFunctionsTest, OversizedCallIsRefusedAndClosed) {
    std::string big =
        R"({"jsonrpc":"2.0","method":"Echo","params":{"s":")" + std::string(70 * 1024, 'x') + "\"},\"id\":1}";
    Client c(port);
    c.Send(
        "POST /RemoteFunction HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(big.size()) + "\r\n\r\n" + big.substr(0, 1000));
    EXPECT_EQ(c.Read().result_int(), 413);  // answered as soon as the declared size is known
    EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(RemoteFunctionsTest, BodyArrivingInManyPiecesIsCollected) {
    const std::string body =
        R"({"jsonrpc":"2.0","method":"Echo","params":{"s":")" + std::string(3000, 'y') + R"("},"id":9})";
    Client c(port);
    c.Send(
        "POST /RemoteFunction HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    for (std::size_t i = 0; i < body.size(); i += 7) {
        std::string piece = body.substr(i, 7);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        c.Send(size + piece + "\r\n");
        if (i % 700 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    c.Send("0\r\n\r\n");
    auto res = c.Read();
    EXPECT_EQ(ParseJson(res.body())["result"]["s"].AsText(), std::string(3000, 'y'));
    EXPECT_EQ(ParseJson(res.body())["id"].AsInteger(), 9);
}

TEST_F(RemoteFunctionsTest, ManyCallsAtOnce) {
    constexpr int kThreads = 8, kCalls = 20;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                try {
                    auto res = Post(R"({"jsonrpc":"2.0","method":"Add","params":{"a":)" + std::to_string(t) +
                                    R"(,"b":)" + std::to_string(i) + R"(},"id":1})");
                    if (ParseJson(res.body())["result"].AsInteger() == t + i) ++good;
                } catch (...) {
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), kThreads * kCalls);
}

TEST(RemoteFunctionsSweep, ExpiredSessionsLeaveTheStoreOnTheNextDueCall) {
    auto seconds = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
    auto store = std::make_shared<MemorySessionStore>(std::chrono::seconds(1), [seconds] {
        return SessionClock::time_point(std::chrono::seconds(seconds->load()));
    });
    RemoteFunctions module(store);
    RemoteFunctionsOptions o;
    o.sessionSweepInterval = std::chrono::seconds(0);
    module.SetOptions(o);
    store->Open({"127.0.0.1", ""}, SessionLock::None, std::chrono::seconds(60));
    EXPECT_EQ(module.SweepSessionsIfDue(), 0u);  // the first call starts the interval
    EXPECT_EQ(module.SweepSessionsIfDue(), 0u);  // not expired yet
    *seconds += 61;
    EXPECT_EQ(module.SweepSessionsIfDue(), 1u);
    EXPECT_EQ(store->Count(), 0u);
}

// Python's standard-library clients, unmodified, against the module.
TEST_F(RemoteFunctionsTest, PythonXmlRpcClientAndUrllib) {
    const char* python = "/usr/bin/python3";
    if (!std::filesystem::exists(python)) GTEST_SKIP() << "no " << python;
    auto dir = std::filesystem::temp_directory_path() / ("rpc_py_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto script = dir / "client.py";
    std::ofstream(script) << R"PY(
import sys, json, datetime, urllib.request, xmlrpc.client
url = "http://127.0.0.1:%s/RemoteFunction" % sys.argv[1]
proxy = xmlrpc.client.ServerProxy(url, allow_none=True, use_builtin_types=True)
assert proxy.Add({"a": 2, "b": 40}) == 42
r = proxy.Types({"bytes": b"\x00\xff", "when": datetime.datetime(2020, 5, 1, 13, 45, 10)})
assert r["bytes"] == b"\x00\xff", r
assert r["when"] == datetime.datetime(2020, 5, 1, 13, 45, 10), r
assert proxy.Echo({"s": "中文", "n": None, "f": 1.5, "l": [1, "x"]}) == {"s": "中文", "n": None, "f": 1.5, "l": [1, "x"]}
try:
    proxy.Fail({})
    raise SystemExit("no fault")
except xmlrpc.client.Fault as f:
    assert f.faultCode == -32000 and "不存在" in f.faultString, f
token = proxy.Login({"UserName": "py"})["token"]
assert proxy.WhoAmI({"Token": token}) == "py"

def call(method, params, headers={}):
    body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": 1}).encode()
    req = urllib.request.Request(url, data=body, headers=dict({"Content-Type": "application/json"}, **headers))
    with urllib.request.urlopen(req, timeout=10) as resp:
        return json.loads(resp.read().decode()), resp.headers
res, headers = call("Login", {"UserName": "web"})
token = res["result"]["token"]
assert headers["X-Session-Id"] == token
res, _ = call("WhoAmI", {}, {"X-Session-Id": token})
assert res["result"] == "web", res
res, _ = call("Fail", {})
assert res["error"]["code"] == -32000 and "不存在" in res["error"]["message"], res
import gzip
req = urllib.request.Request(url, data=json.dumps({"jsonrpc": "2.0", "method": "Types", "params": {}, "id": 1}).encode(),
                             headers={"Content-Type": "application/json", "Accept-Encoding": "gzip"})
with urllib.request.urlopen(req, timeout=10) as resp:
    raw = resp.read()
    if sys.argv[2] != "0":
        assert resp.headers["Content-Encoding"] == "gzip", resp.headers
        raw = gzip.decompress(raw)
    assert json.loads(raw.decode())["result"]["stars"] == "*" * 2000
print("ok")
)PY";
    // Plain, then with compression on (xmlrpc.client asks for gzip; urllib does not).
    for (int compression : {0, 2}) {
        SCOPED_TRACE(compression);
        server->Stop();
        RemoteFunctionsOptions o = module->Options();
        o.compression = compression;
        o.compressMinSize = 0;
        module->SetOptions(o);
        ASSERT_TRUE(server->Start());
        std::string cmd = std::string(python) + " " + script.string() + " " +
                          std::to_string(server->LocalPort()) + " " + std::to_string(compression) + " 2>&1";
        std::string output;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[512];
            while (std::fgets(buf, sizeof buf, p)) output += buf;
            int rc = ::pclose(p);
            EXPECT_EQ(rc, 0) << output;
        } else {
            ADD_FAILURE() << "could not run " << cmd;
        }
        EXPECT_EQ(output, "ok\n");
    }
    std::filesystem::remove_all(dir);
}

// A call of functions registered as never waiting is answered on the network thread that read it;
// one blocking function anywhere in the request moves the whole request to the worker pool.
TEST(RemoteFunctionsExecution, QuickCallsStayOnTheNetworkThreadBlockingOnesGoToThePool) {
    std::mutex mu;
    std::set<std::thread::id> network;
    std::vector<std::pair<std::string, std::thread::id>> ran;
    ServerEvents e;
    e.onDataIn = [&](Connection&, std::size_t) {
        std::lock_guard lock(mu);
        network.insert(std::this_thread::get_id());
    };
    auto o = test::LoopbackOptions();
    o.ioThreads = 1;
    Server server(o, e);
    auto module = std::make_shared<RemoteFunctions>();
    auto record = [&](const char* name) {
        return [&, name](Connection&, const Value&, Value& r) {
            std::lock_guard lock(mu);
            ran.emplace_back(name, std::this_thread::get_id());
            r = Value::Text(name);
        };
    };
    module->Register("Quick", record("Quick"), false);
    module->Register("Slow", record("Slow"));
    server.Attach(module, 1000);
    ASSERT_TRUE(server.Start());
    struct Case {
        std::string body, contentType;
        bool onNetwork;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"Quick","id":1})", "application/json", true},
        {R"({"jsonrpc":"2.0","method":"Slow","id":1})", "application/json", false},
        {R"([{"jsonrpc":"2.0","method":"Quick","id":1},{"jsonrpc":"2.0","method":"Slow","id":2}])",
         "application/json", false},
        {WriteXmlRpcCall("Quick", {}), "text/xml", true},
        {WriteXmlRpcCall("Slow", {}), "text/xml", false},
    };
    for (const auto& tc : cases) {
        {
            std::lock_guard lock(mu);
            ran.clear();
        }
        Client c(server.LocalPort());
        c.Send("POST /RemoteFunction HTTP/1.1\r\nHost: t\r\nContent-Type: " + tc.contentType +
               "\r\nContent-Length: " + std::to_string(tc.body.size()) + "\r\n\r\n" + tc.body);
        auto res = c.Read();
        EXPECT_EQ(res.result_int(), 200) << tc.body;
        EXPECT_TRUE(res.body().find("Quick") != std::string::npos ||
                    res.body().find("Slow") != std::string::npos)
            << res.body();
        std::lock_guard lock(mu);
        ASSERT_FALSE(ran.empty()) << tc.body;
        for (const auto& [name, id] : ran)
            EXPECT_EQ(network.count(id) == 1, tc.onNetwork) << name << " in " << tc.body;
    }
    server.Stop();
}

// With a store on another server, a quick call stays on the network thread only when the store
// holds a fresh copy of the call's session (by Token or by header); otherwise it goes to the pool.
TEST(RemoteFunctionsExecution, AQuickCallWithASharedStoreLeavesTheNetworkThreadOnlyWhenItsSessionWouldWait) {
    struct SharedStore : MemorySessionStore {
        bool MayBlock() const override { return true; }
        bool WouldBlock(std::string_view id) override { return !id.empty() && id != "FRESH"; }
    };
    std::mutex mu;
    std::set<std::thread::id> network;
    std::vector<std::thread::id> ran;
    ServerEvents e;
    e.onDataIn = [&](Connection&, std::size_t) {
        std::lock_guard lock(mu);
        network.insert(std::this_thread::get_id());
    };
    auto o = test::LoopbackOptions();
    o.ioThreads = 1;
    Server server(o, e);
    auto module = std::make_shared<RemoteFunctions>(std::make_shared<SharedStore>());
    module->Register("Quick", [&](Connection&, const Value&, Value& r) {
        std::lock_guard lock(mu);
        ran.push_back(std::this_thread::get_id());
        r = Value::Text("Quick");
    }, false);
    server.Attach(module, 1000);
    ASSERT_TRUE(server.Start());
    struct Case {
        std::string body, header;
        bool onNetwork;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"Quick","id":1})", "", true},
        {R"({"jsonrpc":"2.0","method":"Quick","params":{"Token":"FRESH"},"id":1})", "", true},
        {R"({"jsonrpc":"2.0","method":"Quick","params":{"Token":"STALE"},"id":1})", "", false},
        {R"([{"jsonrpc":"2.0","method":"Quick","params":{"Token":"FRESH"},"id":1},)"
         R"({"jsonrpc":"2.0","method":"Quick","params":{"Token":"STALE"},"id":2}])", "", false},
        {R"({"jsonrpc":"2.0","method":"Quick","params":{"Token":"FRESH"},"id":1})", "X-Session-Id: STALE\r\n", false},
        {R"({"jsonrpc":"2.0","method":"Quick","params":{"Token":"STALE"},"id":1})", "X-Session-Id: FRESH\r\n", true},
    };
    for (const auto& tc : cases) {
        {
            std::lock_guard lock(mu);
            ran.clear();
        }
        Client c(server.LocalPort());
        c.Send("POST /RemoteFunction HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" + tc.header +
               "Content-Length: " + std::to_string(tc.body.size()) + "\r\n\r\n" + tc.body);
        auto res = c.Read();
        EXPECT_EQ(res.result_int(), 200) << tc.body;
        std::lock_guard lock(mu);
        ASSERT_FALSE(ran.empty()) << tc.body;
        for (const auto& id : ran) EXPECT_EQ(network.count(id) == 1, tc.onNetwork) << tc.header << tc.body;
    }
    server.Stop();
}

}  // namespace
}  // namespace tessel::http
