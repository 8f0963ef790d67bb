// The WeChat API client: the answer check, the credential codes, the renewal schedule, and every
// operation against the fake API (tests/e2e/wechat_fake.py), misbehaviours included.
#include "wechat/Request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "FakeWechat.h"
#include "platform/http/JsonRpc.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using test::kTestAppId;
using test::kTestAppSecret;
using test::TFakeWechat;

TEST(WechatAnswer, CheckTellsSuccessFromFailure) {
    struct TCase {
        const char* Json;  // "" : no answer at all
        bool Ok;
        int32_t Code;
        const char* Text;
    };
    const TCase cases[] = {
        {"", false, -100, "Errcode:-100,"},
        {"[1,2]", false, -100, "Errcode:-100,"},
        {"\"text\"", false, -100, "Errcode:-100,"},
        {R"({"ip_list":["1.2.3.4"]})", true, 0, "Errcode:0,"},
        {R"({"errcode":0,"errmsg":"ok"})", true, 0, "Errcode:0,ok"},
        {R"({"errcode":45009,"errmsg":"reach max api daily quota limit"})", false, 45009,
         "Errcode:45009,reach max api daily quota limit"},
        {R"({"errcode":40001})", false, 40001, "Errcode:40001,"},
    };
    for (const TCase& c : cases) {
        TBaseRequest request("app", "secret");
        const http::Value answer = *c.Json ? http::ParseJson(c.Json) : http::Value();
        EXPECT_EQ(request.CheckAnswer(answer), c.Ok) << c.Json;
        EXPECT_EQ(request.FErrcode, c.Code) << c.Json;
        EXPECT_EQ(request.ErrorText(), c.Text) << c.Json;
    }
}

TEST(WechatAnswer, ExactlyFiveCodesAskForANewToken) {
    for (int32_t code : {40001, 40013, 40014, 42001, 42007})
        EXPECT_TRUE(TBaseRequest::IsReAuthorizationCode(code)) << code;
    for (int32_t code : {-100, -1, 0, 40002, 40012, 40015, 40125, 42000, 42002, 42006, 42008, 45009, 48001})
        EXPECT_FALSE(TBaseRequest::IsReAuthorizationCode(code)) << code;
}

TEST(WechatToken, RenewalScheduleAndRetries) {
    const TDateTime now = EncodeDateTime(2024, 5, 1, 12);
    const auto in = [&](int ASeconds) { return now + ASeconds / 86400.0; };
    struct TCase {
        TDateTime Expire;
        int32_t ExpiresIn;
        std::chrono::seconds Delay;
    };
    const TCase cases[] = {
        {in(7200), 7200, 5760s},  // a fifth of two hours before the end
        {in(200), 200, 140s},     // at least a minute before the end
        {in(7200), 0, 5760s},     // a token from the table: two hours assumed
        {in(30), 7200, 0s},       // already inside the margin
        {in(-10), 7200, 0s},      // expired
        {0, 0, 0s},               // never had one
    };
    for (const TCase& c : cases) {
        const auto delay = TAccessTokenRequest::RenewDelay(now, c.Expire, c.ExpiresIn);
        EXPECT_NEAR(std::chrono::duration<double>(delay).count(), static_cast<double>(c.Delay.count()), 0.01)
            << c.ExpiresIn;
    }
    const int expected[] = {1, 1, 2, 4, 8, 16, 32, 60, 60, 60};
    for (int failures = 0; failures < 10; ++failures)
        EXPECT_EQ(TAccessTokenRequest::RetryDelay(failures), std::chrono::seconds(expected[failures]))
            << failures;
}

TEST(WechatToken, RenewalAgainstTheFake) {
    TFakeWechat fake;
    SetWechatTransport(fake.Transport());
    TAccessTokenRequest token(kTestAppId, kTestAppSecret);
    std::string updated;
    token.FTokenUpdateEvent = [&](const TAccessTokenRequest& ASender) { updated = ASender.AccessToken(); };
    const TDateTime before = Now();
    ASSERT_TRUE(token.Execute()) << token.ErrorText();
    EXPECT_EQ(updated, token.AccessToken());
    EXPECT_EQ(token.AccessToken().rfind("TOKEN-wx-test-app-", 0), 0u) << token.AccessToken();
    EXPECT_EQ(token.ExpiresIn(), 7200);
    EXPECT_NEAR((token.ExpireTime() - before) * 86400, 7200, 5);

    // A refused secret: the platform's error, no event, and the secret nowhere in what can be logged.
    TAccessTokenRequest wrong(kTestAppId, "not-the-secret");
    std::string failure;
    wrong.FTokenUpdateEvent = [&](const TAccessTokenRequest&) { ADD_FAILURE() << "no token was issued"; };
    wrong.FRenewFailedEvent = [&](const TAccessTokenRequest&, const std::string& AText) { failure = AText; };
    EXPECT_FALSE(wrong.Execute());
    EXPECT_EQ(failure, "Errcode:40125,invalid appsecret");
    EXPECT_EQ(wrong.AccessToken(), "");
    EXPECT_EQ(wrong.LastUrl().find("not-the-secret"), std::string::npos) << wrong.LastUrl();
    EXPECT_NE(wrong.LastUrl().find("secret=***"), std::string::npos) << wrong.LastUrl();
}

