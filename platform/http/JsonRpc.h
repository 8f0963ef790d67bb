// JSON for remote-function values: an incremental reader, a streaming writer and the JSON-RPC 2.0 envelopes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/Value.h"

namespace tessel::http {

// Standard JSON-RPC 2.0 error codes; every failure of a called function is kRpcServerError.
inline constexpr int kRpcParseError = -32700;
inline constexpr int kRpcInvalidRequest = -32600;
inline constexpr int kRpcMethodNotFound = -32601;
inline constexpr int kRpcInvalidParams = -32602;
inline constexpr int kRpcServerError = -32000;

// Malformed JSON or a value that JSON cannot carry; what() names the problem and, for input, the offset.
class JsonError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads one JSON document into a Value: objects become records, arrays arrays, strings text, integers
// Integer (32-bit range) or LargeInt, other numbers Float. Feed the text in any pieces.
// Depth is limited (kMaxDepth) so that hostile input cannot exhaust the stack.
class JsonReader {
  public:
    static constexpr std::size_t kMaxDepth = 64;

    JsonReader();
    ~JsonReader();
    JsonReader(const JsonReader&) = delete;
    JsonReader& operator=(const JsonReader&) = delete;

    void Write(std::string_view piece);  // throws JsonError on the first fault
    Value Finish();                      // throws JsonError when the document is incomplete

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Value ParseJson(std::string_view text);

// Appends JSON to a string without building a tree. The caller keeps the structure balanced;
// commas are placed by the writer. RFC 8259 escaping; non-ASCII UTF-8 is written as is.
// Non-finite numbers are refused with JsonError (JSON has no NaN or infinity).
class JsonWriter {
  public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    void Key(std::string_view name);
    // A member name in the JSON form Key writes, quotes included (made once by String for a name
    // written many times).
    void KeyJson(std::string_view quotedName);
    void String(std::string_view text);
    // Bytes as their Base64 text: what String(Base64Encode(bytes)) writes.
    void Base64(std::string_view bytes);
    void Int(std::int64_t v);
    void Double(double v);  // shortest form that reads back the same; integral values keep ".0"
    void Bool(bool v);
    void Null();
    // Byte streams as Base64 text, date-times as local ISO 8601 text, currency as a decimal number,
    // function calls as {"method":..,"params":[{..}]} (the request form, so a logged call reads back
    // as one), error values as {"error":"message"}.
    void WriteValue(const Value& v);

    std::string& Out() { return out_; }

  private:
    void BeforeValue();
    void WriteValueAt(const Value& v, std::size_t depth);

    std::string& out_;
    std::vector<bool> first_;  // per open container: no member written yet
    bool afterKey_ = false;
};

// One call of a JSON-RPC request. A call whose element was malformed carries errorCode/errorMessage
// and must be answered with that error (when it has an id or the id could not be read).
struct JsonRpcCall {
    std::string method;
    Record params;
    Value id;                   // text, number or null, echoed in the answer
    bool notification = false;  // no "id" member: the client expects no answer
    int errorCode = 0;          // 0: well formed
    std::string errorMessage;
};

struct JsonRpcRequest {
    bool batch = false;  // the body was an array of calls: answer with an array
    std::vector<JsonRpcCall> calls;
};

// Parses a request body. Invalid JSON gives one call with kRpcParseError; an empty batch or a
// non-object gives kRpcInvalidRequest. "params" may be an object or a one-element array holding it;
// absent or [] means no parameters. A batch of more than maxBatch calls (0 = no limit) is one
// kRpcInvalidRequest answer, and none of its calls runs.
JsonRpcRequest ParseJsonRpcRequest(std::string_view body, std::size_t maxBatch = 0);

// The answer envelopes, appended to out. A result that is an error value becomes an error answer
// with kRpcServerError. May throw JsonError (for a result holding NaN); out is then unchanged.
void WriteJsonRpcResult(std::string& out, const Value& id, const Value& result);
void WriteJsonRpcError(std::string& out, const Value& id, int code, std::string_view message);

}  // namespace tessel::http
