// TEA cipher: reference vectors, CBC chaining without padding, stream pieces, key checks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "system/CipherTEA.h"

using namespace tessel;

namespace {

std::string FromHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

}  // namespace

// Vectors computed by an independent script from the cipher's definition (MD5 key, big-endian
// words, 16 rounds, IV = E(0), CBC, partial tail XORed with E(chain)).
TEST(CipherTEA, MatchesReferenceVectors) {
    struct Case {
        std::string password, plainHex, cipherHex;
    } cases[] = {
        {"secret", "48656c6c6f2c20776f726c6421", "c164e3bbb6477d7b43784f2f76"},
        {"密码", "000102030405060708090a0b0c0d0e0f10111213", "4197811839ae2ab5dd3bfe52645a5aeaea37e366"},
    };
    for (const auto& c : cases) {
        std::string plain = FromHex(c.plainHex);
        std::string enc = TCipherTEA::EncryptBytes(plain, c.password);
        EXPECT_EQ(enc, FromHex(c.cipherHex)) << c.password;
        EXPECT_EQ(TCipherTEA::DecryptBytes(enc, c.password), plain) << c.password;
    }
}

TEST(CipherTEA, RoundTripKeepsLengthAndIsDeterministic) {
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 13u, 16u, 8191u, 8192u, 8193u, 20000u}) {
        std::string plain = RandomBytes(n, static_cast<unsigned>(n));
        std::string a = TCipherTEA::EncryptBytes(plain, "pw");
        std::string b = TCipherTEA::EncryptBytes(plain, "pw");
        ASSERT_EQ(a.size(), n);
        EXPECT_EQ(a, b) << n;
        if (n >= 8) {
            EXPECT_NE(a, plain) << n;
        }
        EXPECT_EQ(TCipherTEA::DecryptBytes(a, "pw"), plain) << n;
        if (n >= 8) {
            EXPECT_NE(TCipherTEA::DecryptBytes(a, "other"), plain) << n;
        }
    }
}

TEST(CipherTEA, ChainingCarriesAChangeIntoEveryLaterBlock) {
    std::string plain(64, 'a');
    std::string changed = plain;
    changed[3] = 'b';
    std::string a = TCipherTEA::EncryptBytes(plain, "k"), b = TCipherTEA::EncryptBytes(changed, "k");
    for (std::size_t block = 0; block < 8; ++block)
        EXPECT_NE(a.substr(block * 8, 8), b.substr(block * 8, 8)) << "block " << block;
    // Equal plaintext blocks give different ciphertext blocks.
    EXPECT_NE(a.substr(8, 8), a.substr(16, 8));
}

TEST(CipherTEA, StreamsMatchTheByteForm) {
    for (std::size_t n : {0u, 5u, 8192u, 8195u, 3 * 8192u + 3}) {
        std::string plain = RandomBytes(n, 7);
        std::istringstream in(plain);
        std::ostringstream out;
        TCipherTEA::Encrypt(in, out, "stream");
        EXPECT_EQ(out.str(), TCipherTEA::EncryptBytes(plain, "stream")) << n;
        std::istringstream back(out.str());
        std::ostringstream plainOut;
        TCipherTEA::Decrypt(back, plainOut, "stream");
        EXPECT_EQ(plainOut.str(), plain) << n;
    }
}

TEST(CipherTEA, RejectsInvalidKeySizesAndUseAfterBurn) {
    const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (int bits : {0, -8, 2, 130, 136, 129}) {
        TCipherTEA c;
        try {
            c.Init(key, bits);
            ADD_FAILURE() << bits << " bits accepted";
        } catch (const ECipherError& e) {
            EXPECT_STREQ(e.what(), "Invalid key size");
        }
    }
    TCipherTEA c;
    c.Init(key, 64);
    EXPECT_TRUE(c.Initialized());
    c.Burn();
    EXPECT_FALSE(c.Initialized());
    std::uint8_t data[8] = {};
    EXPECT_THROW(c.EncryptCBC(data, 8), ECipherError);
}

TEST(CipherTEA, ShortKeysAreZeroPaddedAndAnExplicitVectorIsUsed) {
    const std::uint8_t key[16] = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89};
    std::uint8_t padded[16] = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89};
    TCipherTEA a, b;
    a.Init(key, 64);
    b.Init(padded, 128);
    std::uint8_t x[8] = {1, 2, 3, 4, 5, 6, 7, 8}, y[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    a.EncryptBlock(x);
    b.EncryptBlock(y);
    EXPECT_EQ(0, memcmp(x, y, 8));
    const std::uint8_t iv[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    TCipherTEA c, d;
    c.Init(padded, 128, iv);
    d.Init(padded, 128);
    std::uint8_t p[8] = {}, q[8] = {};
    c.EncryptCBC(p, 8);
    d.EncryptCBC(q, 8);
    EXPECT_NE(0, memcmp(p, q, 8));
    std::uint8_t blk[8] = {5, 4, 3, 2, 1, 0, 1, 2}, orig[8];
    memcpy(orig, blk, 8);
    c.EncryptBlock(blk);
    c.DecryptBlock(blk);
    EXPECT_EQ(0, memcmp(blk, orig, 8));
}