// Callers that all met the same stale token share one renewal.
TEST(WechatToken, ConcurrentRenewalsOfOneAccountAreOne) {
    TFakeWechat fake;
    SetWechatTransport(fake.Transport());
    TAccessTokenRequest token(kTestAppId, kTestAppSecret, "STALE", Now() + 1);
    std::vector<std::thread> threads;
    std::vector<std::string> got(8);
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = token.Renew("STALE"); });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(fake.TokenCalls(), 1);
    for (const std::string& t : got) EXPECT_EQ(t, token.AccessToken());
}

TEST(WechatToken, TheTimerRenewsAStartedAccount) {
    TFakeWechat fake;
    SetWechatTransport(fake.Transport());
    TAccessTokenRequest token(kTestAppId, kTestAppSecret);
    std::atomic<int> renewals{0};
    token.FTokenUpdateEvent = [&](const TAccessTokenRequest&) { ++renewals; };
    token.Start();
    for (int i = 0; i < 500 && renewals == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(renewals, 1);
    std::this_thread::sleep_for(100ms);  // the fresh token is not renewed again
    token.Stop();
    EXPECT_EQ(renewals, 1);
    EXPECT_EQ(fake.TokenCalls(), 1);
}

class WechatOperations : public ::testing::Test {
  protected:
    void SetUp() override {
        SetWechatTransport(FFake.Transport());
        FToken.FTransport = FFake.Transport();
        ASSERT_TRUE(FToken.Execute()) << FToken.ErrorText();
        FRequest = std::make_unique<TWechatRequest>(kTestAppId, kTestAppSecret, FToken.AccessToken());
        FRequest->FRenewToken = [this](const std::string& AStale) { return FToken.Renew(AStale); };
    }
    void Fail(const std::string& AFailures) { FFake.Control("fail", R"({"fail":[)" + AFailures + "]}"); }

    TFakeWechat FFake{5};
    TAccessTokenRequest FToken{kTestAppId, kTestAppSecret};
    std::unique_ptr<TWechatRequest> FRequest;
};

TEST_F(WechatOperations, FollowersAndBlackList) {
    TWechatRequest& r = *FRequest;
    EXPECT_EQ(r.GetCallbackIP(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    const TWechatUser one = r.GetUserInfo("o0000001");
    EXPECT_EQ(one.FName, "用户1");
    EXPECT_EQ(one.FSubscribeTime, 1600000060);
    EXPECT_EQ(one.FCity, "深圳");
    EXPECT_EQ(r.GetUserOpenIdList(utNormal).size(), 5u);
    EXPECT_EQ(r.GetUserOpenIdList(utBlocked), (std::vector<std::string>{"o0000005", "o0000006"}));
    const std::vector<TWechatUser> blocked = r.GetUserList(utBlocked);
    ASSERT_EQ(blocked.size(), 2u);
    EXPECT_EQ(blocked[1].FOpenid, "o0000006");
    EXPECT_EQ(blocked[1].FBlocked, 1);
    EXPECT_TRUE(r.BatchBlacklist({"o0000000"}, baAdd));
    EXPECT_EQ(r.GetUserOpenIdList(utBlocked).size(), 3u);
    EXPECT_TRUE(r.BatchBlacklist({"o0000000", "o0000005"}, baRemove));
    EXPECT_EQ(r.GetUserOpenIdList(utNormal).size(), 6u);
    EXPECT_TRUE(r.UpdateRemark("o0000002", "老客户"));
    EXPECT_EQ(FFake.State()["remarks"]["o0000002"].AsText(), "老客户");
    EXPECT_FALSE(r.UpdateRemark("nobody", "x"));
    EXPECT_EQ(r.FErrcode, 40003);
    EXPECT_EQ(r.GetUserInfo("nobody").FOpenid, "");

    // The JSON form of followers reads back as the same followers.
    const http::Value json = http::ParseJson(TWechatRequest::UsersToJson(blocked));
    ASSERT_EQ(json.AsArray().Count(), 2u);
    EXPECT_EQ(TWechatRequest::UserFromJson(json.AsArray()[0]).FName, blocked[0].FName);
    EXPECT_EQ(json.AsArray()[1]["subscribe_time"].AsLargeInt(), blocked[1].FSubscribeTime);
}

TEST_F(WechatOperations, IdsComeInPagesAndDetailsInBatchesOfAHundred) {
    FFake.Control("followers", R"({"count":250,"blocked":7})");
    FFake.Control("page_size", R"({"page_size":100})");
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    FRequest->FProgress = [&](std::size_t ADone, std::size_t ATotal) {
        progress.emplace_back(ADone, ATotal);
    };
    const std::vector<TWechatUser> users = FRequest->GetUserList(utNormal);
    ASSERT_EQ(users.size(), 250u);
    EXPECT_EQ(users.front().FOpenid, "o0000000");
    EXPECT_EQ(users.back().FOpenid, "o0000249");
    std::vector<std::string> calls = FFake.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "user/get"), 4);  // 100, 100, 50, then an empty page
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "user/info/batchget"), 3);
    EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{
                            {0, 250}, {100, 250}, {200, 250}, {250, 250}}));
    EXPECT_EQ(FRequest->GetUserOpenIdList(utBlocked).size(), 7u);
}

