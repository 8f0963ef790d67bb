// The client of the WeChat official-account API: TBaseRequest (the request forms and the answer
// check), TAccessTokenRequest (an account's access token, renewed by a timer) and TWechatRequest
// (followers, tags, black list, templates, menus, messages, media).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/Value.h"
#include "system/HttpClient.h"
#include "system/ThreadTimer.h"
#include "wechat/Types.h"

namespace tessel {

inline constexpr std::string_view kWechatApiBase = "https://api.weixin.qq.com/cgi-bin/";
inline constexpr std::string_view kWechatQRCodeUrl = "https://mp.weixin.qq.com/cgi-bin/showqrcode";
// The FErrcode of a request that produced no JSON object.
inline constexpr int32_t kWechatNoAnswer = -100;
// Most followers one user/info/batchget asks for.
inline constexpr std::size_t kWechatBatchGetMax = 100;

// Where the requests go and how long they may take. Process-wide defaults come from the settings
// (section "wechat", SetWechatTransport at program start); a request copies them when it is made.
struct TWechatTransport {
    std::string ApiBase{kWechatApiBase};      // ends with "/"; the paths are relative to it
    std::string QRCodeUrl{kWechatQRCodeUrl};  // "?ticket=" + the ticket is added
    std::chrono::milliseconds ConnectTimeout{5000};
    std::chrono::milliseconds Timeout{15000};
};
void SetWechatTransport(TWechatTransport ATransport);
TWechatTransport WechatTransport();

// One account's credentials and the outcome of its last request. Not thread-safe: one thread at a
// time. The application secret and the access token never appear in FErrMsg; LastUrl() gives the
// last URL with both masked, for log lines.
class TBaseRequest {
  public:
    TBaseRequest(std::string AAppId, std::string AAppSecret, std::string AAccessToken = {});
    virtual ~TBaseRequest() = default;

    // True for the platform's codes of an invalid or expired credential: 40001, 40013, 40014,
    // 42001, 42007.
    static bool IsReAuthorizationCode(int32_t ACode) noexcept;
    bool ReAuthorizationRequired() const noexcept { return IsReAuthorizationCode(FErrcode); }
    // "Errcode:%d,%s" of FErrcode and FErrMsg.
    std::string ErrorText() const;
    // The answer check: no object -> FErrcode -100 and false; otherwise FErrcode := "errcode"
    // (0 when missing) and FErrMsg := "errmsg"; true exactly when FErrcode is 0.
    bool CheckAnswer(const http::Value& AAnswer);
    std::string LastUrl() const;

    std::string FAppId;
    std::string FAPPSecret;
    std::string FAccessToken;
    int32_t FErrcode = kWechatNoAnswer;
    std::string FErrMsg;
    TWechatTransport FTransport;

  protected:
    // GET-JSON and POST-JSON: base + APath + "?access_token=" + token ["&" + AQuery]. The answer
    // goes through CheckAnswer; a failed exchange or an answer that is no JSON object leaves -100
    // and a description in FErrMsg. Returns the answer (null when there was none).
    virtual http::Value GetJson(std::string_view APath, std::string_view AQuery = {});
    virtual http::Value PostJson(std::string_view APath, const std::string& ABody,
                                 std::string_view AQuery = {});
    // The answer of a full URL as bytes (QR codes, head images), at most kHttpBinaryAnswerMax;
    // "" with FErrcode -100 when it fails or the status is not 200. The URL's own host is asked.
    std::string GetBinary(const std::string& AUrl);
    // The JSON exchange itself (no renewal); TWechatRequest repeats it after a renewal.
    http::Value Exchange(const std::string& AMethod, const std::string& AUrl, const std::string& ABody,
                         const std::vector<THttpFilePart>& AFiles = {});
    std::string ApiUrl(std::string_view APath, std::string_view AQuery) const;

    std::string FLastUrl;
};

// An account's access token. Execute renews it now; Start runs a timer that renews it when a fifth
// of its lifetime (at least 60 s) is left, retrying a failed renewal after 1, 2, 4 ... 60 s.
// Thread-safe: renewals of one account never overlap, and AccessToken() may be read from any
// thread. FTokenUpdateEvent runs on the renewing thread after each successful renewal;
// FRenewFailedEvent after each failed one, with the error text.
class TAccessTokenRequest : public TBaseRequest {
  public:
    using TTokenUpdateEvent = std::function<void(const TAccessTokenRequest& ASender)>;
    using TRenewFailedEvent =
        std::function<void(const TAccessTokenRequest& ASender, const std::string& AErrorText)>;

    // AExpireTime: of AAccessToken (0: unknown, renewed at Start).
    TAccessTokenRequest(std::string AAppId, std::string AAppSecret, std::string AAccessToken = {},
                        TDateTime AExpireTime = 0);
    ~TAccessTokenRequest() override;

    void Start();
    void Stop();
    // One renewal now: GET base + "token?grant_type=client_credential&appid=%s&secret=%s". True
    // when a non-empty token came; then FAccessToken, FExpiresIn and FExpireTime are the new ones.
    bool Execute();
    // For a request answered with a credential error while it used AStaleToken: renews unless a
    // renewal since then already replaced that token. The current token, "" when renewal failed.
    std::string Renew(const std::string& AStaleToken);

    std::string AccessToken() const;
    TDateTime ExpireTime() const;
    int32_t ExpiresIn() const;

