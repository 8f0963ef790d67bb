// Request-target and form decoding, and the named-value record.
#include <gtest/gtest.h>

#include "platform/http/InfoRecord.h"
#include "platform/http/RequestTarget.h"

namespace tessel::http {
namespace {

struct TargetCase {
    const char* target;
    bool valid;
    const char* path;
    const char* query;
    std::vector<std::pair<std::string, std::string>> values;
};

class Target : public ::testing::TestWithParam<TargetCase> {};

TEST_P(Target, Decodes) {
    const auto& tc = GetParam();
    auto r = ParseRequestTarget(tc.target);
    ASSERT_EQ(r.has_value(), tc.valid) << tc.target;
    if (!tc.valid) return;
    EXPECT_EQ(r->path, tc.path);
    EXPECT_EQ(r->queryText, tc.query);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& nv : r->query.Items()) got.emplace_back(nv.name, nv.value);
    EXPECT_EQ(got, tc.values);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Target,
    ::testing::Values(
        TargetCase{"/", true, "/", "", {}}, TargetCase{"/a%20b/c%2Fd", true, "/a b/c/d", "", {}},
        TargetCase{
            "/x?a=1&b=x+y%21&a=2", true, "/x", "a=1&b=x+y%21&a=2", {{"a", "1"}, {"b", "x y!"}, {"a", "2"}}},
        TargetCase{"/x?flag&=v&k=", true, "/x", "flag&=v&k=", {{"flag", ""}, {"", "v"}, {"k", ""}}},
        TargetCase{"/%E4%B8%AD?n=%E6%96%87", true, "/\xE4\xB8\xAD", "n=%E6%96%87", {{"n", "\xE6\x96\x87"}}},
        TargetCase{"http://host:8809/p?q=1", true, "/p", "q=1", {{"q", "1"}}},
        TargetCase{"http://host", true, "/", "", {}}, TargetCase{"*", true, "*", "", {}},
        TargetCase{"/bad%zz", false, "", "", {}}, TargetCase{"/a b", false, "", "", {}},
        TargetCase{"relative/path", false, "", "", {}}, TargetCase{"", false, "", "", {}}));

// A path of plain bytes skips the URL parser: it must read as the parser reads it (a "?" sends
// the same path through the parser).
TEST(PlainTarget, ReadsAsTheParserReadsIt) {
    for (const char* plain : {"/", "/a/b.html", "/a/./b/../c", "/~user/x-y_z.tar.gz", "/a;b=c,d:e@f!$&'()*+",
                              "/..", "/a//b", "//a", "/a/"}) {
        const auto fast = ParseRequestTarget(plain);
        const auto parsed = ParseRequestTarget(std::string(plain) + "?");
        ASSERT_TRUE(fast && parsed) << plain;
        EXPECT_EQ(fast->path, parsed->path) << plain;
        EXPECT_EQ(fast->queryText, "") << plain;
        EXPECT_EQ(fast->query.Size(), 0u) << plain;
    }
}

TEST(HostHeader, AHostWithAnOptionalPortOnly) {
    for (const char* good : {"example.com", "example.com:8809", "127.0.0.1:1", "[::1]", "[::1]:443", "a-b_c~d",
                             "xn--fsq.com", "%E4%B8%AD.cn", "host:", "h:65535"})
        EXPECT_TRUE(IsValidHostHeader(good)) << good;
    for (const char* bad : {"", "a b", "a/b", "user@host", "host:65536", "host:123456", "host:8x", ":80", "[::1",
                            "[]", "[::g]", "[::1]x", "a:b:c", "h\r\nx", "%4", "a\"b", "<x>"})
        EXPECT_FALSE(IsValidHostHeader(bad)) << bad;
}

TEST(FormValues, DecodesAndRejectsBrokenEscapes) {
    auto v = DecodeFormValues("filePath=%2Fup+load&fileName=a.txt&fileName=b.txt");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Get("FILEPATH"), "/up load");
    EXPECT_EQ(v->GetAll("fileName"), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(DecodeFormValues("")->Size(), 0u);
    EXPECT_FALSE(DecodeFormValues("a=%4"));
}

TEST(NameValues, SetReplacesEveryValueOfTheName) {
    NameValueList l;
    l.Add("Set-Cookie", "a");
    l.Add("X", "1");
    l.Add("set-cookie", "b");
    l.Set("SET-COOKIE", "c");
    ASSERT_EQ(l.Size(), 2u);
    EXPECT_EQ(l.Items()[0].name, "Set-Cookie");
    EXPECT_EQ(l.Get("set-cookie"), "c");
    l.Remove("x");
    EXPECT_FALSE(l.Has("X"));
}

TEST(InfoRecordTest, TypedReadersConvertAndNeverThrow) {
    InfoRecord r;
    r.SetString("fileName", "a.txt");
    r.SetInt("From", 1234567890123);
    r.SetFloat("ratio", 2.5);
    r.SetBool("on", true);
    r.SetString("num", "42");
    r.SetString("flag", "True");
    struct Row {
        const char* name;
        std::string text;
        std::int64_t i;
        double f;
        bool b;
    };
    const Row rows[] = {
        {"FILENAME", "a.txt", 0, 0, false}, {"from", "1234567890123", 1234567890123, 1234567890123.0, true},
        {"ratio", "2.5", 2, 2.5, true},     {"on", "True", 1, 1, true},
        {"num", "42", 42, 42, false},       {"flag", "True", 0, 0, true},
        {"missing", "", 0, 0, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(r.AsString(row.name), row.text) << row.name;
        EXPECT_EQ(r.AsInt(row.name), row.i) << row.name;
        EXPECT_DOUBLE_EQ(r.AsFloat(row.name), row.f) << row.name;
        EXPECT_EQ(r.AsBool(row.name), row.b) << row.name;
    }
    r.SetInt("FROM", 7);  // same member, whatever the case
    EXPECT_EQ(r.AsInt("from"), 7);
    EXPECT_EQ(r.Size(), 6u);
    auto obj = std::make_shared<int>(5);
    r.SetObject("stream", obj);
    EXPECT_EQ(*r.Object<int>("STREAM"), 5);
    r.Clear();
    EXPECT_TRUE(r.Empty());
    EXPECT_EQ(obj.use_count(), 1);  // the record let go of its share
}

}  // namespace
}  // namespace tessel::http
