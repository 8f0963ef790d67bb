// WriteCompress / WriteUTF8 on a real loopback server: which bodies are compressed, with which
// Content-Encoding, and that the bytes decompress to what was written.
#include "web/HttpServerHelper.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/http/Connection.h"
#include "platform/http/Server.h"
#include "server/Global.h"
#include "system/Compression.h"
#include "tests/platform/http/HttpTestSupport.h"

namespace tessel {
namespace {

struct TCompressCase {
    const char* name;
    int level;             // TGlobal::CompressionLevel
    std::size_t size;      // body bytes
    const char* accept;    // Accept-Encoding header ("" = none sent)
    const char* encoding;  // expected Content-Encoding ("" = none)
};

void PrintTo(const TCompressCase& c, std::ostream* os) {
    *os << c.name;
}

class WriteCompressTest : public ::testing::TestWithParam<TCompressCase> {};

TEST_P(WriteCompressTest, CompressesOnlyWhenAllowed) {
    const TCompressCase& c = GetParam();
    const int savedLevel = TGlobal::CompressionLevel;
    TGlobal::CompressionLevel = c.level;
    std::string body;
    for (std::size_t i = 0; i < c.size; ++i) body += static_cast<char>('a' + i % 7);

    http::Server server;
    auto provider = std::make_shared<http::test::LambdaProvider>();
    provider->take = [](http::Connection&) { return true; };
    provider->received = [&](http::Connection& conn) {
        if (!conn.Complete()) return;
        if (conn.Path() == "/utf8")
            WriteUTF8(conn, body);
        else
            WriteCompress(conn, body);
    };
    server.Attach(provider, 1000);
    ASSERT_TRUE(server.Start());

    for (const char* path : {"/bytes", "/utf8"}) {
        http::test::Client client(server.LocalPort());
        const std::string extra = *c.accept ? std::string("Accept-Encoding: ") + c.accept + "\r\n" : "";
        auto response = client.Get(path, extra);
        const std::string encoding(response["Content-Encoding"]);
        EXPECT_EQ(encoding, c.encoding) << path;
        std::string received = response.body();
        if (encoding == "gzip") received = DecompressBytes(received, caGZip);
        if (encoding == "deflate") received = DecompressBytes(received, caDeflate);
        EXPECT_EQ(received, body) << path;
        if (*c.encoding) {
            EXPECT_LT(response.body().size(), body.size()) << path;
        }
    }
    server.Stop();
    TGlobal::CompressionLevel = savedLevel;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteCompressTest,
    ::testing::Values(TCompressCase{"gzip_at_threshold", 2, 1024, "gzip, deflate", "gzip"},
                      TCompressCase{"below_threshold", 2, 1023, "gzip", ""},
                      TCompressCase{"level_zero", 0, 4096, "gzip", ""},
                      TCompressCase{"deflate_only", 1, 4096, "deflate", "deflate"},
                      TCompressCase{"upper_case_and_spaces", 3, 4096, "  GZIP  ", "gzip"},
                      TCompressCase{"not_accepted", 2, 4096, "br, identity", ""},
                      TCompressCase{"no_header", 2, 4096, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessel
