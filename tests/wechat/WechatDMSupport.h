// A WeChat data module on a registered definition with the WeChat tables, the process-wide worker
// pool running, and the fake API.
#pragma once

#include <fstream>
#include <sstream>

#include "FakeWechat.h"
#include "config/Settings.h"
#include "database/DataServerHooks.h"
#include "database/ObjectPooling.h"
#include "platform/db/ConnectionManager.h"
#include "server/ConnectionDefManager.h"
#include "tests/server/ServerTestSupport.h"
#include "wechat/WechatDM.h"

namespace tessel::test {

inline std::string ReadSource(const std::string& ARelative) {
    std::ifstream in(std::string(NIMBO_SOURCE_DIR) + "/" + ARelative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class TWechatModuleFixture {
  public:
    // ADefinition: the definition text ("{folder}" stands for a temporary folder); ASchema: the
    // schema file under docs/schema.
    TWechatModuleFixture(const std::string& AName, const std::string& ADefinition, const std::string& ASchema,
                         int AFollowers = 5)
        : FName(AName), FFake(AFollowers) {
        FSettings = FFolder.NewSettings();
        std::string definition = ADefinition;
        if (const auto at = definition.find("{folder}"); at != std::string::npos)
            definition.replace(at, 8, FFolder.Path().string());
        FSettings->SetConnectionDefString(AName, definition);
        RegisterConnectionDefs(nullptr, *FSettings, db::ConnectionManager::Instance());
        {
            std::lock_guard guard(ConnectionDefsLock());
            LoadConnectionDefs(TGlobal::ConnectionDefs, *FSettings);
        }
        InstallObjectPoolEvents(GetObjectPool());
        GetObjectPool().Start();
        SetWechatTransport(FFake.Transport());
        FModule.SetConnectionDefName(AName);
        Script(
            "DROP TABLE IF EXISTS wechat_user; DROP TABLE IF EXISTS wechat_group; "
            "DROP TABLE IF EXISTS wechat_template; DROP TABLE IF EXISTS wechat_account; "
            "DROP TABLE IF EXISTS wechat_industry;\n" +
            ReadSource("docs/schema/" + ASchema) +
            "\nINSERT INTO wechat_industry (industry_id, primary_industry, secondary_industry) VALUES "
            "(1, 'IT科技', '互联网|电子商务');\n"
            "INSERT INTO wechat_account (account_id, name, appid, appsecret, available, primary_industry_id) "
            "VALUES (1, '测试号', 'wx-test-app', 'test-app-secret', 1, 1);\n"
            "INSERT INTO wechat_account (account_id, name, appid, appsecret, available) "
            "VALUES (2, '停用的号', 'wx-other-app', 'other-app-secret', 0);\n");
    }
    ~TWechatModuleFixture() {
        FModule.Stop();
        GetObjectPool().Stop();
        db::ConnectionManager::Instance().RemoveDefinition(FName);
        std::lock_guard guard(ConnectionDefsLock());
        TGlobal::ConnectionDefs.clear();
    }

    void Script(const std::string& AText) {
        TPooledDBHelper worker(FName);
        worker->Script().SetSQL(AText);
        worker->Script().ExecuteAll();
    }
    db::DataSet Open(const std::string& ASQL) {
        TPooledDBHelper worker(FName);
        worker->Query().SetSQL(ASQL);
        worker->Query().Open();
        return worker->Query().Data();
    }

    std::string FName;
    TTempFolder FFolder;
    std::unique_ptr<TSettings> FSettings;
    TFakeWechat FFake;
    TWechatDM FModule;
};

}  // namespace tessel::test
