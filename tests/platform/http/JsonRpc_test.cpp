// JSON reader and writer over Value, and the JSON-RPC 2.0 request and answer envelopes.
#include "platform/http/JsonRpc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessel::http {
namespace {

struct RoundTrip {
    const char* what;
    Value value;
    std::string json;
};
void PrintTo(const RoundTrip& c, std::ostream* os) {
    *os << c.what;
}

std::string ToJson(const Value& v) {
    std::string out;
    JsonWriter w(out);
    w.WriteValue(v);
    return out;
}

Value Rec(std::initializer_list<std::pair<const char*, Value>> members) {
    Record r;
    for (const auto& [n, v] : members) r.Set(n, v);
    return Value::NewRecord(std::move(r));
}

Value Arr(std::initializer_list<Value> items) {
    Array a;
    for (const auto& v : items) a.Add(v);
    return Value::NewArray(std::move(a));
}

class JsonRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(JsonRoundTrip, WritesExactTextAndReadsBackTheSameValue) {
    const RoundTrip& c = GetParam();
    EXPECT_EQ(ToJson(c.value), c.json);
    Value back = ParseJson(c.json);
    EXPECT_TRUE(back == c.value) << back.DebugString() << " vs " << c.value.DebugString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonRoundTrip,
    ::testing::Values(
        RoundTrip{"null", Value(), "null"}, RoundTrip{"false", Value::Boolean(false), "false"},
        RoundTrip{"int", Value::Integer(-7), "-7"},
        RoundTrip{"int32 min stays 32-bit", Value::Integer(std::numeric_limits<std::int32_t>::min()),
                  "-2147483648"},
        RoundTrip{"just above int32", Value::LargeInt(2147483648LL), "2147483648"},
        RoundTrip{"int64 max", Value::LargeInt(std::numeric_limits<std::int64_t>::max()),
                  "9223372036854775807"},
        RoundTrip{"int64 min", Value::LargeInt(std::numeric_limits<std::int64_t>::min()),
                  "-9223372036854775808"},
        RoundTrip{"decimal", Value::Float(2.5), "2.5"},
        RoundTrip{"integral float keeps .0", Value::Float(3), "3.0"},
        RoundTrip{"exponent", Value::Float(1e20), "1e+20"},
        RoundTrip{"shortest repr", Value::Float(0.1), "0.1"},
        RoundTrip{"escapes", Value::Text("q\"b\\n\n\t\r\b\f\x01\x1f/"),
                  "\"q\\\"b\\\\n\\n\\t\\r\\b\\f\\u0001\\u001f/\""},
        RoundTrip{"chinese raw", Value::Text("客户端已连接"), "\"客户端已连接\""},
        RoundTrip{"astral raw", Value::Text("\xF0\x9F\x98\x80"), "\"\xF0\x9F\x98\x80\""},
        RoundTrip{"nested", Rec({{"a", Arr({Value::Integer(1), Value(), Rec({})})}, {"B", Value::Text("x")}}),
                  "{\"a\":[1,null,{}],\"B\":\"x\"}"},
        RoundTrip{"empty array", Arr({}), "[]"}));

TEST(Json, WritesTypesJsonLacksAsText) {
    EXPECT_EQ(ToJson(Value::Stream(std::string("\0\xff", 2))), "\"AP8=\"");
    EXPECT_EQ(ToJson(Value::DateTime(*ParseIsoDateTime("2020-05-01T13:45:10"))), "\"2020-05-01T13:45:10\"");
    EXPECT_EQ(ToJson(Value::DateTime(*ParseIsoDateTime("2020-05-01T13:45:10.007"))),
              "\"2020-05-01T13:45:10.007\"");
    EXPECT_EQ(ToJson(Value::Currency(12.5)), "12.5");
    EXPECT_EQ(ToJson(Value::Currency(-3)), "-3");
    EXPECT_EQ(ToJson(Value::Error("bad")), "{\"error\":\"bad\"}");
    Record params;
    params.SetText("SQL", "select 1");
    params.Set("ResourceOptions", Value());
    const std::string call = ToJson(Value::Function("OpenTable", params));
    EXPECT_EQ(call, R"({"method":"OpenTable","params":[{"SQL":"select 1","ResourceOptions":null}]})");
    JsonRpcRequest back = ParseJsonRpcRequest(call);  // a written call reads back as a request
    ASSERT_EQ(back.calls.size(), 1u);
    EXPECT_EQ(back.calls[0].method, "OpenTable");
    EXPECT_TRUE(Value::NewRecord(back.calls[0].params) == Value::NewRecord(params));
    // Bytes that are not UTF-8 cannot travel in JSON text; they become U+FFFD instead of breaking the
    // document.
    EXPECT_EQ(ToJson(Value::Text("a\xff"
                                 "b\xc0\x80")),
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(Json, ReadsEscapesSurrogatePairsAndBigNumbers) {
    EXPECT_EQ(ParseJson("\"\\u00e9\\u4e2d\"").AsText(), "é中");
    EXPECT_EQ(ParseJson("\"\\ud83d\\ude00\"").AsText(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(ParseJson("\"\\/\"").AsText(), "/");
    Value big = ParseJson("18446744073709551615");
    EXPECT_EQ(big.Type(), ValueType::Float);
    EXPECT_DOUBLE_EQ(big.AsFloat(), 18446744073709551615.0);
    EXPECT_EQ(ParseJson("-0.5e-3").AsFloat(), -0.0005);
    Value r = ParseJson(" {\"k\":1,\"K\":2} ");
    EXPECT_EQ(r.AsRecord().Count(), 1u);  // names compare without case: the last one wins
    EXPECT_EQ(r["k"].AsInteger(), 2);
}

TEST(Json, DoublesReadExactlyWholeOrSplit) {
    // Each text is the shortest form of its double, so reading and writing must give it back.
    for (std::string text : {"-9.232327036822335e+28", "0.1", "5e-324", "1.7976931348623157e+308",
                             "2.2250738585072014e-308", "123456789.12345679", "18446744073709551616.0"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ToJson(ParseJson(text)), text);
        for (std::size_t cut = 1; cut < text.size(); ++cut) {
            JsonReader r;
            r.Write(std::string_view(text).substr(0, cut));
            r.Write(std::string_view(text).substr(cut));
            ASSERT_EQ(ToJson(r.Finish()), text) << "cut at " << cut;
        }
    }
    EXPECT_EQ(ParseJson("1e-400").AsFloat(), 0.0);  // underflow is zero, not an error
    EXPECT_EQ(ParseJson("18446744073709551616").AsFloat(), 18446744073709551616.0);
}

TEST(Json, MalformedInputGivesAClearError) {
    const char* cases[] = {"",           "NaN",       "Infinity", "-Infinity", "[1,]",
                           "{\"a\":}",   "{\"a\" 1}", "[1 2]",    "\"abc",     "\"\\ud800\"",
                           "\"\\x41\"",  "1e999",     "{} x",     "tru",       "[",
                           "{\"a\":1,}", "\"\xff\"",  "01",       "// c\n1",   "\"a\tb\""};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        try {
            ParseJson(text);
            ADD_FAILURE() << "accepted";
        } catch (const JsonError& e) {
            EXPECT_NE(std::string(e.what()).find("invalid JSON"), std::string::npos) << e.what();
        }
    }
    std::string deep(200, '[');
    EXPECT_THROW(ParseJson(deep + std::string(200, ']')), JsonError);
    std::string ok(JsonReader::kMaxDepth, '[');
    EXPECT_NO_THROW(ParseJson(ok + std::string(JsonReader::kMaxDepth, ']')));
}

TEST(Json, InputSplitAtEveryByteReadsTheSame) {
    const std::string text =
        "{\"jsonrpc\":\"2.0\",\"method\":\"OpenTable\",\"params\":[{\"SQL\":\"select * from t where "
        "a='\\u4e2d'\","
        "\"n\":-12345678901,\"f\":1.5e-3,\"b\":true,\"z\":null,\"s\":\"\\ud83d\\ude00\",\"a\":[1,2,[3]]}],"
        "\"id\":7}";
    const Value whole = ParseJson(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        JsonReader r;
        r.Write(std::string_view(text).substr(0, cut));
        r.Write(std::string_view(text).substr(cut));
        ASSERT_TRUE(r.Finish() == whole) << "cut at " << cut;
    }
    JsonReader bytes;
    for (char c : text) bytes.Write(std::string_view(&c, 1));
    EXPECT_TRUE(bytes.Finish() == whole);
    // A number at the very end is only complete when the input ends.
    JsonReader num;
    num.Write("12");
    num.Write("34");
    EXPECT_EQ(num.Finish().AsInteger(), 1234);
}

// A text given as its JSON string body goes out as the same bytes as the text written the ordinary
// way, and every reader of the value sees the text itself.
TEST(Json, ATextGivenAsItsJsonStringBodyIsThatText) {
    for (const std::string& text : {std::string(""), std::string("plain"), std::string("{\"a\":\"b\\\"c\"}"),
                                   std::string("tab\tnl\nctl\x01 \xE4\xB8\xAD \xF0\x9F\x98\x80 /"),
                                   std::string("12.5"), std::string("true"), std::string("2021-03-04T05:06:07.000Z")}) {
        const std::string written = ToJson(Value::Text(text));
        const Value given = Value::JsonStringBody(written.substr(1, written.size() - 2));
        EXPECT_EQ(ToJson(given), written) << text;
        EXPECT_EQ(given.AsText(), text);
        EXPECT_EQ(given, Value::Text(text));
        EXPECT_EQ(given.AsFloat(), Value::Text(text).AsFloat()) << text;
        EXPECT_EQ(given.AsBoolean(), Value::Text(text).AsBoolean()) << text;
        EXPECT_EQ(given.AsDateTime(), Value::Text(text).AsDateTime()) << text;
        EXPECT_EQ(Value(given).AsText(), text);  // a copy keeps what it stands for
    }
    // Escapes a JSON writer of elsewhere may use read back too.
    EXPECT_EQ(Value::JsonStringBody("\\u00e9\\ud83d\\ude00\\/\\b").AsText(), "\xC3\xA9\xF0\x9F\x98\x80/\b");
}

TEST(Json, WriterRefusesNonFiniteNumbers) {
    for (double d :
         {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(ToJson(Value::Float(d)), JsonError);
        std::string out = "[";
        Value result = Rec({{"x", Value::Float(d)}});
        EXPECT_THROW(WriteJsonRpcResult(out, Value::Integer(1), result), JsonError);
        EXPECT_EQ(out, "[");  // nothing half-written
    }
}

struct RequestCase {
    const char* what;
    std::string body;
    bool batch;
    std::vector<int> errorCodes;  // per call; 0 = well formed
    std::size_t maxBatch = 0;
};
void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.what;
}

class JsonRpcRequestTable : public ::testing::TestWithParam<RequestCase> {};

TEST_P(JsonRpcRequestTable, Parses) {
    const RequestCase& c = GetParam();
    JsonRpcRequest req = ParseJsonRpcRequest(c.body, c.maxBatch);
    EXPECT_EQ(req.batch, c.batch);
    ASSERT_EQ(req.calls.size(), c.errorCodes.size());
    for (std::size_t i = 0; i < c.errorCodes.size(); ++i) {
        EXPECT_EQ(req.calls[i].errorCode, c.errorCodes[i]) << i << ": " << req.calls[i].errorMessage;
        if (c.errorCodes[i] != 0) {
            EXPECT_FALSE(req.calls[i].errorMessage.empty());
            EXPECT_FALSE(req.calls[i].notification);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonRpcRequestTable,
    ::testing::Values(
        RequestCase{"object params", R"({"jsonrpc":"2.0","method":"A","params":{"x":1},"id":1})", false, {0}},
        RequestCase{"array holding the object",
                    R"({"jsonrpc":"2.0","method":"A","params":[{"x":1}],"id":1})",
                    false,
                    {0}},
        RequestCase{"no params", R"({"jsonrpc":"2.0","method":"A","id":"s"})", false, {0}},
        RequestCase{
            "empty params array", R"({"jsonrpc":"2.0","method":"A","params":[],"id":null})", false, {0}},
        RequestCase{"positional params",
                    R"({"jsonrpc":"2.0","method":"A","params":[1,2],"id":1})",
                    false,
                    {kRpcInvalidParams}},
        RequestCase{"scalar params",
                    R"({"jsonrpc":"2.0","method":"A","params":"x","id":1})",
                    false,
                    {kRpcInvalidParams}},
        RequestCase{"wrong version", R"({"jsonrpc":"1.0","method":"A","id":1})", false, {kRpcInvalidRequest}},
        RequestCase{
            "method not a string", R"({"jsonrpc":"2.0","method":5,"id":1})", false, {kRpcInvalidRequest}},
        RequestCase{"object id", R"({"jsonrpc":"2.0","method":"A","id":{}})", false, {kRpcInvalidRequest}},
        RequestCase{"not an object", R"(42)", false, {kRpcInvalidRequest}},
        RequestCase{"empty batch", R"([])", false, {kRpcInvalidRequest}},
        RequestCase{"parse error", R"({"jsonrpc":"2.0","method")", false, {kRpcParseError}},
        RequestCase{"batch with one bad element",
                    R"([{"jsonrpc":"2.0","method":"A","id":1},1,{"jsonrpc":"2.0","method":"B"}])",
                    true,
                    {0, kRpcInvalidRequest, 0}},
        RequestCase{"batch at the limit",
                    R"([{"jsonrpc":"2.0","method":"A","id":1},{"jsonrpc":"2.0","method":"B","id":2}])",
                    true,
                    {0, 0},
                    2},
        RequestCase{"batch over the limit: one answer, no call runs",
                    R"([{"jsonrpc":"2.0","method":"A","id":1},{"jsonrpc":"2.0","method":"B","id":2},1])",
                    false,
                    {kRpcInvalidRequest},
                    2}));

TEST(JsonRpc, CallMembersAreRead) {
    JsonRpcRequest req = ParseJsonRpcRequest(
        R"([{"jsonrpc":"2.0","method":"OpenTable","params":[{"Token":"AB","n":2}],"id":"x-1"},)"
        R"({"jsonrpc":"2.0","method":"Note"}])");
    ASSERT_EQ(req.calls.size(), 2u);
    EXPECT_EQ(req.calls[0].method, "OpenTable");
    EXPECT_EQ(req.calls[0].params.AsText("token"), "AB");
    EXPECT_EQ(req.calls[0].params.AsInteger("N"), 2);
    EXPECT_EQ(req.calls[0].id.AsText(), "x-1");
    EXPECT_FALSE(req.calls[0].notification);
    EXPECT_TRUE(req.calls[1].notification);
}

TEST(JsonRpc, AnswerEnvelopes) {
    std::string out;
    WriteJsonRpcResult(out, Value::Integer(1), Rec({{"LoginState", Value::Integer(1)}}));
    EXPECT_EQ(out, R"({"jsonrpc":"2.0","result":{"LoginState":1},"id":1})");
    out.clear();
    WriteJsonRpcResult(out, Value::Text("a"), Value::Error("连接定义不存在"));
    EXPECT_EQ(out, R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"连接定义不存在"},"id":"a"})");
    out.clear();
    WriteJsonRpcError(out, Value(), kRpcParseError, "Parse error: \"x\"");
    EXPECT_EQ(out, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: \"x\""},"id":null})");
}

}  // namespace
}  // namespace tessel::http
