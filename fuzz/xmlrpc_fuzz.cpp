// XML-RPC calls and responses from arbitrary bytes: a clean error or a call, never a crash; a call
// that was read writes back to a text that reads and writes the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/XmlRpc.h"

using namespace tessel::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        ParseXmlRpcResponse(text);
    } catch (const XmlRpcError&) {
    }
    XmlRpcCall call;
    try {
        call = ParseXmlRpcCall(text);
    } catch (const XmlRpcError&) {
        return 0;
    }
    std::string first;
    try {
        first = WriteXmlRpcCall(call.method, call.params);
    } catch (const XmlRpcError&) {
        return 0;  // control characters that XML 1.0 cannot carry
    }
    XmlRpcCall back;
    try {
        back = ParseXmlRpcCall(first);
    } catch (const XmlRpcError&) {
        std::abort();  // our own output must read back
    }
    if (WriteXmlRpcCall(back.method, back.params) != first) std::abort();
    std::string answer;
    try {
        WriteXmlRpcResult(answer, Value::NewRecord(back.params));
    } catch (const XmlRpcError&) {
        std::abort();
    }
    return 0;
}
