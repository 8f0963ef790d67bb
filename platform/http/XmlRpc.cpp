// XML-RPC reading (pugixml) and writing (plain text building with XML escaping).
#include "platform/http/XmlRpc.h"

#include "system/DateTime.h"
#include "system/Utils.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <limits>

namespace tessel::http {

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::strchr(" \t\r\n", s.front())) s.remove_prefix(1);
    while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.remove_suffix(1);
    return s;
}

// Element name without a namespace prefix ("ex:nil" -> "nil").
std::string_view LocalName(const pugi::xml_node& n) {
    std::string_view name = n.name();
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node FirstElement(const pugi::xml_node& n) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) return c;
    return {};
}

// The text content of an element (its pcdata and cdata children joined).
std::string TextOf(const pugi::xml_node& n) {
    std::string out;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    return out;
}

[[noreturn]] void Fail(const std::string& why) {
    throw XmlRpcError("invalid XML-RPC: " + why);
}

template <class T>
T ParseNumber(std::string_view text, const char* type) {
    std::string_view s = Trim(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size())
        Fail(std::string("<") + type + "> holds \"" + std::string(Trim(text).substr(0, 40)) + "\"");
    return v;
}

Value ReadValue(const pugi::xml_node& valueNode, std::size_t depth);

Record ReadStruct(const pugi::xml_node& s, std::size_t depth) {
    Record r;
    for (pugi::xml_node m = s.first_child(); m; m = m.next_sibling()) {
        if (m.type() != pugi::node_element) continue;
        if (LocalName(m) != "member") Fail("unexpected <" + std::string(m.name()) + "> in <struct>");
        pugi::xml_node name = m.child("name");
        pugi::xml_node value = m.child("value");
        if (!name || !value) Fail("a struct <member> needs <name> and <value>");
        r.Set(TextOf(name), ReadValue(value, depth + 1));
    }
    return r;
}

Value ReadValue(const pugi::xml_node& valueNode, std::size_t depth) {
    if (depth > kMaxXmlRpcDepth) Fail("values nested deeper than " + std::to_string(kMaxXmlRpcDepth));
    pugi::xml_node typed = FirstElement(valueNode);
    if (!typed) return Value::Text(TextOf(valueNode));  // bare text is a string
    std::string_view type = LocalName(typed);
    std::string text = TextOf(typed);
    if (type == "int" || type == "i4") {
        auto v = ParseNumber<std::int64_t>(text, "int");
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            return Value::LargeInt(v);
        return Value::Integer(static_cast<std::int32_t>(v));
    }
    if (type == "i8") return Value::LargeInt(ParseNumber<std::int64_t>(text, "i8"));
    if (type == "double") {
        double d = ParseNumber<double>(text, "double");
        if (!std::isfinite(d)) Fail("<double> out of range");
        return Value::Float(d);
    }
    if (type == "boolean") {
        std::string_view t = Trim(text);
        if (t == "1" || NamesEqual(t, "true")) return Value::Boolean(true);
        if (t == "0" || NamesEqual(t, "false")) return Value::Boolean(false);
        Fail("<boolean> holds \"" + std::string(t.substr(0, 40)) + "\"");
    }
    if (type == "string") return Value::Text(std::move(text));
    if (type == "base64") {
        auto bytes = Base64Decode(text);
        if (!bytes) Fail("<base64> is not valid Base64");
        return Value::Stream(std::move(*bytes));
    }
    if (type == "dateTime.iso8601") {
        auto dt = ParseIsoDateTime(text);
        if (!dt) Fail("<dateTime.iso8601> holds \"" + std::string(Trim(text).substr(0, 40)) + "\"");
        return Value::DateTime(*dt);
    }
    if (type == "nil") return Value();
    if (type == "struct") return Value::NewRecord(ReadStruct(typed, depth));
    if (type == "array") {
        Array a;
        pugi::xml_node data = typed.child("data");
        if (!data) Fail("<array> without <data>");
        for (pugi::xml_node v = data.first_child(); v; v = v.next_sibling()) {
            if (v.type() != pugi::node_element) continue;
            if (LocalName(v) != "value") Fail("unexpected <" + std::string(v.name()) + "> in <data>");
            a.Add(ReadValue(v, depth + 1));
        }
        return Value::NewArray(std::move(a));
    }
    Fail("unknown value type <" + std::string(typed.name()) + ">");
}

std::size_t Utf8Length(std::string_view s, std::size_t i);

