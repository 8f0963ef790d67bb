// XML-RPC calls, responses and faults over Value.
#include "platform/http/XmlRpc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessel::http {
namespace {

struct RoundTrip {
    const char* what;
    Value value;
    std::string xml;  // the <value> element as written
};
void PrintTo(const RoundTrip& c, std::ostream* os) {
    *os << c.what;
}

std::string ResultXml(const Value& v) {
    std::string out;
    WriteXmlRpcResult(out, v);
    return out;
}

class XmlRpcRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(XmlRpcRoundTrip, WritesExactValueAndReadsBackTheSame) {
    const RoundTrip& c = GetParam();
    std::string xml = ResultXml(c.value);
    EXPECT_NE(xml.find("<param>" + c.xml + "</param>"), std::string::npos) << xml;
    Value back = ParseXmlRpcResponse(xml);
    EXPECT_TRUE(back == c.value) << back.DebugString() << " vs " << c.value.DebugString();
}

Value Rec(std::initializer_list<std::pair<const char*, Value>> members) {
    Record r;
    for (const auto& [n, v] : members) r.Set(n, v);
    return Value::NewRecord(std::move(r));
}

INSTANTIATE_TEST_SUITE_P(
    Table, XmlRpcRoundTrip,
    ::testing::Values(
        RoundTrip{"nil", Value(), "<value><nil/></value>"},
        RoundTrip{"boolean", Value::Boolean(true), "<value><boolean>1</boolean></value>"},
        RoundTrip{"int", Value::Integer(-5), "<value><int>-5</int></value>"},
        RoundTrip{"i8", Value::LargeInt(std::numeric_limits<std::int64_t>::min()),
                  "<value><i8>-9223372036854775808</i8></value>"},
        RoundTrip{"double", Value::Float(0.1), "<value><double>0.1</double></value>"},
        RoundTrip{"markup in text", Value::Text("a<b>&c\r\n\"'"),
                  "<value><string>a&lt;b&gt;&amp;c&#13;\n\"'</string></value>"},
        RoundTrip{"blank text", Value::Text("  "), "<value><string>  </string></value>"},
        RoundTrip{"empty text", Value::Text(""), "<value><string></string></value>"},
        RoundTrip{"chinese", Value::Text("登录成功"), "<value><string>登录成功</string></value>"},
        RoundTrip{"bytes", Value::Stream(std::string("\0\x01\xfe", 3)),
                  "<value><base64>AAH+</base64></value>"},
        RoundTrip{"date-time", Value::DateTime(*ParseIsoDateTime("2020-05-01T13:45:10")),
                  "<value><dateTime.iso8601>20200501T13:45:10</dateTime.iso8601></value>"},
        RoundTrip{
            "struct and array", Rec({{"Rows", Value::NewArray()}, {"n", Rec({{"x", Value::Integer(1)}})}}),
            "<value><struct><member><name>Rows</name><value><array><data></data></array></value></member>"
            "<member><name>n</name><value><struct><member><name>x</name><value><int>1</int></value>"
            "</member></struct></value></member></struct></value>"}));

// What Python's xmlrpc.client sends for proxy.Login({...}) with allow_none=True.
const char* kPythonCall = R"(<?xml version='1.0'?>
<methodCall>
<methodName>Login</methodName>
<params>
<param>
<value><struct>
<member>
<name>UserName</name>
<value><string>admin</string></value>
</member>
<member>
<name>Count</name>
<value><int>3</int></value>
</member>
<member>
<name>Ok</name>
<value><boolean>1</boolean></value>
</member>
<member>
<name>Blob</name>
<value><base64>
AAH+
</base64></value>
</member>
<member>
<name>When</name>
<value><dateTime.iso8601>20200501T13:45:10</dateTime.iso8601></value>
</member>
<member>
<name>Nothing</name>
<value><nil/></value>
</member>
<member>
<name>Plain</name>
<value>bare text</value>
</member>
<member>
<name>List</name>
<value><array><data>
<value><double>1.5</double></value>
<value><i4>7</i4></value>
</data></array></value>
</member>
</struct></value>
</param>
</params>
</methodCall>
)";

