// NimboDesktop: the windowed server program (main window, settings, connection definitions).
//   NimboDesktop                        runs the window; SIGINT/SIGTERM close it like "退出"
//   NimboDesktop --screenshots <folder> starts, writes a PNG of every tab and dialog, and ends
#include <pthread.h>
#include <signal.h>

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <cstring>
#include <exception>
#include <iostream>
#include <thread>

#include "config/IniStore.h"
#include "config/Settings.h"
#include "desktop/MainForm.h"
#include "desktop/Screenshots.h"
#include "platform/db/ConnectionManager.h"
#include "platform/http/FileLog.h"
#include "programs/Services.h"
#include "server/DataServer.h"

int main(int argc, char** argv) {
    QString screenshots;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--screenshots") == 0) screenshots = QString::fromLocal8Bit(argv[i + 1]);

    // Blocked before any thread exists, so every thread inherits the mask and the signals are
    // taken by the waiter below, which closes the window on the GUI thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // The database layer keeps definitions in memory only and reopens lost links; the pack's
    // file log writes beside the program from now until the end.
    tessel::db::ConnectionManager::Instance().SetAutoReconnect(true);
    try {
        // Read before the services: a settings file that cannot be read stops the program here
        // and stays as it is, instead of ending the process from inside a service's start.
        (void)tessel::GetSettings();
    } catch (const tessel::EIniStoreError& e) {
        std::cerr << "EIniStoreError: " << e.what() << std::endl;
        return 1;
    }
    tessel::InstallServices(/*AWechat=*/true);  // the desktop always hosts the WeChat module
    try {
        tessel::http::GetFileLog().Start();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;  // the log folder cannot be made: the window still shows the log
    }

    QApplication app(argc, argv);
    int code = 0;
    {
        std::thread waiter([set] {
            int signal = 0;
            while (sigwait(&set, &signal) != 0) {
            }
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        });
        try {
            tessel::TfrmMain window(tessel::TDataServer::GetDataServer());
            window.show();
            if (!screenshots.isEmpty())
                code = tessel::RunScreenshotTour(window, screenshots) == 0 ? 0 : 1;
            else
                code = app.exec();
        } catch (const std::exception& e) {
            // The settings file cannot be read, or is not an INI file: nothing can start.
            std::cerr << e.what() << std::endl;
            QMessageBox::critical(nullptr, QStringLiteral("Nimbo Desktop"), QString::fromUtf8(e.what()));
            code = 1;
        }
        pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
    }
    tessel::http::GetFileLog().Stop();
    return code;
}
