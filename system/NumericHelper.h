// Bit access on 32-bit (TCardinalHelper) and 16-bit (TWordHelper) unsigned values.
#pragma once

#include <cstdint>

namespace tessel {

// Bit i, 0 = least significant. An index outside the width raises ERangeError.
struct TCardinalHelper {
    static bool GetBit(std::uint32_t value, int index);
    static std::uint32_t SetBit(std::uint32_t value, int index, bool bit);
};

struct TWordHelper {
    static bool GetBit(std::uint16_t value, int index);
    static std::uint16_t SetBit(std::uint16_t value, int index, bool bit);
};

}  // namespace tessel
