#include "wechat/WechatDM.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "config/Settings.h"
#include "database/DBHelper.h"
#include "database/ObjectPooling.h"
#include "database/ParamsOptionsHelper.h"
#include "platform/http/Connection.h"
#include "platform/http/JsonRpc.h"
#include "platform/http/Value.h"
#include "server/ConnectionDefManager.h"
#include "server/DataServer.h"
#include "server/Global.h"
#include "server/HttpLogConnection.h"
#include "server/LogWriter.h"
#include "system/LogMask.h"
#include "system/Utils.h"

namespace tessel {

namespace {

using Clock = std::chrono::steady_clock;

std::string Trim(std::string_view AText) {
    const std::size_t from = AText.find_first_not_of(" \t\r\n");
    if (from == std::string_view::npos) return {};
    return std::string(AText.substr(from, AText.find_last_not_of(" \t\r\n") + 1 - from));
}

void LogQuietly(TLogType AType, const std::string& AText) noexcept {
    try {
        GetLogWriter().Write(AType, AText);
    } catch (...) {
        // A renewal never fails because of its log line.
    }
}

void LogFor(TDataServer& AServer, http::Connection& AConnection, TLogType AType, const std::string& AText) {
    try {
        const THttpLogConnection sender(AConnection, AServer.SessionUserName(AConnection));
        GetLogWriter().Log(&sender, AType, AText);
    } catch (...) {
        // A call never fails because of its log line.
    }
}

std::string Text(const db::DataSet& AData, std::size_t ARow, std::string_view AField) {
    const int at = AData.FindField(AField);
    if (at < 0) return {};
    const db::Variant& v = AData.Value(ARow, static_cast<std::size_t>(at));
    return v.IsNull() ? std::string() : v.AsString();
}

int64_t Number(const db::DataSet& AData, std::size_t ARow, std::string_view AField) {
    const int at = AData.FindField(AField);
    if (at < 0) return 0;
    const db::Variant& v = AData.Value(ARow, static_cast<std::size_t>(at));
    if (v.IsNull()) return 0;
    try {
        return v.AsInt64();
    } catch (const std::exception&) {
        return 0;
    }
}

TDateTime Moment(const db::DataSet& AData, std::size_t ARow, std::string_view AField) {
    const int at = AData.FindField(AField);
    if (at < 0) return 0;
    const db::Variant& v = AData.Value(ARow, static_cast<std::size_t>(at));
    if (v.IsNull()) return 0;
    try {
        return v.AsDateTime();
    } catch (const std::exception&) {
        return 0;
    }
}

void Bind(db::Params& AParams, std::string_view AName, db::Variant AValue, std::size_t ARow = 0) {
    AParams.ParamByName(AName).SetValue(std::move(AValue), ARow);
}

std::string JoinTags(const std::vector<int32_t>& ATags) {
    std::string out;
    for (int32_t tag : ATags) out += (out.empty() ? "" : ",") + std::to_string(tag);
    return out;
}

// The stopwatch and the ltInfo line "耗时 %d ms %s" of every call, on every path.
class TCallFrame {
  public:
    TCallFrame(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam)
        : FServer(AServer), FConnection(AConnection), FParam(AParam) {}
    ~TCallFrame() {
        if (!GetLogWriter().Needed(ltInfo)) return;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - FStart).count();
        std::string json;
        try {
            http::JsonWriter writer(json);
            writer.WriteValue(http::Value::NewRecord(FParam.AsRecord()));
        } catch (...) {
        }
        LogFor(FServer, FConnection, ltInfo,
               fmt::format("耗时 {} ms {}", ms, ClipLogText(MaskJsonSecrets(json))));
    }

