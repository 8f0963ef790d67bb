// JSON-RPC request bodies from arbitrary bytes: a clean error answer or calls, never a crash; the
// JSON reader gives the same value however the input is split, and what it read writes back stably.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/JsonRpc.h"

using namespace tessel::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    JsonRpcRequest req = ParseJsonRpcRequest(text);
    if (req.calls.empty()) std::abort();
    for (const auto& call : req.calls) {
        std::string out;
        try {
            WriteJsonRpcResult(out, call.id, Value::NewRecord(call.params));
        } catch (const JsonError&) {
            std::abort();  // anything the reader produced must be writable
        }
    }
    Value whole;
    bool ok = true;
    try {
        whole = ParseJson(text);
    } catch (const JsonError&) {
        ok = false;
    }
    // The same input in two pieces, cut where the first byte says.
    std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    bool splitOk = true;
    Value split;
    try {
        JsonReader r;
        r.Write(text.substr(0, cut));
        r.Write(text.substr(cut));
        split = r.Finish();
    } catch (const JsonError&) {
        splitOk = false;
    }
    if (ok != splitOk || (ok && !(whole == split))) std::abort();
    if (!ok) return 0;
    std::string first, second;
    JsonWriter(first).WriteValue(whole);
    Value back = ParseJson(first);
    JsonWriter(second).WriteValue(back);
    if (first != second) std::abort();
    return 0;
}
