// XML-RPC for remote-function values: method calls in, method responses and faults out.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/http/Value.h"

namespace tessel::http {

// Malformed XML-RPC, or a value that XML-RPC cannot carry; what() says which and where.
class XmlRpcError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct XmlRpcCall {
    std::string method;
    Record params;  // the members of the call's one <struct> parameter
};

// Reads a <methodCall>. The named parameters travel as one <struct> param; a call without params
// has none. Types: i4/int, i8, double, boolean, string (also bare text), base64, dateTime.iso8601,
// struct, array, nil. Nesting is limited to kMaxXmlRpcDepth. No DTD or entity expansion.
inline constexpr std::size_t kMaxXmlRpcDepth = 64;
XmlRpcCall ParseXmlRpcCall(std::string_view body);

// Appends a <methodResponse> holding the result; a result that is an error value becomes a fault
// with faultCode -32000. Throws XmlRpcError (out unchanged) when the result holds NaN/infinity or
// text with control characters that XML 1.0 cannot hold. Date-times are written as
// "YYYYMMDDTHH:MM:SS" (whole seconds, the form every XML-RPC client reads).
void WriteXmlRpcResult(std::string& out, const Value& result);
void WriteXmlRpcFault(std::string& out, int code, std::string_view message);

// The client side, for tools and tests: a <methodCall> with the record as its one struct
// parameter, and a <methodResponse> read back (a fault becomes an error value "code: message").
std::string WriteXmlRpcCall(std::string_view method, const Record& params);
Value ParseXmlRpcResponse(std::string_view body);

}  // namespace tessel::http
