// The SMS send request (signatures, encoding, answers), the send limits, the code sessions and the
// statement of the survey password update. The HTTP paths against fake providers are in
// tests/e2e/test_sms.py.
#include "rest/SMS.h"

#include <gtest/gtest.h>

#include "rest/SMSPlugins.h"
#include "system/Utils.h"

namespace tessel {
namespace {

// Alibaba Cloud's published worked example of the RPC signature version 1.0 (DescribeRegions with
// AccessKeyId "testid" and AccessKeySecret "testsecret"), from "API 签名机制（示例）",
// https://developer.aliyun.com/ask/210168: the URL parameters below, signed with the key
// "testsecret&", give CT9X0VtwR86fNWSnsc6v8YGOjuE=. The current documentation
// (https://help.aliyun.com/en/document_detail/91847.html, "Signature mechanism") writes the
// parameter "Timestamp" instead of "TimeStamp" and shows OLeaidS1JvxuMvnyHOwuJ+uX5qY= for it.
TEST(SmsSignature, AliYunRpcSignatureMatchesThePublishedExamples) {
  for (const auto& [timestampName, expected] :
       {std::pair<std::string, std::string>{"TimeStamp", "CT9X0VtwR86fNWSnsc6v8YGOjuE="},
        {"Timestamp", "OLeaidS1JvxuMvnyHOwuJ+uX5qY="}}) {
    const std::map<std::string, std::string> params = {
        {timestampName, "2016-02-23T12:46:24Z"}, {"Format", "XML"},        {"AccessKeyId", "testid"},
        {"Action", "DescribeRegions"},           {"SignatureMethod", "HMAC-SHA1"},
        {"SignatureNonce", "3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf"},        {"Version", "2014-05-26"},
        {"SignatureVersion", "1.0"}};
    EXPECT_EQ(AliYunSignature("GET", AliYunCanonicalQuery(params), "testsecret"), expected) << timestampName;
  }
}

// The Taobao Open Platform's worked example of the MD5 signature ("API调用方法详解", TOP document
// 101617, http://doc.alidayu.com/docs/doc.htm?articleId=101617&docType=1&treeId=1, the example the
// platform's SDK tests quote): secret "helloworld" and the parameters of taobao.item.seller.get
// below give 66987CB115214E59E6EC978214934FB8.
TEST(SmsSignature, AliDayuMd5SignMatchesThePublishedExample) {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"method", "taobao.item.seller.get"}, {"app_key", "12345678"},      {"session", "test"},
      {"timestamp", "2016-01-01 12:00:00"}, {"format", "json"},           {"v", "2.0"},
      {"sign_method", "md5"},               {"fields", "num_iid,title,nick,price,num"},
      {"num_iid", "11223344"}};
  EXPECT_EQ(AliDayuSign(fields, "helloworld"), "66987CB115214E59E6EC978214934FB8");
}

TEST(SmsSignature, PercentEncodeIsTheRfc3986Form) {
  const std::pair<const char*, const char*> cases[] = {
      {"a b", "a%20b"}, {"a*b", "a%2Ab"}, {"a~b", "a~b"},  {"a+b", "a%2Bb"}, {"/", "%2F"},
      {"-_.", "-_."},   {"中", "%E4%B8%AD"}, {"{\"code\":\"1\"}", "%7B%22code%22%3A%221%22%7D"}, {"", ""}};
  for (const auto& [text, encoded] : cases) EXPECT_EQ(PercentEncode(text), encoded) << text;
}

// The same parameters, secret, time and nonce always give the same request; the URL carries every
// parameter of the send and the signature of exactly those parameters.
TEST(SmsRequest, AliYunRequestIsReproducibleAndSignsWhatItSends) {
  auto make = [] {
    TSendSmsRequest r;
    r.FAccessKeyId = "testid";
    r.FAccessKeySecret = "testsecret";
    r.FPhoneNumbers = "13800138000";
    r.FSignName = "阿里云";
    r.FTemplateCode = "SMS_1000";
    r.FTemplateParam = R"({"code":"123456"})";
    r.FFixedTimestamp = "2020-05-01T05:45:10Z";
    r.FFixedNonce = "0123456789abcdef0123456789abcdef";
    r.FTransport.AliYunEndpoint = "http://127.0.0.1:1";
    return r;
  };
  TSendSmsRequest a = make(), b = make();
  const std::string url = a.Prepare().Url;
  EXPECT_EQ(url, b.Prepare().Url);
  ASSERT_EQ(url.rfind("http://127.0.0.1:1/?Signature=", 0), 0u) << url;
  EXPECT_EQ(a.FParams.size(), 14u);
  const std::string query = AliYunCanonicalQuery(a.FParams);
  EXPECT_EQ(url.substr(url.find('&') + 1), query);
  EXPECT_NE(url.find("Signature=" + PercentEncode(AliYunSignature("GET", query, "testsecret")) + "&"), std::string::npos);
  EXPECT_NE(query.find("OutId=&"), std::string::npos);
  EXPECT_NE(query.find("TemplateParam=%7B%22code%22%3A%22123456%22%7D"), std::string::npos);
  // A fresh send has a fresh nonce.
  TSendSmsRequest c = make(), d = make();
  c.FFixedNonce.clear();
  d.FFixedNonce.clear();
  EXPECT_NE(c.Prepare().Url, d.Prepare().Url);
  EXPECT_EQ(c.FParams["SignatureNonce"].size(), 32u);
}

