// The TEA-family block cipher in CBC mode without padding (output length = input length), as the
// compressed transfer forms use it with a password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "system/Classes.h"

namespace tessel {

class ECipherError : public ESystemError {
public:
    using ESystemError::ESystemError;
};

// One cipher state. Not thread-safe; the static stream and byte operations each use their own
// state, so they may run on many threads at once. Pitfall: the format has no padding and no
// integrity check, so a wrong password decrypts to garbage without an error here.
class TCipherTEA {
public:
    static constexpr std::size_t BlockSize = 8;
    static constexpr std::size_t BufferSize = 8192;  // piece size of the stream operations

    TCipherTEA() = default;
    ~TCipherTEA() { Burn(); }
    TCipherTEA(const TCipherTEA&) = delete;
    TCipherTEA& operator=(const TCipherTEA&) = delete;

    // Key of sizeInBits bits (1..128, a multiple of 4, else "Invalid key size"); iv is 8 bytes or
    // null, in which case the encryption of a zero block under the key is used.
    void Init(const std::uint8_t* key, int sizeInBits, const std::uint8_t* iv = nullptr);
    // Key = MD5 of the password's bytes, 128 bits, no vector.
    void InitPassword(std::string_view password);
    bool Initialized() const { return FInitialized; }

    void EncryptBlock(std::uint8_t block[BlockSize]) const;
    void DecryptBlock(std::uint8_t block[BlockSize]) const;
    // CBC in place, continuing the chain of earlier calls; a trailing partial block (size not a
    // multiple of 8) is XORed with the encrypted chaining value, so only the last call of a
    // message may have one. ECipherError when not initialised.
    void EncryptCBC(std::uint8_t* data, std::size_t size);
    void DecryptCBC(std::uint8_t* data, std::size_t size);
    // Zero the key, fill vector and chain with 0xFF, clear the initialised flag.
    void Burn();

    // The whole source (from its position) in 8192-byte pieces into the destination.
    static void Encrypt(std::istream& source, std::ostream& dest, std::string_view password);
    static void Decrypt(std::istream& source, std::ostream& dest, std::string_view password);
    static std::string EncryptBytes(std::string_view data, std::string_view password);
    static std::string DecryptBytes(std::string_view data, std::string_view password);

private:
    std::uint32_t FKey[4] = {0, 0, 0, 0};
    std::uint8_t FIV[BlockSize] = {};
    std::uint8_t FChain[BlockSize] = {};
    bool FInitialized = false;
};

}  // namespace tessel
