// The HTTP server against real loopback sockets: routing, request fields, bodies in pieces,
// streamed answers, keep-alive, limits, timeouts, throttling, events and concurrency.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/http/Server.h"
#include "tests/platform/http/HttpTestSupport.h"

namespace tessel::http {
namespace {

using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;
using test::Answer;
using test::Client;
using test::FilePieces;
using test::LambdaProvider;
using test::LoopbackOptions;
using test::WaitFor;

struct RunningServer {
    explicit RunningServer(ServerOptions o = LoopbackOptions(), ServerEvents e = {})
        : server(std::move(o), std::move(e)) {}
    ~RunningServer() { server.Stop(); }
    std::uint16_t Start() {
        EXPECT_TRUE(server.Start());
        return server.LocalPort();
    }
    Server server;
};

// ---- routing -----------------------------------------------------------------------------------------

struct RouteCase {
    const char* target;
    int status;
    const char* body;
};

TEST(ServerRouting, CheckOrderThenLastAttachedFirst) {
    RunningServer s;
    // Two catch-alls at 1000: the one attached last is asked first. 900 comes before both.
    s.server.Attach(Answer("/", "first-1000"), 1000);
    s.server.Attach(Answer("/", "second-1000"), 1000);
    s.server.Attach(Answer("/ws", "ws-900"), 900);
    s.server.Attach(Answer("/api", "api-2000"), 2000);  // never reached: the catch-alls come first
    auto port = s.Start();
    const RouteCase cases[] = {
        {"/", 200, "second-1000"},
        {"/ws/x", 200, "ws-900"},
        {"/api/x", 200, "second-1000"},
    };
    Client c(port);
    for (const auto& rc : cases) {
        auto r = c.Get(rc.target);
        EXPECT_EQ(r.result_int(), rc.status) << rc.target;
        EXPECT_EQ(r.body(), rc.body) << rc.target;
    }
}

TEST(ServerRouting, NobodyTakesItGives404AndReattachMovesOrder) {
    RunningServer s;
    auto a = Answer("/a", "A");
    auto b = Answer("/", "B");
    s.server.Attach(a, 1000);
    auto port = s.Start();
    Client c(port);
    EXPECT_EQ(c.Get("/a").body(), "A");
    auto miss = c.Get("/zzz");  // the same connection stays usable after a 404
    EXPECT_EQ(miss.result_int(), 404);
    EXPECT_EQ(c.Get("/a").body(), "A");

    s.server.Attach(b, 500);  // attached while listening, asked before "a"
    EXPECT_EQ(c.Get("/a").body(), "B");
    s.server.Detach(*b);
    EXPECT_FALSE(s.server.IsAttached(*b));
    EXPECT_EQ(c.Get("/a").body(), "A");
}

// ---- request fields ----------------------------------------------------------------------------------

TEST(ServerRequest, FieldsAsProvidersSeeThem) {
    RunningServer s;
    std::mutex mu;
    std::vector<std::string> seen;
    auto p = std::make_shared<LambdaProvider>();
    p->take = [&](Connection& c) {
        std::lock_guard l(mu);
        seen = {c.RequestLine(),
                c.Method(),
                c.Uri(),
                c.Path(),
                c.QueryText(),
                c.Query().Get("name"),
                c.Query().Get("SPACE"),
                std::to_string(c.Query().GetAll("k").size()),
                c.Header("x-custom"),
                c.Host(),
                c.PeerAddress(),
                std::to_string(c.PeerPort() != 0),
                std::to_string(c.LocalPort())};
        c.RequestInfo().SetInt("seen", 1);
        return true;
    };
    p->received = [](Connection& c) {
        if (c.Complete()) c.Write(std::to_string(c.RequestInfo().AsInt("seen")));
    };
    s.server.Attach(p, 1000);
    auto port = s.Start();
    Client c(port);
    auto r = c.Get("/dir%20x/f%C3%A9.txt?name=%E4%B8%AD%E6%96%87&space=a+b&k=1&k=2", "X-Custom: v1\r\n");
    EXPECT_EQ(r.body(), "1");
    std::lock_guard l(mu);
    const std::vector<std::string> want = {
        "GET /dir%20x/f%C3%A9.txt?name=%E4%B8%AD%E6%96%87&space=a+b&k=1&k=2 HTTP/1.1",
        "GET",
        "/dir%20x/f%C3%A9.txt?name=%E4%B8%AD%E6%96%87&space=a+b&k=1&k=2",
        "/dir x/f\xC3\xA9.txt",
        "name=%E4%B8%AD%E6%96%87&space=a+b&k=1&k=2",
        "\xE4\xB8\xAD\xE6\x96\x87",
        "a b",
        "2",
        "v1",
        "test",
        "127.0.0.1",
        "1",
        std::to_string(port)};
    EXPECT_EQ(seen, want);
}

TEST(ServerRequest, ParsedTheSameWhereverTheInputIsSplit) {
    RunningServer s;
    auto p = std::make_shared<LambdaProvider>();
    p->take = [](Connection&) { return true; };
    p->received = [](Connection& c) {
        auto& body = c.RequestInfo();
        body.SetString("body", body.AsString("body") + c.Piece());
        if (c.Complete())
            c.Write(c.Method() + "|" + c.Path() + "|" + c.Query().Get("a") + "|" + c.Header("X-H") + "|" +
                    body.AsString("body"));
    };
    s.server.Attach(p, 1000);
    auto port = s.Start();
    struct Case {
        std::string raw, echo;
    };
    const Case cases[] = {
        {"GET /p%20q?a=1+2 HTTP/1.1\r\nHost: t\r\nX-H: v\r\n\r\n", "GET|/p q|1 2|v|"},
        {"POST /u HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world", "POST|/u|||hello world"},
        {"POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
         "world\r\n0\r\n\r\n",
         "POST|/c|||hello world"},
    };
    for (const auto& tc : cases) {
        for (std::size_t split = 0; split < tc.raw.size(); ++split) {
            Client c(port);
            if (split > 0) {
                c.Send(tc.raw.substr(0, split));
                std::this_thread::sleep_for(200us);
            }
            c.Send(tc.raw.substr(split));
            ASSERT_EQ(c.Read().body(), tc.echo) << "split at " << split << " of " << tc.raw;
        }
    }
}

TEST(ServerRequest, MalformedRequestGets400AndClose) {
    RunningServer s;
    s.server.Attach(Answer("/", "x"), 1000);
    auto port = s.Start();
    for (const char* raw : {"GARBAGE\r\n\r\n", "GET /a HTTP/1.1\r\nBad Header\r\n\r\n",
                            "GET http://[bad/ HTTP/1.1\r\nHost: x\r\n\r\n"}) {
        Client c(port);
        c.Send(raw);
        auto r = c.Read();
        EXPECT_EQ(r.result_int(), 400) << raw;
        EXPECT_TRUE(c.ClosedByPeer()) << raw;
    }
}

// ---- request bodies --------------------------------------------------------------------------------------

struct BodyCase {
    const char* name;
    bool chunked;
    std::size_t size;
};

class ServerBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ServerBody, ArrivesInPiecesCompleteOnlyAtTheEnd) {
    const auto& bc = GetParam();
    auto o = LoopbackOptions();
    o.readPieceSize = 16384;
    RunningServer s(o);
    std::mutex mu;
    std::string got;
    std::size_t pieces = 0, completes = 0, maxPiece = 0;
    bool monotonic = true;
    std::uint64_t last = 0;
    auto p = std::make_shared<LambdaProvider>();
    p->take = [](Connection& c) { return c.Method() == "POST"; };
    p->received = [&](Connection& c) {
        std::lock_guard l(mu);
        got += c.Piece();
        ++pieces;
        maxPiece = std::max(maxPiece, c.Piece().size());
        monotonic = monotonic && c.BytesReceived() == last + c.Piece().size();
        last = c.BytesReceived();
        if (c.Complete()) {
            ++completes;
            c.Write("got " + std::to_string(c.BytesReceived()));
        }
    };
    s.server.Attach(p, 1000);
    auto port = s.Start();

