#include "desktop/Screenshots.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPixmap>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>

#include "desktop/About.h"
#include "desktop/ConnectionEdit.h"
#include "desktop/MainForm.h"
#include "desktop/WechatPage.h"

namespace tessel {

namespace {

void Pause(int AMilliseconds) {
    QEventLoop loop;
    QTimer::singleShot(AMilliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

int Save(QWidget* AWidget, const QDir& AFolder, const QString& AName) {
    Pause(250);  // lets the window manager-less display paint
    const QString file = AFolder.filePath(AName + ".png");
    if (AWidget->grab().save(file, "PNG")) {
        std::printf("%s\n", file.toLocal8Bit().constData());
        return 0;
    }
    std::fprintf(stderr, "cannot write %s\n", file.toLocal8Bit().constData());
    return 1;
}

}  // namespace

int RunScreenshotTour(TfrmMain& AWindow, const QString& AFolder) {
    QDir folder(AFolder);
    if (!folder.mkpath(".")) {
        std::fprintf(stderr, "cannot create %s\n", AFolder.toLocal8Bit().constData());
        return 1;
    }
    QElapsedTimer waited;
    waited.start();
    while (!AWindow.IsListening() && waited.elapsed() < 15000) Pause(100);
    Pause(2500);  // one status block from the server's status timer (every 2 s)
    AWindow.RefreshLog();

    int failed = 0;
    auto* pages = AWindow.findChild<QTabWidget*>("pcMain");
    auto* settings = AWindow.findChild<QTabWidget*>("pcSettings");
    pages->setCurrentIndex(0);
    failed += Save(&AWindow, folder, "01-log");
    pages->setCurrentIndex(1);
    const char* settingsNames[] = {"02-settings-general", "03-settings-web",       "04-settings-sms",
                                   "05-settings-ssl",     "06-settings-blacklist", "07-settings-snowflake",
                                   "08-settings-log",     "09-settings-other"};
    for (int i = 0; i < settings->count() && i < 8; ++i) {
        settings->setCurrentIndex(i);
        failed += Save(&AWindow, folder, settingsNames[i]);
    }
    settings->setCurrentIndex(0);
    pages->setCurrentIndex(2);
    failed += Save(&AWindow, folder, "10-database");
    if (auto* wechat = AWindow.findChild<TfrmWechat*>("tsWechat")) {
        pages->setCurrentIndex(pages->indexOf(wechat));
        for (int i = 0; i < 3; ++i) {  // the accounts, then the first account's rows
            Pause(200);
            waited.restart();
            while (wechat->Busy() && waited.elapsed() < 10000) Pause(50);
        }
        failed += Save(&AWindow, folder, "14-wechat");
        pages->setCurrentIndex(0);
    }

    {
        db::ConnectionParams def = db::ConnectionParams::Parse(
            "DriverID=MySQL;Name=MySQL20260101;Server=127.0.0.1;Port=3306;Database=sales;User_Name=app;"
            "Password=example-password;EnableDelete=1;EnableInsert=1;EnableUpdate=1;EnableDDL=0;Available=1");
        TfrmConnectionEdit editor(&AWindow);
        editor.Load(def, TfrmConnectionEdit::kNewTitle);
        editor.show();
        failed += Save(&editor, folder, "11-connection-edit");
        editor.findChild<QTabWidget*>()->setCurrentIndex(1);
        failed += Save(&editor, folder, "12-connection-string");
        editor.close();
    }
    {
        TfrmAbout about;
        about.show();
        failed += Save(&about, folder, "13-about");
        about.close();
    }
    return failed;
}

}  // namespace tessel
