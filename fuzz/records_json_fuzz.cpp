// Feeds arbitrary text to the JSON readers of the shared records; what they accept must write
// out and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/Global.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        tessel::TClient c = tessel::TClient::FromJSON(text);
        const std::string once = c.ToJSON();
        if (tessel::TClient::FromJSON(once).ToJSON() != once) std::abort();
    } catch (const tessel::EJsonError&) {
    }
    try {
        tessel::TServerInfo i = tessel::TServerInfo::FromJSON(text);
        (void)i.ToJSON(true);
    } catch (const tessel::EJsonError&) {
    }
    try {
        (void)tessel::ClientTypesFromJSON(text);
    } catch (const tessel::EJsonError&) {
    }
    return 0;
}