TEST(SmsRequest, AliDayuFormIsSignedOverEveryField) {
  TSendSmsRequest r;
  r.FProvider = apAliDayu;
  r.FAccessKeyId = "12345678";
  r.FAccessKeySecret = "helloworld";
  r.FPhoneNumbers = "13800138000";
  r.FSignName = "签名";
  r.FTemplateCode = "SMS_1";
  r.FTemplateParam = R"({"code":"654321"})";
  r.FFixedTimestamp = "2016-01-01 12:00:00";
  r.FTransport.AliDayuEndpoint = "http://127.0.0.1:1";
  const TSendSmsRequest::TPrepared p = r.Prepare();
  EXPECT_EQ(p.Url, "http://127.0.0.1:1/router/rest");
  ASSERT_EQ(r.FDayuParams.size(), 12u);
  EXPECT_EQ(r.FDayuParams.back().first, "sign");
  std::vector<std::pair<std::string, std::string>> unsigned_(r.FDayuParams.begin(), r.FDayuParams.end() - 1);
  EXPECT_EQ(r.FDayuParams.back().second, AliDayuSign(unsigned_, "helloworld"));
  EXPECT_NE(p.Body.find("method=alibaba.aliqin.fc.sms.num.send"), std::string::npos);
  EXPECT_NE(p.Body.find("rec_num=13800138000"), std::string::npos);
  EXPECT_EQ(p.Body.find("helloworld"), std::string::npos);  // the secret signs, it is never sent
}

struct AnswerCase {
  TSmsApiProvider Provider;
  const char* Body;
  bool Sent;
  const char* Message;  // expected FResultMessage (a prefix for the texts of our own)
};

TEST(SmsRequest, ProviderAnswers) {
  const AnswerCase cases[] = {
      {apAliYun, R"({"Code":"OK","Message":"OK","BizId":"9006197469364984400","RequestId":"F6"})", true, "OK"},
      {apAliYun, R"({"Code":"ok","Message":"OK"})", true, "OK"},
      {apAliYun, R"({"Code":"isv.BUSINESS_LIMIT_CONTROL","Message":"触发分钟级流控Permits:1"})", false,
       "触发分钟级流控Permits:1"},
      {apAliYun, R"({"Code":"SignatureDoesNotMatch"})", false, "短信服务拒绝发送（HTTP 400）"},
      {apAliYun, "<html>bad gateway</html>", false, "短信服务应答不是 JSON 对象（HTTP 400"},
      {apAliYun, "[1,2]", false, "短信服务应答不是 JSON 对象"},
      {apAliDayu, R"({"alibaba_aliqin_fc_sms_num_send_response":{"result":{"err_code":"0","success":true}}})", true,
       "True"},
      {apAliDayu, R"({"alibaba_aliqin_fc_sms_num_send_response":{"result":{"success":"false"}}})", false, "false"},
      {apAliDayu, R"({"error_response":{"code":15,"msg":"Remote service error","sub_msg":"号码格式错误"}})", false,
       "号码格式错误"},
      {apAliDayu, R"({"error_response":{"code":25,"msg":"Invalid signature"}})", false, "Invalid signature"},
      {apAliDayu, "", false, "短信服务应答不是 JSON 对象"},
  };
  for (const AnswerCase& c : cases) {
    TSendSmsRequest r;
    r.FProvider = c.Provider;
    EXPECT_EQ(r.ParseResult(c.Body, 400), c.Sent) << c.Body;
    EXPECT_EQ(r.FResultMessage.rfind(c.Message, 0), 0u) << c.Body << " -> " << r.FResultMessage;
  }
}

// A provider that cannot be reached fails the send with the transport's text, never the URL (it
// carries the signature and the code).
TEST(SmsRequest, UnreachableProviderFailsWithoutShowingTheUrl) {
  TSendSmsRequest r;
  r.FAccessKeyId = "id";
  r.FAccessKeySecret = "topsecret";
  r.FTemplateParam = R"({"code":"123456"})";
  r.FTransport.AliYunEndpoint = "http://127.0.0.1:1";
  EXPECT_FALSE(r.Execute());
  EXPECT_EQ(r.FResultMessage.rfind("短信服务请求失败: ", 0), 0u) << r.FResultMessage;
  for (const char* hidden : {"Signature", "123456", "topsecret"})
    EXPECT_EQ(r.FResultMessage.find(hidden), std::string::npos) << r.FResultMessage;
}