    std::string body(bc.size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    Client c(port);
    if (bc.chunked) {
        std::string raw = "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += 10000) {
            const auto n = std::min<std::size_t>(10000, body.size() - at);
            char hex[16];
            std::snprintf(hex, sizeof hex, "%zx", n);
            raw += std::string(hex) + "\r\n" + body.substr(at, n) + "\r\n";
        }
        raw += "0\r\n\r\n";
        c.Send(raw);
    } else {
        c.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        for (std::size_t at = 0; at < body.size(); at += 7000) c.Send(body.substr(at, 7000));  // trickled
    }
    auto r = c.Read();
    EXPECT_EQ(r.body(), "got " + std::to_string(bc.size));
    std::lock_guard l(mu);
    EXPECT_EQ(got, body);
    EXPECT_EQ(completes, 1u);
    EXPECT_TRUE(monotonic);
    EXPECT_LE(maxPiece, 16384u);
    if (bc.size > 16384) {
        EXPECT_GT(pieces, 2u);
    }
    if (bc.size == 0) {
        EXPECT_EQ(pieces, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Bodies, ServerBody,
                         ::testing::Values(BodyCase{"empty", false, 0}, BodyCase{"small", false, 10},
                                           BodyCase{"large", false, 300000},
                                           BodyCase{"chunked", true, 123457}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerBodyFlow, ExpectContinueIsAnsweredOnceTaken) {
    RunningServer s;
    s.server.Attach(Answer("/", "done"), 1000);
    auto port = s.Start();
    Client c(port);
    c.Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    auto interim = c.Read();
    EXPECT_EQ(interim.result_int(), 100);
    c.Send("hello");
    EXPECT_EQ(c.Read().body(), "done");
}

// ---- answers -------------------------------------------------------------------------------------------

constexpr std::size_t kTotal = 2 * 1024 * 1024 + 123, kPiece = 64240;

TEST(ServerResponse, StreamedWithContentLengthWritesOnlyAfterEachPieceWentOut) {
    RunningServer s;
    std::atomic<int> sentEvents{0};
    std::atomic<bool> overlapped{false};
    auto write = [](Connection& c) {
        const auto left = kTotal - c.BytesSent();
        if (left == 0) return;
        const auto n = std::min(kPiece, static_cast<std::size_t>(left));
        std::string piece(n, '\0');
        for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<char>((c.BytesSent() + i) % 251);
        c.Write(std::move(piece));
    };
    auto p = std::make_shared<LambdaProvider>();
    p->take = [](Connection& c) {
        c.SetContentLength(kTotal);
        c.SetContentType("application/octet-stream");
        return true;
    };
    p->received = [&](Connection& c) {
        if (c.Complete()) write(c);
    };
    p->sent = [&](Connection& c) {
        ++sentEvents;
        if (c.BytesSent() > static_cast<std::uint64_t>(sentEvents.load()) * kPiece) overlapped = true;
        write(c);
    };
    s.server.Attach(p, 1000);
    auto port = s.Start();
    Client c(port);
    auto r = c.Get("/big");
    ASSERT_EQ(r.body().size(), kTotal);
    bool same = true;
    for (std::size_t i = 0; i < kTotal && same; ++i) same = r.body()[i] == static_cast<char>(i % 251);
    EXPECT_TRUE(same);
    EXPECT_EQ(r[bhttp::field::content_length], std::to_string(kTotal));
    EXPECT_GE(sentEvents.load(), static_cast<int>(kTotal / kPiece));
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(c.Get("/again").body().size(), kTotal);  // keep-alive after a streamed answer
}

// File pieces: small ones through memory, large ones straight from the file (sendfile), many
// megabytes so that the socket fills and the send waits for room; the connection stays usable.
TEST(ServerFiles, FilePiecesArriveWholeFromMemoryAndFromTheFile) {
    const auto path = std::filesystem::temp_directory_path() / ("nimbo-pieces-" + std::to_string(::getpid()));
    std::string content(6 * 1024 * 1024 + 123, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
    { std::ofstream(path, std::ios::binary) << content; }
    RunningServer s(LoopbackOptions());
    s.server.Attach(FilePieces(path.string(), {5000, 200000, 3000}, content.size()), 10);
    Client c(s.Start());
    for (int round = 0; round < 2; ++round) {
        auto r = c.Get("/file");
        EXPECT_EQ(r[bhttp::field::content_length], std::to_string(content.size()));
        EXPECT_TRUE(r.body() == content) << "round " << round << ": " << r.body().size() << " bytes";
    }
    std::filesystem::remove(path);
}

// A file shorter than the piece asked for cannot fill the promised length: the connection closes
// after what the file had, and the operator is told.
TEST(ServerFiles, AFileThatEndsBeforeItsPieceClosesTheConnectionAndWarns) {
    const auto path = std::filesystem::temp_directory_path() / ("nimbo-short-" + std::to_string(::getpid()));
    { std::ofstream(path, std::ios::binary) << std::string(100000, 'x'); }
    std::mutex mu;
    std::string warning;
    ServerEvents e;
    e.onWarning = [&](Connection*, const std::string& message) {
        std::lock_guard lock(mu);
        warning = message;
    };
    RunningServer s(LoopbackOptions(), e);
    s.server.Attach(FilePieces(path.string(), {300000}, 300000), 10);
    Client c(s.Start());
    c.Send("GET /file HTTP/1.1\r\nHost: test\r\n\r\n");
    const std::string all = c.ReadAll();
    const auto end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(all.find("Content-Length: 300000"), std::string::npos);
    EXPECT_EQ(all.size() - end - 4, 100000u) << "what the file had, never padded";
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lock(mu);
        return warning.find("the file ended early") != std::string::npos;
    })) << warning;
    std::filesystem::remove(path);
}

TEST(ServerResponse, FramingModes) {
    RunningServer s;
    auto p = std::make_shared<LambdaProvider>();
    p->take = [](Connection& c) {
        if (c.Path() == "/in-check") c.Write("early");  // answered before any body event
        return true;
    };
    p->received = [](Connection& c) {
        if (!c.Complete()) return;
        const auto& path = c.Path();
        if (path == "/chunked") {
            c.SetChunked();
            c.Write("ab");
            c.Write("");
            c.Write("cde");
            c.Finish();
        } else if (path == "/buffered") {
            c.SetStatus(201, "Made It");
            c.SetHeader("X-One", "1");
            c.AddHeader("Set-Cookie", "a=1");
            c.AddHeader("Set-Cookie", "b=2");
            c.Write("12");
            c.Write("345");
        } else if (path == "/untouched") {
            c.SetStatus(204);
        } else if (path == "/head") {
            c.SetContentLength(1000);
        }
    };
    s.server.Attach(p, 1000);
    auto port = s.Start();
    Client c(port);
    auto chunked = c.Get("/chunked");
    EXPECT_EQ(chunked.body(), "abcde");
    EXPECT_EQ(chunked[bhttp::field::transfer_encoding], "chunked");
    auto buffered = c.Get("/buffered");
    EXPECT_EQ(buffered.result_int(), 201);
    EXPECT_EQ(buffered.reason(), "Made It");
    EXPECT_EQ(buffered.body(), "12345");
    EXPECT_EQ(buffered[bhttp::field::content_length], "5");
    EXPECT_EQ(buffered["X-One"], "1");
    EXPECT_EQ(std::distance(buffered.find(bhttp::field::set_cookie), buffered.end()) >= 2, true);
    auto untouched = c.Get("/untouched");
    EXPECT_EQ(untouched.result_int(), 204);
    c.Send("HEAD /head HTTP/1.1\r\nHost: t\r\n\r\n");
    auto head = c.Read(true);
    EXPECT_EQ(head[bhttp::field::content_length], "1000");
    EXPECT_EQ(c.Get("/buffered").body(), "12345");  // nothing of the HEAD answer's body leaked
    EXPECT_EQ(c.Get("/in-check").body(), "early");
    EXPECT_EQ(c.Get("/chunked").body(), "abcde");  // and the connection is still good
    {
        Client old(port);  // an HTTP/1.0 client cannot read chunks: raw body ended by the close
        old.Send("GET /chunked HTTP/1.0\r\n\r\n");
        const auto all = old.ReadAll();
        EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), "abcde");
        EXPECT_EQ(all.find("chunked"), std::string::npos);
    }
    // Answered in the check while a body was announced: the body is not read, the connection ends.
    c.Send("POST /in-check HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n");
    EXPECT_EQ(c.Read().body(), "early");
    EXPECT_TRUE(c.ClosedByPeer());
}

