// Which origins a CORS policy allows, and the settings it refuses.
#include <gtest/gtest.h>

#include "platform/http/Cors.h"
#include "platform/http/Error.h"

namespace tessel::http {
namespace {

CorsPolicy Policy(std::string_view list, bool credentials = false) {
    CorsOptions options;
    options.allowedOrigins = CorsPolicy::ParseList(list);
    options.allowCredentials = credentials;
    return CorsPolicy(std::move(options));
}

TEST(Cors, AllowsExactlyTheNamedOrigins) {
    const CorsPolicy policy = Policy("https://app.test, http://127.0.0.1:8080/\n HTTP://A.test");
    const std::pair<const char*, const char*> cases[] = {
        {"https://app.test", "https://app.test"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},  // configured with a trailing "/"
        {"http://a.test", "http://a.test"},  // the setting in lower case, as browsers send origins
        {"http://app.test", ""},           // another scheme
        {"https://app.test:443", ""},      // browsers leave out a default port; the text is compared
        {"https://APP.test", ""},
        {"https://app.test.evil", ""},     // no prefix or suffix matching
        {"https://evil.app.test", ""},
        {"null", ""},
        {"", ""},
    };
    for (const auto& [origin, allowed] : cases) EXPECT_EQ(policy.AllowedOrigin(origin), allowed) << origin;
    EXPECT_TRUE(policy.Enabled());
    EXPECT_EQ(Policy("*").AllowedOrigin("http://any.test"), "*");
    EXPECT_EQ(Policy("*").AllowedOrigin(""), "");
    EXPECT_FALSE(Policy(" , ").Enabled());
    EXPECT_FALSE(CorsPolicy().Enabled());
}

TEST(Cors, RefusesAStarWithCredentialsAndHeaderBreaks) {
    EXPECT_THROW(Policy("https://app.test *", true), Error);
    EXPECT_NO_THROW(Policy("https://app.test", true));
    CorsOptions broken;
    broken.allowedOrigins = {std::string("https://app.test\r\nSet-Cookie: x=1")};
    EXPECT_THROW(CorsPolicy{broken}, Error);
}

TEST(Cors, OwnsTheAccessControlHeaders) {
    for (const char* name : {"Access-Control-Allow-Origin", "access-control-max-age", "ACCESS-CONTROL-X"})
        EXPECT_TRUE(CorsPolicy::IsCorsHeader(name)) << name;
    for (const char* name : {"Vary", "Access-Control", "X-Access-Control-Allow-Origin"})
        EXPECT_FALSE(CorsPolicy::IsCorsHeader(name)) << name;
}

}  // namespace
}  // namespace tessel::http