    // How long from ANow until the token of that expiry and lifetime should be renewed (0: now).
    static std::chrono::milliseconds RenewDelay(TDateTime ANow, TDateTime AExpireTime, int32_t AExpiresIn);
    // The wait after the AFailures-th failed renewal in a row: 1, 2, 4 ... 60 s.
    static std::chrono::milliseconds RetryDelay(int AFailures);

    int32_t FExpiresIn = 0;
    TDateTime FExpireTime = 0;
    TTokenUpdateEvent FTokenUpdateEvent;
    TRenewFailedEvent FRenewFailedEvent;

  private:
    bool ExecuteLocked();
    // Runs on the timer's thread; it reaches its timer through ATimer, never through FTimer,
    // which the destructor is resetting while a last tick may still run.
    void OnTimer(TCustomThreadTimer& ATimer);

    mutable std::mutex FStateLock;  // FAccessToken, FExpireTime, FExpiresIn, FErrcode, FErrMsg
    std::mutex FRenewLock;          // one renewal at a time
    int FFailures = 0;
    std::unique_ptr<TSimpleThreadTimer> FTimer;
};

// The operations of one account. Not thread-safe. When FRenewToken is set, an operation answered
// with a credential error asks it for a new token and is repeated once with that token.
class TWechatRequest : public TBaseRequest {
  public:
    using TRenewToken = std::function<std::string(const std::string& AStaleToken)>;
    // Followers fetched so far and in all (GetUserList of a user type).
    using TProgress = std::function<void(std::size_t ADone, std::size_t ATotal)>;

    TWechatRequest(std::string AAppId, std::string AAppSecret, std::string AAccessToken);

    std::vector<std::string> GetCallbackIP();
    TWechatUser GetUserInfo(const std::string& AOpenID);
    // Every id of that type: user/get page by page ("next_openid"), or the black list
    // (tags/members/getblacklist, "begin_openid"). Stops at the first failed page.
    std::vector<std::string> GetUserOpenIdList(TWechatUserType AUserType);
    // The followers of the ids, kWechatBatchGetMax per user/info/batchget. Stops at the first
    // failed batch (FErrcode tells).
    std::vector<TWechatUser> GetUserList(const std::vector<std::string>& AOpenIdList);
    std::vector<TWechatUser> GetUserList(TWechatUserType AUserType);
    bool BatchBlacklist(const std::vector<std::string>& AOpenIdList, TWechatBlacklistAction AAction);
    bool UpdateRemark(const std::string& AOpenID, const std::string& ARemark);
    // The QR-code image of a new code for AScene (temporary codes live AExpireSeconds).
    std::string BuildQRCode(TWechatQRCodeType AQRCodeType, const std::string& AScene = "0",
                            int32_t AExpireSeconds = 2592000);
    TWechatTag CreateTag(const std::string& ATagName);
    std::vector<TWechatTag> GetTags();
    bool DeleteTag(int32_t ATagId);
    bool UpdateTag(int32_t ATagId, const std::string& ANewName);
    bool BatchTagging(TWechatTagAction AAction, const std::vector<std::string>& AOpenIdList, int32_t ATagId);
    bool SetIndustry(int32_t AIndustryId1, int32_t AIndustryId2);
    TWechatIndustry GetIndustry();
    bool SendTemplateMessage(const std::string& AContent);
    std::vector<TWechatTemplate> GetTemplates();
    std::string GetTemplateId(const std::string& AShortId);
    bool DeletePrivateTemplate(const std::string& ATemplateId);
    // The head image of a follower's "headimgurl" in that size (the URL's last part names it).
    std::string GetHeadImage(const std::string& AUrl, TWechatHeadImageSize ASize);
    bool CreateMenuFromJsonObject(const http::Value& AMenu);
    bool CreateMenuFromString(const std::string& AMenu);
    bool DeleteMenu();
    http::Value GetMenuJsonObject();
    std::string GetMenuString();
    bool CreateConditionalMenu(const std::string& AContent);
    bool DeleteConditionalMenu(const std::string& AMenuId);
    std::string TryMatchConditionalMenu(const std::string& AUserId);
    bool SendCustomMessage(const std::string& AOpenID, const std::string& AText);
    bool SendCustomMessage(const std::string& AOpenID, const std::vector<TWechatArticle>& AArticles);
    bool SendCustomMessage(const std::string& AContent);
    // POST-media of the file's bytes; the "media_id" of the upload.
    std::string UploadTemporaryMaterial(const std::string& AFileName, TWechatMediaType AMediaType);
    std::string GetTemporaryMaterial(const std::string& AMediaId);

    // A follower object of the API.
    static TWechatUser UserFromJson(const http::Value& AObject);
    // Followers as the API writes them (a JSON array of follower objects).
    static std::string UsersToJson(const std::vector<TWechatUser>& AUsers);

    TRenewToken FRenewToken;
    TProgress FProgress;

  protected:
    http::Value GetJson(std::string_view APath, std::string_view AQuery = {}) override;
    http::Value PostJson(std::string_view APath, const std::string& ABody,
                         std::string_view AQuery = {}) override;

  private:
    bool RenewAfterCredentialError();
    http::Value PostMedia(const std::string& AFileName, TWechatMediaType AMediaType);
};

}  // namespace tessel