TEST(ServerResponse, ProviderFaultsBecome500AndAreReported) {
    std::mutex mu;
    std::vector<std::string> reported;
    ServerEvents e;
    e.onException = [&](Connection*, const std::string& m) {
        std::lock_guard l(mu);
        reported.push_back(m);
    };
    RunningServer s(LoopbackOptions(), e);
    auto p = std::make_shared<LambdaProvider>();
    p->take = [](Connection&) { return true; };
    p->received = [&s](Connection& c) {
        if (c.Path() == "/throw") throw std::runtime_error("provider broke");
        if (c.Path() == "/stop") s.server.Stop();  // refused: it would wait for this very event
        if (c.Path() == "/inject") c.SetHeader("Location", "/x\r\nSet-Cookie: evil=1");
        if (c.Path() == "/overrun") {
            c.SetContentLength(2);
            c.Write("abc");
        }
    };
    s.server.Attach(p, 1000);
    auto port = s.Start();
    for (const char* target : {"/throw", "/inject", "/overrun", "/stop"}) {
        Client c(port);
        auto r = c.Get(target);
        EXPECT_EQ(r.result_int(), 500) << target;
        EXPECT_EQ(r.count(bhttp::field::set_cookie), 0u) << target;
        EXPECT_TRUE(c.ClosedByPeer()) << target;
    }
    std::lock_guard l(mu);
    ASSERT_EQ(reported.size(), 4u);
    EXPECT_EQ(reported[0], "provider broke");
    EXPECT_NE(reported[1].find("Location"), std::string::npos);
    EXPECT_NE(reported[2].find("Content-Length"), std::string::npos);
    EXPECT_NE(reported[3].find("Stop"), std::string::npos);
    EXPECT_TRUE(s.server.IsListening());
}

