// Helper of the tests that read what the server logged: the lines of the log writer's shared ring.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/LogWriter.h"

namespace tessel {

// Every log line written since the last call, taken from the shared ring.
inline std::vector<std::string> TakeLogLines() {
    std::vector<std::string> lines;
    GetLogWriter().TakeLines([&](int, const TSharedLogItem& item) {
        const std::uint32_t length = item.Length;  // packed: read by value
        lines.emplace_back(item.Data, length);
    });
    return lines;
}

}  // namespace tessel
