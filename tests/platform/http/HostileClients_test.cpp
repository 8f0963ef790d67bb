// The server against clients that try to make it hold memory or time: bodies over a provider's
// declared limit, bodies that trickle in below the minimum rate, and the chunk-line limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/http/Server.h"
#include "tests/platform/http/HttpTestSupport.h"

namespace tessel::http {
namespace {

using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;
using test::Client;
using test::LambdaProvider;
using test::LoopbackOptions;

// Takes "/small" with a declared limit of 1000 body bytes and everything else with the server's.
struct LimitedProvider : LambdaProvider {
    std::atomic<int> pieces{0};
    LimitedProvider() {
        take = [](Connection&) { return true; };
        received = [this](Connection& c) {
            ++pieces;
            if (c.Complete()) c.Write("got " + std::to_string(c.BytesReceived()));
        };
    }
    std::uint64_t BodyLimit(Connection& c) override { return c.Path() == "/small" ? 1000 : 0; }
};

struct BodyLimitCase {
    const char* name;
    std::string raw;
    int status;
    bool pieces;  // the provider saw the body
};
void PrintTo(const BodyLimitCase& c, std::ostream* os) {
    *os << c.name;
}

class ProviderBodyLimit : public ::testing::TestWithParam<BodyLimitCase> {};

std::string ChunkedPost(const std::string& path, std::size_t n) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%zx", n);
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + hex + "\r\n" +
           std::string(n, 'x') + "\r\n0\r\n\r\n";
}

TEST_P(ProviderBodyLimit, DeclaredLimitIsAppliedBeforeTheBodyIsRead) {
    auto o = LoopbackOptions();
    o.maxBodySize = 5000;
    Server server(o);
    auto p = std::make_shared<LimitedProvider>();
    server.Attach(p, 1000);
    ASSERT_TRUE(server.Start());
    {
        Client c(server.LocalPort());
        c.Send(GetParam().raw);
        const auto r = c.Read();
        EXPECT_EQ(r.result_int(), GetParam().status);  // in particular no "100 Continue" before a 413
        if (GetParam().status == 413) {
            EXPECT_EQ(r[bhttp::field::connection], "close");
            EXPECT_TRUE(c.ClosedByPeer());
        }
    }
    EXPECT_EQ(p->pieces.load() > 0, GetParam().pieces);
    server.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ProviderBodyLimit,
    ::testing::Values(
        BodyLimitCase{
            "DeclaredOverTheProvidersLimit",
            "POST /small HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 1001\r\n\r\n", 413,
            false},
        BodyLimitCase{
            "DeclaredTenGiB",
            "POST /small HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 10737418240\r\n\r\n",
            413, false},
        BodyLimitCase{
            "AtTheProvidersLimit",
            "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'), 200,
            true},
        BodyLimitCase{"ChunkedPastTheProvidersLimit", ChunkedPost("/small", 1001), 413, false},
        BodyLimitCase{
            "ServerLimitForOthers",
            "POST /other HTTP/1.1\r\nHost: t\r\nContent-Length: 4000\r\n\r\n" + std::string(4000, 'x'), 200,
            true},
        BodyLimitCase{"OverTheServerLimit", "POST /other HTTP/1.1\r\nHost: t\r\nContent-Length: 5001\r\n\r\n",
                      413, false},
        BodyLimitCase{
            "ChunkSizeOf2To64Minus1",
            "POST /other HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n", 413,
            false},
        BodyLimitCase{"OverlongChunkExtension",
                      "POST /other HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
                          std::string(5000, 'e') + "\r\nabcde\r\n0\r\n\r\n",
                      400, false},
        BodyLimitCase{"ChunkExtensionPastTheReadBuffer",
                      "POST /other HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
                          std::string(512 << 10, 'e'),
                      400, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SlowBody, BelowTheMinimumRateGets408AndCloseAtSteadyPaceCompletes) {
    auto o = LoopbackOptions();
    o.bodyMinRate = 1000;  // bytes per second
    o.bodyRateWindow = 300ms;
    o.bodyTimeout = 10s;  // the per-piece timeout alone would wait much longer
    Server server(o);
    auto p = std::make_shared<LimitedProvider>();
    server.Attach(p, 1000);
    ASSERT_TRUE(server.Start());
    const std::string head = "POST /other HTTP/1.1\r\nHost: t\r\nContent-Length: 4000\r\n\r\n";
    {
        Client trickle(server.LocalPort());
        const auto start = std::chrono::steady_clock::now();
        trickle.Send(head + "abc");  // 3 bytes, then nothing: far below 300 bytes per window
        EXPECT_EQ(trickle.Read().result_int(), 408);
        EXPECT_TRUE(trickle.ClosedByPeer());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    {
        Client steady(server.LocalPort());
        steady.Send(head);
        for (int i = 0; i < 10; ++i) {  // 400 bytes every 100 ms: 4000 bytes per second
            steady.Send(std::string(400, 'y'));
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(steady.Read().body(), "got 4000");
    }
    server.Stop();
}

}  // namespace
}  // namespace tessel::http