// ---- keep-alive ------------------------------------------------------------------------------------------

TEST(ServerKeepAlive, ReusesTheConnectionUnlessTheClientSaysClose) {
    RunningServer s;
    std::mutex mu;
    std::set<std::uint64_t> ids;
    auto p = Answer("/", "ok");
    p->take = [&](Connection& c) {
        std::lock_guard l(mu);
        ids.insert(c.Id());
        return true;
    };
    s.server.Attach(p, 1000);
    auto port = s.Start();
    {
        Client c(port);
        // Two pipelined requests in one write, then a third.
        c.Send("GET /1 HTTP/1.1\r\nHost: t\r\n\r\nGET /2 HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_EQ(c.Read().body(), "ok");
        EXPECT_EQ(c.Read().body(), "ok");
        EXPECT_EQ(c.Get("/3").body(), "ok");
        std::lock_guard l(mu);
        EXPECT_EQ(ids.size(), 1u);
    }
    for (const char* raw :
         {"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"}) {
        Client c(port);
        c.Send(raw);
        auto r = c.Read();
        EXPECT_EQ(r.body(), "ok");
        EXPECT_TRUE(c.ClosedByPeer()) << raw;
    }
    {
        Client c(port);  // HTTP/1.0 asking for keep-alive keeps it
        c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        EXPECT_EQ(c.Read().body(), "ok");
        c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        EXPECT_EQ(c.Read().body(), "ok");
    }
}

// ---- limits ---------------------------------------------------------------------------------------------

struct LimitCase {
    const char* name;
    std::string raw;
    int status;
};

class ServerLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ServerLimits, OversizedRequestsAreRefusedAndClosed) {
    auto o = LoopbackOptions();
    o.maxRequestLineSize = 1000;
    o.maxHeaderSize = 2000;
    o.maxBodySize = 5000;
    RunningServer s(o);
    std::atomic<int> bodies{0};
    auto p = Answer("/", "ok");
    p->received = [&](Connection& c) {
        ++bodies;
        if (c.Complete()) c.Write("ok");
    };
    s.server.Attach(p, 1000);
    auto port = s.Start();
    Client c(port);
    c.Send(GetParam().raw);
    auto r = c.Read();
    EXPECT_EQ(r.result_int(), GetParam().status);
    EXPECT_TRUE(c.ClosedByPeer());
    if (GetParam().status != 200) {
        EXPECT_EQ(bodies.load(), 0);
    }
}

std::string Chunked(std::size_t n) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%zx", n);
    return "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(hex) + "\r\n" +
           std::string(n, 'x') + "\r\n0\r\n\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ServerLimits,
    ::testing::Values(
        LimitCase{"LongLine", "GET /" + std::string(1500, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n", 414},
        LimitCase{"EndlessLine", "GET /" + std::string(5000, 'a'), 414},
        LimitCase{"HugeHeader", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2500, 'b') + "\r\n\r\n",
                  431},
        LimitCase{"EndlessHeader", "GET / HTTP/1.1\r\nX: " + std::string(6000, 'b'), 431},
        LimitCase{"DeclaredBody", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5001\r\n\r\n", 413},
        LimitCase{"ChunkedBody", Chunked(6000), 413},
        LimitCase{"HostWithABlank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        LimitCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        LimitCase{"AtTheLimit",
                  "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 5000\r\n\r\n" +
                      std::string(5000, 'x'),
                  200}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerConnections, BeyondTheMaximumAreClosedAtOnce) {
    auto o = LoopbackOptions();
    o.maxConnections = 3;
    RunningServer s(o);
    s.server.Attach(Answer("/", "ok"), 1000);
    auto port = s.Start();
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Client>(port));
        EXPECT_EQ(held.back()->Get("/").body(), "ok");
    }
    EXPECT_EQ(s.server.ConnectionCount(), 3u);
    Client extra(port);
    EXPECT_TRUE(extra.ClosedByPeer());
    EXPECT_LE(s.server.ConnectionCount(), 3u);
    held.pop_back();  // a place frees up
    ASSERT_TRUE(WaitFor([&] { return s.server.ConnectionCount() < 3; }));
    Client later(port);
    EXPECT_EQ(later.Get("/").body(), "ok");
}

// Silence cannot hold the slots: at the maximum a new client closes the connection that has waited
// longest without a whole first request; connections that have sent one are kept.
TEST(ServerConnections, SilentConnectionsMakeRoomOldestFirst) {
    auto o = LoopbackOptions();
    o.maxConnections = 4;
    o.headerTimeout = 120s;  // only eviction can close the silent ones within the test
    RunningServer s(o);
    s.server.Attach(Answer("/", "ok"), 1000);
    auto port = s.Start();
    Client talker(port);
    EXPECT_EQ(talker.Get("/").body(), "ok");
    std::vector<std::unique_ptr<Client>> silent;
    for (std::size_t i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(WaitFor([&] { return s.server.ConnectionCount() == i + 2; }));
    }
    silent[2]->Send("GET / HTTP/1.1\r\nHost: t\r\nX-Half: ");  // a header begun, never ended
    // Each new client (kept open, so the count stays at the maximum) closes the oldest silent one;
    // the half header is silence too.
    std::vector<std::unique_ptr<Client>> fresh;
    for (std::size_t round = 0; round < 3; ++round) {
        const auto started = std::chrono::steady_clock::now();
        fresh.push_back(std::make_unique<Client>(port));
        EXPECT_EQ(fresh.back()->Get("/").body(), "ok") << round;
        EXPECT_TRUE(silent[round]->ClosedByPeer()) << "the oldest silent one goes first: " << round;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << round;
    }
    // Every connection has now sent a request: the next client is refused, the talker stays.
    Client refused(port);
    EXPECT_TRUE(refused.ClosedByPeer());
    EXPECT_EQ(talker.Get("/").body(), "ok");
}

