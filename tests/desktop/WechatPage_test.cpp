// The WeChat page on a SQLite module and the fake API: the account list with its industry, the
// selected account's stored followers, blocked followers, tags and templates, and the
// synchronisation (off the GUI thread, with progress, head images cached, failures shown).
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <memory>

#include "desktop/WechatPage.h"
#include "tests/wechat/WechatDMSupport.h"

using tessel::TfrmWechat;

class WechatPageTest : public QObject {
    Q_OBJECT

    std::unique_ptr<tessel::test::TWechatModuleFixture> FModule;
    std::unique_ptr<TfrmWechat> FPage;
    QString FCache;

    template <class T>
    T* Child(const char* AName) {
        T* child = FPage->findChild<T*>(AName);
        if (!child) qFatal("no child %s", AName);
        return child;
    }
    QTableWidget* Table(const char* AName) { return Child<QTableWidget>(AName); }
    QStringList Column(const char* ATable, int AColumn) {
        QStringList out;
        QTableWidget* table = Table(ATable);
        for (int r = 0; r < table->rowCount(); ++r) out << table->item(r, AColumn)->text();
        return out;
    }
    void Settle() { QTRY_VERIFY_WITH_TIMEOUT(!FPage->Busy(), 20000); }

  private slots:
    void init() {
        FModule = std::make_unique<tessel::test::TWechatModuleFixture>(
            "WXPAGE", "DriverID=SQLite;Pooled=True;Database={folder}/wechat.db", "wechat-sqlite.sql", 30);
        FModule->Script(
            "INSERT INTO wechat_group (account_id, id, name, count) VALUES (1, 2, '星标组', 1);\n"
            "INSERT INTO wechat_template (template_id, account_id, title) VALUES ('tpl-9', 1, '旧模板');\n"
            "INSERT INTO wechat_user (account_id, openid, nickname, groupid, subscribe_time, blocked) VALUES "
            "(1, 'a1', '甲', 2, 1600000000, 0), (1, 'b1', '乙', 0, 1600000100, 1), (1, 'b2', '丙', 0, "
            "1600000200, 1);\n"
            "UPDATE wechat_account SET access_token='SECRET-TOKEN' WHERE account_id=1;\n");
        FCache = QString::fromStdString((FModule->FFolder.Path() / "Cache").string());
        FPage = std::make_unique<TfrmWechat>(FModule->FModule, FCache);
        FPage->resize(900, 600);
        FPage->show();
        Settle();
    }
    void cleanup() {
        FPage.reset();
        FModule.reset();
    }

    void showsAccountsAndTheStoredData() {
        QCOMPARE(Column("sgAccounts", 0), (QStringList{"测试号", "停用的号"}));
        QCOMPARE(Column("sgAccounts", 2), (QStringList{"IT科技互联网|电子商务", ""}));
        QCOMPARE(Column("sgAccounts", 4), (QStringList{"是", "否"}));
        for (const char* table : {"sgAccounts", "sgUsers", "sgBlocked"})
            for (int c = 0; c < Table(table)->columnCount(); ++c)
                for (const QString& text : Column(table, c)) {
                    QVERIFY2(!text.contains("SECRET-TOKEN"), table);
                    QVERIFY2(!text.contains("test-app-secret"), table);
                }
        QCOMPARE(Column("sgUsers", 0), (QStringList{"甲"}));
        QCOMPARE(Column("sgUsers", 6), (QStringList{"星标组"}));
        QCOMPARE(Column("sgBlocked", 1), (QStringList{"b2", "b1"}));  // newest first
        QCOMPARE(Column("sgTags", 1), (QStringList{"星标组"}));
        QCOMPARE(Column("sgTemplates", 1), (QStringList{"旧模板"}));
        QCOMPARE(Child<QTabWidget>("pcAccount")->tabText(1), QStringLiteral("黑名单 (2)"));

        Table("sgAccounts")->setCurrentCell(1, 0);  // the other account has no rows
        Settle();
        QCOMPARE(Table("sgUsers")->rowCount(), 0);
        QCOMPARE(Table("sgTags")->rowCount(), 0);
    }

    void synchronizesFromTheApiOffTheGuiThread() {
        int progressSeen = 0;
        QObject::connect(Child<QProgressBar>("pbSync"), &QProgressBar::valueChanged,
                         [&](int) { ++progressSeen; });
        QTest::mouseClick(Child<QPushButton>("btnSync"), Qt::LeftButton);
        QVERIFY(!Child<QPushButton>("btnSync")->isEnabled());
        QVERIFY(Child<QProgressBar>("pbSync")->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(Child<QPushButton>("btnSync")->isEnabled(), 30000);
        Settle();
        QCOMPARE(Child<QLabel>("lblStatus")->text(), QStringLiteral("“测试号”已同步"));
        QVERIFY(progressSeen > 0);
        QVERIFY(!Child<QProgressBar>("pbSync")->isVisible());
        QCOMPARE(Table("sgUsers")->rowCount(), 31);  // the 30 of the API and the one stored before
        QCOMPARE(Table("sgBlocked")->rowCount(), 4);
        QCOMPARE(Column("sgTags", 1), (QStringList{"星标组", "客户"}));
        QCOMPARE(Column("sgTemplates", 1), (QStringList{"订单通知"}));
        QVERIFY(QDir(FCache).exists("o0000003.jpg"));
        QVERIFY(!Table("sgUsers")->item(0, 0)->icon().isNull());

        FModule->FFake.Control("fail", R"({"fail":[45009]})");
        QTest::mouseClick(Child<QPushButton>("btnSync"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(Child<QPushButton>("btnSync")->isEnabled(), 30000);
        Settle();
        QCOMPARE(Child<QLabel>("lblStatus")->text(),
                 QStringLiteral("同步失败: Errcode:45009,reach max api daily quota limit"));
        QCOMPARE(Table("sgUsers")->rowCount(), 31);
    }
};

QTEST_MAIN(WechatPageTest)
#include "WechatPage_test.moc"