  private:
    TDataServer& FServer;
    http::Connection& FConnection;
    const http::Value& FParam;
    Clock::time_point FStart = Clock::now();
};

void AnswerRequest(http::Record& AResult, const TBaseRequest& ARequest) {
    AResult.SetInteger("ErrCode", ARequest.FErrcode);
    AResult.SetText("ErrMsg", ARequest.ErrorText());
}

// An API failure: the answer carries it; the log line names the account and the (masked) URL.
void LogApiFailure(TDataServer& AServer, http::Connection& AConnection, const std::string& AFunction,
                   const std::string& AAccount, const TBaseRequest& ARequest) {
    if (ARequest.FErrcode == 0) return;
    LogFor(
        AServer, AConnection, ltError,
        fmt::format("{}: 公众号“{}” {} {}", AFunction, AAccount, ARequest.ErrorText(), ARequest.LastUrl()));
}

http::Value DataOf(const db::DataSet& AData) {
    http::Value json = TDataSetHelper::ToJSONObject(AData, false);
    return json.AsRecord()["data"];
}

std::vector<std::string> SplitIds(const std::string& AText) {
    std::vector<std::string> ids;
    std::size_t from = 0;
    while (from <= AText.size()) {
        const std::size_t comma = AText.find(',', from);
        std::string id =
            Trim(AText.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (!id.empty()) ids.push_back(std::move(id));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return ids;
}

}  // namespace

// ---- TWechatDM ---------------------------------------------------------------------------------

TWechatDM::~TWechatDM() {
    Stop();
}

void TWechatDM::SetConnectionDefName(std::string AName) {
    std::lock_guard lock(FNameLock);
    FConnectionDefName = std::move(AName);
}

std::string TWechatDM::ConnectionDefName() const {
    std::lock_guard lock(FNameLock);
    return FConnectionDefName;
}

std::string TWechatDM::DefinitionName() const {
    std::string name = ConnectionDefName();
    if (name.empty()) name = GetSettings().ConnectionDefName();
    if (name.empty()) name = TGlobal::ConnectionDefName;  // the server-wide definition of the last start
    if (name.empty())
        throw EConnectionDefError("微信模块没有数据库连接：请设置 [general] connection_def_name");
    TConnectionDef def;
    std::lock_guard lock(ConnectionDefsLock());
    CheckConnectionDef(def, name);
    return def.Name;
}

std::string TWechatDM::DriverId() const {
    TConnectionDef def;
    const std::string name = DefinitionName();
    std::lock_guard lock(ConnectionDefsLock());
    CheckConnectionDef(def, name);
    return def.DriverID;
}

std::string TWechatDM::AccountListSQL(const std::string& ADriverId) {
    const std::string driver = UpperCase(ADriverId);
    const std::string join =
        " FROM wechat_account a LEFT JOIN wechat_industry b ON a.primary_industry_id = b.industry_id";
    if (driver == "MYSQL")
        return "SELECT a.*,CONCAT(b.primary_industry,b.secondary_industry) industry FROM `wechat_account` a "
               "LEFT JOIN wechat_industry b ON a.primary_industry_id = b.industry_id";
    // PostgreSQL has no "+" for texts: it joins them like SQLite.
    if (driver == "SQLITE" || driver == "PG")
        return "SELECT a.*,(b.primary_industry || b.secondary_industry) industry" + join;
    return "SELECT a.*,b.primary_industry + b.secondary_industry industry" + join;
}

TWechatAccount TWechatDM::AccountFromRow(const db::DataSet& AData, std::size_t ARow) {
    TWechatAccount a;
    a.FAccountID = Number(AData, ARow, "account_id");
    a.FAppid = Text(AData, ARow, "appid");
    a.FAppsecret = Text(AData, ARow, "appsecret");
    a.FToken = Text(AData, ARow, "token");
    a.FEncodingAESKey = Text(AData, ARow, "encoding_aes_key");
    a.FPrimaryIndustryID = static_cast<int32_t>(Number(AData, ARow, "primary_industry_id"));
    a.FSecondaryIndustryID = static_cast<int32_t>(Number(AData, ARow, "secondary_industry_id"));
    a.FWechatID = Text(AData, ARow, "wechat_id");
    a.FName = Text(AData, ARow, "name");
    a.FServer = Text(AData, ARow, "server");
    a.FExpireTime = Moment(AData, ARow, "expire_time");
    a.FModified = Moment(AData, ARow, "modified");
    a.FAccessToken = Text(AData, ARow, "access_token");
    a.FRemark = Text(AData, ARow, "remark");
    a.FAvailable = static_cast<uint8_t>(Number(AData, ARow, "available"));
    return a;
}

void TWechatDM::Start() {
    std::lock_guard lock(FLock);
    if (!FActive) StartLocked();
}

void TWechatDM::StartLocked() {
    std::vector<TWechatAccount> accounts;
    {
        TPooledDBHelper worker(DefinitionName());
        db::Query& query = worker->Query();
        query.SetSQL("SELECT * FROM wechat_account WHERE available=1");
        query.Open();
        for (std::size_t r = 0; r < query.Data().RowCount(); ++r)
            accounts.push_back(AccountFromRow(query.Data(), r));
    }
    FActive = true;
    for (const TWechatAccount& account : accounts) (void)TokenRequest(account);
}

void TWechatDM::Stop() {
    std::map<std::string, std::shared_ptr<TAccessTokenRequest>> requests;
    {
        std::lock_guard lock(FLock);
        requests.swap(FTokenRequestDict);
        FActive = false;
    }
    // Each stops its timer (waiting for a running renewal); a request in flight keeps its own.
    for (auto& [name, request] : requests) request->Stop();
    requests.clear();
}

bool TWechatDM::Active() const {
    std::lock_guard lock(FLock);
    return FActive;
}

// Under FLock.
std::shared_ptr<TAccessTokenRequest> TWechatDM::TokenRequest(const TWechatAccount& AAccount) {
    if (AAccount.FAvailable != 1) return nullptr;
    auto found = FTokenRequestDict.find(AAccount.FName);
    if (found != FTokenRequestDict.end() && found->second->FAppId == AAccount.FAppid) return found->second;
    auto request = std::make_shared<TAccessTokenRequest>(AAccount.FAppid, AAccount.FAppsecret,
                                                         AAccount.FAccessToken, AAccount.FExpireTime);
    request->FTokenUpdateEvent = [this](const TAccessTokenRequest& ASender) { StoreToken(ASender); };
    const std::string name = AAccount.FName;
    request->FRenewFailedEvent = [name](const TAccessTokenRequest& ASender, const std::string& AText) {
        LogQuietly(ltError,
                   fmt::format("公众号“{}”的 access_token 更新失败: {} {}", name, AText, ASender.LastUrl()));
    };
    FTokenRequestDict[AAccount.FName] = request;
    request->Start();
    return request;
}

void TWechatDM::StoreToken(const TAccessTokenRequest& ARequest) {
    try {
        TPooledDBHelper worker(DefinitionName());
        db::Query& query = worker->Query();
        query.SetSQL(
            "UPDATE wechat_account SET access_token "
            "=:access_token,expire_time=:expire_time,modified=:modified "
            "WHERE appid=:appid");
        Bind(query.Parameters(), "access_token", db::Variant(ARequest.AccessToken()));
        Bind(query.Parameters(), "expire_time", db::Variant::DateTime(ARequest.ExpireTime()));
        Bind(query.Parameters(), "modified", db::Variant::DateTime(Now()));
        Bind(query.Parameters(), "appid", db::Variant(ARequest.FAppId));
        query.Execute();
    } catch (const std::exception& e) {
        LogQuietly(ltError, fmt::format("公众号 {} 的 access_token 未能保存: {}", ARequest.FAppId, e.what()));
    }
}

TWechatAccount TWechatDM::FindAccount(const std::string& AName) {
    std::optional<TWechatAccount> account;
    {
        TPooledDBHelper worker(DefinitionName());
        db::Query& query = worker->Query();
        query.SetSQL("SELECT * FROM wechat_account WHERE name=:name");
        Bind(query.Parameters(), "name", db::Variant(AName));
        query.Open();
        if (query.Data().RowCount() > 0) account = AccountFromRow(query.Data(), 0);
    }
    if (!account) throw EWechatAccountError(fmt::format("公众号“{}” 不存在", AName));
    return *account;
}

std::unique_ptr<TWechatRequest> TWechatDM::NewRequest(const TWechatAccount& AAccount) {
    std::lock_guard lock(FLock);
    if (!FActive) StartLocked();
    const std::shared_ptr<TAccessTokenRequest> token = TokenRequest(AAccount);
    std::string current = token ? token->AccessToken() : std::string();
    if (current.empty()) current = AAccount.FAccessToken;
    auto request = std::make_unique<TWechatRequest>(AAccount.FAppid, AAccount.FAppsecret, current);
    if (token) request->FRenewToken = [token](const std::string& AStale) { return token->Renew(AStale); };
    return request;
}

db::DataSet TWechatDM::Accounts() {
    const std::string sql = AccountListSQL(DriverId());
    TPooledDBHelper worker(DefinitionName());
    db::Query& query = worker->Query();
    query.SetSQL(sql);
    query.Open();
    return query.Data();
}

db::DataSet TWechatDM::Users(const std::string& AAccountName, TWechatUserType AUserType) {
    TPooledDBHelper worker(DefinitionName());
    db::Query& query = worker->Query();
    query.SetSQL(
        "SELECT "
        "a.userid,a.openid,a.nickname,a.country,a.province,a.city,a.sex,a.language,a.headimgurl,a.groupid,"
        "a.subscribe,a.subscribe_time,a.subscribe_scene,a.unionid,a.qr_scene,a.qr_scene_str,a.remark,a."
        "modified,"
        "b.name group_name FROM wechat_user a LEFT JOIN wechat_group b ON a.account_id = b.account_id AND "
        "b.id=a.groupid INNER JOIN wechat_account c ON a.account_id = c.account_id WHERE a.blocked = "
        ":blocked AND "
        "c.name=:name ORDER BY a.subscribe_time DESC");
    Bind(query.Parameters(), "blocked", db::Variant(AUserType == utBlocked ? 1 : 0));
    Bind(query.Parameters(), "name", db::Variant(AAccountName));
    query.Open();
    return query.Data();
}

db::DataSet TWechatDM::Tags(const std::string& AAccountName) {
    TPooledDBHelper worker(DefinitionName());
    db::Query& query = worker->Query();
    query.SetSQL(
        "SELECT a.id,a.name,a.count FROM wechat_group a INNER JOIN wechat_account b ON a.account_id = "
        "b.account_id "
        "WHERE b.name=:name");
    Bind(query.Parameters(), "name", db::Variant(AAccountName));
    query.Open();
    return query.Data();
}

db::DataSet TWechatDM::Templates(const std::string& AAccountName) {
    TPooledDBHelper worker(DefinitionName());
    db::Query& query = worker->Query();
    query.SetSQL(
        "SELECT a.* FROM wechat_template a INNER JOIN wechat_account b ON a.account_id = b.account_id WHERE "
        "b.name=:name ");
    Bind(query.Parameters(), "name", db::Variant(AAccountName));
    query.Open();
    return query.Data();
}

void TWechatDM::SaveUsers(TDBHelper& AWorker, int64_t AAccountID, const std::vector<TWechatUser>& AUsers) {
    if (AUsers.empty()) return;
    std::set<std::string> stored;
    db::Query& query = AWorker.Query();
    query.SetSQL("SELECT openid FROM wechat_user WHERE account_id=:account_id");
    Bind(query.Parameters(), "account_id", db::Variant(AAccountID));
    query.Open();
    for (std::size_t r = 0; r < query.Data().RowCount(); ++r) stored.insert(Text(query.Data(), r, "openid"));
    query.Close();
    std::vector<const TWechatUser*> updates, inserts;
    for (const TWechatUser& user : AUsers) (stored.count(user.FOpenid) ? updates : inserts).push_back(&user);
    const TDateTime now = Now();
    auto run = [&](const std::string& ASQL, const std::vector<const TWechatUser*>& ARows) {
        if (ARows.empty()) return;
        query.SetSQL(ASQL);
        db::Params& p = query.Parameters();
        p.SetArraySize(static_cast<int32_t>(ARows.size()));
        for (std::size_t i = 0; i < ARows.size(); ++i) {
            const TWechatUser& u = *ARows[i];
            Bind(p, "account_id", db::Variant(AAccountID), i);
            Bind(p, "openid", db::Variant(u.FOpenid), i);
            Bind(p, "nickname", db::Variant(u.FName), i);
            Bind(p, "country", db::Variant(u.FCountry), i);
            Bind(p, "province", db::Variant(u.FProvince), i);
            Bind(p, "city", db::Variant(u.FCity), i);
            Bind(p, "sex", db::Variant(u.FSex), i);
            Bind(p, "language", db::Variant(u.FLanguage), i);
            Bind(p, "headimgurl", db::Variant(u.FHeadimgURL), i);
            Bind(p, "groupid", db::Variant(u.FGroupID), i);
            Bind(p, "tagid_list", db::Variant(JoinTags(u.FTagidList)), i);
            Bind(p, "subscribe", db::Variant(u.FSubscribe), i);
            Bind(p, "subscribe_time", db::Variant(static_cast<long long>(u.FSubscribeTime)), i);
            Bind(p, "subscribe_scene", db::Variant(u.FSubscribeScene), i);
            Bind(p, "unionid", db::Variant(u.FUnionID), i);
            Bind(p, "qr_scene", db::Variant(u.FQRScene), i);
            Bind(p, "qr_scene_str", db::Variant(u.FQRSceneStr), i);
            Bind(p, "blocked", db::Variant(static_cast<int>(u.FBlocked)), i);
            Bind(p, "remark", db::Variant(u.FRemark), i);
            Bind(p, "modified", db::Variant::DateTime(now), i);
        }
        query.Execute(static_cast<int32_t>(ARows.size()));
    };
    const bool own = !AWorker.Connection().InTransaction();
    if (own) AWorker.StartTransaction();
    try {
        run("UPDATE wechat_user SET "
            "nickname=:nickname,country=:country,province=:province,city=:city,sex=:sex,"
            "language=:language,headimgurl=:headimgurl,groupid=:groupid,tagid_list=:tagid_list,subscribe=:"
            "subscribe,"
            "subscribe_time=:subscribe_time,subscribe_scene=:subscribe_scene,unionid=:unionid,qr_scene=:qr_"
            "scene,"
            "qr_scene_str=:qr_scene_str,blocked=:blocked,remark=:remark,modified=:modified "
            "WHERE account_id=:account_id AND openid=:openid",
            updates);
        run("INSERT INTO wechat_user "
            "(account_id,openid,nickname,country,province,city,sex,language,headimgurl,"
            "groupid,tagid_list,subscribe,subscribe_time,subscribe_scene,unionid,qr_scene,qr_scene_str,"
            "blocked,"
            "remark,modified) VALUES (:account_id,:openid,:nickname,:country,:province,:city,:sex,:language,"
            ":headimgurl,:groupid,:tagid_list,:subscribe,:subscribe_time,:subscribe_scene,:unionid,:qr_scene,"
            ":qr_scene_str,:blocked,:remark,:modified)",
            inserts);
        if (own) AWorker.Commit();
    } catch (...) {
        if (own) AWorker.Rollback();
        throw;
    }
}

void TWechatDM::SaveTags(TDBHelper& AWorker, int64_t AAccountID, const std::vector<TWechatTag>& ATags) {
    db::Query& query = AWorker.Query();
    AWorker.StartTransaction();
    try {
        query.SetSQL("DELETE FROM wechat_group WHERE account_id=:account_id");
        Bind(query.Parameters(), "account_id", db::Variant(AAccountID));
        query.Execute();
        if (!ATags.empty()) {
            query.SetSQL(
                "INSERT INTO wechat_group (account_id,id,name,count) VALUES (:account_id,:id,:name,:count)");
            db::Params& p = query.Parameters();
            p.SetArraySize(static_cast<int32_t>(ATags.size()));
            for (std::size_t i = 0; i < ATags.size(); ++i) {
                Bind(p, "account_id", db::Variant(AAccountID), i);
                Bind(p, "id", db::Variant(ATags[i].Id), i);
                Bind(p, "name", db::Variant(ATags[i].Name), i);
                Bind(p, "count", db::Variant(ATags[i].Count), i);
            }
            query.Execute(static_cast<int32_t>(ATags.size()));
        }
        AWorker.Commit();
    } catch (...) {
        AWorker.Rollback();
        throw;
    }
}

void TWechatDM::SaveTemplates(TDBHelper& AWorker, int64_t AAccountID,
                              const std::vector<TWechatTemplate>& ATemplates) {
    db::Query& query = AWorker.Query();
    AWorker.StartTransaction();
    try {
        query.SetSQL("DELETE FROM wechat_template WHERE account_id=:account_id");
        Bind(query.Parameters(), "account_id", db::Variant(AAccountID));
        query.Execute();
        if (!ATemplates.empty()) {
            query.SetSQL(
                "INSERT INTO wechat_template "
                "(template_id,account_id,title,primary_industry,deputy_industry,content,"
                "example,modified) VALUES "
                "(:template_id,:account_id,:title,:primary_industry,:deputy_industry,"
                ":content,:example,:modified)");
            db::Params& p = query.Parameters();
            p.SetArraySize(static_cast<int32_t>(ATemplates.size()));
            const TDateTime now = Now();
            for (std::size_t i = 0; i < ATemplates.size(); ++i) {
                const TWechatTemplate& t = ATemplates[i];
                Bind(p, "template_id", db::Variant(t.FTemplateId), i);
                Bind(p, "account_id", db::Variant(AAccountID), i);
                Bind(p, "title", db::Variant(t.FTitle), i);
                Bind(p, "primary_industry", db::Variant(t.FPrimaryIndustry), i);
                Bind(p, "deputy_industry", db::Variant(t.FDeputyIndustry), i);
                Bind(p, "content", db::Variant(t.FContent), i);
                Bind(p, "example", db::Variant(t.FExample), i);
                Bind(p, "modified", db::Variant::DateTime(now), i);
            }
            query.Execute(static_cast<int32_t>(ATemplates.size()));
        }
        AWorker.Commit();
    } catch (...) {
        AWorker.Rollback();
        throw;
    }
}

std::string TWechatDM::Synchronize(const std::string& AAccountName, const TSyncProgress& AProgress,
                                   bool ACacheHeadImages, const std::string& ACacheFolder) {
    const TWechatAccount account = FindAccount(AAccountName);
    std::unique_ptr<TWechatRequest> request = NewRequest(account);
    std::vector<TWechatUser> everyone;
    for (const TWechatUserType type : {utNormal, utBlocked}) {
        const std::string stage = type == utNormal ? "关注者" : "黑名单";
        request->FProgress = [&](std::size_t ADone, std::size_t ATotal) {
            if (AProgress) AProgress(stage, ADone, ATotal);
        };
        std::vector<TWechatUser> users = request->GetUserList(type);
        if (request->FErrcode != 0) return request->ErrorText();
        everyone.insert(everyone.end(), users.begin(), users.end());
    }
    request->FProgress = {};
    const std::vector<TWechatTag> tags = request->GetTags();
    if (request->FErrcode != 0) return request->ErrorText();
    const std::vector<TWechatTemplate> templates = request->GetTemplates();
    if (request->FErrcode != 0) return request->ErrorText();
    {
        TPooledDBHelper worker(DefinitionName());
        SaveUsers(*worker, account.FAccountID, everyone);
        SaveTags(*worker, account.FAccountID, tags);
        SaveTemplates(*worker, account.FAccountID, templates);
    }
    if (ACacheHeadImages && !ACacheFolder.empty()) {
        namespace fs = std::filesystem;
        fs::create_directories(ACacheFolder);
        std::size_t done = 0;
        for (const TWechatUser& user : everyone) {
            ++done;
            const fs::path file = fs::path(ACacheFolder) / (user.FOpenid + ".jpg");
            if (user.FHeadimgURL.empty() || user.FOpenid.find('/') != std::string::npos || fs::exists(file))
                continue;
            const std::string image = request->GetHeadImage(user.FHeadimgURL, hi64);
            if (request->FErrcode == 0 && !image.empty()) std::ofstream(file, std::ios::binary) << image;
            if (AProgress) AProgress("头像", done, everyone.size());
        }
    }
    return {};
}

TWechatDM& GetWechatDM() {
    static TWechatDM module;
    return module;
}

TWechatTransport WechatTransportFromSettings(const TSettings& ASettings) {
    TWechatTransport t;
    const std::string base = Trim(ASettings.WechatApiBase());
    if (!base.empty()) t.ApiBase = base;
    const std::string qrcode = Trim(ASettings.WechatQRCodeUrl());
    if (!qrcode.empty()) t.QRCodeUrl = qrcode;
    t.ConnectTimeout = std::chrono::seconds(std::clamp(ASettings.WechatConnectTimeout(), 1, 300));
    t.Timeout = std::chrono::seconds(std::clamp(ASettings.WechatTimeout(), 1, 600));
    return t;
}

// ---- the remote functions ----------------------------------------------------------------------

namespace {

// The common frame: session check (false answered), stopwatch and log line, the account, the
// result record. AWork fills the record; errors escape to the client as the call's error.
template <typename TWork>
void WechatCall(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                http::Value& AResult, TWork&& AWork) {
    if (!AServer.CheckSession(AConnection, AParam)) {
        AResult = http::Value::Boolean(false);
        return;
    }
    const TCallFrame frame(AServer, AConnection, AParam);
    AResult = http::Value::NewRecord();
    const http::Record& param = AParam.AsRecord();
    const TWechatAccount account = GetWechatDM().FindAccount(param.AsText("AccountName"));
    AWork(account, param, AResult.MutableRecord());
}

}  // namespace

void fnWechatSendMessageExecute(TDataServer& AServer, http::Connection& AConnection,
                                const http::Value& AParam, http::Value& AResult) {
    WechatCall(AServer, AConnection, AParam, AResult,
               [&](const TWechatAccount& AAccount, const http::Record& AIn, http::Record& AOut) {
                   auto request = GetWechatDM().NewRequest(AAccount);
                   if (AIn.AsInteger("MessageType") != 0)
                       request->SendTemplateMessage(AIn.AsText("JsonContent"));
                   else
                       request->SendCustomMessage(AIn.AsText("JsonContent"));
                   AnswerRequest(AOut, *request);
                   LogApiFailure(AServer, AConnection, "WechatSendMessage", AAccount.FName, *request);
               });
}

void fnGetWechatUsersExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                             http::Value& AResult) {
    WechatCall(AServer, AConnection, AParam, AResult,
               [&](const TWechatAccount& AAccount, const http::Record& AIn, http::Record& AOut) {
                   const TWechatUserType type = AIn.AsInteger("UserType") == 1 ? utBlocked : utNormal;
                   AOut.Set("data", DataOf(GetWechatDM().Users(AAccount.FName, type)));
               });
}

void fnGetUserListExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                          http::Value& AResult) {
    WechatCall(AServer, AConnection, AParam, AResult,
               [&](const TWechatAccount& AAccount, const http::Record& AIn, http::Record& AOut) {
                   auto request = GetWechatDM().NewRequest(AAccount);
                   const std::vector<TWechatUser> users =
                       request->GetUserList(AIn.AsInteger("UserType") == 1 ? utBlocked : utNormal);
                   AnswerRequest(AOut, *request);
                   if (request->FErrcode == 0) AOut.SetText("UserList", TWechatRequest::UsersToJson(users));
                   LogApiFailure(AServer, AConnection, "GetUserList", AAccount.FName, *request);
               });
}

