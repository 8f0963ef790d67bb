// Feeds arbitrary definition texts to the server's definition parser and the JSON form of the
// parsed record back through its reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/ConnectionDefManager.h"
#include "system/Classes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    tessel::TConnectionDef d;
    try {
        d = tessel::ParseConnectionDef(text);
    } catch (const tessel::EConvertError&) {
        return 0;
    }
    if (d.Database.size() > size || d.Description.size() > size) std::abort();
    try {
        tessel::TConnectionDef back = tessel::TConnectionDef::FromJSON(d.ToJSON());
        if (back.Name != d.Name || back.Database != d.Database || back.Available != d.Available) std::abort();
    } catch (const tessel::EJsonError&) {
        // names with bytes that are not UTF-8 do not survive JSON
    }
    return 0;
}