TEST(ServerConnections, OneAddressHoldsNoMoreThanItsCap) {
    auto o = LoopbackOptions();
    o.maxConnectionsPerAddress = 2;
    RunningServer s(o);
    s.server.Attach(Answer("/", "ok"), 1000);
    auto port = s.Start();
    auto first = std::make_unique<Client>(port);
    Client second(port);
    EXPECT_EQ(first->Get("/").body(), "ok");
    EXPECT_EQ(second.Get("/").body(), "ok");
    Client third(port);
    EXPECT_TRUE(third.ClosedByPeer());
    first.reset();
    ASSERT_TRUE(WaitFor([&] { return s.server.ConnectionCount() < 2; }));
    Client again(port);
    EXPECT_EQ(again.Get("/").body(), "ok");
}

TEST(ServerConnections, ManyConcurrentClientsAllServed) {
    auto o = LoopbackOptions();
    o.workerThreadsMax = 8;
    RunningServer s(o);
    std::atomic<int> inside{0}, peak{0};
    auto p = std::make_shared<LambdaProvider>();
    p->take = [](Connection&) { return true; };
    p->received = [&](Connection& c) {
        const int now = ++inside;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(2ms);  // a "blocking" handler
        --inside;
        c.Write(c.Path());
    };
    s.server.Attach(p, 1000);
    auto port = s.Start();
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 40; ++t) {
        clients.emplace_back([&, t] {
            try {
                Client c(port);
                for (int i = 0; i < 5; ++i)
                    if (c.Get("/" + std::to_string(t) + "/" + std::to_string(i)).body() ==
                        "/" + std::to_string(t) + "/" + std::to_string(i))
                        ++good;
            } catch (...) {
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(good.load(), 200);
    EXPECT_LE(peak.load(), 8);  // the worker pool bound holds
    EXPECT_GT(peak.load(), 1);  // and events of different connections do run in parallel
}

// ---- timeouts -------------------------------------------------------------------------------------------

TEST(ServerTimeouts, SlowOrIdleClientsAreDropped) {
    auto o = LoopbackOptions();
    o.headerTimeout = 300ms;
    o.idleTimeout = 400ms;
    o.bodyTimeout = 300ms;
    RunningServer s(o);
    s.server.Attach(Answer("/", "ok"), 1000);
    auto port = s.Start();
    struct Case {
        const char* name;
        std::string raw;
    };
    const Case cases[] = {
        {"idle before any byte", ""},
        {"header never finished", "GET / HTTP/1.1\r\nHost: t\r\n"},
        {"body never finished", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc"},
    };
    for (const auto& tc : cases) {
        Client c(port, 5s);
        const auto start = std::chrono::steady_clock::now();
        if (!tc.raw.empty()) c.Send(tc.raw);
        EXPECT_TRUE(c.ClosedByPeer()) << tc.name;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 250ms) << tc.name;
        EXPECT_LT(took, 3s) << tc.name;
    }
    Client kept(port, 5s);  // idle timeout between keep-alive requests
    EXPECT_EQ(kept.Get("/").body(), "ok");
    EXPECT_TRUE(kept.ClosedByPeer());
}

// Each wait sets its own deadline and later requests move it: a connection that keeps asking is
// never cut at a deadline an earlier request set, one that stalls later is still dropped on time,
// and no timeout runs while a handler makes the answer, however long it takes.
TEST(ServerTimeouts, DeadlinesFollowTheRequestsAndSpareSlowHandlers) {
    auto o = LoopbackOptions();
    o.headerTimeout = 300ms;
    o.idleTimeout = 400ms;
    o.bodyTimeout = 300ms;
    o.sendTimeout = 300ms;
    RunningServer s(o);
    s.server.Attach(Answer("/", "ok"), 1000);
    auto slow = std::make_shared<LambdaProvider>();
    slow->take = [](Connection& c) { return c.Path() == "/slow"; };
    slow->received = [](Connection& c) {
        if (!c.Complete()) return;
        std::this_thread::sleep_for(700ms);
        c.Write("slow");
    };
    s.server.Attach(slow, 900);
    auto port = s.Start();
    Client c(port, 5s);
    const auto until = std::chrono::steady_clock::now() + 1200ms;
    int answered = 0;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(c.Get("/").body(), "ok") << "after " << answered << " answers";
        ++answered;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(answered, 6);
    EXPECT_EQ(c.Get("/slow").body(), "slow");
    c.Send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(c.Read().body(), "slow");
    c.Send("GET / HTTP/1.1\r\nHost: t\r\n");  // stalls in its header
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.ClosedByPeer());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
}

// A client that takes nothing of a large answer is dropped after the send timeout, whether the
// answer goes straight from a file or from memory.
TEST(ServerTimeouts, AClientThatReadsNothingIsDroppedAfterTheSendTimeout) {
    const auto path = std::filesystem::temp_directory_path() / ("nimbo-unread-" + std::to_string(::getpid()));
    constexpr std::uint64_t kSize = 64ull << 20;
    { std::ofstream(path, std::ios::binary).put('x'); }
    std::filesystem::resize_file(path, kSize);  // sparse: costs no disk
    auto o = LoopbackOptions();
    o.sendTimeout = 300ms;
    std::atomic<int> gone{0};
    ServerEvents e;
    e.onDisconnect = [&](Connection&) { ++gone; };
    RunningServer s(o, e);
    s.server.Attach(FilePieces(path.string(), {kSize}, kSize), 10);
    s.server.Attach(Answer("/memory", std::string(kSize, 'm')), 1000);
    auto port = s.Start();
    for (const char* target : {"/file", "/memory"}) {
        Client c(port, 10s);
        c.Socket().set_option(boost::asio::socket_base::receive_buffer_size(4096));
        const int before = gone.load();
        c.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(WaitFor([&] { return gone.load() > before; }, 10s)) << target;
        EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << target;
    }
    std::filesystem::remove(path);
}

TEST(ServerTimeouts, ABlockingHandlerStallsNeitherTheNetworkNorOtherConnections) {
    RunningServer s;
    std::atomic<bool> release{false};
    auto p = std::make_shared<LambdaProvider>();
    p->take = [](Connection&) { return true; };
    p->received = [&](Connection& c) {
        if (c.Path() == "/slow") WaitFor([&] { return release.load(); }, 5s);
        c.Write(c.Path());
    };
    s.server.Attach(p, 1000);
    auto port = s.Start();
    Client slow(port);
    slow.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        Client fast(port);
        EXPECT_EQ(fast.Get("/fast").body(), "/fast");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    release = true;
    EXPECT_EQ(slow.Read().body(), "/slow");
}

// ---- throttling -----------------------------------------------------------------------------------------

TEST(ServerThrottle, SendAndReceiveRatesSlowTheTransfer) {
    auto o = LoopbackOptions();
    o.sendKBytesPerSec = 100;  // 100 KB/s: 150 KB take >= ~1.5 s
    RunningServer s(o);
    const std::string big(150 * 1024, 'z');
    s.server.Attach(Answer("/", big), 1000);
    auto up = std::make_shared<LambdaProvider>();
    up->take = [](Connection& c) { return c.Method() == "POST"; };
    up->received = [](Connection& c) {
        if (c.Complete()) c.Write(std::to_string(c.BytesReceived()));
    };
    s.server.Attach(up, 900);
    auto port = s.Start();
    {
        Client c(port);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.Get("/").body().size(), big.size());
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
    }
    s.server.SetRateLimits(100, 0);
    {
        Client c(port);
        const auto start = std::chrono::steady_clock::now();
        c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
               big);
        EXPECT_EQ(c.Read().body(), std::to_string(big.size()));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
    }
    s.server.SetRateLimits(0, 0);
    {
        Client c(port);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.Get("/").body().size(), big.size());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    }
}

