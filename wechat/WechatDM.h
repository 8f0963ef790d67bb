// TWechatDM: the WeChat data module. It offers the API client as seven remote functions, keeps one
// renewed access token per available account (FTokenRequestDict) and copies followers, tags and
// templates into the tables of one connection definition (docs/wechat.md, docs/schema/).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/DataSet.h"
#include "wechat/Request.h"
#include "wechat/Types.h"

namespace tessel {

class TDataServer;
class TDBHelper;
class TSettings;
namespace http {
class Connection;
}

// "公众号“%s” 不存在": the account name is not in wechat_account.
class EWechatAccountError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Thread-safe: the remote functions run on many worker threads at once. Database work borrows
// workers of the process-wide pool for the module's definition (the setting ConnectionDefName of
// the section general; when that is empty, GlobalConnectionDefName as the data server copied it at
// its last start), so the pool must be running.
class TWechatDM {
  public:
    // Followers fetched so far and in all, per stage ("关注者", "黑名单", "头像").
    using TSyncProgress =
        std::function<void(const std::string& AStage, std::size_t ADone, std::size_t ATotal)>;

    TWechatDM() = default;
    ~TWechatDM();
    TWechatDM(const TWechatDM&) = delete;
    TWechatDM& operator=(const TWechatDM&) = delete;

    // The definition the module works on; "" (the default) follows the settings.
    void SetConnectionDefName(std::string AName);
    std::string ConnectionDefName() const;

    // Reads the available accounts and starts their token renewals (once; later calls do nothing
    // while active). Stop ends every renewal and forgets the accounts.
    void Start();
    void Stop();
    bool Active() const;

    // The row of the account of that exact name. Throws EWechatAccountError when there is none.
    TWechatAccount FindAccount(const std::string& AName);
    // A request for the account with its freshest token; an available account's request renews
    // through the account's token request after a credential error.
    std::unique_ptr<TWechatRequest> NewRequest(const TWechatAccount& AAccount);

    // The stored data, as the remote functions and the desktop window read it.
    db::DataSet Accounts();  // every account with its "industry" text
    db::DataSet Users(const std::string& AAccountName, TWechatUserType AUserType);  // newest first
    db::DataSet Tags(const std::string& AAccountName);
    db::DataSet Templates(const std::string& AAccountName);

    // Fetches the followers of both kinds, the tags and the templates of the account from the API
    // into the tables, and (ACacheHeadImages) the head images not yet in ACacheFolder as
    // <openid>.jpg. Returns "" or the error text of the first failed request ("Errcode:%d,%s").
    std::string Synchronize(const std::string& AAccountName, const TSyncProgress& AProgress = {},
                            bool ACacheHeadImages = false, const std::string& ACacheFolder = {});

    // The table writers of Synchronize, each in one transaction of the worker: followers are
    // updated by (account_id, openid) or added; tags and templates replace the account's rows.
    static void SaveUsers(TDBHelper& AWorker, int64_t AAccountID, const std::vector<TWechatUser>& AUsers);
    static void SaveTags(TDBHelper& AWorker, int64_t AAccountID, const std::vector<TWechatTag>& ATags);
    static void SaveTemplates(TDBHelper& AWorker, int64_t AAccountID,
                              const std::vector<TWechatTemplate>& ATemplates);

    // The account list statement of a driver (DriverID).
    static std::string AccountListSQL(const std::string& ADriverId);
    static TWechatAccount AccountFromRow(const db::DataSet& AData, std::size_t ARow);

    // The registered definition the module works on (EConnectionDefError when there is none).
    std::string DefinitionName() const;

  private:
    std::string DriverId() const;
    void StartLocked();
    std::shared_ptr<TAccessTokenRequest> TokenRequest(const TWechatAccount& AAccount);
    void StoreToken(const TAccessTokenRequest& ARequest);

    mutable std::mutex FLock;      // FTokenRequestDict, FActive
    mutable std::mutex FNameLock;  // FConnectionDefName (read while FLock is held)
    std::string FConnectionDefName;
    std::map<std::string, std::shared_ptr<TAccessTokenRequest>> FTokenRequestDict;  // by account name
    bool FActive = false;
};

// The process-wide module, created on first use.
TWechatDM& GetWechatDM();

// The transport of the section "wechat" (api_base, qrcode_url, connect_timeout, timeout).
TWechatTransport WechatTransportFromSettings(const TSettings& ASettings);

// The seven remote functions.
void fnWechatSendMessageExecute(TDataServer&, http::Connection&, const http::Value& AParam,
                                http::Value& AResult);
void fnGetWechatUsersExecute(TDataServer&, http::Connection&, const http::Value& AParam,
                             http::Value& AResult);
void fnGetUserListExecute(TDataServer&, http::Connection&, const http::Value& AParam, http::Value& AResult);
void fnGetWechatTemplatesExecute(TDataServer&, http::Connection&, const http::Value& AParam,
                                 http::Value& AResult);
void fnWechatUpdateRemarkExecute(TDataServer&, http::Connection&, const http::Value& AParam,
                                 http::Value& AResult);
void fnGetWechatTagsExecute(TDataServer&, http::Connection&, const http::Value& AParam, http::Value& AResult);
void fnWechatBatchTaggingExecute(TDataServer&, http::Connection&, const http::Value& AParam,
                                 http::Value& AResult);

// Reads the transport from the settings and adds the seven functions to
// TDataServer::Hooks().RemoteFunctions. Call once at program start, before StartListen
// (NimboDesktop always; NimboConsole when the setting WechatEnabled is on).
void InstallWechatFunctions();

}  // namespace tessel