void LoadDocument(pugi::xml_document& doc, std::string_view body) {
    // The document is read as UTF-8 whatever it declares. Bytes that are not UTF-8 would come out
    // again as U+FFFD, so two member names that differ only there would become one: refuse them.
    // Characters XML 1.0 forbids (controls but tab, line feed and carriage return), raw or as a
    // character reference, are refused: the parser would pass them on.
    auto forbidden = [](std::uint32_t c) {
        return (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE ||
               c == 0xFFFF || c > 0x10FFFF;
    };
    auto refuse = [](std::uint32_t c, std::size_t at) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
        Fail(std::string("the character ") + code + " that XML 1.0 forbids at offset " + std::to_string(at));
    };
    for (std::size_t i = 0; i < body.size();) {
        const auto b = static_cast<unsigned char>(body[i]);
        if (b < 0x80) {
            if (forbidden(b)) refuse(b, i);
            if (b == '&' && i + 2 < body.size() && body[i + 1] == '#') {
                const bool hex = body[i + 2] == 'x';
                std::size_t j = i + (hex ? 3 : 2);
                std::uint64_t c = 0;
                while (j < body.size() && std::isxdigit(static_cast<unsigned char>(body[j])) && c <= 0x10FFFF) {
                    const char d = body[j];
                    if (!hex && !std::isdigit(static_cast<unsigned char>(d))) break;
                    c = c * (hex ? 16 : 10) + static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(d))
                                                                          ? d - '0'
                                                                          : (std::tolower(d) - 'a' + 10));
                    ++j;
                }
                if (j < body.size() && body[j] == ';' && forbidden(static_cast<std::uint32_t>(std::min<std::uint64_t>(c, 0x110000))))
                    refuse(static_cast<std::uint32_t>(std::min<std::uint64_t>(c, 0x110000)), i);
            }
            ++i;
            continue;
        }
        const std::size_t n = Utf8Length(body, i);
        if (n == 0) Fail("the text is not UTF-8 at offset " + std::to_string(i));
        i += n;
    }
    // ws_pcdata_single keeps "<string> </string>" as one blank instead of dropping it.
    pugi::xml_parse_result res = doc.load_buffer(
        body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
    if (!res) Fail(std::string(res.description()) + " at offset " + std::to_string(res.offset));
}

// ---- writing ----

// The shared UTF-8 check, without the two non-characters U+FFFE and U+FFFF that XML forbids.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 3 && static_cast<unsigned char>(s[i]) == 0xEF && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        static_cast<unsigned char>(s[i + 2]) >= 0xBE)
        return 0;
    return n;
}

void AppendEscaped(std::string& out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = Utf8Length(s, i);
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
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\r':
                out += "&#13;";
                break;  // a raw CR would be read back as LF
            case '\t':
            case '\n':
                out += static_cast<char>(c);
                break;
            default:
                if (c < 0x20)
                    throw XmlRpcError("XML-RPC cannot carry the control character " + std::to_string(c) +
                                      " in a text; send it as a byte stream");
                out += static_cast<char>(c);
        }
        ++i;
    }
}

void AppendDouble(std::string& out, double d) {
    if (!std::isfinite(d)) throw XmlRpcError("XML-RPC cannot carry the number " + Value::Float(d).AsText());
    char buf[40];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, p);
}

void AppendValue(std::string& out, const Value& v, std::size_t depth);

void AppendMembers(std::string& out, const Record& r, std::size_t depth) {
    out += "<struct>";
    for (const auto& m : r) {
        out += "<member><name>";
        AppendEscaped(out, m.name);
        out += "</name>";
        AppendValue(out, m.value, depth + 1);
        out += "</member>";
    }
    out += "</struct>";
}