TEST_F(WechatOperations, TagsTemplatesMenusAndMessages) {
    TWechatRequest& r = *FRequest;
    const TWechatTag tag = r.CreateTag("新标签");
    EXPECT_EQ(tag.Name, "新标签");
    EXPECT_TRUE(r.BatchTagging(taAdd, {"o0000001", "o0000002"}, tag.Id));
    EXPECT_TRUE(r.BatchTagging(taRemove, {"o0000002"}, tag.Id));
    EXPECT_EQ(FFake.State()["tagged"]["o0000001"].AsArray()[0].AsInteger(), tag.Id);
    EXPECT_FALSE(FFake.State()["tagged"].AsRecord().Has("o0000002"));
    EXPECT_FALSE(r.BatchTagging(taAdd, {"o0000001"}, 999));
    EXPECT_EQ(r.ErrorText(), "Errcode:45159,invalid tag id");
    EXPECT_TRUE(r.UpdateTag(tag.Id, "改名"));
    std::vector<TWechatTag> tags = r.GetTags();
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[2].Name, "改名");
    EXPECT_EQ(tags[2].Count, 1);
    EXPECT_TRUE(r.DeleteTag(tag.Id));
    EXPECT_EQ(r.GetTags().size(), 2u);

    EXPECT_TRUE(r.SetIndustry(1, 4));
    EXPECT_EQ(r.GetIndustry().FPrimarySecondClass, "互联网|电子商务");
    const std::string added = r.GetTemplateId("TM00015");
    EXPECT_EQ(added, "tpl-TM00015");
    std::vector<TWechatTemplate> templates = r.GetTemplates();
    ASSERT_EQ(templates.size(), 2u);
    EXPECT_EQ(templates[0].FTitle, "订单通知");
    EXPECT_TRUE(r.DeletePrivateTemplate(added));
    EXPECT_FALSE(r.DeletePrivateTemplate(added));
    EXPECT_TRUE(r.SendTemplateMessage(R"({"touser":"o0000001","template_id":"tpl-1","data":{}})"));

    EXPECT_EQ(r.GetMenuString(), "");
    EXPECT_EQ(r.FErrcode, 46003);
    EXPECT_TRUE(r.CreateMenuFromString(R"({"button":[{"type":"click","name":"今日歌曲","key":"V1001"}]})"));
    EXPECT_EQ(r.GetMenuJsonObject()["menu"]["button"].AsArray()[0]["name"].AsText(), "今日歌曲");
    EXPECT_NE(r.TryMatchConditionalMenu("o0000001").find("V1001"), std::string::npos);
    EXPECT_TRUE(r.CreateConditionalMenu(R"({"button":[],"matchrule":{"tag_id":"2"}})"));
    EXPECT_FALSE(r.DeleteConditionalMenu("no-such-menu"));
    EXPECT_TRUE(r.DeleteMenu());

    EXPECT_TRUE(r.SendCustomMessage("o0000001", "你好"));
    EXPECT_TRUE(r.SendCustomMessage("o0000001",
                                    std::vector<TWechatArticle>{{"标题", "描述", "http://a", "http://p"}}));
    EXPECT_FALSE(r.SendCustomMessage("nobody", "你好"));
    const http::Value sent = FFake.State()["sent"];
    ASSERT_EQ(sent.AsArray().Count(), 3u);
    EXPECT_EQ(sent.AsArray()[1].AsArray()[1]["text"]["content"].AsText(), "你好");
    EXPECT_EQ(sent.AsArray()[2].AsArray()[1]["news"]["articles"].AsArray()[0]["title"].AsText(), "标题");
}