void fnGetWechatTemplatesExecute(TDataServer& AServer, http::Connection& AConnection,
                                 const http::Value& AParam, http::Value& AResult) {
    WechatCall(AServer, AConnection, AParam, AResult,
               [&](const TWechatAccount& AAccount, const http::Record&, http::Record& AOut) {
                   AOut.SetInteger("ErrCode", 0);
                   AOut.SetText("ErrMsg", "Errcode:0,");
                   AOut.Set("data", DataOf(GetWechatDM().Templates(AAccount.FName)));
               });
}

void fnWechatUpdateRemarkExecute(TDataServer& AServer, http::Connection& AConnection,
                                 const http::Value& AParam, http::Value& AResult) {
    WechatCall(AServer, AConnection, AParam, AResult,
               [&](const TWechatAccount& AAccount, const http::Record& AIn, http::Record& AOut) {
                   auto request = GetWechatDM().NewRequest(AAccount);
                   const std::string openid = AIn.AsText("OpenID");
                   const std::string remark = AIn.AsText("Remark");
                   if (request->UpdateRemark(openid, remark)) {
                       TPooledDBHelper worker(GetWechatDM().DefinitionName());
                       db::Query& query = worker->Query();
                       query.SetSQL("UPDATE wechat_user SET remark=:remark WHERE openid=:openid ");
                       Bind(query.Parameters(), "remark", db::Variant(remark));
                       Bind(query.Parameters(), "openid", db::Variant(openid));
                       query.Execute();
                   }
                   AnswerRequest(AOut, *request);
                   LogApiFailure(AServer, AConnection, "WechatUpdateRemark", AAccount.FName, *request);
               });
}

void fnGetWechatTagsExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                            http::Value& AResult) {
    WechatCall(AServer, AConnection, AParam, AResult,
               [&](const TWechatAccount& AAccount, const http::Record&, http::Record& AOut) {
                   AOut.SetInteger("ErrCode", 0);
                   AOut.SetText("ErrMsg", "Errcode:0,");
                   AOut.Set("data", DataOf(GetWechatDM().Tags(AAccount.FName)));
               });
}

void fnWechatBatchTaggingExecute(TDataServer& AServer, http::Connection& AConnection,
                                 const http::Value& AParam, http::Value& AResult) {
    WechatCall(AServer, AConnection, AParam, AResult,
               [&](const TWechatAccount& AAccount, const http::Record& AIn, http::Record& AOut) {
                   auto request = GetWechatDM().NewRequest(AAccount);
                   const TWechatTagAction action = AIn.AsInteger("TagAction") == 1 ? taRemove : taAdd;
                   const int32_t tag = AIn.AsInteger("TagId");
                   const std::vector<std::string> ids = SplitIds(AIn.AsText("OpenIdList"));
                   if (request->BatchTagging(action, ids, tag) && !ids.empty()) {
                       TPooledDBHelper worker(GetWechatDM().DefinitionName());
                       db::Query& query = worker->Query();
                       query.SetSQL(
                           "UPDATE wechat_user SET groupid=:groupid WHERE openid=:openid AND "
                           "account_id=:account_id");
                       db::Params& p = query.Parameters();
                       p.SetArraySize(static_cast<int32_t>(ids.size()));
                       for (std::size_t i = 0; i < ids.size(); ++i) {
                           Bind(p, "groupid", db::Variant(action == taAdd ? tag : 0), i);
                           Bind(p, "openid", db::Variant(ids[i]), i);
                           Bind(p, "account_id", db::Variant(AAccount.FAccountID), i);
                       }
                       worker->StartTransaction();
                       query.Execute(static_cast<int32_t>(ids.size()));
                       worker->Commit();
                   }
                   AnswerRequest(AOut, *request);
                   LogApiFailure(AServer, AConnection, "WechatBatchTagging", AAccount.FName, *request);
               });
}

void InstallWechatFunctions() {
    SetWechatTransport(WechatTransportFromSettings(GetSettings()));
    auto& functions = TDataServer::Hooks().RemoteFunctions;
    const std::pair<const char*, TRemoteFunctionHandler> entries[] = {
        {"WechatSendMessage", fnWechatSendMessageExecute},
        {"GetWechatUsers", fnGetWechatUsersExecute},
        {"GetUserList", fnGetUserListExecute},
        {"GetWechatTemplates", fnGetWechatTemplatesExecute},
        {"WechatUpdateRemark", fnWechatUpdateRemarkExecute},
        {"GetWechatTags", fnGetWechatTagsExecute},
        {"WechatBatchTagging", fnWechatBatchTaggingExecute}};
    for (const auto& [name, handler] : entries) {
        std::erase_if(functions, [&](const TRemoteFunctionEntry& AEntry) {
            return http::NamesEqual(AEntry.FunctionName, name);
        });
        functions.push_back({name, handler});
    }
}

}  // namespace tessel
