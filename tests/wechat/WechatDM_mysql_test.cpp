// The WeChat data module on MariaDB: the account list joins the industry texts, and the
// synchronisation writes the tables (scripts/test-services.sh gives the server; skipped without).
#include "wechat/WechatDM.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "WechatDMSupport.h"

namespace tessel {
namespace {

std::string Env(const char* AName) {
    const char* value = std::getenv(AName);
    return value ? value : "";
}

TEST(WechatModuleOnMySQL, AccountsAndSynchronize) {
    if (Env("NIMBO_MYSQL_PORT").empty()) GTEST_SKIP() << "no MariaDB server (NIMBO_MYSQL_PORT unset)";
    test::TWechatModuleFixture fixture(
        "WXMY",
        "DriverID=MySQL;Pooled=True;Server=" + Env("NIMBO_MYSQL_HOST") + ";Port=" + Env("NIMBO_MYSQL_PORT") +
            ";Database=" + Env("NIMBO_MYSQL_DATABASE") + ";User_Name=" + Env("NIMBO_MYSQL_USER") +
            ";Password=" + Env("NIMBO_MYSQL_PASSWORD"),
        "wechat-mariadb.sql", 120);
    const db::DataSet accounts = fixture.Open(TWechatDM::AccountListSQL("MySQL") + " ORDER BY a.account_id");
    ASSERT_EQ(accounts.RowCount(), 2u);
    EXPECT_EQ(accounts.Value(0, "industry").AsString(), "IT科技互联网|电子商务");
    EXPECT_EQ(fixture.FModule.Accounts().RowCount(), 2u);
    ASSERT_EQ(fixture.FModule.Synchronize("测试号"), "");
    EXPECT_EQ(fixture.FModule.Users("测试号", utNormal).RowCount(), 120u);
    EXPECT_EQ(fixture.FModule.Users("测试号", utBlocked).Value(0, "openid").AsString(), "o0000121");
    fixture.Script(
        "DROP TABLE wechat_user; DROP TABLE wechat_group; DROP TABLE wechat_template; "
        "DROP TABLE wechat_account; DROP TABLE wechat_industry;");
}

}  // namespace
}  // namespace tessel
