#include "system/CipherTEA.h"

#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tessel {

namespace {

constexpr std::uint32_t kDelta = 0x9E3779B9u;
constexpr std::uint32_t kDecryptSum = 0xE3779B90u;  // 16 * kDelta mod 2^32
constexpr int kRounds = 16;

std::uint32_t LoadBE(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void StoreBE(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void PasswordKey(std::string_view password, std::uint8_t key[16]) {
    unsigned int len = 0;
    if (EVP_Digest(password.data(), password.size(), key, &len, EVP_md5(), nullptr) != 1 || len != 16)
        throw ECipherError("cipher key could not be derived (MD5 failed)");
}

enum class Direction { Encrypt, Decrypt };

void RunStream(std::istream& source, std::ostream& dest, std::string_view password, Direction dir) {
    TCipherTEA cipher;
    cipher.InitPassword(password);
    std::unique_ptr<char[]> buffer(new char[TCipherTEA::BufferSize]);
    for (;;) {
        source.read(buffer.get(), TCipherTEA::BufferSize);
        std::size_t n = static_cast<std::size_t>(source.gcount());
        if (source.bad()) throw ECipherError("cipher source stream could not be read");
        if (n == 0) break;
        auto* data = reinterpret_cast<std::uint8_t*>(buffer.get());
        if (dir == Direction::Encrypt)
            cipher.EncryptCBC(data, n);
        else
            cipher.DecryptCBC(data, n);
        dest.write(buffer.get(), static_cast<std::streamsize>(n));
        if (!dest) throw ECipherError("cipher destination stream could not be written");
        if (n < TCipherTEA::BufferSize) break;
    }
    OPENSSL_cleanse(buffer.get(), TCipherTEA::BufferSize);
    cipher.Burn();
}

}  // namespace

void TCipherTEA::Init(const std::uint8_t* key, int sizeInBits, const std::uint8_t* iv) {
    if (FInitialized) Burn();
    if (sizeInBits < 1 || sizeInBits > 128 || sizeInBits % 4 != 0) throw ECipherError("Invalid key size");
    std::uint8_t buf[16] = {};
    std::memcpy(buf, key, static_cast<std::size_t>(sizeInBits / 8));
    for (int i = 0; i < 4; ++i) FKey[i] = LoadBE(buf + 4 * i);
    OPENSSL_cleanse(buf, sizeof buf);
    if (iv) {
        std::memcpy(FIV, iv, BlockSize);
    } else {
        std::memset(FIV, 0, BlockSize);
        EncryptBlock(FIV);
    }
    std::memcpy(FChain, FIV, BlockSize);
    FInitialized = true;
}

void TCipherTEA::InitPassword(std::string_view password) {
    std::uint8_t key[16];
    PasswordKey(password, key);
    Init(key, 128);
    OPENSSL_cleanse(key, sizeof key);
}

void TCipherTEA::EncryptBlock(std::uint8_t block[BlockSize]) const {
    std::uint32_t x = LoadBE(block), y = LoadBE(block + 4), sum = 0;
    const std::uint32_t k0 = FKey[0], k1 = FKey[1], k2 = FKey[2], k3 = FKey[3];
    for (int i = 0; i < kRounds; ++i) {
        sum += kDelta;
        x += (y << 4) + (k0 ^ y) + ((y >> 5) ^ sum) + k1;
        y += ((x >> 5) ^ sum) + (k2 ^ x) + (x << 4) + k3;
    }
    StoreBE(block, x);
    StoreBE(block + 4, y);
}

void TCipherTEA::DecryptBlock(std::uint8_t block[BlockSize]) const {
    std::uint32_t x = LoadBE(block), y = LoadBE(block + 4), sum = kDecryptSum;
    const std::uint32_t k0 = FKey[0], k1 = FKey[1], k2 = FKey[2], k3 = FKey[3];
    for (int i = 0; i < kRounds; ++i) {
        y -= ((x >> 5) ^ sum) + (x << 4) + (k2 ^ x) + k3;
        x -= ((y >> 5) ^ sum) + (k0 ^ y) + (y << 4) + k1;
        sum -= kDelta;
    }
    StoreBE(block, x);
    StoreBE(block + 4, y);
}

void TCipherTEA::EncryptCBC(std::uint8_t* data, std::size_t size) {
    if (!FInitialized) throw ECipherError("cipher not initialised");
    std::size_t i = 0;
    for (; i + BlockSize <= size; i += BlockSize) {
        for (std::size_t k = 0; k < BlockSize; ++k) data[i + k] ^= FChain[k];
        EncryptBlock(data + i);
        std::memcpy(FChain, data + i, BlockSize);
    }
    if (i < size) {
        EncryptBlock(FChain);
        for (std::size_t k = 0; i + k < size; ++k) data[i + k] ^= FChain[k];
    }
}

void TCipherTEA::DecryptCBC(std::uint8_t* data, std::size_t size) {
    if (!FInitialized) throw ECipherError("cipher not initialised");
    std::size_t i = 0;
    std::uint8_t kept[BlockSize];
    for (; i + BlockSize <= size; i += BlockSize) {
        std::memcpy(kept, data + i, BlockSize);
        DecryptBlock(data + i);
        for (std::size_t k = 0; k < BlockSize; ++k) data[i + k] ^= FChain[k];
        std::memcpy(FChain, kept, BlockSize);
    }
    if (i < size) {
        EncryptBlock(FChain);
        for (std::size_t k = 0; i + k < size; ++k) data[i + k] ^= FChain[k];
    }
}

void TCipherTEA::Burn() {
    OPENSSL_cleanse(FKey, sizeof FKey);
    std::memset(FIV, 0xFF, BlockSize);
    std::memset(FChain, 0xFF, BlockSize);
    FInitialized = false;
}

void TCipherTEA::Encrypt(std::istream& source, std::ostream& dest, std::string_view password) {
    RunStream(source, dest, password, Direction::Encrypt);
}

void TCipherTEA::Decrypt(std::istream& source, std::ostream& dest, std::string_view password) {
    RunStream(source, dest, password, Direction::Decrypt);
}

std::string TCipherTEA::EncryptBytes(std::string_view data, std::string_view password) {
    TCipherTEA cipher;
    cipher.InitPassword(password);
    std::string out(data);
    cipher.EncryptCBC(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
    return out;
}

std::string TCipherTEA::DecryptBytes(std::string_view data, std::string_view password) {
    TCipherTEA cipher;
    cipher.InitPassword(password);
    std::string out(data);
    cipher.DecryptCBC(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
    return out;
}

}  // namespace tessel
