// TfrmMain: the desktop server's main window (log, running figures, settings, connection definitions).
#pragma once

#include <QMainWindow>
#include <QMap>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/Driver.h"
#include "server/ConnectionDefManager.h"
#include "server/Global.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTableWidget;

namespace tessel {

class TDataServer;
class TIPBlackList;
class TSettings;

// A log line taken over from the log writer's shared ring.
struct TSharedLogEntry {
    std::uint8_t LogType = 0;
    double DateTime = 0;
    QString Text;
};

// True while a connection test runs anywhere in the process (one test at a time).
bool ConnectionTestRunning();

// The window talks to the server core only through the data server, its settings and black list,
// the log writer's shared ring and the connection-definition loader.
//
// Threading: the window lives on the GUI thread. StartListen, StopListen and CloseConnectionDefs
// run one after another on a control thread of the window, the connection test on a thread of its
// own, so the window never waits for a listener or a database. The data server's listen events
// arrive on server threads and are queued to the GUI thread in order; the refresh timer runs on
// the GUI thread.
class TfrmMain : public QMainWindow {
    Q_OBJECT

  public:
    // The data server to drive (the program passes TDataServer::GetDataServer()); it and its
    // settings outlive the window. Loads the settings, registers the stored connection definitions
    // and starts listening.
    explicit TfrmMain(TDataServer& AServer, QWidget* AParent = nullptr);
    // Waits for a running connection test and the control thread, then stops listening.
    ~TfrmMain() override;

    // ---- the window's commands (tool bar, buttons, menu) ----------------------------------------
    void StartListen();
    void StopListen();
    // Writes every control to its setting and the settings file. False, with an error box and
    // nothing written, when the thread-pool value is not a number (or the file cannot be written).
    bool Apply();
    void RestoreDefaults();
    // ADriverIndex: entry of DriverNames.
    void AddConnectionDef(int ADriverIndex);
    void EditConnectionDef();
    void DeleteConnectionDef();
    void TestConnectionDef();

    // The refresh timer's work: the running status from slot 0, log lines from slots 1 to 127.
    void RefreshLog();
    // Appends "yyyy/mm/dd hh:nn:ss.zzz; " + AText to the log view (secrets masked), emptying the
    // view when it then holds more than 2001 lines.
    void LogLine(const QString& AText);

    bool IsListening() const { return FIsListening; }
    bool Initialized() const { return FInitialized; }
    // Work handed to the control thread (a start, a stop, closing definitions) has not finished.
    bool ControlBusy() const { return FControlPending > 0; }
    int SharedLogCount() const { return static_cast<int>(FSharedLogDict.size()); }
    QTimer& LogTimer() { return FLogTimer; }

    // The status bar labels, in order: start time, activity, port, connections, requests, CPU, traffic.
    QList<QLabel*> StatusLabels() const;

    // The name of a new definition: driver id + "yyyymmdd"; + "yyyymmddhhnn" when that exists;
    // + "_2", "_3", ... after that.
    static QString DefinitionNameFor(const std::string& ADriverID, const TSettings& ASettings);

  protected:
    void showEvent(QShowEvent* AEvent) override;
    void hideEvent(QHideEvent* AEvent) override;

  private:
    void BuildToolBar();
    void BuildStatusBar();
    QWidget* BuildLogTab();
    QWidget* BuildSettingsTab();
    QWidget* BuildDatabaseTab();
    void LoadSettings();
    void FillDatabaseList();
    // Writes ADef into row ARow (appended when ARow is the row count).
    void SetDatabaseRow(int ARow, const TConnectionDefRow& ADef);
    static TConnectionDefRow RowOf(int ADBNo, const std::string& AName, const db::ConnectionParams& ADef);
    void RefreshStatusBar();
    void ServerListenStart();
    void ServerListenStop();
    void ServerListenError(const QString& AMessage);
    // Runs AWork on the control thread, then ADone on the GUI thread.
    void RunControl(std::function<void()> AWork, std::function<void(const QString& AError)> ADone);
    // The definition as the settings hold it (its Name entry filled from the key when missing).
    std::optional<db::ConnectionParams> StoredDefinition(const std::string& AName) const;
    // A stored or registered definition has this name (any case).
    static bool DefinitionNameTaken(const std::string& AName, const TSettings& ASettings);
    void ShowError(const QString& AText);

    TDataServer& FServer;
    TSettings& FSettings;
    TIPBlackList& FBlackList;

    std::string FDriverID;
    std::string FConnectionDefName;
    db::ConnectionParams FConnectionDef;
    std::string FLogPath;
    TServerRunningStatus FStatusInfo;
    QTimer FLogTimer;
    int FLogItemMax = 1024;
    bool FIsListening = false;
    QMap<int, TSharedLogEntry> FSharedLogDict;
    bool FInitialized = false;
    int FControlPending = 0;
    int FListenPending = 0;      // starts and stops among them: a click meanwhile is ignored
    QThreadPool FControlThread;  // one thread: start, stop and closing definitions, in order
    QThreadPool FTestThread;     // one thread: the connection test

