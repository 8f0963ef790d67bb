// Feeds arbitrary bytes to the INI reader; what it keeps must write out and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/IniStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > tessel::kMaxStoreFileSize) return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    tessel::IniFileStore store("/nonexistent-folder/fuzz.ini");
    store.LoadFromText(text);
    for (const auto& section : store.ReadSections())
        for (const auto& [key, value] : store.ReadSectionValues(section)) {
            (void)store.ReadInteger(section, key, 0);
            (void)store.ReadBool(section, key, false);
            (void)store.ReadFloat(section, key, 0);
        }
    tessel::IniFileStore again("/nonexistent-folder/fuzz.ini");
    const std::string saved = store.SaveToText();
    again.LoadFromText(saved);
    if (again.SaveToText() != saved) std::abort();
    for (const auto& section : store.ReadSections())
        if (store.ReadSectionValues(section) != again.ReadSectionValues(section)) std::abort();
    return 0;
}
