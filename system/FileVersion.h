// Four-part version numbers ("1.2.0.0"): parsing, printing, comparison.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessel {

struct TFileVersion {
    std::uint16_t Major = 0;
    std::uint16_t Minor = 0;
    std::uint16_t Release = 0;
    std::uint16_t Build = 0;

    // Split at "."; parts 1..4, trimmed, fill Major..Build, missing parts are 0, parts after the
    // fourth are ignored; an empty text is 0.0.0.0. A part that is not a decimal number from 0 to
    // 65535 raises EConvertError naming the text.
    static TFileVersion FromString(std::string_view text);
    // "%d.%d.%d.%d".
    std::string ToString() const;

    // Word by word from Major to Build.
    auto operator<=>(const TFileVersion&) const = default;
};

}  // namespace tessel
