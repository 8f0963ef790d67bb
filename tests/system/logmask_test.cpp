// Secret names, clipped client text and JSON records with their secret members masked.
#include <gtest/gtest.h>

#include "system/LogMask.h"
#include "system/Utils.h"

namespace tessel {
namespace {

TEST(LogMask, SecretNamesAreJudgedWithoutCaseAfterDroppingControlBytes) {
    for (const char* name : {"password",
                             "PASSWD",
                             "Pwd",
                             "pass",
                             "Token",
                             "access_token",
                             "refresh_token",
                             "secret",
                             "AppSecret",
                             "access_key_secret",
                             "apikey",
                             "api_key",
                             "key",
                             "session",
                             "SessionId",
                             "sid",
                             "auth",
                             "Authorization",
                             "code",
                             "verify_code",
                             "sign",
                             "signature",
                             "ValidateCode",
                             "verifycode",
                             "SmsCode",
                             "captcha",
                             "PFXCertPassword",
                             "db_passwd",
                             "x-secret-key",
                             "csrftoken"})
        EXPECT_TRUE(IsSecretName(name)) << name;
    EXPECT_TRUE(IsSecretName(std::string("password\0", 9)));
    EXPECT_TRUE(IsSecretName(" token\r\n"));
    for (const char* name :
         {"user", "UserName", "keys", "codes", "zipcode", "design", "FunctionName", "", "pas"})
        EXPECT_FALSE(IsSecretName(name)) << name;
}

TEST(LogMask, ClipKeepsWholeCharactersAndSaysHowLongTheTextWas) {
    EXPECT_EQ(ClipLogText("short", 10), "short");
    EXPECT_EQ(ClipLogText(std::string(10, 'a'), 10), std::string(10, 'a'));
    EXPECT_EQ(ClipLogText(std::string(11, 'a'), 10), std::string(10, 'a') + "...(11 bytes)");
    EXPECT_EQ(ClipLogText("ab中文", 4), "ab...(8 bytes)");  // never half a character
    EXPECT_EQ(ClipLogText(std::string(20000, 'x')).size(),
              kLogClientTextMax + std::string("...(20000 bytes)").size());
}

TEST(LogMask, QuerySecretsAreMaskedInTheTargetAsWritten) {
    EXPECT_EQ(MaskQuerySecrets("/a%20b?user=x&pass%77ord=p%40ss;Token=t#f"),
              "/a%20b?user=x&pass%77ord=***;Token=***#f");
    EXPECT_EQ(MaskQuerySecrets("/x?password%00=S1&sid"), "/x?password%00=***&sid");
    EXPECT_EQ(MaskQuerySecrets("/no/query"), "/no/query");
    // Outgoing API URLs: the access token and the application secret travel in the query.
    EXPECT_EQ(MaskQuerySecrets("https://api.example/cgi-bin/token?grant_type=client_credential&appid=wx1&secret=S%2B1"),
              "https://api.example/cgi-bin/token?grant_type=client_credential&appid=wx1&secret=***");
    EXPECT_EQ(MaskQuerySecrets("http://127.0.0.1:9/cgi-bin/user/get?access_token=T-1_x&next_openid=o1"),
              "http://127.0.0.1:9/cgi-bin/user/get?access_token=***&next_openid=o1");
    // JSON in a value (the REST plugins' "data"): its secret members are masked, the rest kept.
    const std::string masked =
        MaskQuerySecrets("/rest/db/opensql?token=T&data=%7B%22sql%22%3A%22x%22%2C%22password%22%3A%22p%40ss%22%7D&n=1");
    EXPECT_EQ(masked.find("p%40ss"), std::string::npos) << masked;
    EXPECT_EQ(URLDecode(masked), R"(/rest/db/opensql?token=***&data={"sql":"x","password":"***"}&n=1)");
    EXPECT_EQ(MaskQuerySecrets("/r?data=%7B%22sql%22%3A1%7D&q=%5Bnot"), "/r?data=%7B%22sql%22%3A1%7D&q=%5Bnot");
    EXPECT_EQ(MaskQuerySecrets("/r?ValidateCode=1234&captcha=ab"), "/r?ValidateCode=***&captcha=***");
}

TEST(LogMask, JsonSecretMembersAreMaskedAtAnyDepth) {
    struct Case {
        const char* json;
        const char* logged;
    };
    const Case cases[] = {
        {R"({"FunctionName":"GetDateTime","Token":"T1","password":"p"})",
         R"({"FunctionName":"GetDateTime","Token":"***","password":"***"})"},
        {R"({"a":{"PassWord":123,"b":[{"api_key":{"x":1}},"token"]}})",
         R"({"a":{"PassWord":"***","b":[{"api_key":"***"},"token"]}})"},
        {R"({ "pass\u0000" : "S" , "t\u006fken":null })", R"({ "pass\u0000" : "***" , "t\u006fken":"***" })"},
        {R"({"s":"a \"password\":\"x\" b"})", R"({"s":"a \"password\":\"x\" b"})"},  // text, not a member
        {R"([1,true,null,-2.5e3,"x"])", R"([1,true,null,-2.5e3,"x"])"},
        {"not json at all", "not json at all"},
        {"<xml/>", "<xml/>"},
        {R"({"user":"u","password":"unterminated)", R"({"user":"u","password":"***"(13 bytes not JSON))"},
        {R"({"user":"u",broken "password":"x"})", R"({"user":"u",...(22 bytes not JSON))"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MaskJsonSecrets(c.json), c.logged) << c.json;
    // Nesting deeper than the scanner follows is cut rather than passed on unread.
    const std::string deep = std::string(100, '[') + R"({"token":"x"})" + std::string(100, ']');
    EXPECT_EQ(MaskJsonSecrets(deep).find("\"x\""), std::string::npos);
}

}  // namespace
}  // namespace tessel
