// The main window over a real data server on a free loopback port: start and stop following the
// server's events, the status bar and log view fed from the log writer's shared ring, Apply and
// Defaults, and adding, editing, deleting and testing connection definitions through the widgets.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "config/Settings.h"
#include "desktop/ConnectionEdit.h"
#include "desktop/MainForm.h"
#include "platform/db/ConnectionManager.h"
#include "server/DataServer.h"
#include "server/IPBlackList.h"
#include "server/LogWriter.h"
#include "system/DateTime.h"
#include "tests/desktop/DesktopTestSupport.h"
#include "tests/server/ServerTestSupport.h"

using tessel::TfrmMain;
using tessel::test::AnswerBox;
using tessel::test::WhenModal;

namespace {

std::string ReadFile(const std::filesystem::path& APath) {
    std::ifstream in(APath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

class MainFormTest : public QObject {
    Q_OBJECT

    std::unique_ptr<tessel::TTempFolder> FFolder;
    std::unique_ptr<tessel::TSettings> FSettings;
    std::unique_ptr<tessel::TDataServer> FServer;
    std::unique_ptr<TfrmMain> FWindow;

    template <class T>
    T* Child(const char* AName) {
        T* child = FWindow->findChild<T*>(AName);
        if (!child) qFatal("no child %s", AName);
        return child;
    }
    QString Log() { return Child<QPlainTextEdit>("memLog")->toPlainText(); }
    QTableWidget* Grid() { return Child<QTableWidget>("sgDBList"); }
    QString CurrentTab() {
        auto* tabs = Child<QTabWidget>("pcMain");
        return tabs->tabText(tabs->currentIndex());
    }
    int RowOf(const QString& AName) {
        for (int row = 0; row < Grid()->rowCount(); ++row)
            if (Grid()->item(row, 1)->text() == AName) return row;
        return -1;
    }
    void SetText(const char* AName, const QString& AText) {
        auto* edit = Child<QLineEdit>(AName);
        edit->selectAll();
        QTest::keyClicks(edit, AText);
        if (AText.isEmpty()) QTest::keyClick(edit, Qt::Key_Delete);
    }
    void OpenWindow() {
        FServer = std::make_unique<tessel::TDataServer>(FSettings.get());
        FWindow = std::make_unique<TfrmMain>(*FServer);
        FWindow->show();
    }
    void OpenListening() {
        OpenWindow();
        QTRY_VERIFY_WITH_TIMEOUT(FWindow->IsListening() && !FWindow->ControlBusy(), 10000);
    }
    void Stop() {
        Child<QAction>("actStop")->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!FWindow->IsListening() && !FWindow->ControlBusy(), 10000);
    }

  private slots:
    void init() {
        FFolder = std::make_unique<tessel::TTempFolder>();
        FSettings = FFolder->NewSettings();
        FSettings->SetRestartOnListenError(false);
        FSettings->SetConnectionDefString(
            "Local", "DriverID=SQLite;Name=Local;Database=" + (FFolder->Path() / "local.db").string() +
                         ";Pooled=True;EnableDelete=True;EnableUpdate=True;EnableInsert=True;EnableDDL=False;"
                         "Available=True");
        FSettings->UpdateFile();
    }
    void cleanup() {
        FWindow.reset();
        FServer.reset();
        FSettings.reset();
        FFolder.reset();
        auto& manager = tessel::db::ConnectionManager::Instance();
        for (const std::string& name : manager.DefinitionNames()) manager.RemoveDefinition(name);
    }

    void layoutTexts() {
        OpenListening();
        QCOMPARE(FWindow->windowTitle(), QStringLiteral("Nimbo Desktop"));
        auto* tabs = Child<QTabWidget>("pcMain");
        QCOMPARE(tabs->tabText(0) + tabs->tabText(1) + tabs->tabText(2),
                 QStringLiteral("日志参数设置数据库"));
        auto* inner = Child<QTabWidget>("pcSettings");
        QStringList names;
        for (int i = 0; i < inner->count(); ++i) names << inner->tabText(i);
        QCOMPARE(names, QStringList({"常规参数", "Web 服务", "短信验证", "SSL证书", "黑白名单", "雪花算法",
                                     "日志参数", "其它"}));
        const QList<QAction*> items = Child<QMenu>("mnuAdd")->actions();
        QCOMPARE(items.size(), 7);
        QCOMPARE(items.first()->text(), QStringLiteral("1.Microsoft SQL Server"));
        QCOMPARE(items.last()->text(), QStringLiteral("7.Microsoft Access"));
        QStringList headers;
        for (int i = 0; i < Grid()->columnCount(); ++i) headers << Grid()->horizontalHeaderItem(i)->text();
        QCOMPARE(headers, QStringList({"序号", "连接名(帐套名)", "数据库类型", "数据库名称", "连接池",
                                       "最大值", "删除权限", "插入权限", "更新权限", "DDL权限", "启用"}));
        QCOMPARE(Grid()->rowCount(), 1);
        QCOMPARE(Grid()->item(0, 2)->text(), QStringLiteral("SQLite"));
        QCOMPARE(Grid()->item(0, 9)->checkState(), Qt::Unchecked);  // EnableDDL=False
        QCOMPARE(Grid()->item(0, 10)->checkState(), Qt::Checked);
        auto* types = Child<QListWidget>("lstLogTypes");
        QCOMPARE(types->count(), 9);
        QCOMPARE(types->item(8)->text(), QStringLiteral("Web请求"));
        QCOMPARE(types->item(6)->checkState(), Qt::Checked);  // LogSaveTypes 127: the first seven
        QCOMPARE(types->item(7)->checkState(), Qt::Unchecked);
        for (const char* name : {"edtSecureKey", "edtMD5Salt", "edtAccessKeySecret", "edtDayuAppSecret",
                                 "edtPFXCertPassword", "edtX509CertKey"})
            QVERIFY2(Child<QLineEdit>(name)->echoMode() == QLineEdit::Password, name);
        QVERIFY(!Child<QLineEdit>("edtHttpsPort")->isEnabled());
        // The desktop fills blank index-page and content-type lists into the settings file.
        tessel::TSettings reread((FFolder->Path() / "NimboTest.ini").string());
        std::vector<std::string> list;
        reread.LoadIndexPages(list);
        QCOMPARE(list.size(), std::size_t(8));
        QCOMPARE(list.front(), std::string("default.html"));
        reread.LoadContentTypes(list);
        QCOMPARE(list.size(), std::size_t(50));
        QCOMPARE(list.back(), std::string("* = application/octet-stream"));
    }

    // Start and stop follow the server's events; the status bar reads slot 0 of the shared ring.
    void listeningAndStatusBar() {
        OpenListening();
        QVERIFY(!Child<QAction>("actStart")->isEnabled());
        QVERIFY(Child<QAction>("actStop")->isEnabled());
        {
            tessel::TRawClient client(FServer->LocalPort());
            client.Send("GET /missing HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
            client.ReadResponse();
        }
        FServer->PublishStatus();
        FWindow->RefreshLog();
        const QList<QLabel*> labels = FWindow->StatusLabels();
        QCOMPARE(labels[0]->text(), QStringLiteral("启动时间：刚刚"));
        QVERIFY(labels[1]->text().startsWith(QStringLiteral("活动时间：")));
        QCOMPARE(labels[2]->text(), QStringLiteral("通信端口：0"));
        QVERIFY(labels[3]->text().startsWith(QStringLiteral("连接总数：")));
        QVERIFY(labels[5]->text().contains(QRegularExpression("^CPU使用：\\d+%$")));
        QVERIFY2(labels[6]->text().contains(QRegularExpression("^数据流量：↑\\d+ B ↓\\d+ B，累计：↑")),
                 qPrintable(labels[6]->text()));
        QVERIFY(!labels[6]->text().startsWith(QStringLiteral("数据流量：↑0 B ")));  // the request came in
        QVERIFY(Log().contains(QStringLiteral("HTTP 服务已启动，端口")));

        Stop();
        QVERIFY(Child<QAction>("actStart")->isEnabled());
        QVERIFY(!Child<QAction>("actStop")->isEnabled());
        QCOMPARE(labels[0]->text(), QStringLiteral("启动时间：未启动"));
        QCOMPARE(labels[1]->text(), QStringLiteral("活动时间：未活动"));
        QCOMPARE(labels[4]->text(), QStringLiteral("请求次数：0"));
        // The traffic totals reached the settings file when listening stopped.
        QVERIFY(tessel::TSettings((FFolder->Path() / "NimboTest.ini").string()).DataInTotal() > 0);

        Child<QAction>("actStart")->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(FWindow->IsListening(), 10000);
        QVERIFY(!Child<QAction>("actStart")->isEnabled());
    }

    void listenErrorShowsTheDatabaseTab() {
        tessel::test::TSilentPeer taken;  // a port someone else listens on
        FSettings->SetPort(taken.Port());
        OpenWindow();
        QTRY_VERIFY_WITH_TIMEOUT(Log().contains(QStringLiteral("Listen Error：")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!FWindow->ControlBusy(), 10000);
        QCOMPARE(CurrentTab(), QStringLiteral("数据库"));
        QVERIFY(!FWindow->IsListening());
        QVERIFY(Child<QAction>("actStart")->isEnabled());
    }

    // Deleting asks first; with no definition left, start shows the database tab and the message.
    void deleteThenStartWithoutDefinitions() {
        OpenListening();
        Grid()->setCurrentCell(0, 1);
        QString question;
        {
            auto no = AnswerBox(&question, QMessageBox::No);
            QTest::mouseClick(Child<QPushButton>("btnDelete"), Qt::LeftButton);
        }
        QCOMPARE(question, QStringLiteral("确定要删除数据库连接\"Local\"的配置信息吗？"));
        QCOMPARE(Grid()->rowCount(), 1);
        {
            auto yes = AnswerBox(nullptr, QMessageBox::Yes);
            QTest::mouseClick(Child<QPushButton>("btnDelete"), Qt::LeftButton);
        }
        QCOMPARE(Grid()->rowCount(), 0);
        QCOMPARE(FSettings->ConnectionDefCount(), 0);
        QTRY_VERIFY(!tessel::db::ConnectionManager::Instance().HasDefinition("Local"));
        QCOMPARE(tessel::TGlobal::ConnectionDefs.count("LOCAL"), std::size_t(0));
        FWindow->RefreshLog();
        QVERIFY(Log().contains(QStringLiteral("删除数据库连接设置“Local”")));

        Stop();
        Child<QTabWidget>("pcMain")->setCurrentIndex(0);
        QString message;
        {
            auto ok = AnswerBox(&message);
            Child<QAction>("actStart")->trigger();
        }
        QCOMPARE(message, QStringLiteral("未设置数据库连接。"));
        QCOMPARE(CurrentTab(), QStringLiteral("数据库"));
        QVERIFY(!FWindow->ControlBusy());
        QVERIFY(!FWindow->IsListening());
    }

    // A thread-pool value that is not a number refuses the whole Apply: nothing reaches the file
    // or the settings in memory.
    void applyRefusesABadThreadPoolValue() {
        OpenListening();
        const std::filesystem::path file = FFolder->Path() / "NimboTest.ini";
        const std::string before = ReadFile(file);
        SetText("edtHttpPort", "1234");
        SetText("edtThreadPoolMax", "many");
        QString error;
        {
            auto ok = AnswerBox(&error);
            QTest::mouseClick(Child<QPushButton>("btnApply"), Qt::LeftButton);
        }
        QVERIFY2(error.contains("many"), qPrintable(error));
        QCOMPARE(ReadFile(file), before);
        QCOMPARE(FSettings->Port(), 0);
        FSettings->UpdateFile();  // a later write of other changes carries nothing of the refused Apply
        QVERIFY(ReadFile(file).find("1234") == std::string::npos);

        SetText("edtThreadPoolMax", "64");
        QTest::mouseClick(Child<QPushButton>("btnApply"), Qt::LeftButton);
        tessel::TSettings reread(file.string());
        QCOMPARE(reread.Port(), 1234);
        QCOMPARE(reread.ThreadPoolMax(), 64);
    }

    void applyConversions_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("expected");
        QTest::newRow("port not a number") << "edtHttpPort"
                                           << "x"
                                           << "Port" << 8081;
        QTest::newRow("https port") << "edtHttpsPort"
                                    << ""
                                    << "HttpsPort" << 443;
        QTest::newRow("max connections") << "edtMaxConnection"
                                         << "lots"
                                         << "MaxConnectionNumber" << 0;
        QTest::newRow("down speed") << "edtSendBytesPerSec"
                                    << "1k"
                                    << "SendBytesPerSec" << 0;
        QTest::newRow("up speed") << "edtRecvBytesPerSec"
                                  << "25"
                                  << "RecvBytesPerSec" << 25;
        QTest::newRow("idle") << "edtClientAliveTimeOut"
                              << "-"
                              << "ClientAliveTimeOut" << 0;
        QTest::newRow("token lifetime") << "edtSessionTimeout"
                                        << "?"
                                        << "SessionTimeout" << 10;
        QTest::newRow("upload size") << "edtUploadFileMaxSize"
                                     << "big"
                                     << "UploadFileMaxSize" << 0;
    }
    void applyConversions() {
        QFETCH(QString, box);
        QFETCH(QString, text);
        QFETCH(QString, setting);
        QFETCH(int, expected);
        OpenListening();
        auto* edit = Child<QLineEdit>(box.toUtf8().constData());
        edit->setText(text);  // HTTPS port is disabled: set, not typed
        QVERIFY(FWindow->Apply());
        tessel::TSettings reread((FFolder->Path() / "NimboTest.ini").string());
        const std::map<QString, int> values = {
            {"Port", reread.Port()},
            {"HttpsPort", reread.HttpsPort()},
            {"MaxConnectionNumber", reread.MaxConnectionNumber()},
            {"SendBytesPerSec", reread.SendBytesPerSec()},
            {"RecvBytesPerSec", reread.RecvBytesPerSec()},
            {"ClientAliveTimeOut", reread.ClientAliveTimeOut()},
            {"SessionTimeout", reread.SessionTimeout()},
            {"UploadFileMaxSize", reread.UploadFileMaxSize()},
        };
        QCOMPARE(values.at(setting), expected);
    }

    void applyListsAndLogTypes() {
        OpenListening();
        Child<QPlainTextEdit>("memBlackList")
            ->setPlainText("10.0.0.1\n300.1.1.1\n\n 192.168.1.2 \nhost.example");
        Child<QPlainTextEdit>("memIndexPages")->setPlainText("home.html\n\nindex.htm");
        Child<QPlainTextEdit>("memContentTypes")->setPlainText("html,htm = text/html");
        Child<QListWidget>("lstLogTypes")->item(0)->setCheckState(Qt::Unchecked);
        Child<QListWidget>("lstLogTypes")->item(8)->setCheckState(Qt::Checked);
        Child<QComboBox>("cbbDBAccessMode")->setCurrentIndex(2);
        QTest::mouseClick(Child<QPushButton>("btnApply"), Qt::LeftButton);
        QCOMPARE(FServer->BlackList().Items(), (std::vector<std::string>{"10.0.0.1", "192.168.1.2"}));
        QCOMPARE(tessel::TGlobal::DBAccessMode, tessel::amNoDefined);
        tessel::TSettings reread((FFolder->Path() / "NimboTest.ini").string());
        std::vector<std::string> list;
        reread.LoadIndexPages(list);
        QCOMPARE(list, (std::vector<std::string>{"home.html", "index.htm"}));
        reread.LoadContentTypes(list);
        QCOMPARE(list, (std::vector<std::string>{"html,htm = text/html"}));
        QCOMPARE(reread.LogSaveTypes(), 126 + 256);
        QCOMPARE(reread.GlobalDBAccessMode(), 2);

        // An empty box clears the list and its settings section.
        Child<QPlainTextEdit>("memBlackList")->clear();
        QVERIFY(FWindow->Apply());
        QCOMPARE(FServer->BlackList().Count(), 0);
        tessel::TSettings again((FFolder->Path() / "NimboTest.ini").string());
        again.LoadBlackList(list);
        QVERIFY(list.empty());
    }

    void defaultsFillTheBoxesOnly() {
        OpenListening();
        const int port = FSettings->Port();
        QTest::mouseClick(Child<QPushButton>("btnDefaults"), Qt::LeftButton);
        const std::pair<const char*, const char*> expected[] = {
            {"edtHttpPort", "9881"},        {"edtHttpsPort", "443"},         {"edtThreadPoolMax", "512"},
            {"edtMaxConnection", "4096"},   {"edtSendBytesPerSec", "10240"}, {"edtRecvBytesPerSec", "10240"},
            {"edtClientAliveTimeOut", "60"}};
        for (const auto& [box, text] : expected) QCOMPARE(Child<QLineEdit>(box)->text(), QString(text));
        QCOMPARE(Child<QComboBox>("cbbCompressionLevel")->currentIndex(), 1);
        QCOMPARE(Child<QComboBox>("cbbIPVersion")->currentIndex(), 0);
        QVERIFY(!Child<QCheckBox>("chkHttps")->isChecked());
        QCOMPARE(FSettings->Port(), port);
    }

    // Two MySQL definitions added on one day: the second gets the full date and time.
    void addTwoDefinitionsOnOneDay() {
        OpenListening();
        QAction* mysql = Child<QMenu>("mnuAdd")->actions().at(1);
        const std::string stamp = tessel::FormatDateTime("yyyymmddhhnn", tessel::Now());
        for (int i = 0; i < 2; ++i) {
            auto ok = WhenModal<tessel::TfrmConnectionEdit>([](tessel::TfrmConnectionEdit* ADialog) {
                QCOMPARE(ADialog->windowTitle(), QStringLiteral("新建"));
                QTest::mouseClick(ADialog->findChild<QPushButton*>("btnOK"), Qt::LeftButton);
            });
            mysql->trigger();
        }
        const QString first = QString::fromStdString("MySQL" + stamp.substr(0, 8));
        QCOMPARE(Grid()->rowCount(), 3);
        QCOMPARE(Grid()->item(1, 1)->text(), first);
        QCOMPARE(Grid()->item(1, 0)->text(), QStringLiteral("2"));
        QCOMPARE(Grid()->item(1, 2)->text(), QStringLiteral("MySQL Server"));
        QCOMPARE(Grid()->item(1, 5)->text(), QStringLiteral("500"));
        const QString second = Grid()->item(2, 1)->text();
        QVERIFY2(second.startsWith(first) && second.size() == first.size() + 4, qPrintable(second));
        std::string text;
        for (const auto& [name, value] : FSettings->ConnectionDefStrings())
            if (name == first.toStdString()) text = value;
        QVERIFY(text.find("CharacterSet=utf8") != std::string::npos);
        QVERIFY(text.find("MonitorBy=Custom") != std::string::npos);
        QVERIFY(text.find("EnableDelete=True") != std::string::npos);
        QCOMPARE(tessel::TGlobal::ConnectionDefs.count(first.toUpper().toStdString()), std::size_t(1));
        QVERIFY(tessel::db::ConnectionManager::Instance().HasDefinition(second.toStdString()));

        // Cancelled: nothing is added anywhere.
        {
            auto cancel = WhenModal<tessel::TfrmConnectionEdit>(
                [](tessel::TfrmConnectionEdit* ADialog) { ADialog->reject(); });
            Child<QMenu>("mnuAdd")->actions().at(5)->trigger();
        }
        QCOMPARE(Grid()->rowCount(), 3);
        QCOMPARE(FSettings->ConnectionDefCount(), 3);
    }

    void editRenamesEverywhere() {
        OpenListening();
        Grid()->setCurrentCell(0, 1);
        {
            auto ok = WhenModal<tessel::TfrmConnectionEdit>([](tessel::TfrmConnectionEdit* ADialog) {
                QCOMPARE(ADialog->windowTitle(), QStringLiteral("编辑"));
                QVERIFY(!ADialog->findChild<QComboBox*>("cbbDriverNames")->isEnabled());
                auto* name = ADialog->findChild<QLineEdit*>("edtConnDefName");
                name->selectAll();
                QTest::keyClicks(name, "Renamed");
                ADialog->findChild<QCheckBox*>("chkEnableDelete")->click();
                QTest::mouseClick(ADialog->findChild<QPushButton*>("btnOK"), Qt::LeftButton);
            });
            QTest::mouseClick(Child<QPushButton>("btnEdit"), Qt::LeftButton);
        }
        QVERIFY(Log().contains(QStringLiteral("编辑数据库连接设置，并将名称由“Local”修改为“Renamed”")));
        QCOMPARE(Grid()->item(0, 1)->text(), QStringLiteral("Renamed"));
        QCOMPARE(Grid()->item(0, 6)->checkState(), Qt::Unchecked);
        tessel::TSettings reread((FFolder->Path() / "NimboTest.ini").string());
        const tessel::TIniEntries stored = reread.ConnectionDefStrings();
        QCOMPARE(stored.size(), std::size_t(1));
        QCOMPARE(stored[0].first, std::string("Renamed"));
        QVERIFY(stored[0].second.find("EnableDelete=False") != std::string::npos);
        QVERIFY(stored[0].second.find("EnableDDL=False") != std::string::npos);  // the row's flags went in
        QCOMPARE(tessel::TGlobal::ConnectionDefs.count("LOCAL"), std::size_t(0));
        QCOMPARE(tessel::TGlobal::ConnectionDefs.count("RENAMED"), std::size_t(1));
        QTRY_VERIFY(!tessel::db::ConnectionManager::Instance().HasDefinition("Local"));
        QTRY_VERIFY(tessel::db::ConnectionManager::Instance().HasDefinition("Renamed"));

        // The same name again: the short log line.
        {
            auto ok = WhenModal<tessel::TfrmConnectionEdit>([](tessel::TfrmConnectionEdit* ADialog) {
                QTest::mouseClick(ADialog->findChild<QPushButton*>("btnOK"), Qt::LeftButton);
            });
            QTest::mouseClick(Child<QPushButton>("btnEdit"), Qt::LeftButton);
        }
        QVERIFY(Log().contains(QStringLiteral("编辑数据库连接设置“Renamed”")));
    }

    void testSucceeds() {
        OpenListening();
        Grid()->setCurrentCell(0, 1);
        QString message;
        {
            auto ok = AnswerBox(&message);
            QTest::mouseClick(Child<QPushButton>("btnTest"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!message.isEmpty(), 10000);
        }
        QCOMPARE(message, QStringLiteral("“Local”数据库连接建立成功。"));
        QVERIFY(Log().contains(message));
        QTRY_VERIFY(!tessel::ConnectionTestRunning());
    }

    // The test runs off the GUI thread against a server that does not answer: the window keeps
    // working, a second click does nothing, and the failure shows without the password.
    void testFailsWithoutBlockingAndOnlyOnce() {
        tessel::test::TSilentPeer database;
        FSettings->SetConnectionDefString(
            "Silent", "DriverID=PG;Name=Silent;Server=127.0.0.1;Port=" + std::to_string(database.Port()) +
                          ";Database=x;User_Name=u;Password=hunter2-secret;LoginTimeout=30;EnableDelete=1;"
                          "EnableInsert=1;EnableUpdate=1;EnableDDL=1;Available=1");
        OpenListening();
        const int row = RowOf("Silent");
        QVERIFY(row >= 0);
        Grid()->setCurrentCell(row, 1);
        QTest::mouseClick(Child<QPushButton>("btnTest"), Qt::LeftButton);
        QVERIFY(tessel::ConnectionTestRunning());
        QTRY_VERIFY_WITH_TIMEOUT(database.Connected(), 10000);  // the GUI thread is free meanwhile
        QTest::mouseClick(Child<QPushButton>("btnTest"), Qt::LeftButton);
        FWindow->LogLine("still responsive");
        QVERIFY(Log().contains("still responsive"));

        QString error;
        int boxes = 0;
        auto counter = WhenModal<QMessageBox>([&](QMessageBox* ABox) {
            ++boxes;
            error = ABox->text();
            ABox->accept();
        });
        database.Hangup();
        QTRY_VERIFY_WITH_TIMEOUT(boxes == 1, 10000);
        QVERIFY(!tessel::ConnectionTestRunning());
        QVERIFY(!error.isEmpty());
        QVERIFY2(!error.contains("hunter2-secret"), qPrintable(error));
        // A queued second test would fail at once now that the port is closed, with a second box.
        auto second = WhenModal<QMessageBox>([&](QMessageBox* ABox) {
            ++boxes;
            ABox->accept();
        });
        QTest::qWait(300);
        QCOMPARE(boxes, 1);
    }

    void logViewRules() {
        OpenListening();
        auto* view = Child<QPlainTextEdit>("memLog");
        view->clear();
        FWindow->LogLine("Server=db;User_Name=u;Password=abc123;Database=x");
        const QString first = view->toPlainText();
        QVERIFY2(
            QRegularExpression(
                R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3}; Server=db;User_Name=u;Password=\*\*\*\*\*;Database=x$)")
                .match(first)
                .hasMatch(),
            qPrintable(first));
        for (int i = 2; i <= 2001; ++i) FWindow->LogLine(QString::number(i));
        QCOMPARE(view->document()->blockCount(), 2001);
        FWindow->LogLine("2002");
        QVERIFY(view->document()->isEmpty());

        // Lines from the shared ring are taken in order and emptied from it.
        FWindow->RefreshLog();
        const int before = FWindow->SharedLogCount();
        tessel::GetLogWriter().Write(tessel::ltInfo, "ring line one");
        tessel::GetLogWriter().Write(tessel::ltWarning, "ring line two");
        FWindow->RefreshLog();
        QVERIFY(view->toPlainText().indexOf("ring line one") < view->toPlainText().indexOf("ring line two"));
        QCOMPARE(FWindow->SharedLogCount(), before + 2);
        FWindow->RefreshLog();
        QCOMPARE(view->toPlainText().count("ring line one"), 1);
    }

    void sharedLogDictionaryIsEmptiedPastLogItemMax() {
        FSettings->SetLogItemMax(3);
        OpenListening();
        Child<QPlainTextEdit>("memLog")->clear();
        FWindow->RefreshLog();
        for (int i = 0; i < 5; ++i) tessel::GetLogWriter().Write(tessel::ltInfo, "line " + std::to_string(i));
        FWindow->RefreshLog();
        // Lines 4 and 5 pushed the view past 3 lines: each emptied the dictionary after recording.
        QCOMPARE(FWindow->SharedLogCount(), 0);
        QVERIFY(Log().contains("line 4"));
    }
};

QTEST_MAIN(MainFormTest)
#include "MainForm_test.moc"
