// JSON reader (Boost.JSON's incremental parser into Value), streaming writer and JSON-RPC envelopes.
#include "platform/http/JsonRpc.h"

#include <cstring>
#include "system/Utils.h"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace tessel::http {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxWriteDepth = 512;

// Builds the Value tree from the parser's events.
struct TreeBuilder {
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    struct Frame {
        Value container;
        std::string key;  // pending member name (objects only)
    };
    std::vector<Frame> stack;
    std::string key;
    std::string text;
    Value root;
    std::string problem;  // our own reason when we stop the parser

    bool Add(Value v) {
        if (stack.empty()) {
            root = std::move(v);
        } else if (stack.back().container.IsRecord()) {
            stack.back().container.MutableRecord().Set(stack.back().key, std::move(v));
        } else {
            stack.back().container.MutableArray().Add(std::move(v));
        }
        return true;
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_array_begin(json::error_code&) {
        stack.push_back(Frame{Value::NewArray(), {}});
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&) {
        Value v = std::move(stack.back().container);
        stack.pop_back();
        return Add(std::move(v));
    }
    bool on_object_begin(json::error_code&) {
        stack.push_back(Frame{Value::NewRecord(), {}});
        return true;
    }
    bool on_object_end(std::size_t n, json::error_code& ec) { return on_array_end(n, ec); }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        text.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        text.append(s.data(), s.size());
        Value v = Value::Text(std::move(text));
        text.clear();
        return Add(std::move(v));
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        key.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        key.append(s.data(), s.size());
        stack.back().key = std::move(key);
        key.clear();
        return true;
    }
    // The parser's own double conversion is not always correctly rounded, so doubles are converted
    // again from their text (collected across pieces) with std::from_chars.
    std::string number;
    bool on_number_part(json::string_view s, json::error_code&) {
        number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        number.clear();
        if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max())
            return Add(Value::Integer(static_cast<std::int32_t>(i)));
        return Add(Value::LargeInt(i));
    }
    bool on_uint64(std::uint64_t u, json::string_view s, json::error_code& ec) {
        return on_double(static_cast<double>(u), s, ec);
    }
    bool on_double(double d, json::string_view s, json::error_code& ec) {
        number.append(s.data(), s.size());
        double exact = d;
        auto [p, rc] = std::from_chars(number.data(), number.data() + number.size(), exact);
        if (rc == std::errc::result_out_of_range) exact = d;  // underflow reads as the parser's (tiny or 0)
        if ((rc != std::errc() && rc != std::errc::result_out_of_range) ||
            p != number.data() + number.size() || !std::isfinite(exact)) {
            problem = "number out of range: " + number.substr(0, 40);
            number.clear();
            ec = json::error::exponent_overflow;
            return false;
        }
        number.clear();
        return Add(Value::Float(exact));
    }
    bool on_bool(bool b, json::error_code&) { return Add(Value::Boolean(b)); }
    bool on_null(json::error_code&) { return Add(Value()); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

json::parse_options ReaderOptions() {
    json::parse_options opt;
    opt.max_depth = JsonReader::kMaxDepth;
    return opt;
}

bool IsJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// True for the bytes a JSON string carries as they are: printable ASCII other than '"' and '\\'.
constexpr bool PlainJsonByte(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

void AppendEscaped(std::string& out, std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    std::size_t i = 0;
    while (i < s.size() && PlainJsonByte(static_cast<unsigned char>(s[i]))) ++i;
    if (i == s.size()) {  // nothing to escape (most texts): one copy with its quotes
        const std::size_t at = out.size();
        out.resize(at + s.size() + 2);
        char* d = out.data() + at;
        d[0] = '"';
        if (!s.empty()) std::memcpy(d + 1, s.data(), s.size());
        d[s.size() + 1] = '"';
        return;
    }
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    out.append(s.data(), i);
    while (i < s.size()) {
        // Runs of plain bytes (most of any text) are copied at once.
        std::size_t run = i;
        while (run < s.size() && PlainJsonByte(static_cast<unsigned char>(s[run]))) ++run;
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            if (i == s.size()) break;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = Utf8SequenceLength(s, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
                ++i;
            } else {
                out.append(s.data() + i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
        ++i;
    }
    out += '"';
}

std::string CurrencyText(std::int64_t scaled) {
    return Value::CurrencyScaled(scaled).AsText();
}

}  // namespace

// ---- reader ----

struct JsonReader::Impl {
    json::basic_parser<TreeBuilder> parser{ReaderOptions()};
    std::size_t offset = 0;
    bool done = false;

    [[noreturn]] void Fail(const json::error_code& ec) {
        std::string why = parser.handler().problem.empty() ? ec.message() : parser.handler().problem;
        throw JsonError("invalid JSON at offset " + std::to_string(offset) + ": " + why);
    }
};

JsonReader::JsonReader() : impl_(std::make_unique<Impl>()) {}
JsonReader::~JsonReader() = default;

void JsonReader::Write(std::string_view piece) {
    Impl& m = *impl_;
    std::size_t pos = 0;
    if (!m.done) {
        json::error_code ec;
        std::size_t n = m.parser.write_some(true, piece.data(), piece.size(), ec);
        m.offset += n;
        if (ec) m.Fail(ec);
        pos = n;
        m.done = m.parser.done();
    }
    for (; pos < piece.size(); ++pos, ++m.offset)
        if (!IsJsonSpace(piece[pos]))
            throw JsonError("invalid JSON at offset " + std::to_string(m.offset) +
                            ": text after the end of the value");
}

Value JsonReader::Finish() {
    Impl& m = *impl_;
    if (!m.done) {
        json::error_code ec;
        m.parser.write_some(false, nullptr, 0, ec);
        if (ec) m.Fail(ec);
        if (!m.parser.done()) throw JsonError("invalid JSON: the text ends inside a value");
        m.done = true;
    }
    return std::move(m.parser.handler().root);
}

Value ParseJson(std::string_view text) {
    JsonReader r;
    r.Write(text);
    return r.Finish();
}

// ---- writer ----

void JsonWriter::BeforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

void JsonWriter::BeginObject() {
    BeforeValue();
    out_ += '{';
    first_.push_back(true);
}
void JsonWriter::EndObject() {
    out_ += '}';
    if (!first_.empty()) first_.pop_back();
}
void JsonWriter::BeginArray() {
    BeforeValue();
    out_ += '[';
    first_.push_back(true);
}
void JsonWriter::EndArray() {
    out_ += ']';
    if (!first_.empty()) first_.pop_back();
}
void JsonWriter::Key(std::string_view name) {
    BeforeValue();
    AppendEscaped(out_, name);
    out_ += ':';
    afterKey_ = true;
}
void JsonWriter::KeyJson(std::string_view quotedName) {
    BeforeValue();
    out_ += quotedName;
    out_ += ':';
    afterKey_ = true;
}
void JsonWriter::String(std::string_view text) {
    BeforeValue();
    AppendEscaped(out_, text);
}
void JsonWriter::Base64(std::string_view bytes) {
    BeforeValue();
    const std::size_t at = out_.size();
    out_.resize(at + Base64Length(bytes.size()) + 2);
    char* d = out_.data() + at;
    *d++ = '"';
    d = Base64EncodeTo(d, bytes);
    *d = '"';
}
void JsonWriter::Int(std::int64_t v) {
    BeforeValue();
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, p);
}
void JsonWriter::Double(double v) {
    if (!std::isfinite(v)) throw JsonError("JSON cannot carry the number " + Value::Float(v).AsText());
    BeforeValue();
    char buf[40];
    const char* p = ShortestDoubleChars(buf, v);
    std::string_view s(buf, static_cast<std::size_t>(p - buf));
    out_ += s;
    if (s.find_first_of(".e") == std::string_view::npos) out_ += ".0";
}
void JsonWriter::Bool(bool v) {
    BeforeValue();
    out_ += v ? "true" : "false";
}
void JsonWriter::Null() {
    BeforeValue();
    out_ += "null";
}

void JsonWriter::WriteValue(const Value& v) {
    WriteValueAt(v, 0);
}

void JsonWriter::WriteValueAt(const Value& v, std::size_t depth) {
    if (depth > kMaxWriteDepth) throw JsonError("value nested too deeply to write as JSON");
    switch (v.Type()) {
        case ValueType::Null:
            Null();
            break;
        case ValueType::Boolean:
            Bool(v.AsBoolean());
            break;
        case ValueType::Integer:
        case ValueType::LargeInt:
            Int(v.AsLargeInt());
            break;
        case ValueType::Float:
            Double(v.AsFloat());
            break;
        case ValueType::Currency:
            BeforeValue();
            out_ += CurrencyText(v.AsCurrencyScaled());
            break;
        case ValueType::DateTime:
            String(FormatIsoDateTime(v.AsDateTime()));
            break;
        case ValueType::Text:
            if (const std::string* body = v.JsonStringBodyOf()) {  // escaped already: copied as it is
                BeforeValue();
                out_ += '"';
                out_ += *body;
                out_ += '"';
            } else {
                String(v.AsText());
            }
            break;
        case ValueType::Stream:
            String(Base64Encode(v.AsStream()));
            break;
        case ValueType::Record:
            BeginObject();
            for (const auto& m : v.AsRecord()) {
                Key(m.name);
                WriteValueAt(m.value, depth + 1);
            }
            EndObject();
            break;
        case ValueType::Array:
            BeginArray();
            for (const auto& item : v.AsArray()) WriteValueAt(item, depth + 1);
            EndArray();
            break;
        case ValueType::Function:
            BeginObject();
            Key("method");
            String(v.FunctionName());
            Key("params");
            BeginArray();
            BeginObject();
            for (const auto& m : v.AsRecord()) {
                Key(m.name);
                WriteValueAt(m.value, depth + 1);
            }
            EndObject();
            EndArray();
            EndObject();
            break;
        case ValueType::Error:
            BeginObject();
            Key("error");
            String(v.ErrorMessage());
            EndObject();
            break;
    }
}

// ---- JSON-RPC ----

namespace {

JsonRpcCall ParseCall(const Value& v) {
    JsonRpcCall call;
    auto invalid = [&](int code, std::string message) {
        call.errorCode = code;
        call.errorMessage = std::move(message);
        call.notification = false;  // malformed calls are always answered
        return call;
    };
    if (!v.IsRecord()) return invalid(kRpcInvalidRequest, "Invalid Request: a call must be a JSON object");
    const Record& r = v.AsRecord();
    if (const Value* id = r.Find("id")) {
        switch (id->Type()) {
            case ValueType::Null:
            case ValueType::Integer:
            case ValueType::LargeInt:
            case ValueType::Float:
            case ValueType::Text:
                call.id = *id;
                break;
            default:
                return invalid(kRpcInvalidRequest,
                               "Invalid Request: \"id\" must be a string, a number or null");
        }
    } else {
        call.notification = true;
    }
    if (const Value* version = r.Find("jsonrpc")) {
        if (version->Type() != ValueType::Text || version->AsText() != "2.0")
            return invalid(kRpcInvalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\"");
    }
    const Value& method = r.Get("method");
    if (method.Type() != ValueType::Text || method.AsText().empty())
        return invalid(kRpcInvalidRequest, "Invalid Request: \"method\" must be a non-empty string");
    call.method = method.AsText();
    const Value& params = r.Get("params");
    if (params.IsRecord()) {
        call.params = params.AsRecord();
    } else if (params.IsArray() && params.AsArray().Count() == 1 && params.AsArray()[0].IsRecord()) {
        call.params = params.AsArray()[0].AsRecord();
    } else if (!params.IsNull() && !(params.IsArray() && params.AsArray().Empty())) {
        return invalid(kRpcInvalidParams,
                       "Invalid params: \"params\" must be an object or an array holding one object");
    }
    return call;
}

}  // namespace

JsonRpcRequest ParseJsonRpcRequest(std::string_view body, std::size_t maxBatch) {
    JsonRpcRequest req;
    Value root;
    try {
        root = ParseJson(body);
    } catch (const JsonError& e) {
        JsonRpcCall c;
        c.errorCode = kRpcParseError;
        c.errorMessage = std::string("Parse error: ") + e.what();
        req.calls.push_back(std::move(c));
        return req;
    }
    if (root.IsArray()) {
        if (root.AsArray().Empty()) {
            JsonRpcCall c;
            c.errorCode = kRpcInvalidRequest;
            c.errorMessage = "Invalid Request: empty batch";
            req.calls.push_back(std::move(c));
            return req;
        }
        if (maxBatch != 0 && root.AsArray().Count() > maxBatch) {
            JsonRpcCall c;
            c.errorCode = kRpcInvalidRequest;
            c.errorMessage = "Invalid Request: a batch of " + std::to_string(root.AsArray().Count()) +
                             " calls is more than the limit of " + std::to_string(maxBatch);
            req.calls.push_back(std::move(c));
            return req;
        }
        req.batch = true;
        for (const auto& item : root.AsArray()) req.calls.push_back(ParseCall(item));
        return req;
    }
    req.calls.push_back(ParseCall(root));
    return req;
}

namespace {

void WriteId(JsonWriter& w, const Value& id) {
    switch (id.Type()) {
        case ValueType::Integer:
        case ValueType::LargeInt:
            w.Int(id.AsLargeInt());
            break;
        case ValueType::Float:
            w.Double(id.AsFloat());
            break;
        case ValueType::Text:
            w.String(id.AsText());
            break;
        default:
            w.Null();
    }
}

}  // namespace

void WriteJsonRpcResult(std::string& out, const Value& id, const Value& result) {
    if (result.IsError()) {
        WriteJsonRpcError(out, id, kRpcServerError, result.ErrorMessage());
        return;
    }
    std::string buf;
    JsonWriter w(buf);
    w.BeginObject();
    w.Key("jsonrpc");
    w.String("2.0");
    w.Key("result");
    w.WriteValue(result);
    w.Key("id");
    WriteId(w, id);
    w.EndObject();
    out += buf;
}

void WriteJsonRpcError(std::string& out, const Value& id, int code, std::string_view message) {
    JsonWriter w(out);
    w.BeginObject();
    w.Key("jsonrpc");
    w.String("2.0");
    w.Key("error");
    w.BeginObject();
    w.Key("code");
    w.Int(code);
    w.Key("message");
    w.String(message);
    w.EndObject();
    w.Key("id");
    if (id.Type() == ValueType::Float && !std::isfinite(id.AsFloat()))
        w.Null();
    else
        WriteId(w, id);
    w.EndObject();
}

}  // namespace tessel::http
