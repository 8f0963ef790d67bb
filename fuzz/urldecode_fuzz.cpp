// URL component decoding of arbitrary text; encoding then decoding must give the input back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "system/Utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string decoded = tessel::URLDecode(text);
    if (decoded.size() > text.size()) std::abort();  // decoding never grows the text
    if (tessel::URLDecode(tessel::URLEncode(text)) != text) std::abort();
    return 0;
}
