#include "system/NumericHelper.h"

#include <fmt/format.h>

#include "system/Classes.h"

namespace tessel {

namespace {

void CheckIndex(int index, int width) {
    if (index < 0 || index >= width)
        throw ERangeError(fmt::format("bit index {} is outside 0..{}", index, width - 1));
}

}  // namespace

bool TCardinalHelper::GetBit(std::uint32_t value, int index) {
    CheckIndex(index, 32);
    return (value >> index) & 1u;
}

std::uint32_t TCardinalHelper::SetBit(std::uint32_t value, int index, bool bit) {
    CheckIndex(index, 32);
    std::uint32_t mask = std::uint32_t{1} << index;
    return bit ? (value | mask) : (value & ~mask);
}

bool TWordHelper::GetBit(std::uint16_t value, int index) {
    CheckIndex(index, 16);
    return (value >> index) & 1u;
}

std::uint16_t TWordHelper::SetBit(std::uint16_t value, int index, bool bit) {
    CheckIndex(index, 16);
    std::uint16_t mask = static_cast<std::uint16_t>(1u << index);
    return static_cast<std::uint16_t>(bit ? (value | mask) : (value & ~mask));
}

}  // namespace tessel