void AppendValue(std::string& out, const Value& v, std::size_t depth) {
    if (depth > 512) throw XmlRpcError("value nested too deeply to write as XML-RPC");
    out += "<value>";
    switch (v.Type()) {
        case ValueType::Null:
            out += "<nil/>";
            break;
        case ValueType::Boolean:
            out += v.AsBoolean() ? "<boolean>1</boolean>" : "<boolean>0</boolean>";
            break;
        case ValueType::Integer:
            out += "<int>" + std::to_string(v.AsInteger()) + "</int>";
            break;
        case ValueType::LargeInt:
            out += "<i8>" + std::to_string(v.AsLargeInt()) + "</i8>";
            break;
        case ValueType::Float:
            out += "<double>";
            AppendDouble(out, v.AsFloat());
            out += "</double>";
            break;
        case ValueType::Currency:
            out += "<double>" + v.AsText() + "</double>";
            break;
        case ValueType::DateTime: {
            TDateTimeParts t = DecodeDateTime(v.AsDateTime());
            char buf[32];
            std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour,
                          t.Minute, t.Second);
            out += "<dateTime.iso8601>";
            out += buf;
            out += "</dateTime.iso8601>";
            break;
        }
        case ValueType::Text:
            out += "<string>";
            AppendEscaped(out, v.AsText());
            out += "</string>";
            break;
        case ValueType::Stream:
            out += "<base64>" + Base64Encode(v.AsStream()) + "</base64>";
            break;
        case ValueType::Record:
            AppendMembers(out, v.AsRecord(), depth);
            break;
        case ValueType::Array:
            out += "<array><data>";
            for (const auto& item : v.AsArray()) AppendValue(out, item, depth + 1);
            out += "</data></array>";
            break;
        case ValueType::Function: {
            Record r;
            r.SetText("method", v.FunctionName());
            r.Set("params", Value::NewRecord(v.AsRecord()));
            AppendMembers(out, r, depth);
            break;
        }
        case ValueType::Error: {
            Record r;
            r.SetText("error", v.ErrorMessage());
            AppendMembers(out, r, depth);
            break;
        }
    }
    out += "</value>";
}

constexpr std::string_view kXmlHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

}  // namespace

XmlRpcCall ParseXmlRpcCall(std::string_view body) {
    pugi::xml_document doc;
    LoadDocument(doc, body);
    pugi::xml_node call = doc.document_element();
    if (!call || LocalName(call) != "methodCall") Fail("the document is not a <methodCall>");
    XmlRpcCall out;
    out.method = std::string(Trim(TextOf(call.child("methodName"))));
    if (out.method.empty()) Fail("<methodCall> without <methodName>");
    pugi::xml_node params = call.child("params");
    std::size_t count = 0;
    for (pugi::xml_node p = params.first_child(); p; p = p.next_sibling()) {
        if (p.type() != pugi::node_element) continue;
        if (LocalName(p) != "param") Fail("unexpected <" + std::string(p.name()) + "> in <params>");
        if (++count > 1) Fail("the named parameters must travel as one <struct> parameter");
        pugi::xml_node value = p.child("value");
        if (!value) Fail("<param> without <value>");
        Value v = ReadValue(value, 0);
        if (v.IsNull()) continue;
        if (!v.IsRecord()) Fail("the named parameters must travel as one <struct> parameter");
        out.params = v.AsRecord();
    }
    return out;
}

void WriteXmlRpcResult(std::string& out, const Value& result) {
    if (result.IsError()) {
        WriteXmlRpcFault(out, -32000, result.ErrorMessage());
        return;
    }
    std::string buf;
    buf += kXmlHeader;
    buf += "<methodResponse><params><param>";
    AppendValue(buf, result, 0);
    buf += "</param></params></methodResponse>\n";
    out += buf;
}

void WriteXmlRpcFault(std::string& out, int code, std::string_view message) {
    std::string text;
    // The message is ours; characters XML cannot hold are dropped rather than failing the fault.
    for (char c : message)
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r') text += c;
    out += kXmlHeader;
    out += "<methodResponse><fault><value><struct><member><name>faultCode</name><value><int>";
    out += std::to_string(code);
    out += "</int></value></member><member><name>faultString</name><value><string>";
    AppendEscaped(out, text);
    out += "</string></value></member></struct></value></fault></methodResponse>\n";
}

std::string WriteXmlRpcCall(std::string_view method, const Record& params) {
    std::string out(kXmlHeader);
    out += "<methodCall><methodName>";
    AppendEscaped(out, method);
    out += "</methodName><params><param>";
    AppendValue(out, Value::NewRecord(params), 0);
    out += "</param></params></methodCall>\n";
    return out;
}

Value ParseXmlRpcResponse(std::string_view body) {
    pugi::xml_document doc;
    LoadDocument(doc, body);
    pugi::xml_node resp = doc.document_element();
    if (!resp || LocalName(resp) != "methodResponse") Fail("the document is not a <methodResponse>");
    if (pugi::xml_node fault = resp.child("fault")) {
        Value f = ReadValue(fault.child("value"), 0);
        return Value::Error(f["faultCode"].AsText() + ": " + f["faultString"].AsText());
    }
    pugi::xml_node value = resp.child("params").child("param").child("value");
    if (!value) Fail("<methodResponse> without a value");
    return ReadValue(value, 0);
}

}  // namespace tessel::http
