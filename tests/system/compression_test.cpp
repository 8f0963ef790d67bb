// Compression: round trips, the framings standard readers expect, damaged and truncated input.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "system/Compression.h"

using namespace tessel;

namespace {

std::string MixedText(std::size_t n, unsigned seed) {
    static const char* words[] = {"select ", "from ", "数据 ", "where ", "id=", "42 ", "\n", "表 "};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        if (rng() % 5 == 0)
            s += static_cast<char>(rng());
        else
            s += words[rng() % 8];
    }
    s.resize(n);
    return s;
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/nimbo_compress_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(Compression, RoundTripsEveryAlgorithmLevelAndPassword) {
    for (auto algorithm : {caNone, caGZip, caDeflate})
        for (auto level : {zcNone, zcFastest, zcDefault, zcMax})
            for (std::string password : {"", "p@ss 密码"})
                for (std::size_t n : {0u, 1u, 13u, 8192u, 300001u}) {
                    std::string data = MixedText(n, static_cast<unsigned>(n + level));
                    std::string packed = CompressBytes(data, algorithm, password, level);
                    SCOPED_TRACE(testing::Message() << "alg " << algorithm << " level " << level << " pw '"
                                                    << password << "' n " << n);
                    EXPECT_EQ(DecompressBytes(packed, algorithm, password), data);
                    std::istringstream in(data);
                    std::ostringstream out;
                    CompressStream(in, out, algorithm, password, level);
                    std::istringstream back(out.str());
                    std::ostringstream plain;
                    DecompressStream(back, plain, algorithm, password);
                    EXPECT_EQ(plain.str(), data);
                }
}

TEST(Compression, NoneWithoutPasswordIsACopyAndPasswordKeepsTheLength) {
    std::string data = MixedText(1000, 1);
    EXPECT_EQ(CompressBytes(data, caNone), data);
    std::string plain = CompressBytes(data, caGZip, "", zcDefault);
    std::string locked = CompressBytes(data, caGZip, "pw", zcDefault);
    EXPECT_EQ(locked.size(), plain.size());
    EXPECT_NE(locked, plain);
    EXPECT_EQ(CompressBytes(data, caGZip, "pw", zcDefault), locked);  // same password, same bytes
}

TEST(Compression, GzipIsReadByTheGzipToolAndDeflateIsZlibFramed) {
    std::string data = MixedText(100000, 3);
    TempDir dir;
    auto file = dir.path / "data.gz";
    {
        std::ofstream(file, std::ios::binary) << CompressBytes(data, caGZip, "", zcFastest);
    }
    std::string cmd = "gzip -dc '" + file.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[65536];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, data);

    std::string z = CompressBytes(data, caDeflate, "", zcMax);
    ASSERT_GE(z.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(z[0]) & 0x0F, 8);  // CM = deflate
    EXPECT_EQ(((static_cast<unsigned char>(z[0]) << 8) | static_cast<unsigned char>(z[1])) % 31, 0);
    std::string plain(data.size(), '\0');
    uLongf len = plain.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &len, reinterpret_cast<const Bytef*>(z.data()), z.size()), Z_OK);
    EXPECT_EQ(plain, data);
}

TEST(Compression, EmptySourceGivesAnEmptyFramedStream) {
    std::string g = CompressBytes("", caGZip);
    ASSERT_EQ(g.size(), 20u);  // 10-byte header, empty block, CRC and length
    EXPECT_EQ(static_cast<unsigned char>(g[0]), 0x1F);
    EXPECT_EQ(static_cast<unsigned char>(g[1]), 0x8B);
    EXPECT_EQ(CompressBytes("", caDeflate).size(), 8u);
    EXPECT_EQ(DecompressBytes(g, caGZip), "");
}

TEST(Compression, EveryTruncationOfAStreamFailsCleanly) {
    std::string data = MixedText(3000, 5);
    for (auto algorithm : {caGZip, caDeflate}) {
        std::string packed = CompressBytes(data, algorithm);
        for (std::size_t cut = 0; cut < packed.size(); ++cut)
            EXPECT_THROW(DecompressBytes(std::string_view(packed).substr(0, cut), algorithm), ECompressionError)
                << "alg " << algorithm << " cut at " << cut;
    }
}

TEST(Compression, DamagedInputAndWrongPasswordNeverPassSilently) {
    std::string data = MixedText(5000, 9);
    std::string packed = CompressBytes(data, caGZip);
    int failures = 0;
    for (std::size_t i = 0; i < packed.size(); i += 7) {
        std::string bad = packed;
        bad[i] = static_cast<char>(bad[i] ^ 0x5A);
        try {
            std::string out = DecompressBytes(bad, caGZip);
            // Only a change in an ignored header field may decompress; then the data is intact.
            EXPECT_EQ(out, data) << "byte " << i;
        } catch (const ECompressionError&) {
            ++failures;
        }
    }
    EXPECT_GT(failures, 0);
    EXPECT_THROW(DecompressBytes(CompressBytes(data, caDeflate, "right"), caDeflate, "wrong"), ECompressionError);
    EXPECT_THROW(DecompressBytes("not compressed at all", caDeflate), ECompressionError);
    EXPECT_THROW(DecompressBytes(packed, caDeflate), ECompressionError);  // gzip is not zlib framing
}

TEST(Compression, LimitStopsADecompressionBomb) {
    std::string zeros(8 << 20, '\0');
    std::string bomb = CompressBytes(zeros, caGZip, "", zcMax);
    EXPECT_LT(bomb.size(), 20000u);
    EXPECT_THROW(DecompressBytes(bomb, caGZip, "", 1 << 20), ECompressionError);
    EXPECT_EQ(DecompressBytes(bomb, caGZip, "", zeros.size()).size(), zeros.size());
    EXPECT_THROW(DecompressBytes("abcdef", caNone, "", 5), ECompressionError);
}

TEST(Compression, BytesAfterTheEndAreIgnoredAndLevelsMap) {
    std::string data = MixedText(2000, 11);
    std::string packed = CompressBytes(data, caDeflate) + "trailing";
    EXPECT_EQ(DecompressBytes(packed, caDeflate), data);
    EXPECT_EQ(CompressionLevelFromInt(1), zcFastest);
    EXPECT_EQ(CompressionLevelFromInt(3), zcMax);
    EXPECT_EQ(CompressionLevelFromInt(7), zcDefault);
    EXPECT_THROW(CompressBytes("x", static_cast<TCompressionAlgorithm>(5)), ECompressionError);
}

TEST(Compression, AFailingDestinationIsReported) {
    std::istringstream in(MixedText(1000, 2));
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    EXPECT_THROW(CompressStream(in, out, caGZip), ECompressionError);
    std::istringstream packed(CompressBytes("data", caDeflate));
    std::ostringstream bad;
    bad.setstate(std::ios::badbit);
    EXPECT_THROW(DecompressStream(packed, bad, caDeflate), ECompressionError);
}