// ---- events ---------------------------------------------------------------------------------------------

TEST(ServerEvents, ConnectRefusalAndCounts) {
    std::atomic<int> connects{0}, disconnects{0}, accepted{0}, notAccepted{0};
    std::atomic<std::size_t> in{0}, outBytes{0};
    std::atomic<int> listenStarts{0}, listenStops{0};
    ServerEvents e;
    e.onConnect = [&](Connection& c) {
        ++connects;
        if (c.Info().AsBool("never")) return;
        static std::atomic<int> n{0};
        ++n;
        if (n == 2) c.Disconnect();                            // the second client is refused
        if (n == 3) throw std::runtime_error("black-listed");  // and so is the third
    };
    std::atomic<int> exceptions{0};
    e.onException = [&](Connection* c, const std::string& m) { exceptions += c && m == "black-listed"; };
    e.onDisconnect = [&](Connection&) { ++disconnects; };
    e.onRequestAccepted = [&](Connection&) { ++accepted; };
    e.onRequestNotAccepted = [&](Connection&) { ++notAccepted; };
    e.onDataIn = [&](Connection&, std::size_t n) { in += n; };
    e.onDataOut = [&](Connection&, std::size_t n) { outBytes += n; };
    e.onListenStart = [&](std::uint16_t port) { listenStarts += port != 0; };
    e.onListenStop = [&] { ++listenStops; };
    auto s = std::make_unique<RunningServer>(LoopbackOptions(), e);
    s->server.Attach(Answer("/ok", "ok"), 1000);
    auto port = s->Start();
    {
        Client first(port);
        EXPECT_EQ(first.Get("/ok").body(), "ok");
        EXPECT_EQ(first.Get("/none").result_int(), 404);
    }
    {
        Client refused(port);
        EXPECT_TRUE(refused.ClosedByPeer());
    }
    {
        Client thrown(port);
        thrown.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_EQ(thrown.ReadAll(), "");  // not a byte of an answer
    }
    ASSERT_TRUE(WaitFor([&] { return disconnects.load() == 1 && s->server.ConnectionCount() == 0; }));
    EXPECT_EQ(connects.load(), 3);
    EXPECT_EQ(exceptions.load(), 1);
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(notAccepted.load(), 1);
    EXPECT_GT(in.load(), 40u);
    EXPECT_GT(outBytes.load(), 40u);
    s.reset();
    EXPECT_EQ(listenStarts.load(), 1);
    EXPECT_EQ(listenStops.load(), 1);
    EXPECT_EQ(disconnects.load(), 1);  // the refused client never counted as connected
}

TEST(ServerEvents, EventsOfOneConnectionNeverOverlapAndDisconnectReachesTheProvider) {
    RunningServer s;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> providerDisconnects{0};
    auto guard = [&] {
        if (++inside > 1) overlap = true;
        std::this_thread::sleep_for(1ms);
        --inside;
    };
    auto p = std::make_shared<LambdaProvider>();
    p->take = [&](Connection& c) {
        guard();
        c.SetChunked();
        return true;
    };
    p->received = [&](Connection& c) {
        guard();
        if (c.Complete()) {
            // Pieces written from another thread while events still arrive.
            std::thread([conn = c.shared_from_this()] {
                for (int i = 0; i < 20; ++i) conn->Write("x");
                conn->Finish();
            }).detach();
        }
    };
    p->sent = [&](Connection&) { guard(); };
    p->disconnected = [&](Connection&) {
        guard();
        ++providerDisconnects;
    };
    s.server.Attach(p, 1000);
    auto port = s.Start();
    {
        Client c(port);
        for (int i = 0; i < 5; ++i) {
            c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
            EXPECT_EQ(c.Read().body(), std::string(20, 'x'));
        }
    }
    ASSERT_TRUE(WaitFor([&] { return providerDisconnects.load() == 1; }));
    EXPECT_FALSE(overlap.load());
}

// ---- listener -------------------------------------------------------------------------------------------

TEST(ServerListener, PortInUseIsReportedAndRetriedUntilFree) {
    boost::asio::io_context io;
    auto blocker = std::make_unique<test::tcp::acceptor>(
        io, test::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const auto busyPort = blocker->local_endpoint().port();
    std::atomic<int> errors{0}, starts{0};
    ServerEvents e;
    e.onListenError = [&](const std::string& m) {
        if (m.find(std::to_string(busyPort)) != std::string::npos) ++errors;
    };
    e.onListenStart = [&](std::uint16_t p) {
        if (p == busyPort) ++starts;
    };
    auto o = LoopbackOptions();
    o.port = busyPort;
    o.restartOnListenError = true;
    o.restartDelay = 100ms;
    RunningServer s(o, e);
    s.server.Attach(Answer("/", "up"), 1000);
    EXPECT_FALSE(s.server.Start());
    EXPECT_GE(errors.load(), 1);
    EXPECT_FALSE(s.server.IsListening());
    EXPECT_TRUE(s.server.IsRunning());
    blocker.reset();
    ASSERT_TRUE(WaitFor([&] { return s.server.IsListening(); }));
    EXPECT_EQ(starts.load(), 1);
    Client c(busyPort);
    EXPECT_EQ(c.Get("/").body(), "up");
}

// A busy port: one report per attempt with the port and the system's reason (no library source
// location), and the waits between attempts double up to restartDelayMax.
TEST(ServerListener, BusyPortRetriesBackOffWithOneCleanLinePerAttempt) {
    boost::asio::io_context io;
    test::tcp::acceptor blocker(io, test::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const auto busyPort = blocker.local_endpoint().port();
    std::mutex lock;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> reports;
    ServerEvents e;
    e.onListenError = [&](const std::string& m) {
        std::lock_guard guard(lock);
        reports.emplace_back(std::chrono::steady_clock::now(), m);
    };
    auto o = LoopbackOptions();
    o.port = busyPort;
    o.restartOnListenError = true;
    o.restartDelay = 40ms;
    o.restartDelayMax = 160ms;
    RunningServer s(o, e);
    EXPECT_FALSE(s.server.Start());
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard guard(lock);
        return reports.size() >= 6;
    }));
    s.server.Stop();
    std::lock_guard guard(lock);
    const std::vector<std::string> next = {"40 ms", "80 ms", "160 ms", "160 ms", "160 ms"};
    for (std::size_t i = 0; i < next.size(); ++i) {
        EXPECT_EQ(reports[i].second, "cannot listen on port " + std::to_string(busyPort) +
                                         " at 127.0.0.1: bind: Address already in use; next attempt in " +
                                         next[i]);
        // Timers never fire early: each gap is at least the wait announced before it.
        const auto gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(reports[i + 1].first - reports[i].first);
        EXPECT_GE(gap.count(), std::stoi(next[i])) << "after report " << i;
    }
}

TEST(ServerListener, BusyPortWithoutRetryIsReportedOnce) {
    boost::asio::io_context io;
    test::tcp::acceptor blocker(io, test::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    std::vector<std::string> reports;
    ServerEvents e;
    e.onListenError = [&](const std::string& m) { reports.push_back(m); };
    auto o = LoopbackOptions();
    o.port = blocker.local_endpoint().port();
    RunningServer s(o, e);
    EXPECT_FALSE(s.server.Start());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "cannot listen on port " + std::to_string(o.port) +
                              " at 127.0.0.1: bind: Address already in use");
}

// Fault injection: finds this process's listening socket on `port` and shuts it down under the
// server, as a lost listener would be.
bool BreakListener(std::uint16_t port) {
    bool broke = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        int listening = 0;
        socklen_t len = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
        sockaddr_storage addr{};
        socklen_t alen = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 || addr.ss_family != AF_INET)
            continue;
        if (ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) != port) continue;
        broke = ::shutdown(fd, SHUT_RDWR) == 0 || broke;
    }
    return broke;
}

TEST(ServerListener, LostListenerIsReportedAndReopened) {
    std::atomic<int> errors{0}, starts{0}, stops{0};
    ServerEvents e;
    e.onListenError = [&](const std::string&) { ++errors; };
    e.onListenStart = [&](std::uint16_t) { ++starts; };
    e.onListenStop = [&] { ++stops; };
    auto o = LoopbackOptions();
    o.restartDelay = 50ms;
    RunningServer s(o, e);
    s.server.Attach(Answer("/", "back"), 1000);
    const auto port = s.Start();
    ASSERT_TRUE(BreakListener(port));
    ASSERT_TRUE(WaitFor([&] { return errors.load() >= 1 && starts.load() >= 2 && s.server.IsListening(); }));
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(s.server.LocalPort(), port);  // an ephemeral port is kept across the restart
    Client c(port);
    EXPECT_EQ(c.Get("/").body(), "back");
}

TEST(ServerListener, IPv6AndRestartAfterStop) {
    auto o = LoopbackOptions();
    o.bindAddress = "::1";
    o.ipVersion = IpVersion::v6;
    Server server(o);
    server.Attach(Answer("/", "six"), 1000);
    bool hasV6 = server.Start();
    if (!hasV6) GTEST_SKIP() << "no IPv6 loopback here";
    {
        Client c(server.LocalPort(), 10s, "::1");
        EXPECT_EQ(c.Get("/").body(), "six");
    }
    server.Stop();
    EXPECT_FALSE(server.IsListening());
    EXPECT_EQ(server.LocalPort(), 0);
    ASSERT_TRUE(server.Start());
    Client c(server.LocalPort(), 10s, "::1");
    EXPECT_EQ(c.Get("/").body(), "six");
    server.Stop();
}

// ---- execution -----------------------------------------------------------------------------------------

