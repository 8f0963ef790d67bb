#include "system/FileVersion.h"

#include <charconv>
#include <fmt/format.h>

#include "system/Classes.h"

namespace tessel {

namespace {

std::string_view Trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

TFileVersion TFileVersion::FromString(std::string_view text) {
    TFileVersion v;
    if (text.empty()) return v;
    std::uint16_t* words[] = {&v.Major, &v.Minor, &v.Release, &v.Build};
    std::size_t pos = 0;
    for (int i = 0; i < 4 && pos <= text.size(); ++i) {
        std::size_t end = text.find('.', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = Trim(text.substr(pos, end - pos));
        if (!part.empty() && part.front() == '+') part.remove_prefix(1);
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || ec != std::errc() || ptr != part.data() + part.size() || value > 65535)
            throw EConvertError(fmt::format("\"{}\" is not a valid version number (part {} \"{}\")", text, i + 1,
                                            part));
        *words[i] = static_cast<std::uint16_t>(value);
        pos = end + 1;
    }
    return v;
}

std::string TFileVersion::ToString() const { return fmt::format("{}.{}.{}.{}", Major, Minor, Release, Build); }

}  // namespace tessel