TEST(SmsLimits, PerNumberAndPerAddress) {
  TSmsSendLimiter limiter;
  auto now = TSmsSendLimiter::TClock::now();
  limiter.SetClock([&] { return now; });
  limiter.Configure(60, 10, 20);
  EXPECT_EQ(limiter.Reserve("13800000000", "10.0.0.1"), 0);
  EXPECT_EQ(limiter.Reserve("13800000000", "10.0.0.2"), 60);  // one per 60 s, whoever asks
  now += std::chrono::seconds(59);
  EXPECT_EQ(limiter.Reserve("13800000000", "10.0.0.1"), 1);
  now += std::chrono::seconds(1);
  EXPECT_EQ(limiter.Reserve("13800000000", "10.0.0.1"), 0);
  for (int i = 2; i < 10; ++i) {
    now += std::chrono::seconds(61);
    EXPECT_EQ(limiter.Reserve("13800000000", "10.0.0." + std::to_string(i)), 0) << i;
  }
  now += std::chrono::seconds(61);
  // Ten in a day: the eleventh waits until the first is a day old.
  const int wait = limiter.Reserve("13800000000", "10.0.0.99");
  EXPECT_GT(wait, 60);
  EXPECT_LE(wait, 24 * 3600);
  now += std::chrono::seconds(wait);
  EXPECT_EQ(limiter.Reserve("13800000000", "10.0.0.99"), 0);

  // Twenty per address in an hour, over any numbers.
  limiter.Clear();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(limiter.Reserve("1390000000" + std::to_string(i % 10) + std::to_string(i / 10), "10.9.9.9"), 0);
  EXPECT_EQ(limiter.Reserve("13911111111", "10.9.9.9"), 3600);
  EXPECT_EQ(limiter.Reserve("13911111111", "10.9.9.8"), 0);

  // Limits of 0 are off.
  limiter.Clear();
  limiter.Configure(0, 0, 0);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(limiter.Reserve("13800000000", "10.0.0.1"), 0);
}

TEST(SmsCodes, FiveWrongTriesCloseTheSession) {
  const http::SessionPeer peer{"127.0.0.1", ""};
  const std::string token = OpenSmsCodeSession(peer, "smsValidateCode", "123456", "13800138000", std::chrono::hours(1));
  std::string phone;
  EXPECT_EQ(CheckSmsCode(token, peer, "smsValidateCode", "123456", &phone), TSmsCodeCheck::Match);
  EXPECT_EQ(phone, "13800138000");
  for (int i = 1; i < kSmsCodeMaxTries; ++i) EXPECT_EQ(CheckSmsCode(token, peer, "smsValidateCode", "000000"), TSmsCodeCheck::Wrong);
  EXPECT_EQ(CheckSmsCode(token, peer, "smsValidateCode", "123456"), TSmsCodeCheck::Match);  // tries are not reset
  EXPECT_EQ(CheckSmsCode(token, peer, "smsValidateCode", "000000"), TSmsCodeCheck::Wrong);  // the fifth closes
  EXPECT_EQ(CheckSmsCode(token, peer, "smsValidateCode", "123456"), TSmsCodeCheck::NoSession);
  EXPECT_EQ(CheckSmsCode("", peer, "smsValidateCode", "123456"), TSmsCodeCheck::NoSession);
  // A code session is no login session, and the other value name does not match.
  const std::string other = OpenSmsCodeSession(peer, "sms_validate_code", "654321", "1", std::chrono::hours(1));
  EXPECT_EQ(CheckSmsCode(other, peer, "smsValidateCode", ""), TSmsCodeCheck::Wrong);
}

TEST(SmsCodes, PhoneValues) {
  for (const char* good : {"13800138000", "+8613800138000", "1", "12345678901234567890"})
    EXPECT_TRUE(IsPlausiblePhone(good)) << good;
  for (std::string bad : {std::string(), std::string("+"), std::string("138 0013 8000"), std::string("1380013800a"),
                          std::string("123456789012345678901"), std::string("++86138"), std::string(10240, '1'),
                          std::string("13800138000\n"), std::string("１３８００１３８０００")})
    EXPECT_FALSE(IsPlausiblePhone(bad)) << bad;
}

TEST(SmsSurveyPassword, QuestionMarksBecomeNumberedParameters) {
  const std::pair<const char*, const char*> cases[] = {
      {"UPDATE [SurveyBase].[dbo].[SurveyPerson] SET [password]=? WHERE surveyPersonID=?",
       "UPDATE [SurveyBase].[dbo].[SurveyPerson] SET [password]=:P1 WHERE surveyPersonID=:P2"},
      {"UPDATE t SET a='?', [b?]=? -- ?\nWHERE id=?", "UPDATE t SET a='?', [b?]=:P1 -- ?\nWHERE id=:P2"},
      {"UPDATE t SET p=:pw WHERE id=:id", "UPDATE t SET p=:pw WHERE id=:id"},
  };
  for (const auto& [sql, numbered] : cases) EXPECT_EQ(NumberQuestionMarks(sql), numbered) << sql;
}

}  // namespace
}  // namespace tessel