TEST(XmlRpc, ReadsACallAsPythonWritesIt) {
    XmlRpcCall call = ParseXmlRpcCall(kPythonCall);
    EXPECT_EQ(call.method, "Login");
    const Record& p = call.params;
    EXPECT_EQ(p.AsText("username"), "admin");
    EXPECT_EQ(p.Get("Count").Type(), ValueType::Integer);
    EXPECT_EQ(p.AsInteger("Count"), 3);
    EXPECT_TRUE(p.AsBoolean("Ok"));
    EXPECT_EQ(p.Get("Blob").Type(), ValueType::Stream);
    EXPECT_EQ(p.AsStream("Blob"), std::string("\0\x01\xfe", 3));
    EXPECT_EQ(FormatIsoDateTime(p.AsDateTime("When")), "2020-05-01T13:45:10");
    EXPECT_TRUE(p.Has("Nothing"));
    EXPECT_TRUE(p.Get("Nothing").IsNull());
    EXPECT_EQ(p.AsText("Plain"), "bare text");
    EXPECT_EQ(p.AsArray("List").Count(), 2u);
    EXPECT_EQ(p.AsArray("List")[0].AsFloat(), 1.5);
    EXPECT_EQ(p.AsArray("List")[1].AsInteger(), 7);

    XmlRpcCall chinese = ParseXmlRpcCall(
        "<methodCall><methodName>A</methodName><params><param><value><struct><member><name>连接</name>"
        "<value><string>定义</string></value></member></struct></value></param></params></methodCall>");
    EXPECT_EQ(chinese.params.AsText("连接"), "定义");

    XmlRpcCall none = ParseXmlRpcCall("<methodCall><methodName>GetProduct</methodName></methodCall>");
    EXPECT_EQ(none.method, "GetProduct");
    EXPECT_TRUE(none.params.Empty());
}

TEST(XmlRpc, CallWrittenByTheClientSideReadsBack) {
    Record params;
    params.SetText("SQL", "select * from t where a < 1 & b > 2");
    params.SetLargeInt("Big", 1LL << 40);
    XmlRpcCall call = ParseXmlRpcCall(WriteXmlRpcCall("ExecSQL", params));
    EXPECT_EQ(call.method, "ExecSQL");
    EXPECT_TRUE(Value::NewRecord(call.params) == Value::NewRecord(params));
}

TEST(XmlRpc, MalformedCallsGiveAClearError) {
    const char* cases[] = {
        "",
        "<methodCall>",
        "not xml at all",
        "<methodResponse/>",
        "<methodCall><params/></methodCall>",
        "<methodCall><methodName>A</methodName><params><param><value><int>x</int></value></param></params>"
        "</methodCall>",
        "<methodCall><methodName>A</methodName><params><param><value><int>1</int></value></param></params>"
        "</methodCall>",
        "<methodCall><methodName>A</methodName><params><param><value><struct/></value></param>"
        "<param><value><struct/></value></param></params></methodCall>",
        "<methodCall><methodName>A</methodName><params><param><value><struct><member><name>a</name></member>"
        "</struct></value></param></params></methodCall>",
        "<methodCall><methodName>A</methodName><params><param><value><struct><member><name>a</name><value>"
        "<boolean>2</boolean></value></member></struct></value></param></params></methodCall>",
        "<methodCall><methodName>A</methodName><params><param><value><struct><member><name>a</name><value>"
        "<base64>!!</base64></value></member></struct></value></param></params></methodCall>",
        "<methodCall><methodName>A</methodName><params><param><value><struct><member><name>a</name><value>"
        "<dateTime.iso8601>soon</dateTime.iso8601></value></member></struct></value></param></params>"
        "</methodCall>",
        "<methodCall><methodName>A</methodName><params><param><value><struct><member><name>a</name><value>"
        "<double>nan</double></value></member></struct></value></param></params></methodCall>",
        "<methodCall><methodName>A</methodName><params><param><value><struct><member><name>a</name><value>"
        "<blob/></value></member></struct></value></param></params></methodCall>",
        "<methodCall><methodName>A</methodName><params><param><value><array/></value></param></params>"
        "</methodCall>",
        // Bytes that are not UTF-8: two such member names would both be written back as U+FFFD.
        "<methodCall><methodName>A</methodName><params><param><value><struct><member><name>\xce</name>"
        "<value><int>1</int></value></member><member><name>\xe7</name><value><int>2</int></value></member>"
        "</struct></value></param></params></methodCall>",
        "<methodCall><methodName>A</methodName><params><param><value><struct><member><name>a</name><value>"
        "<string>caf\xe9</string></value></member></struct></value></param></params></methodCall>",
        "<methodCall><methodName>\xe8\xbf</methodName></methodCall>",
        "<methodCall><methodName>A\xed\xa0\x80</methodName></methodCall>",
    };
    for (const char* body : cases) {
        SCOPED_TRACE(body);
        try {
            ParseXmlRpcCall(body);
            ADD_FAILURE() << "accepted";
        } catch (const XmlRpcError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("invalid XML-RPC: ", 0), 0u) << e.what();
        }
    }
    std::string deep =
        "<methodCall><methodName>A</methodName><params><param><value><struct><member><name>a"
        "</name>";
    for (int i = 0; i < 100; ++i) deep += "<value><array><data>";
    for (int i = 0; i < 100; ++i) deep += "</data></array></value>";
    deep += "</member></struct></value></param></params></methodCall>";
    EXPECT_THROW(ParseXmlRpcCall(deep), XmlRpcError);
}

