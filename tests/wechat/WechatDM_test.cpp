// The WeChat data module on SQLite: the account list with its industry, the follower, tag and
// template synchronisation (updated in place, never doubled), the head-image cache, and the token
// store (a renewal is written into the account's row).
#include "wechat/WechatDM.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "WechatDMSupport.h"
#include "database/DBHelper.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;

TEST(WechatDM, AccountListStatementPerDriver) {
    const std::pair<const char*, const char*> cases[] = {
        {"MySQL", "CONCAT(b.primary_industry,b.secondary_industry) industry FROM `wechat_account` a"},
        {"SQLite", "(b.primary_industry || b.secondary_industry) industry FROM wechat_account a"},
        {"PG", "(b.primary_industry || b.secondary_industry) industry FROM wechat_account a"},
        {"MSSQL", "b.primary_industry + b.secondary_industry industry FROM wechat_account a"},
    };
    for (const auto& [driver, part] : cases) {
        const std::string sql = TWechatDM::AccountListSQL(driver);
        EXPECT_EQ(sql.rfind("SELECT a.*,", 0), 0u) << driver;
        EXPECT_NE(sql.find(part), std::string::npos) << driver << ": " << sql;
        EXPECT_NE(sql.find("LEFT JOIN wechat_industry b ON a.primary_industry_id = b.industry_id"),
                  std::string::npos);
    }
}

class WechatModuleOnSQLite : public ::testing::Test, protected test::TWechatModuleFixture {
  protected:
    WechatModuleOnSQLite()
        : TWechatModuleFixture("WXLITE", "DriverID=SQLite;Pooled=True;Database={folder}/wechat.db",
                               "wechat-sqlite.sql", 250) {}
};

TEST_F(WechatModuleOnSQLite, AccountsCarryTheirIndustry) {
    const db::DataSet accounts = FModule.Accounts();
    ASSERT_EQ(accounts.RowCount(), 2u);
    EXPECT_EQ(accounts.Value(0, "name").AsString(), "测试号");
    EXPECT_EQ(accounts.Value(0, "industry").AsString(), "IT科技互联网|电子商务");
    EXPECT_TRUE(accounts.Value(1, "industry").IsNull());
    EXPECT_THROW(FModule.FindAccount("nobody"), EWechatAccountError);
}

TEST_F(WechatModuleOnSQLite, SynchronizeFillsAndRefreshesTheTables) {
    FFake.Control("followers", R"({"count":250,"blocked":3})");
    std::vector<std::string> stages;
    const std::string cache = (FFolder.Path() / "Cache").string();
    const auto progress = [&](const std::string& AStage, std::size_t, std::size_t) {
        if (stages.empty() || stages.back() != AStage) stages.push_back(AStage);
    };
    ASSERT_EQ(FModule.Synchronize("测试号", progress, true, cache), "");
    EXPECT_EQ(stages, (std::vector<std::string>{"关注者", "黑名单", "头像"}));
    EXPECT_EQ(Open("SELECT COUNT(*) AS n FROM wechat_user WHERE blocked=0").Value(0, "n").AsInt64(), 250);
    const db::DataSet blocked = FModule.Users("测试号", utBlocked);
    ASSERT_EQ(blocked.RowCount(), 3u);
    EXPECT_EQ(blocked.Value(0, "openid").AsString(), "o0000252");  // newest first
    EXPECT_EQ(FModule.Tags("测试号").RowCount(), 2u);
    EXPECT_EQ(FModule.Templates("测试号").Value(0, "title").AsString(), "订单通知");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(cache) / "o0000007.jpg"));

    // Again after changes at the platform: rows are updated in place, a removed tag goes.
    Script("UPDATE wechat_user SET nickname='旧名字' WHERE openid='o0000001'");
    const auto before =
        Open("SELECT userid FROM wechat_user WHERE openid='o0000001'").Value(0, "userid").AsInt64();
    FFake.Control("followers", R"({"count":251,"blocked":3})");
    {
        TWechatRequest request(test::kTestAppId, test::kTestAppSecret,
                               FModule.NewRequest(FModule.FindAccount("测试号"))->FAccessToken);
        ASSERT_TRUE(request.DeleteTag(100));
    }
    ASSERT_EQ(FModule.Synchronize("测试号"), "");
    EXPECT_EQ(Open("SELECT COUNT(*) AS n FROM wechat_user").Value(0, "n").AsInt64(), 254);
    const db::DataSet one = Open("SELECT userid, nickname FROM wechat_user WHERE openid='o0000001'");
    EXPECT_EQ(one.Value(0, "userid").AsInt64(), before);
    EXPECT_EQ(one.Value(0, "nickname").AsString(), "用户1");
    EXPECT_EQ(FModule.Tags("测试号").RowCount(), 1u);

    // A failed fetch stores nothing and says why.
    FFake.Control("fail", R"({"fail":[45009]})");
    EXPECT_EQ(FModule.Synchronize("测试号"), "Errcode:45009,reach max api daily quota limit");
}

TEST_F(WechatModuleOnSQLite, ARenewedTokenIsStoredInTheAccountRow) {
    FModule.Start();  // the available account's token was never fetched: renewed at once
    for (int i = 0; i < 500; ++i) {
        if (!Open("SELECT access_token FROM wechat_account WHERE account_id=1")
                 .Value(0, "access_token")
                 .IsNull())
            break;
        std::this_thread::sleep_for(10ms);
    }
    const db::DataSet row =
        Open("SELECT access_token, expire_time, modified FROM wechat_account WHERE account_id=1");
    EXPECT_EQ(row.Value(0, "access_token").AsString().rfind("TOKEN-wx-test-app-", 0), 0u);
    EXPECT_NEAR((row.Value(0, "expire_time").AsDateTime() - Now()) * 86400, 7200, 10);
    EXPECT_TRUE(
        Open("SELECT access_token FROM wechat_account WHERE account_id=2").Value(0, "access_token").IsNull());
    EXPECT_EQ(FFake.TokenCalls(), 1);
}

}  // namespace
}  // namespace tessel
