#include "wechat/Request.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/http/JsonRpc.h"
#include "system/LogMask.h"
#include "system/Utils.h"

namespace tessel {

namespace {

// A desktop browser's User-Agent: the API answers it like the platform's own tools.
constexpr const char* kUserAgent =
    "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

std::mutex gTransportLock;
TWechatTransport gTransport;

std::string JsonOf(const http::Value& AValue) {
    std::string out;
    http::JsonWriter writer(out);
    writer.WriteValue(AValue);
    return out;
}

http::Value TextArray(const std::vector<std::string>& ATexts) {
    http::Value array = http::Value::NewArray();
    for (const std::string& text : ATexts) array.MutableArray().Add(http::Value::Text(text));
    return array;
}

std::vector<std::string> TextsOf(const http::Value& AArray) {
    std::vector<std::string> out;
    for (const http::Value& item : AArray.AsArray()) out.push_back(item.AsText());
    return out;
}

TWechatTag TagFromJson(const http::Value& AObject) {
    return {AObject["id"].AsInteger(), AObject["name"].AsText(), AObject["count"].AsInteger()};
}

}  // namespace

void SetWechatTransport(TWechatTransport ATransport) {
    if (!ATransport.ApiBase.empty() && ATransport.ApiBase.back() != '/') ATransport.ApiBase += '/';
    std::lock_guard lock(gTransportLock);
    gTransport = std::move(ATransport);
}

TWechatTransport WechatTransport() {
    std::lock_guard lock(gTransportLock);
    return gTransport;
}

// ---- TBaseRequest ------------------------------------------------------------------------------

TBaseRequest::TBaseRequest(std::string AAppId, std::string AAppSecret, std::string AAccessToken)
    : FAppId(std::move(AAppId)),
      FAPPSecret(std::move(AAppSecret)),
      FAccessToken(std::move(AAccessToken)),
      FTransport(WechatTransport()) {}

bool TBaseRequest::IsReAuthorizationCode(int32_t ACode) noexcept {
    switch (ACode) {
        case 40001:
        case 40013:
        case 40014:
        case 42001:
        case 42007:
            return true;
        default:
            return false;
    }
}

std::string TBaseRequest::ErrorText() const {
    return fmt::format("Errcode:{},{}", FErrcode, FErrMsg);
}

bool TBaseRequest::CheckAnswer(const http::Value& AAnswer) {
    if (!AAnswer.IsRecord()) {
        FErrcode = kWechatNoAnswer;
        return false;
    }
    FErrcode = 0;
    FErrMsg.clear();
    if (const http::Value* code = AAnswer.AsRecord().Find("errcode")) {
        FErrcode = code->AsInteger();
        FErrMsg = AAnswer["errmsg"].AsText();
    }
    return FErrcode == 0;
}

std::string TBaseRequest::LastUrl() const {
    return MaskQuerySecrets(FLastUrl);
}

std::string TBaseRequest::ApiUrl(std::string_view APath, std::string_view AQuery) const {
    std::string url = FTransport.ApiBase;
    url.append(APath).append("?access_token=").append(FAccessToken);
    if (!AQuery.empty()) url.append("&").append(AQuery);
    return url;
}

http::Value TBaseRequest::Exchange(const std::string& AMethod, const std::string& AUrl,
                                   const std::string& ABody, const std::vector<THttpFilePart>& AFiles) {
    FLastUrl = AUrl;
    THttpRequest request;
    request.Method = AMethod;
    request.Url = AUrl;
    request.Headers = {AFiles.empty() ? "Content-Type: application/json" : "Accept: application/json",
                       kUserAgent};
    request.Body = ABody;
    request.Files = AFiles;
    request.Limits.ConnectTimeout = FTransport.ConnectTimeout;
    request.Limits.Timeout = FTransport.Timeout;
    request.Limits.MaxAnswerBytes = kHttpJsonAnswerMax;
    const THttpAnswer answer = HttpExchange(request);
    FErrcode = kWechatNoAnswer;
    switch (answer.Failure) {
        case THttpFailure::hfNone:
            break;
        case THttpFailure::hfTooLong:
            FErrMsg = fmt::format("微信接口应答超过 {} 字节，已放弃", kHttpJsonAnswerMax);
            return {};
        case THttpFailure::hfTimeout:
            FErrMsg = fmt::format("微信接口无应答（超时 {} 毫秒）", FTransport.Timeout.count());
            return {};
        case THttpFailure::hfSetup:
        case THttpFailure::hfTransport:
            FErrMsg = "微信接口请求失败: " + answer.Error;
            return {};
    }
    http::Value parsed;
    try {
        parsed = http::ParseJson(answer.Body);
    } catch (const std::exception&) {
    }
    if (!parsed.IsRecord()) {
        FErrMsg =
            fmt::format("微信接口应答不是 JSON 对象（HTTP {}，{} 字节）", answer.Status, answer.Body.size());
        return {};
    }
    CheckAnswer(parsed);
    return parsed;
}

http::Value TBaseRequest::GetJson(std::string_view APath, std::string_view AQuery) {
    return Exchange("GET", ApiUrl(APath, AQuery), {});
}

http::Value TBaseRequest::PostJson(std::string_view APath, const std::string& ABody,
                                   std::string_view AQuery) {
    return Exchange("POST", ApiUrl(APath, AQuery), ABody);
}

std::string TBaseRequest::GetBinary(const std::string& AUrl) {
    FLastUrl = AUrl;
    THttpRequest request;
    request.Url = AUrl;
    request.Headers = {kUserAgent};
    request.Limits.ConnectTimeout = FTransport.ConnectTimeout;
    request.Limits.Timeout = FTransport.Timeout;
    request.Limits.MaxAnswerBytes = kHttpBinaryAnswerMax;
    THttpAnswer answer = HttpExchange(request);
    FErrcode = kWechatNoAnswer;
    if (answer.Failure == THttpFailure::hfTooLong) {
        FErrMsg = fmt::format("微信接口应答超过 {} 字节，已放弃", kHttpBinaryAnswerMax);
    } else if (answer.Failure == THttpFailure::hfTimeout) {
        FErrMsg = fmt::format("微信接口无应答（超时 {} 毫秒）", FTransport.Timeout.count());
    } else if (!answer.Arrived()) {
        FErrMsg = "微信接口请求失败: " + answer.Error;
    } else if (answer.Status != 200) {
        FErrMsg = fmt::format("微信接口应答 HTTP {}", answer.Status);
    } else {
        FErrcode = 0;
        FErrMsg.clear();
        return std::move(answer.Body);
    }
    return {};
}

// ---- TAccessTokenRequest -----------------------------------------------------------------------

TAccessTokenRequest::TAccessTokenRequest(std::string AAppId, std::string AAppSecret, std::string AAccessToken,
                                         TDateTime AExpireTime)
    : TBaseRequest(std::move(AAppId), std::move(AAppSecret), std::move(AAccessToken)),
      FExpireTime(AExpireTime) {}

TAccessTokenRequest::~TAccessTokenRequest() {
    FTimer.reset();  // waits for a renewal that is running
}

std::chrono::milliseconds TAccessTokenRequest::RenewDelay(TDateTime ANow, TDateTime AExpireTime,
                                                          int32_t AExpiresIn) {
    using namespace std::chrono;
    // A token read back from the table has no lifetime: the platform's is two hours.
    const int64_t lifetime = AExpiresIn > 0 ? AExpiresIn : 7200;
    const int64_t lead = std::max<int64_t>(lifetime / 5, 60);
    const auto left = milliseconds(static_cast<int64_t>((AExpireTime - ANow) * 86400000.0));
    return std::max(milliseconds(0), left - duration_cast<milliseconds>(seconds(lead)));
}

std::chrono::milliseconds TAccessTokenRequest::RetryDelay(int AFailures) {
    const int shift = std::clamp(AFailures - 1, 0, 6);
    return std::chrono::seconds(std::min(1 << shift, 60));
}

std::string TAccessTokenRequest::AccessToken() const {
    std::lock_guard lock(FStateLock);
    return FAccessToken;
}

TDateTime TAccessTokenRequest::ExpireTime() const {
    std::lock_guard lock(FStateLock);
    return FExpireTime;
}

int32_t TAccessTokenRequest::ExpiresIn() const {
    std::lock_guard lock(FStateLock);
    return FExpiresIn;
}

bool TAccessTokenRequest::Execute() {
    std::lock_guard renewing(FRenewLock);
    return ExecuteLocked();
}

bool TAccessTokenRequest::ExecuteLocked() {
    const std::string url = FTransport.ApiBase +
                            "token?grant_type=client_credential&appid=" + URLEncode(FAppId) +
                            "&secret=" + URLEncode(FAPPSecret);
    const http::Value answer = Exchange("GET", url, {});
    bool renewed = false;
    {
        std::lock_guard lock(FStateLock);
        if (FErrcode == 0) {
            const std::string token = answer["access_token"].AsText();
            if (token.empty()) {
                FErrMsg = "应答中没有 access_token";
            } else {
                FAccessToken = token;
                FExpiresIn = answer["expires_in"].AsInteger();
                FExpireTime = Now() + FExpiresIn / 86400.0;
                renewed = true;
            }
        }
    }
    if (renewed) {
        FFailures = 0;
        if (FTokenUpdateEvent) FTokenUpdateEvent(*this);
    } else {
        ++FFailures;
        if (FRenewFailedEvent) FRenewFailedEvent(*this, ErrorText());
    }
    return renewed;
}

std::string TAccessTokenRequest::Renew(const std::string& AStaleToken) {
    std::lock_guard renewing(FRenewLock);
    {
        std::lock_guard lock(FStateLock);
        if (!FAccessToken.empty() && FAccessToken != AStaleToken) return FAccessToken;
    }
    return ExecuteLocked() ? AccessToken() : std::string();
}

void TAccessTokenRequest::OnTimer(TCustomThreadTimer& ATimer) {
    using namespace std::chrono;
    // Woken often enough that a changed clock or an out-of-turn renewal is noticed within minutes.
    constexpr milliseconds kLongestWait = minutes(5);
    milliseconds next;
    {
        std::lock_guard renewing(FRenewLock);
        next = RenewDelay(Now(), ExpireTime(), ExpiresIn());
        if (next.count() == 0)
            next = ExecuteLocked() ? RenewDelay(Now(), ExpireTime(), ExpiresIn()) : RetryDelay(FFailures);
    }
    ATimer.SetInterval(static_cast<std::uint32_t>(std::clamp(next, milliseconds(1), kLongestWait).count()));
}

void TAccessTokenRequest::Start() {
    if (!FTimer)
        FTimer = TSimpleThreadTimer::New([this](TCustomThreadTimer* ATimer) { OnTimer(*ATimer); }, 1);
    FTimer->SetInterval(1);
    FTimer->SetEnabled(true);
}

void TAccessTokenRequest::Stop() {
    if (FTimer) FTimer->SetEnabled(false);
}

// ---- TWechatRequest ----------------------------------------------------------------------------

TWechatRequest::TWechatRequest(std::string AAppId, std::string AAppSecret, std::string AAccessToken)
    : TBaseRequest(std::move(AAppId), std::move(AAppSecret), std::move(AAccessToken)) {}

bool TWechatRequest::RenewAfterCredentialError() {
    if (!FRenewToken || !ReAuthorizationRequired()) return false;
    const int32_t code = FErrcode;
    const std::string message = FErrMsg;
    std::string token = FRenewToken(FAccessToken);
    if (token.empty()) {  // the renewal failed: the caller sees the operation's own error
        FErrcode = code;
        FErrMsg = message;
        return false;
    }
    FAccessToken = std::move(token);
    return true;
}

http::Value TWechatRequest::GetJson(std::string_view APath, std::string_view AQuery) {
    http::Value answer = TBaseRequest::GetJson(APath, AQuery);
    if (RenewAfterCredentialError()) answer = TBaseRequest::GetJson(APath, AQuery);
    return answer;
}

http::Value TWechatRequest::PostJson(std::string_view APath, const std::string& ABody,
                                     std::string_view AQuery) {
    http::Value answer = TBaseRequest::PostJson(APath, ABody, AQuery);
    if (RenewAfterCredentialError()) answer = TBaseRequest::PostJson(APath, ABody, AQuery);
    return answer;
}

std::vector<std::string> TWechatRequest::GetCallbackIP() {
    return TextsOf(GetJson("getcallbackip")["ip_list"]);
}

TWechatUser TWechatRequest::UserFromJson(const http::Value& AObject) {
    TWechatUser user;
    user.FOpenid = AObject["openid"].AsText();
    user.FName = AObject["nickname"].AsText();
    user.FSex = AObject["sex"].AsInteger();
    user.FCountry = AObject["country"].AsText();
    user.FProvince = AObject["province"].AsText();
    user.FCity = AObject["city"].AsText();
    user.FLanguage = AObject["language"].AsText();
    user.FHeadimgURL = AObject["headimgurl"].AsText();
    user.FGroupID = AObject["groupid"].AsInteger();
    for (const http::Value& tag : AObject["tagid_list"].AsArray()) user.FTagidList.push_back(tag.AsInteger());
    user.FSubscribe = AObject["subscribe"].AsInteger();
    user.FSubscribeTime = AObject["subscribe_time"].AsLargeInt();
    user.FSubscribeScene = AObject["subscribe_scene"].AsText();
    user.FUnionID = AObject["unionid"].AsText();
    user.FQRScene = AObject["qr_scene"].AsInteger();
    user.FQRSceneStr = AObject["qr_scene_str"].AsText();
    user.FRemark = AObject["remark"].AsText();
    return user;
}

std::string TWechatRequest::UsersToJson(const std::vector<TWechatUser>& AUsers) {
    std::string out;
    http::JsonWriter w(out);
    w.BeginArray();
    for (const TWechatUser& u : AUsers) {
        w.BeginObject();
        w.Key("subscribe");
        w.Int(u.FSubscribe);
        w.Key("openid");
        w.String(u.FOpenid);
        w.Key("nickname");
        w.String(u.FName);
        w.Key("sex");
        w.Int(u.FSex);
        w.Key("language");
        w.String(u.FLanguage);
        w.Key("city");
        w.String(u.FCity);
        w.Key("province");
        w.String(u.FProvince);
        w.Key("country");
        w.String(u.FCountry);
        w.Key("headimgurl");
        w.String(u.FHeadimgURL);
        w.Key("subscribe_time");
        w.Int(u.FSubscribeTime);
        w.Key("unionid");
        w.String(u.FUnionID);
        w.Key("remark");
        w.String(u.FRemark);
        w.Key("groupid");
        w.Int(u.FGroupID);
        w.Key("tagid_list");
        w.BeginArray();
        for (int32_t tag : u.FTagidList) w.Int(tag);
        w.EndArray();
        w.Key("subscribe_scene");
        w.String(u.FSubscribeScene);
        w.Key("qr_scene");
        w.Int(u.FQRScene);
        w.Key("qr_scene_str");
        w.String(u.FQRSceneStr);
        w.EndObject();
    }
    w.EndArray();
    return out;
}

TWechatUser TWechatRequest::GetUserInfo(const std::string& AOpenID) {
    const http::Value answer = GetJson("user/info", "openid=" + URLEncode(AOpenID) + "&lang=zh_CN");
    return FErrcode == 0 ? UserFromJson(answer) : TWechatUser{};
}

std::vector<std::string> TWechatRequest::GetUserOpenIdList(TWechatUserType AUserType) {
    std::vector<std::string> ids;
    std::string next;
    for (;;) {
        http::Value answer;
        if (AUserType == utBlocked) {
            http::Value body = http::Value::NewRecord();
            body.MutableRecord().SetText("begin_openid", next);
            answer = PostJson("tags/members/getblacklist", JsonOf(body));
        } else {
            answer = GetJson("user/get", "next_openid=" + URLEncode(next));
        }
        if (FErrcode != 0) break;
        const http::Array& page = answer["data"]["openid"].AsArray();
        for (const http::Value& id : page) ids.push_back(id.AsText());
        const std::string following = answer["next_openid"].AsText();
        // The last page names its own last id; the page after it is empty.
        if (page.Empty() || following.empty() || following == next) break;
        next = following;
    }
    return ids;
}

std::vector<TWechatUser> TWechatRequest::GetUserList(const std::vector<std::string>& AOpenIdList) {
    std::vector<TWechatUser> users;
    users.reserve(AOpenIdList.size());
    FErrcode = 0;
    for (std::size_t from = 0; from < AOpenIdList.size(); from += kWechatBatchGetMax) {
        http::Value body = http::Value::NewRecord();
        http::Array& list = body.MutableRecord().NewArray("user_list");
        for (std::size_t i = from; i < std::min(AOpenIdList.size(), from + kWechatBatchGetMax); ++i) {
            http::Value item = http::Value::NewRecord();
            item.MutableRecord().SetText("openid", AOpenIdList[i]);
            item.MutableRecord().SetText("lang", "zh_CN");
            list.Add(std::move(item));
        }
        const http::Value answer = PostJson("user/info/batchget", JsonOf(body));
        if (FErrcode != 0) break;
        for (const http::Value& user : answer["user_info_list"].AsArray())
            users.push_back(UserFromJson(user));
        if (FProgress) FProgress(users.size(), AOpenIdList.size());
    }
    return users;
}

std::vector<TWechatUser> TWechatRequest::GetUserList(TWechatUserType AUserType) {
    const std::vector<std::string> ids = GetUserOpenIdList(AUserType);
    if (FErrcode != 0) return {};
    if (FProgress) FProgress(0, ids.size());
    std::vector<TWechatUser> users = GetUserList(ids);
    for (TWechatUser& user : users) user.FBlocked = AUserType == utBlocked ? 1 : 0;
    return users;
}

bool TWechatRequest::BatchBlacklist(const std::vector<std::string>& AOpenIdList,
                                    TWechatBlacklistAction AAction) {
    http::Value body = http::Value::NewRecord();
    body.MutableRecord().Set("openid_list", TextArray(AOpenIdList));
    PostJson(AAction == baAdd ? "tags/members/batchblacklist" : "tags/members/batchunblacklist",
             JsonOf(body));
    return FErrcode == 0;
}

bool TWechatRequest::UpdateRemark(const std::string& AOpenID, const std::string& ARemark) {
    http::Value body = http::Value::NewRecord();
    body.MutableRecord().SetText("openid", AOpenID);
    body.MutableRecord().SetText("remark", ARemark);
    PostJson("user/info/updateremark", JsonOf(body));
    return FErrcode == 0;
}

std::string TWechatRequest::BuildQRCode(TWechatQRCodeType AQRCodeType, const std::string& AScene,
                                        int32_t AExpireSeconds) {
    http::Value body = http::Value::NewRecord();
    http::Record& r = body.MutableRecord();
    // A scene given as text: the platform's names of the text forms of both code types.
    if (AQRCodeType == QR_SCENE) r.SetInteger("expire_seconds", AExpireSeconds);
    r.SetText("action_name", AQRCodeType == QR_SCENE ? "QR_STR_SCENE" : "QR_LIMIT_STR_SCENE");
    r.NewRecord("action_info").NewRecord("scene").SetText("scene_str", AScene);
    const http::Value answer = PostJson("qrcode/create", JsonOf(body));
    if (FErrcode != 0) return {};
    return GetBinary(FTransport.QRCodeUrl + "?ticket=" + URLEncode(answer["ticket"].AsText()));
}

TWechatTag TWechatRequest::CreateTag(const std::string& ATagName) {
    http::Value body = http::Value::NewRecord();
    body.MutableRecord().NewRecord("tag").SetText("name", ATagName);
    const http::Value answer = PostJson("tags/create", JsonOf(body));
    return FErrcode == 0 ? TagFromJson(answer["tag"]) : TWechatTag{};
}

std::vector<TWechatTag> TWechatRequest::GetTags() {
    std::vector<TWechatTag> tags;
    const http::Value answer = GetJson("tags/get");
    for (const http::Value& tag : answer["tags"].AsArray()) tags.push_back(TagFromJson(tag));
    return tags;
}

bool TWechatRequest::DeleteTag(int32_t ATagId) {
    http::Value body = http::Value::NewRecord();
    body.MutableRecord().NewRecord("tag").SetInteger("id", ATagId);
    PostJson("tags/delete", JsonOf(body));
    return FErrcode == 0;
}

bool TWechatRequest::UpdateTag(int32_t ATagId, const std::string& ANewName) {
    http::Value body = http::Value::NewRecord();
    http::Record& tag = body.MutableRecord().NewRecord("tag");
    tag.SetInteger("id", ATagId);
    tag.SetText("name", ANewName);
    PostJson("tags/update", JsonOf(body));
    return FErrcode == 0;
}

bool TWechatRequest::BatchTagging(TWechatTagAction AAction, const std::vector<std::string>& AOpenIdList,
                                  int32_t ATagId) {
    http::Value body = http::Value::NewRecord();
    body.MutableRecord().Set("openid_list", TextArray(AOpenIdList));
    body.MutableRecord().SetInteger("tagid", ATagId);
    PostJson(AAction == taAdd ? "tags/members/batchtagging" : "tags/members/batchuntagging", JsonOf(body));
    return FErrcode == 0;
}

bool TWechatRequest::SetIndustry(int32_t AIndustryId1, int32_t AIndustryId2) {
    http::Value body = http::Value::NewRecord();
    body.MutableRecord().SetText("industry_id1", std::to_string(AIndustryId1));
    body.MutableRecord().SetText("industry_id2", std::to_string(AIndustryId2));
    PostJson("template/api_set_industry", JsonOf(body));
    return FErrcode == 0;
}

TWechatIndustry TWechatRequest::GetIndustry() {
    const http::Value answer = GetJson("template/get_industry");
    TWechatIndustry industry;
    if (FErrcode != 0) return industry;
    industry.FPrimaryFirstClass = answer["primary_industry"]["first_class"].AsText();
    industry.FPrimarySecondClass = answer["primary_industry"]["second_class"].AsText();
    industry.FSecondaryFirstClass = answer["secondary_industry"]["first_class"].AsText();
    industry.FSecondarySecondClass = answer["secondary_industry"]["second_class"].AsText();
    return industry;
}

bool TWechatRequest::SendTemplateMessage(const std::string& AContent) {
    PostJson("message/template/send", AContent);
    return FErrcode == 0;
}

std::vector<TWechatTemplate> TWechatRequest::GetTemplates() {
    std::vector<TWechatTemplate> templates;
    const http::Value answer = GetJson("template/get_all_private_template");
    for (const http::Value& t : answer["template_list"].AsArray())
        templates.push_back({t["template_id"].AsText(), t["title"].AsText(), t["primary_industry"].AsText(),
                             t["deputy_industry"].AsText(), t["content"].AsText(), t["example"].AsText()});
    return templates;
}

std::string TWechatRequest::GetTemplateId(const std::string& AShortId) {
    http::Value body = http::Value::NewRecord();
    body.MutableRecord().SetText("template_id_short", AShortId);
    const http::Value answer = PostJson("template/api_add_template", JsonOf(body));
    return FErrcode == 0 ? answer["template_id"].AsText() : std::string();
}

bool TWechatRequest::DeletePrivateTemplate(const std::string& ATemplateId) {
    http::Value body = http::Value::NewRecord();
    body.MutableRecord().SetText("template_id", ATemplateId);
    PostJson("template/del_private_template", JsonOf(body));
    return FErrcode == 0;
}

std::string TWechatRequest::GetHeadImage(const std::string& AUrl, TWechatHeadImageSize ASize) {
    static constexpr const char* kSizes[] = {"46", "64", "96", "132", "0"};
    const std::size_t slash = AUrl.rfind('/');
    if (AUrl.empty() || slash == std::string::npos) {
        FErrcode = kWechatNoAnswer;
        FErrMsg = "没有头像地址";
        return {};
    }
    return GetBinary(AUrl.substr(0, slash + 1) + kSizes[ASize]);
}

bool TWechatRequest::CreateMenuFromJsonObject(const http::Value& AMenu) {
    return CreateMenuFromString(JsonOf(AMenu));
}

bool TWechatRequest::CreateMenuFromString(const std::string& AMenu) {
    PostJson("menu/create", AMenu);
    return FErrcode == 0;
}

bool TWechatRequest::DeleteMenu() {
    GetJson("menu/delete");
    return FErrcode == 0;
}

http::Value TWechatRequest::GetMenuJsonObject() {
    http::Value answer = GetJson("menu/get");
    return FErrcode == 0 ? answer : http::Value();
}

std::string TWechatRequest::GetMenuString() {
    const http::Value answer = GetMenuJsonObject();
    return answer.IsRecord() ? JsonOf(answer) : std::string();
}

bool TWechatRequest::CreateConditionalMenu(const std::string& AContent) {
    PostJson("menu/addconditional", AContent);
    return FErrcode == 0;
}

bool TWechatRequest::DeleteConditionalMenu(const std::string& AMenuId) {
    http::Value body = http::Value::NewRecord();
    body.MutableRecord().SetText("menuid", AMenuId);
    PostJson("menu/delconditional", JsonOf(body));
    return FErrcode == 0;
}

std::string TWechatRequest::TryMatchConditionalMenu(const std::string& AUserId) {
    http::Value body = http::Value::NewRecord();
    body.MutableRecord().SetText("user_id", AUserId);
    const http::Value answer = PostJson("menu/trymatch", JsonOf(body));
    return FErrcode == 0 ? JsonOf(answer) : std::string();
}

bool TWechatRequest::SendCustomMessage(const std::string& AOpenID, const std::string& AText) {
    http::Value body = http::Value::NewRecord();
    http::Record& r = body.MutableRecord();
    r.SetText("touser", AOpenID);
    r.SetText("msgtype", "text");
    r.NewRecord("text").SetText("content", AText);
    return SendCustomMessage(JsonOf(body));
}

bool TWechatRequest::SendCustomMessage(const std::string& AOpenID,
                                       const std::vector<TWechatArticle>& AArticles) {
    http::Value body = http::Value::NewRecord();
    http::Record& r = body.MutableRecord();
    r.SetText("touser", AOpenID);
    r.SetText("msgtype", "news");
    http::Array& articles = r.NewRecord("news").NewArray("articles");
    for (const TWechatArticle& a : AArticles) {
        http::Value item = http::Value::NewRecord();
        item.MutableRecord().SetText("title", a.FTitle);
        item.MutableRecord().SetText("description", a.FDescription);
        item.MutableRecord().SetText("url", a.FUrl);
        item.MutableRecord().SetText("picurl", a.FPicUrl);
        articles.Add(std::move(item));
    }
    return SendCustomMessage(JsonOf(body));
}

bool TWechatRequest::SendCustomMessage(const std::string& AContent) {
    PostJson("message/custom/send", AContent);
    return FErrcode == 0;
}

http::Value TWechatRequest::PostMedia(const std::string& AFileName, TWechatMediaType AMediaType) {
    std::ifstream file(AFileName, std::ios::binary);
    if (!file) {
        FErrcode = kWechatNoAnswer;
        FErrMsg = fmt::format("无法读取文件“{}”", AFileName);
        return {};
    }
    THttpFilePart part;
    part.FieldName = "media";
    part.FileName = AFileName.substr(AFileName.find_last_of('/') + 1);
    part.Bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    const std::string query = std::string("type=") + WechatMediaTypeName(AMediaType);
    http::Value answer = Exchange("POST", ApiUrl("media/upload", query), {}, {part});
    if (RenewAfterCredentialError()) answer = Exchange("POST", ApiUrl("media/upload", query), {}, {part});
    return answer;
}

std::string TWechatRequest::UploadTemporaryMaterial(const std::string& AFileName,
                                                    TWechatMediaType AMediaType) {
    const http::Value answer = PostMedia(AFileName, AMediaType);
    return FErrcode == 0 ? answer["media_id"].AsText() : std::string();
}

std::string TWechatRequest::GetTemporaryMaterial(const std::string& AMediaId) {
    // Videos answer JSON (their URL), every other kind the file itself.
    auto fetch = [&] {
        std::string bytes = GetBinary(ApiUrl("media/get", "media_id=" + URLEncode(AMediaId)));
        if (FErrcode != 0) return std::string();
        http::Value parsed;
        try {
            parsed = http::ParseJson(bytes);
        } catch (const std::exception&) {
            return bytes;
        }
        return CheckAnswer(parsed) ? bytes : std::string();
    };
    std::string bytes = fetch();
    if (RenewAfterCredentialError()) bytes = fetch();
    return bytes;
}

}  // namespace tessel