// Characters XML 1.0 forbids, raw or as character references, are refused with their code; the
// allowed controls (tab, line feed, carriage return) and other references pass.
TEST(XmlRpc, CharactersXmlForbidsAreRefused) {
    auto call = [](const std::string& text) {
        return "<methodCall><methodName>A</methodName><params><param><value><struct><member><name>a</name>"
               "<value><string>" + text + "</string></value></member></struct></value></param></params></methodCall>";
    };
    const std::pair<std::string, const char*> refused[] = {
        {std::string("x\x01y"), "U+0001"}, {"&#1;", "U+0001"},     {"&#x1F;", "U+001F"},
        {"&#0;", "U+0000"},                {"&#xFFFE;", "U+FFFE"}, {"&#xD800;", "U+D800"},
        {"&#1114112;", "U+110000"},        {std::string("\x0b"), "U+000B"}};
    for (const auto& [text, code] : refused) {
        SCOPED_TRACE(text);
        try {
            ParseXmlRpcCall(call(text));
            ADD_FAILURE() << "accepted";
        } catch (const XmlRpcError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("the character ") + code + " that XML 1.0 forbids"),
                      std::string::npos)
                << e.what();
        }
    }
    const std::pair<std::string, std::string> kept[] = {
        {"a\tb\r\nc", "a\tb\nc"}, {"&#9;&#x4E2D;&#65;", "\t\xe4\xb8\xad" "A"}, {"&amp;#1;", "&#1;"}};
    for (const auto& [text, value] : kept)
        EXPECT_EQ(ParseXmlRpcCall(call(text)).params["a"].AsText(), value) << text;
}

TEST(XmlRpc, EntitiesFromADoctypeAreNotExpanded) {
    const char* body = R"(<?xml version="1.0"?>
<!DOCTYPE m [<!ENTITY secret SYSTEM "file:///etc/hostname"><!ENTITY big "xxxxxxxxxxxxxxxx">]>
<methodCall><methodName>A</methodName><params><param><value><struct><member><name>a</name>
<value><string>&secret;&big;</string></value></member></struct></value></param></params></methodCall>)";
    try {
        XmlRpcCall call = ParseXmlRpcCall(body);
        EXPECT_EQ(call.params.AsText("a").find("xxxx"), std::string::npos);
        EXPECT_EQ(call.params.AsText("a"), "&secret;&big;");
    } catch (const XmlRpcError&) {
        // refusing the document is as good
    }
}

TEST(XmlRpc, FaultsAndValuesXmlCannotCarry) {
    std::string out;
    WriteXmlRpcResult(out, Value::Error("连接定义 <x> 不存在"));
    EXPECT_NE(out.find("<name>faultCode</name><value><int>-32000</int></value>"), std::string::npos);
    EXPECT_NE(out.find("<string>连接定义 &lt;x&gt; 不存在</string>"), std::string::npos);
    Value back = ParseXmlRpcResponse(out);
    EXPECT_TRUE(back.IsError());
    EXPECT_EQ(back.ErrorMessage(), "-32000: 连接定义 <x> 不存在");

    for (const Value& bad : {Value::Float(std::nan("")), Value::Float(-INFINITY), Value::Text("a\x01z")}) {
        std::string o = "keep";
        EXPECT_THROW(WriteXmlRpcResult(o, Rec({{"x", bad}})), XmlRpcError);
        EXPECT_EQ(o, "keep");
    }
    // Date-times go out in whole seconds; the fault text drops control characters rather than fail.
    EXPECT_NE(
        ResultXml(Value::DateTime(*ParseIsoDateTime("2020-05-01T13:45:10.999"))).find("20200501T13:45:10<"),
        std::string::npos);
    std::string f;
    WriteXmlRpcFault(f, 1, "a\x02z");
    EXPECT_EQ(ParseXmlRpcResponse(f).ErrorMessage(), "1: az");
}

}  // namespace
}  // namespace tessel::http
