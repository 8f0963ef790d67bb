// Decompression of arbitrary bytes: the first byte picks the framing and whether a password is
// used; the rest is the compressed input. A clean error or bounded output, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "system/Compression.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto algorithm = static_cast<tessel::TCompressionAlgorithm>(1 + (data[0] & 1));
    const std::string_view password = (data[0] & 2) ? "fuzz" : "";
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    constexpr std::size_t limit = 4 << 20;
    try {
        std::string out = tessel::DecompressBytes(input, algorithm, password, limit);
        if (out.size() > limit) std::abort();
        // Whatever decompressed must survive a round trip.
        if (tessel::DecompressBytes(tessel::CompressBytes(out, algorithm, password, tessel::zcFastest), algorithm,
                                    password) != out)
            std::abort();
    } catch (const tessel::ECompressionError&) {
    }
    return 0;
}