TEST_F(WechatOperations, MediaQRCodesAndHeadImages) {
    TWechatRequest& r = *FRequest;
    const std::string file = ::testing::TempDir() + "wechat-upload.png";
    std::ofstream(file, std::ios::binary) << std::string("\x89PNG\0\1\2", 7);
    const std::string media = r.UploadTemporaryMaterial(file, mtImage);
    ASSERT_FALSE(media.empty()) << r.ErrorText();
    EXPECT_NE(r.GetTemporaryMaterial(media).find(std::string("\x89PNG\0\1\2", 7)), std::string::npos);
    EXPECT_EQ(r.GetTemporaryMaterial("nothing"), "");
    EXPECT_EQ(r.FErrcode, 40007);
    std::remove(file.c_str());
    EXPECT_EQ(r.UploadTemporaryMaterial(file, mtImage), "");
    EXPECT_EQ(r.FErrcode, -100);

    EXPECT_EQ(r.BuildQRCode(QR_SCENE, "scene-7"), "\x89PNG qrcode ticket-scene-7");
    const TWechatUser user = r.GetUserInfo("o0000003");
    EXPECT_EQ(r.GetHeadImage(user.FHeadimgURL, hi132), "\x89PNG head /headimg/o0000003/132");
    EXPECT_EQ(r.GetHeadImage(user.FHeadimgURL, hi640), "\x89PNG head /headimg/o0000003/0");
}

TEST_F(WechatOperations, ACredentialErrorRenewsAndRepeatsOnce) {
    const int before = FFake.TokenCalls();
    const std::string oldToken = FRequest->FAccessToken;
    Fail("40001");
    EXPECT_EQ(FRequest->GetTags().size(), 2u) << FRequest->ErrorText();
    EXPECT_EQ(FFake.TokenCalls(), before + 1);
    EXPECT_NE(FRequest->FAccessToken, oldToken);
    EXPECT_EQ(FRequest->FAccessToken, FToken.AccessToken());

    // Refused again after the renewal: the error is the answer, with one renewal and one repeat.
    const std::size_t calls = FFake.Calls().size();
    Fail("42001, 40001, 40001");
    EXPECT_FALSE(FRequest->UpdateRemark("o0000001", "x"));
    EXPECT_EQ(FRequest->FErrcode, 40001);
    EXPECT_EQ(FFake.TokenCalls(), before + 2);
    EXPECT_EQ(FFake.Calls().size(), calls + 2);
    EXPECT_TRUE(FRequest->DeleteMenu());  // the third failure, renewed past
    EXPECT_EQ(FFake.TokenCalls(), before + 3);

    // Without a renewal hook the error is the answer.
    TWechatRequest plain(kTestAppId, kTestAppSecret, FToken.AccessToken());
    Fail("40014");
    EXPECT_FALSE(plain.DeleteMenu());
    EXPECT_EQ(plain.FErrcode, 40014);
    EXPECT_EQ(FFake.TokenCalls(), before + 3);
}

TEST_F(WechatOperations, MisbehavingAnswersFailWithoutRenewal) {
    SetWechatTransport(FFake.Transport(800ms));
    TWechatRequest r(kTestAppId, kTestAppSecret, FToken.AccessToken());
    r.FRenewToken = FRequest->FRenewToken;
    const int tokens = FFake.TokenCalls();
    struct TCase {
        const char* Failure;
        int32_t Code;
        const char* Message;  // part of FErrMsg
    };
    const TCase cases[] = {
        {"45009", 45009, "reach max api daily quota limit"},
        {"\"nonjson\"", -100, "不是 JSON 对象（HTTP 502"},
        {"\"stall\"", -100, "无应答（超时 800 毫秒）"},
        {"\"huge\"", -100, "超过 16777216 字节"},
    };
    for (const TCase& c : cases) {
        Fail(c.Failure);
        EXPECT_TRUE(r.GetTags().empty()) << c.Failure;
        EXPECT_EQ(r.FErrcode, c.Code) << c.Failure;
        EXPECT_NE(r.FErrMsg.find(c.Message), std::string::npos) << c.Failure << ": " << r.FErrMsg;
        // The token travels in the URL: what may be logged has it masked.
        EXPECT_EQ(r.ErrorText().find(r.FAccessToken), std::string::npos);
        EXPECT_EQ(r.LastUrl().find(r.FAccessToken), std::string::npos) << r.LastUrl();
        EXPECT_NE(r.LastUrl().find("access_token=***"), std::string::npos) << r.LastUrl();
    }
    EXPECT_EQ(FFake.TokenCalls(), tokens);
    EXPECT_EQ(r.GetTags().size(), 2u);  // and the next call works
}

}  // namespace
}  // namespace tessel
