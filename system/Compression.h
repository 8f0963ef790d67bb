// gzip and zlib ("deflate") compression of streams and byte strings, optionally encrypted with
// a password (TCipherTEA over the compressed bytes).
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "system/Classes.h"

namespace tessel {

// Damaged, truncated or over-long compressed data; the message says which and zlib's reason.
class ECompressionError : public ESystemError {
public:
    using ESystemError::ESystemError;
};

enum TCompressionAlgorithm {
    caNone = 0,     // bytes copied unchanged
    caGZip = 1,     // gzip framing (RFC 1952), zlib window bits 31
    caDeflate = 2,  // zlib framing (RFC 1950) with Adler-32, window bits 15
};

// zlib levels 0, 1, the library default and 9.
enum TZCompressionLevel { zcNone = 0, zcFastest = 1, zcDefault = 2, zcMax = 3 };

// Maps an integer setting 0..3 to a level; anything else is zcDefault.
TZCompressionLevel CompressionLevelFromInt(int value);

// Byte strings are std::string (any bytes). With a password, the compressed (or, for caNone,
// copied) bytes are encrypted; the length does not change. Safe on many threads at once.
void CompressStream(std::istream& source, std::ostream& dest, TCompressionAlgorithm algorithm,
                    std::string_view password = {}, TZCompressionLevel level = zcDefault);
std::string CompressBytes(std::string_view data, TCompressionAlgorithm algorithm, std::string_view password = {},
                          TZCompressionLevel level = zcDefault);

// The inverse. Reads one gzip member or zlib stream and ignores bytes after its end. Damaged or
// truncated input, and a wrong password, raise ECompressionError; output grows only as data
// really decompresses. maxOutput (0 = no limit) caps the decompressed size: more raises
// ECompressionError (use it for data from outside).
void DecompressStream(std::istream& source, std::ostream& dest, TCompressionAlgorithm algorithm,
                      std::string_view password = {}, std::size_t maxOutput = 0);
std::string DecompressBytes(std::string_view data, TCompressionAlgorithm algorithm, std::string_view password = {},
                            std::size_t maxOutput = 0);

}  // namespace tessel