// Where each event ran: a provider that does not block keeps the whole request on the network
// threads (the ones onDataIn/onDataOut report from), in the usual event order; RunBlocking work and
// the events of a default provider run on the worker pool.
TEST(ServerExecution, NonBlockingProvidersStayOnTheNetworkThreadsInEventOrder) {
    for (const bool mayBlock : {false, true}) {
        std::mutex mu;
        std::vector<std::string> order;
        std::set<std::thread::id> network, onNetwork, onPool;
        // The pool's turn that ran the work goes on with the events queued meanwhile (the answer's
        // end, and a disconnect when the client left at once): those may run there too.
        bool afterWork = false;
        auto note = [&](const std::string& what, bool pool) {
            std::lock_guard lock(mu);
            order.push_back(what);
            if (what == "work") afterWork = true;
            if (what == "check /blocking") afterWork = false;
            if (pool || !afterWork) (pool ? onPool : onNetwork).insert(std::this_thread::get_id());
        };
        ServerEvents e;
        e.connectEventsMayBlock = mayBlock;
        e.requestEventsMayBlock = mayBlock;
        e.onConnect = [&](Connection&) { note("connect", mayBlock); };
        e.onRequestAccepted = [&](Connection&) { note("accepted", mayBlock); };
        e.onDisconnect = [&](Connection&) { note("disconnect", mayBlock); };
        e.onDataIn = e.onDataOut = [&](Connection&, std::size_t) {
            std::lock_guard lock(mu);
            network.insert(std::this_thread::get_id());
        };
        auto o = LoopbackOptions();
        o.ioThreads = 1;  // every network event is seen on this one thread
        RunningServer s(o, e);
        auto p = std::make_shared<LambdaProvider>();
        p->mayBlock = mayBlock;
        p->take = [&](Connection& c) {
            note("check " + c.Path(), mayBlock);
            return true;
        };
        p->received = [&](Connection& c) {
            note("received", mayBlock);
            if (c.Path() == "/blocking")
                c.RunBlocking([&, &c = c] {
                    note("work", true);
                    c.Write("from the pool");
                });
            else
                c.Write("here");
        };
        p->sent = [&](Connection&) { note("sent", mayBlock); };
        p->disconnected = [&](Connection&) { note("provider disconnect", mayBlock); };
        s.server.Attach(p, 1000);
        auto port = s.Start();
        {
            Client c(port);
            EXPECT_EQ(c.Get("/a").body(), "here");
            EXPECT_EQ(c.Get("/blocking").body(), "from the pool");
        }
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard lock(mu);
            return !order.empty() && order.back() == "disconnect";
        }));
        s.server.Stop();
        const std::vector<std::string> want = {"connect",
                                               "check /a",
                                               "accepted",
                                               "received",
                                               "sent",
                                               "check /blocking",
                                               "accepted",
                                               "received",
                                               "work",
                                               "sent",
                                               "provider disconnect",
                                               "disconnect"};
        const std::vector<std::string> got = order;
        EXPECT_EQ(got, want) << "mayBlock " << mayBlock;
        for (const auto& id : onNetwork)
            EXPECT_TRUE(network.count(id)) << "an event of a non-blocking provider left the network threads";
        for (const auto& id : onPool)
            EXPECT_FALSE(network.count(id))
                << "blocking work ran on a network thread (mayBlock " << mayBlock << ")";
        EXPECT_FALSE(onPool.empty());
    }
}

// ---- threads -----------------------------------------------------------------------------------------

std::size_t ThreadsOfThisProcess() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Without ioThreads the server runs one network thread per CPU of the affinity mask (what taskset
// leaves it), not one per core of the machine; an explicit count wins.
TEST(ServerThreads, NetworkThreadsFollowTheAffinityMask) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    int picked = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &two);
            ++picked;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    EXPECT_EQ(UsableCpuCount(), static_cast<unsigned>(picked));
    struct Case {
        unsigned ioThreads;
        std::size_t expected;
    };
    const Case cases[] = {{0, static_cast<std::size_t>(picked)}, {3, 3}};
    // ThreadSanitizer starts a helper thread of its own with the process's first other thread:
    // one started here first keeps it out of the count.
    std::thread([] {}).join();
    for (const auto& tc : cases) {
        auto o = LoopbackOptions();
        o.ioThreads = tc.ioThreads;
        const std::size_t before = ThreadsOfThisProcess();
        Server server(o);
        server.Attach(Answer("/", "up"), 1000);
        ASSERT_TRUE(server.Start());
        EXPECT_EQ(ThreadsOfThisProcess() - before, tc.expected) << "ioThreads " << tc.ioThreads;
        {
            Client c(server.LocalPort());
            EXPECT_EQ(c.Get("/").body(), "up");
        }
        server.Stop();
    }
    sched_setaffinity(0, sizeof all, &all);
}

// A provider that answers before the body has arrived and then disconnects: the end of the answer
// and the disconnect both ask for the close, which must happen once (a second drain of the
// socket would start a second read on it).
TEST(ServerClose, DisconnectAfterAnEarlyAnswerClosesOnce) {
    RunningServer s;
    auto p = std::make_shared<LambdaProvider>();
    p->take = [](Connection& c) { return c.Path() == "/early"; };
    p->received = [](Connection& c) {
        if (c.Info().AsBool("answered")) return;
        c.Info().SetBool("answered", true);
        c.Write("early");
        c.Disconnect();
    };
    p->sent = [](Connection& c) { c.Disconnect(); };
    s.server.Attach(p, 1000);
    s.server.Attach(Answer("/ok", "ok"), 1000);
    const auto port = s.Start();
    for (int round = 0; round < 40; ++round) {
        Client c(port);
        if (round % 2)
            c.Send("GET /early HTTP/1.1\r\nHost: test\r\n\r\n");
        else
            c.Send("POST /early HTTP/1.1\r\nHost: test\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'));
        EXPECT_EQ(c.Read().body(), "early");
        boost::system::error_code ec;
        boost::asio::write(c.Socket(), boost::asio::buffer(std::string(4000, 'y')), ec);  // the peer may be gone
        EXPECT_TRUE(c.ClosedByPeer());
    }
    Client after(port);
    EXPECT_EQ(after.Get("/ok").body(), "ok");
}

// A Disconnect from another thread right after the connect event, racing the first read.
TEST(ServerClose, DisconnectRightAfterConnectRacesNoRead) {
    ServerEvents e;
    std::vector<std::thread> closers;
    std::mutex closersLock;
    e.onConnect = [&](Connection& c) {
        std::lock_guard guard(closersLock);
        const auto delay = std::chrono::microseconds(closers.size() % 40 * 5);
        closers.emplace_back([conn = c.shared_from_this(), delay] {
            std::this_thread::sleep_for(delay);
            conn->Disconnect();
        });
    };
    auto s = std::make_unique<RunningServer>(LoopbackOptions(), e);
    s->server.Attach(Answer("/ok", "ok"), 1000);
    const auto port = s->Start();
    for (int round = 0; round < 200; ++round) {
        Client c(port);
        EXPECT_TRUE(c.ClosedByPeer());
    }
    {
        std::lock_guard guard(closersLock);
        for (auto& t : closers) t.join();
        closers.clear();
    }
    s.reset();
}

}  // namespace
}  // namespace tessel::http
