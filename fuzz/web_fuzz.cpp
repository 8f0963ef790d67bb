// Feeds arbitrary texts to the web provider's parsers: the Range header, the relative-path
// normaliser and the ZIP reader of the not-found page archive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "web/NotFoundPage.h"
#include "web/RootedPath.h"
#include "web/WebServerProvider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const tessel::TRangeHeader range = tessel::ParseRangeHeader(text);
    if (range.Unit.size() + range.First.size() + range.Last.size() > size) std::abort();
    if (const auto normal = tessel::NormalizeRelative(text)) {
        // A normalised name never climbs: no ".." component, no empty or "." component inside.
        std::string_view rest = *normal;
        while (!rest.empty()) {
            const auto slash = rest.find('/');
            const std::string_view part = rest.substr(0, slash);
            if (part == ".." || part == "." || (part.empty() && slash != std::string_view::npos)) std::abort();
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        if (tessel::NormalizeRelative(*normal) != *normal) std::abort();
    }
    try {
        for (const auto& member : tessel::ReadZipArchive(text))
            if (member.Name.size() > size) std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