    // ---- controls -------------------------------------------------------------------------------
    QAction* actAbout = nullptr;
    QAction* actStart = nullptr;
    QAction* actStop = nullptr;
    QAction* actClose = nullptr;
    QList<QLabel*> FStatusLabels;
    QTabWidget* pcMain = nullptr;
    QWidget* tsLog = nullptr;
    QWidget* tsSettings = nullptr;
    QWidget* tsDatabase = nullptr;
    QWidget* tsWechat = nullptr;  // TfrmWechat
    QPlainTextEdit* memLog = nullptr;
    QTabWidget* pcSettings = nullptr;
    // 常规参数
    QLineEdit* edtHttpPort = nullptr;
    QLineEdit* edtHttpsPort = nullptr;
    QCheckBox* chkHttps = nullptr;
    QComboBox* cbbCompressionLevel = nullptr;
    QLineEdit* edtThreadPoolMax = nullptr;
    QLineEdit* edtMaxConnection = nullptr;
    QLineEdit* edtSendBytesPerSec = nullptr;
    QLineEdit* edtRecvBytesPerSec = nullptr;
    QComboBox* cbbIPVersion = nullptr;
    QLineEdit* edtClientAliveTimeOut = nullptr;
    QLineEdit* edtUploadFolder = nullptr;
    QLineEdit* edtUploadFileMaxSize = nullptr;
    QCheckBox* chkUseSingleDirectory = nullptr;
    QCheckBox* chkWebSocketEnabled = nullptr;
    QLineEdit* edtWebSocketModuleFileName = nullptr;
    QCheckBox* chkMessengerServerEnable = nullptr;
    QLineEdit* edtMessengerModuleFileName = nullptr;
    QLineEdit* edtModuleFileName = nullptr;
    QLineEdit* edtSessionTimeout = nullptr;
    QLineEdit* edtSecureKey = nullptr;
    QComboBox* cbbUserDatabase = nullptr;
    QLineEdit* edtMD5Salt = nullptr;
    QCheckBox* chkForceEncryption = nullptr;
    QCheckBox* chkCheckSession = nullptr;
    // Web 服务
    QCheckBox* chkWebServerEnabled = nullptr;
    QLineEdit* edtDocumentRoot = nullptr;
    QPlainTextEdit* memIndexPages = nullptr;
    QPlainTextEdit* memContentTypes = nullptr;
    // 短信验证
    QLineEdit* edtAccessKeyId = nullptr;
    QLineEdit* edtAccessKeySecret = nullptr;
    QLineEdit* edtTemplateCode = nullptr;
    QLineEdit* edtFreeSignName = nullptr;
    QLineEdit* edtDayuAppKey = nullptr;
    QLineEdit* edtDayuAppSecret = nullptr;
    QLineEdit* edtDayuTemplateCode = nullptr;
    QLineEdit* edtDayuSignName = nullptr;
    // SSL证书
    QComboBox* cbbDBAccessMode = nullptr;
    QRadioButton* rbPFXCert = nullptr;
    QRadioButton* rbX509Cert = nullptr;
    QLineEdit* edtRootCertFile = nullptr;
    QLineEdit* edtPFXCertFile = nullptr;
    QLineEdit* edtPFXCertPassword = nullptr;
    QCheckBox* chkAllowExpiredCert = nullptr;
    QLineEdit* edtX509CertFile = nullptr;
    QLineEdit* edtX509CertKeyFile = nullptr;
    QLineEdit* edtX509CertKey = nullptr;
    // 黑白名单
    QPlainTextEdit* memBlackList = nullptr;
    // 雪花算法
    QLineEdit* edtWorkerId = nullptr;
    QLineEdit* edtDatacenterId = nullptr;
    QLineEdit* edtEpoch = nullptr;
    // 日志参数
    QLineEdit* edtLogBufferSize = nullptr;
    QLineEdit* edtLogItemMax = nullptr;
    QListWidget* lstLogTypes = nullptr;
    // 其它
    QLineEdit* edtAppTitle = nullptr;
    QCheckBox* chkCheckDBConnection = nullptr;
    QCheckBox* chkAskWhenQuit = nullptr;
    QCheckBox* chkShowIPAddress = nullptr;
    QCheckBox* chkCheckMapTileVersion = nullptr;
    QLineEdit* edtTileVersionInterval = nullptr;
    QPushButton* btnApply = nullptr;
    QPushButton* btnDefaults = nullptr;
    // 数据库
    QPushButton* btnAdd = nullptr;
    QMenu* mnuAdd = nullptr;
    QPushButton* btnEdit = nullptr;
    QPushButton* btnDelete = nullptr;
    QPushButton* btnTest = nullptr;
    QTableWidget* sgDBList = nullptr;
};

// The index pages and content types a blank settings list is filled with.
const QStringList& DefaultIndexPages();
const QStringList& DefaultContentTypes();

// AText with the values of secret entries ("Password=...", "secret_key=...") replaced by "*****".
QString MaskSecrets(const QString& AText);

}  // namespace tessel
