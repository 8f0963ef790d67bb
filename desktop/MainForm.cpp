#include "desktop/MainForm.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "config/Settings.h"
#include "desktop/About.h"
#include "desktop/ConnectionEdit.h"
#include "desktop/QtText.h"
#include "desktop/WechatPage.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"
#include "platform/http/Server.h"
#include "server/ConnectionDefManager.h"
#include "server/DataServer.h"
#include "server/IPBlackList.h"
#include "server/LogWriter.h"
#include "wechat/WechatDM.h"
#include "system/Classes.h"
#include "system/DateTime.h"
#include "system/Utils.h"

namespace tessel {

namespace {

std::atomic<bool> GConnectionTestRunning{false};

// The number in ABox, or ADefault when the text is not a decimal integer.
int IntOf(const QLineEdit* ABox, int ADefault) {
    bool ok = false;
    const int value = ABox->text().trimmed().toInt(&ok);
    return ok ? value : ADefault;
}

// The lines of a text box, without blank ones.
QStringList LinesOf(const QPlainTextEdit* ABox) {
    QStringList lines;
    for (const QString& line : ABox->toPlainText().split('\n')) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty()) lines << trimmed;
    }
    return lines;
}

QString JoinLines(const std::vector<std::string>& AList) {
    QStringList lines;
    for (const std::string& item : AList) lines << Q(item);
    return lines.join('\n');
}

QString DriverDisplayName(const std::string& ADriverID) {
    for (const TDriverName& driver : DriverNames)
        if (driver.Prefix == ADriverID) return Q(driver.Name);
    return Q(ADriverID);
}

int LineCount(const QPlainTextEdit* ABox) {
    return ABox->document()->isEmpty() ? 0 : ABox->document()->blockCount();
}

QTableWidgetItem* TextItem(const QString& AText) {
    auto* item = new QTableWidgetItem(AText);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    return item;
}

QTableWidgetItem* FlagItem(bool AValue) {
    auto* item = new QTableWidgetItem;
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    item->setCheckState(AValue ? Qt::Checked : Qt::Unchecked);
    return item;
}

// The message of the exception in flight, for boxes and log lines.
QString CurrentErrorText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return Q(e.what());
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

}  // namespace

bool ConnectionTestRunning() {
    return GConnectionTestRunning.load();
}

const QStringList& DefaultIndexPages() {
    static const QStringList pages = {"default.html", "default.htm", "default.php", "default.phtm",
                                      "index.html",   "index.htm",   "index.php",   "index.phtm"};
    return pages;
}

const QStringList& DefaultContentTypes() {
    static const QStringList types = {
        "c,pas,asc,txt,ini = text/plain",
        "html,htm = text/html",
        "ics,ifb = text/calendar",
        "css = text/css",
        "rtx,rtf = text/richtext",
        "bmp = image/bmp",
        "gif = image/gif",
        "jpeg,jpg,jpe = image/jpeg",
        "png = image/png",
        "svg = image/svg+xml",
        "tiff,tif = image/tiff",
        "qtif,qti = image/x-quicktime",
        "ppm = image/x-portable-pixmap",
        "xbm = image/x-xbitmap",
        "svg, svgz = image/svg+xml",
        "mpeg,mpg,mpe = video/mpeg",
        "mng = video/x-mng",
        "mov,qt = video/quicktime",
        "asf,asx = video/x-ms-asf",
        "wm = video/x-ms-wm",
        "wmv = video/x-ms-wmv",
        "wvx = video/x-ms-wvx",
        "mp3 = audio/mpeg",
        "wma = audio/x-ms-wma",
        "wax = audio/x-ms-wax",
        "au,snd = audio/basic",
        "rpm = audio/x-pn-realaudio-plugin",
        "rm = application/octet-stream",
        "swf = application/x-shockwave-flash",
        "spl = application/futuresplash",
        "dir,dxr,dcr = application/x-director",
        "js = application/x-javascript",
        "xml,xsl = application/xml",
        "xhtml,xht = application/xhtml+xml",
        "xslt = application/xslt+xml",
        "pdf = application/pdf",
        "zip = application/zip",
        "gz = application/gzip",
        "jar = application/java-archive",
        "bin,dms,lha,lzh,exe,class,so,dll = application/octet-stream",
        "hqx = application/mac-binhex40",
        "mathml = application/mathml+xml",
        "p7s = application/pkcs7-signature",
        "ai,eps,ps = application/postscript",
        "rdf = application/rdf+xml",
        "xul = application/vnd.mozilla.xul+xml",
        "xpi = application/x-xpinstall",
        "mtx = application/x-mtx",
        "rpj = application/vnd.rn-realplayer-javascript",
        "* = application/octet-stream",
    };
    return types;
}

QString MaskSecrets(const QString& AText) {
    // The keys the database layer treats as secret, in definition texts and query strings alike.
    static const QRegularExpression secret(
        R"(([A-Za-z_]*(?:password|pwd|secret|token|apikey)[A-Za-z_]*\s*=\s*)([^;&\s]+))",
        QRegularExpression::CaseInsensitiveOption);
    QString masked = AText;
    masked.replace(secret, "\\1*****");
    return masked;
}

// ---- creation ----------------------------------------------------------------------------------

TfrmMain::TfrmMain(TDataServer& AServer, QWidget* AParent)
    : QMainWindow(AParent), FServer(AServer), FSettings(AServer.Settings()), FBlackList(AServer.BlackList()) {
    setObjectName("frmMain");
    setWindowTitle(QStringLiteral("Nimbo Desktop"));
    resize(1000, 680);
    FControlThread.setMaxThreadCount(1);
    FControlThread.setExpiryTimeout(-1);
    FTestThread.setMaxThreadCount(1);

    // 1. The refresh timer (GUI thread) and the log view's limit.
    FLogTimer.setInterval(std::max(1, FSettings.UIRefreshInterval()) * 1000);
    connect(&FLogTimer, &QTimer::timeout, this, &TfrmMain::RefreshLog);
    FLogItemMax = FSettings.LogItemMax();

    BuildToolBar();
    BuildStatusBar();
    pcMain = new QTabWidget;
    pcMain->setObjectName("pcMain");
    tsLog = BuildLogTab();
    tsSettings = BuildSettingsTab();
    tsDatabase = BuildDatabaseTab();  // 2. with the add menu
    pcMain->addTab(tsLog, QStringLiteral("日志"));
    pcMain->addTab(tsSettings, QStringLiteral("参数设置"));
    pcMain->addTab(tsDatabase, QStringLiteral("数据库"));
    tsWechat = new TfrmWechat(GetWechatDM(), Q(TRttiIniFile::ProgramDir() + "Cache"));
    pcMain->addTab(tsWechat, QStringLiteral("微信公众号"));
    setCentralWidget(pcMain);

    // 3. Settings into the controls, the log types, the database list.
    LoadSettings();
    FillDatabaseList();
    // 4.
    FLogPath = TRttiIniFile::ProgramDir() + "log";

    // 5. Listen events arrive on server threads; they are queued to this window in order.
    FServer.FOnServerListenStart = [this](TDataServer&) {
        QMetaObject::invokeMethod(
            this, [this] { ServerListenStart(); }, Qt::QueuedConnection);
    };
    FServer.FOnServerListenStop = [this](TDataServer&) {
        QMetaObject::invokeMethod(
            this, [this] { ServerListenStop(); }, Qt::QueuedConnection);
    };
    FServer.FOnServerListenError = [this](TDataServer&, const std::string& AMessage) {
        const QString message = Q(AMessage);
        QMetaObject::invokeMethod(
            this, [this, message] { ServerListenError(message); }, Qt::QueuedConnection);
    };

    // 6.
    RefreshStatusBar();
    StartListen();
    FInitialized = true;
}

TfrmMain::~TfrmMain() {
    FLogTimer.stop();
    FTestThread.waitForDone();
    FControlThread.waitForDone();
    // A finished test whose answer was still queued to this window.
    GConnectionTestRunning = false;
    // The window ends the program: the listener stops here (keeping the traffic totals), and only
    // then are the event hooks taken back, when no server thread can call them any more.
    if (FServer.IsListening() || FServer.HttpServer().IsRunning()) {
        try {
            FServer.StopListen();
            FServer.CloseConnectionDefs();
        } catch (...) {
            GetLogWriter().Write(ltError, "停止服务失败：" + S(CurrentErrorText()));
        }
    }
    FServer.FOnServerListenStart = nullptr;
    FServer.FOnServerListenStop = nullptr;
    FServer.FOnServerListenError = nullptr;
}

void TfrmMain::BuildToolBar() {
    QToolBar* bar = addToolBar(QStringLiteral("工具栏"));
    bar->setObjectName("tbMain");
    bar->setMovable(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    actAbout = bar->addAction(QStringLiteral("关于"));
    actAbout->setObjectName("actAbout");
    actStart = bar->addAction(QStringLiteral("启动"));
    actStart->setObjectName("actStart");
    actStart->setToolTip(QStringLiteral("启动服务"));
    actStop = bar->addAction(QStringLiteral("停止"));
    actStop->setObjectName("actStop");
    actStop->setToolTip(QStringLiteral("停止服务"));
    actStop->setEnabled(false);
    actClose = bar->addAction(QStringLiteral("退出"));
    actClose->setObjectName("actClose");
    connect(actAbout, &QAction::triggered, this, [this] { TfrmAbout::ShowForm(this); });
    connect(actStart, &QAction::triggered, this, &TfrmMain::StartListen);
    connect(actStop, &QAction::triggered, this, &TfrmMain::StopListen);
    connect(actClose, &QAction::triggered, this, &QWidget::close);
}

void TfrmMain::BuildStatusBar() {
    const char* names[] = {"lblStartTime", "lblActivity", "lblPort",   "lblConnections",
                           "lblRequests",  "lblCpu",      "lblTraffic"};
    for (const char* name : names) {
        auto* label = new QLabel;
        label->setObjectName(name);
        statusBar()->addWidget(label, QString(name) == "lblTraffic" ? 1 : 0);
        FStatusLabels << label;
    }
}

QList<QLabel*> TfrmMain::StatusLabels() const {
    return FStatusLabels;
}

QWidget* TfrmMain::BuildLogTab() {
    memLog = new QPlainTextEdit;
    memLog->setObjectName("memLog");
    memLog->setReadOnly(true);
    memLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    return memLog;
}

QWidget* TfrmMain::BuildSettingsTab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    pcSettings = new QTabWidget;
    pcSettings->setObjectName("pcSettings");
    layout->addWidget(pcSettings, 1);

    auto edit = [](QLineEdit*& AEdit, const char* AName, bool AMasked = false) {
        AEdit = new QLineEdit;
        AEdit->setObjectName(AName);
        if (AMasked) AEdit->setEchoMode(QLineEdit::Password);
        return AEdit;
    };
    auto check = [](QCheckBox*& ABox, const char* AName, const QString& AText) {
        ABox = new QCheckBox(AText);
        ABox->setObjectName(AName);
        return ABox;
    };
    auto row = [](std::initializer_list<QWidget*> AWidgets) {
        auto* box = new QWidget;
        auto* h = new QHBoxLayout(box);
        h->setContentsMargins(0, 0, 0, 0);
        for (QWidget* w : AWidgets) h->addWidget(w);
        return box;
    };
    auto memo = [](QPlainTextEdit*& AMemo, const char* AName) {
        AMemo = new QPlainTextEdit;
        AMemo->setObjectName(AName);
        AMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
        return AMemo;
    };

    // 常规参数
    {
        auto* tab = new QWidget;
        auto* grid = new QGridLayout(tab);
        auto* general = new QGroupBox(QStringLiteral("常规"));
        auto* f = new QFormLayout(general);
        f->addRow(QStringLiteral("HTTP 端口"), edit(edtHttpPort, "edtHttpPort"));
        edit(edtHttpsPort, "edtHttpsPort")->setEnabled(false);
        f->addRow(QStringLiteral("HTTPS 端口"),
                  row({edtHttpsPort, check(chkHttps, "chkHttps", QStringLiteral("启用"))}));
        cbbCompressionLevel = new QComboBox;
        cbbCompressionLevel->setObjectName("cbbCompressionLevel");
        cbbCompressionLevel->addItems({QStringLiteral("不压缩"), QStringLiteral("快速压缩"),
                                       QStringLiteral("默认"), QStringLiteral("最大压缩")});
        f->addRow(QStringLiteral("压缩级别"), cbbCompressionLevel);
        f->addRow(QStringLiteral("线程池最大数"), edit(edtThreadPoolMax, "edtThreadPoolMax"));
        f->addRow(QStringLiteral("最大连接数"), edit(edtMaxConnection, "edtMaxConnection"));
        f->addRow(QStringLiteral("下行最大速度(KB/S)"), edit(edtSendBytesPerSec, "edtSendBytesPerSec"));
        f->addRow(QStringLiteral("上行最大速度(KB/S)"), edit(edtRecvBytesPerSec, "edtRecvBytesPerSec"));
        cbbIPVersion = new QComboBox;
        cbbIPVersion->setObjectName("cbbIPVersion");
        cbbIPVersion->addItems({"rtc_IPv4", "rtc_IPvOS4", "rtc_IPv6", "rtc_IPvOS6"});
        f->addRow(QStringLiteral("IP 版本"), cbbIPVersion);
        f->addRow(QStringLiteral("连接空闲"), row({edit(edtClientAliveTimeOut, "edtClientAliveTimeOut"),
                                                   new QLabel(QStringLiteral("秒后断开"))}));
        grid->addWidget(general, 0, 0, 2, 1);

        auto* files = new QGroupBox(QStringLiteral("文件传输"));
        auto* ff = new QFormLayout(files);
        ff->addRow(QStringLiteral("存储目录"), edit(edtUploadFolder, "edtUploadFolder"));
        ff->addRow(QStringLiteral("文件不超过"),
                   row({edit(edtUploadFileMaxSize, "edtUploadFileMaxSize"), new QLabel("MB")}));
        ff->addRow(QString(),
                   check(chkUseSingleDirectory, "chkUseSingleDirectory", QStringLiteral("使用单一根目录")));
        grid->addWidget(files, 0, 1);

        auto* messages = new QGroupBox(QStringLiteral("消息服务"));
        auto* mf = new QFormLayout(messages);
        mf->addRow(check(chkWebSocketEnabled, "chkWebSocketEnabled", QStringLiteral("WebSocket 消息服务")),
                   edit(edtWebSocketModuleFileName, "edtWebSocketModuleFileName"));
        mf->addRow(
            check(chkMessengerServerEnable, "chkMessengerServerEnable", QStringLiteral("远程函数消息服务")),
            edit(edtMessengerModuleFileName, "edtMessengerModuleFileName"));
        grid->addWidget(messages, 1, 1);

        auto* functions = new QGroupBox(QStringLiteral("远程函数"));
        auto* rf = new QFormLayout(functions);
        rf->addRow(QStringLiteral("模块名称"), edit(edtModuleFileName, "edtModuleFileName"));
        rf->addRow(QStringLiteral("Token 有效时间"),
                   row({edit(edtSessionTimeout, "edtSessionTimeout"), new QLabel(QStringLiteral("分钟"))}));
        rf->addRow(QStringLiteral("通信安全码"), edit(edtSecureKey, "edtSecureKey", true));
        cbbUserDatabase = new QComboBox;
        cbbUserDatabase->setObjectName("cbbUserDatabase");
        cbbUserDatabase->setEditable(true);
        rf->addRow(QStringLiteral("用户数据库"), cbbUserDatabase);
        rf->addRow(QStringLiteral("全局 MD5  盐"), edit(edtMD5Salt, "edtMD5Salt", true));
        rf->addRow(QString(),
                   row({check(chkForceEncryption, "chkForceEncryption", QStringLiteral("加密数据")),
                        check(chkCheckSession, "chkCheckSession", QStringLiteral("验证 Token"))}));
        grid->addWidget(functions, 2, 0, 1, 2);
        pcSettings->addTab(tab, QStringLiteral("常规参数"));
    }
    // Web 服务
    {
        auto* tab = new QWidget;
        auto* f = new QFormLayout(tab);
        f->addRow(QString(),
                  check(chkWebServerEnabled, "chkWebServerEnabled", QStringLiteral("开启WEB服务")));
        f->addRow(QStringLiteral("WEB根目录"), edit(edtDocumentRoot, "edtDocumentRoot"));
        f->addRow(QStringLiteral("默认首页"), memo(memIndexPages, "memIndexPages"));
        f->addRow(QStringLiteral("ContentTypes"), memo(memContentTypes, "memContentTypes"));
        pcSettings->addTab(tab, QStringLiteral("Web 服务"));
    }
    // 短信验证
    {
        auto* tab = new QWidget;
        auto* v = new QVBoxLayout(tab);
        auto* aliyun = new QGroupBox(QStringLiteral("阿里云短信服务"));
        auto* a = new QFormLayout(aliyun);
        a->addRow("AccessKeyId", edit(edtAccessKeyId, "edtAccessKeyId"));
        a->addRow("AccessKeySecret", edit(edtAccessKeySecret, "edtAccessKeySecret", true));
        a->addRow(QStringLiteral("模板编号"), edit(edtTemplateCode, "edtTemplateCode"));
        a->addRow(QStringLiteral("短信签名"), edit(edtFreeSignName, "edtFreeSignName"));
        auto* dayu = new QGroupBox(QStringLiteral("阿里大于短信服务"));
        auto* d = new QFormLayout(dayu);
        d->addRow("AppKey", edit(edtDayuAppKey, "edtDayuAppKey"));
        d->addRow("AppSecret", edit(edtDayuAppSecret, "edtDayuAppSecret", true));
        d->addRow(QStringLiteral("模板编号"), edit(edtDayuTemplateCode, "edtDayuTemplateCode"));
        d->addRow(QStringLiteral("短信签名"), edit(edtDayuSignName, "edtDayuSignName"));
        v->addWidget(aliyun);
        v->addWidget(dayu);
        v->addStretch(1);
        pcSettings->addTab(tab, QStringLiteral("短信验证"));
    }
    // SSL证书
    {
        auto* tab = new QWidget;
        auto* v = new QVBoxLayout(tab);
        auto* access = new QFormLayout;
        cbbDBAccessMode = new QComboBox;
        cbbDBAccessMode->setObjectName("cbbDBAccessMode");
        cbbDBAccessMode->addItems({QStringLiteral("通过 SQL 命令（灵活性好）"),
                                   QStringLiteral("通过 SQL 编号（安全性高）"),
                                   QStringLiteral("根据用户设置")});
        access->addRow(QStringLiteral("REST 数据库访问方式"), cbbDBAccessMode);
        v->addLayout(access);
        auto* pfx = new QGroupBox;
        auto* p = new QFormLayout(pfx);
        rbPFXCert = new QRadioButton(QStringLiteral("使用 PFX 证书"));
        rbPFXCert->setObjectName("rbPFXCert");
        p->addRow(rbPFXCert);
        p->addRow(QStringLiteral("根证书文件"), edit(edtRootCertFile, "edtRootCertFile"));
        p->addRow(QStringLiteral("PFX 证书文件"), edit(edtPFXCertFile, "edtPFXCertFile"));
        p->addRow(QStringLiteral("证书密码"), edit(edtPFXCertPassword, "edtPFXCertPassword", true));
        p->addRow(QString(),
                  check(chkAllowExpiredCert, "chkAllowExpiredCert", QStringLiteral("允许过期证书")));
        auto* x509 = new QGroupBox;
        auto* x = new QFormLayout(x509);
        rbX509Cert = new QRadioButton(QStringLiteral("使用 X509 证书"));
        rbX509Cert->setObjectName("rbX509Cert");
        x->addRow(rbX509Cert);
        x->addRow(QStringLiteral("证书文件"), edit(edtX509CertFile, "edtX509CertFile"));
        x->addRow(QStringLiteral("密钥文件"), edit(edtX509CertKeyFile, "edtX509CertKeyFile"));
        x->addRow(QStringLiteral("密钥密码"), edit(edtX509CertKey, "edtX509CertKey", true));
        v->addWidget(pfx);
        v->addWidget(x509);
        v->addStretch(1);
        pcSettings->addTab(tab, QStringLiteral("SSL证书"));
    }
    // 黑白名单
    {
        auto* tab = new QWidget;
        auto* f = new QFormLayout(tab);
        f->addRow(QStringLiteral("IP黑名单"), memo(memBlackList, "memBlackList"));
        pcSettings->addTab(tab, QStringLiteral("黑白名单"));
    }
    // 雪花算法 (display only)
    {
        auto* tab = new QWidget;
        auto* f = new QFormLayout(tab);
        f->addRow(QStringLiteral("机器 ID（WorkerId）"), edit(edtWorkerId, "edtWorkerId"));
        f->addRow(QStringLiteral("数据中心 ID（DatacenterId）"), edit(edtDatacenterId, "edtDatacenterId"));
        f->addRow(QStringLiteral("起始时间（Epoch）"), edit(edtEpoch, "edtEpoch"));
        for (QLineEdit* e : {edtWorkerId, edtDatacenterId, edtEpoch}) e->setReadOnly(true);
        pcSettings->addTab(tab, QStringLiteral("雪花算法"));
    }
    // 日志参数
    {
        auto* tab = new QWidget;
        auto* f = new QFormLayout(tab);
        f->addRow(QStringLiteral("日志缓存大小"),
                  row({edit(edtLogBufferSize, "edtLogBufferSize"), new QLabel("MB")}));
        f->addRow(QStringLiteral("日志列表显示总行数"), edit(edtLogItemMax, "edtLogItemMax"));
        lstLogTypes = new QListWidget;
        lstLogTypes->setObjectName("lstLogTypes");
        f->addRow(QStringLiteral("选择显示日志类型"), lstLogTypes);
        pcSettings->addTab(tab, QStringLiteral("日志参数"));
    }
    // 其它
    {
        auto* tab = new QWidget;
        auto* f = new QFormLayout(tab);
        f->addRow(QStringLiteral("软件标题"), edit(edtAppTitle, "edtAppTitle"));
        f->addRow(QString(),
                  check(chkCheckDBConnection, "chkCheckDBConnection", QStringLiteral("定时检查数据库服务")));
        f->addRow(QString(),
                  check(chkAskWhenQuit, "chkAskWhenQuit", QStringLiteral("关闭程序时，弹出确认对话框")));
        f->addRow(QString(),
                  check(chkShowIPAddress, "chkShowIPAddress", QStringLiteral("显示本机内外网 IP 地址")));
        f->addRow(QString(), row({check(chkCheckMapTileVersion, "chkCheckMapTileVersion",
                                        QStringLiteral("定时更新地图瓦片版本号 (小时)")),
                                  edit(edtTileVersionInterval, "edtTileVersionInterval")}));
        pcSettings->addTab(tab, QStringLiteral("其它"));
    }

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    btnApply = new QPushButton(QStringLiteral("应用(&O)"));
    btnApply->setObjectName("btnApply");
    btnDefaults = new QPushButton(QStringLiteral("恢复默认值"));
    btnDefaults->setObjectName("btnDefaults");
    buttons->addWidget(btnApply);
    buttons->addWidget(btnDefaults);
    layout->addLayout(buttons);
    connect(btnApply, &QPushButton::clicked, this, [this] { Apply(); });
    connect(btnDefaults, &QPushButton::clicked, this, &TfrmMain::RestoreDefaults);
    return page;
}

QWidget* TfrmMain::BuildDatabaseTab() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    auto* buttons = new QHBoxLayout;
    btnAdd = new QPushButton(QStringLiteral("&R. 新增"));
    btnAdd->setObjectName("btnAdd");
    mnuAdd = new QMenu(btnAdd);
    mnuAdd->setObjectName("mnuAdd");
    for (std::size_t i = 0; i < DriverNames.size(); ++i) {
        QAction* item =
            mnuAdd->addAction(QString::asprintf("%d.", static_cast<int>(i) + 1) + Q(DriverNames[i].Name));
        connect(item, &QAction::triggered, this, [this, i] { AddConnectionDef(static_cast<int>(i)); });
    }
    btnAdd->setMenu(mnuAdd);
    btnEdit = new QPushButton(QStringLiteral("&M.修改"));
    btnEdit->setObjectName("btnEdit");
    btnDelete = new QPushButton(QStringLiteral("&D.删除"));
    btnDelete->setObjectName("btnDelete");
    btnTest = new QPushButton(QStringLiteral("&T.测试"));
    btnTest->setObjectName("btnTest");
    for (QPushButton* b : {btnAdd, btnEdit, btnDelete, btnTest}) buttons->addWidget(b);
    buttons->addStretch(1);
    v->addLayout(buttons);
    connect(btnEdit, &QPushButton::clicked, this, &TfrmMain::EditConnectionDef);
    connect(btnDelete, &QPushButton::clicked, this, &TfrmMain::DeleteConnectionDef);
    connect(btnTest, &QPushButton::clicked, this, &TfrmMain::TestConnectionDef);

    sgDBList = new QTableWidget(0, 11);
    sgDBList->setObjectName("sgDBList");
    sgDBList->setHorizontalHeaderLabels(
        {QStringLiteral("序号"), QStringLiteral("连接名(帐套名)"), QStringLiteral("数据库类型"),
         QStringLiteral("数据库名称"), QStringLiteral("连接池"), QStringLiteral("最大值"),
         QStringLiteral("删除权限"), QStringLiteral("插入权限"), QStringLiteral("更新权限"),
         QStringLiteral("DDL权限"), QStringLiteral("启用")});
    sgDBList->setSelectionBehavior(QAbstractItemView::SelectRows);
    sgDBList->setSelectionMode(QAbstractItemView::SingleSelection);
    sgDBList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    sgDBList->verticalHeader()->setVisible(false);
    sgDBList->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    sgDBList->horizontalHeader()->setStretchLastSection(true);
    connect(sgDBList, &QTableWidget::cellDoubleClicked, this, &TfrmMain::EditConnectionDef);
    v->addWidget(sgDBList, 1);
    return page;
}

// ---- settings ----------------------------------------------------------------------------------

void TfrmMain::LoadSettings() {
    TSettings& s = FSettings;
    edtHttpPort->setText(QString::number(s.Port()));
    edtHttpsPort->setText(QString::number(s.HttpsPort()));
    cbbCompressionLevel->setCurrentIndex(s.CompressionLevel());
    edtThreadPoolMax->setText(QString::number(s.ThreadPoolMax()));
    edtMaxConnection->setText(QString::number(s.MaxConnectionNumber()));
    edtSendBytesPerSec->setText(QString::number(s.SendBytesPerSec()));
    edtRecvBytesPerSec->setText(QString::number(s.RecvBytesPerSec()));
    cbbIPVersion->setCurrentIndex(s.ServerIPVersion());
    edtClientAliveTimeOut->setText(QString::number(s.ClientAliveTimeOut()));
    edtModuleFileName->setText(Q(s.DataServerModuleFileName()));
    chkForceEncryption->setChecked(s.ForceEncryption());
    edtSecureKey->setText(Q(s.SecureKey()));
    chkCheckSession->setChecked(s.CheckSession());
    edtSessionTimeout->setText(QString::number(s.SessionTimeout()));
    edtMD5Salt->setText(Q(s.MD5Salt()));
    edtUploadFolder->setText(Q(s.UploadFolder()));
    chkUseSingleDirectory->setChecked(s.UseSingleDirectory());
    edtUploadFileMaxSize->setText(QString::number(s.UploadFileMaxSize()));
    chkWebSocketEnabled->setChecked(s.WebSocketEnabled());
    edtWebSocketModuleFileName->setText(Q(s.WebSocketModuleFileName()));
    chkMessengerServerEnable->setChecked(s.MessengerServerEnable());
    edtMessengerModuleFileName->setText(Q(s.MessengerModuleFileName()));
    chkWebServerEnabled->setChecked(s.WebServerEnabled());
    edtDocumentRoot->setText(Q(s.DocumentRootFolder()));

    // Blank lists get the defaults, in the boxes and in the settings (the console's web provider
    // falls back to "index.htm" alone; the desktop stores the full lists once).
    std::vector<std::string> list;
    bool filled = false;
    s.LoadIndexPages(list);
    if (list.empty()) {
        for (int i = 0; i < DefaultIndexPages().size(); ++i) s.SetIndexPages(i, S(DefaultIndexPages()[i]));
        s.LoadIndexPages(list);
        filled = true;
    }
    memIndexPages->setPlainText(JoinLines(list));
    s.LoadContentTypes(list);
    if (list.empty()) {
        for (int i = 0; i < DefaultContentTypes().size(); ++i)
            s.SetContentTypes(i, S(DefaultContentTypes()[i]));
        s.LoadContentTypes(list);
        filled = true;
    }
    memContentTypes->setPlainText(JoinLines(list));
    if (filled) {
        try {
            s.UpdateFile();
        } catch (...) {
            GetLogWriter().Write(ltError, "无法写入设置文件 " + s.FileName() + "：" + S(CurrentErrorText()));
        }
    }

    edtAccessKeyId->setText(Q(s.AccessKeyId()));
    edtAccessKeySecret->setText(Q(s.AccessKeySecret()));
    edtTemplateCode->setText(Q(s.TemplateCode()));
    edtFreeSignName->setText(Q(s.FreeSignName()));
    edtDayuAppKey->setText(Q(s.DayuAppKey()));
    edtDayuAppSecret->setText(Q(s.DayuAppSecret()));
    edtDayuTemplateCode->setText(Q(s.DayuTemplateCode()));
    edtDayuSignName->setText(Q(s.DayuSignName()));

    cbbDBAccessMode->setCurrentIndex(s.GlobalDBAccessMode());
    (s.UsePFXCert() ? rbPFXCert : rbX509Cert)->setChecked(true);
    edtRootCertFile->setText(Q(s.RootCertFileName()));
    edtPFXCertFile->setText(Q(s.PFXCertFileName()));
    edtPFXCertPassword->setText(Q(s.PFXCertPassword()));
    chkAllowExpiredCert->setChecked(s.AllowExpiredCert());
    edtX509CertFile->setText(Q(s.X509CertFileName()));
    edtX509CertKeyFile->setText(Q(s.X509CertKeyFileName()));
    edtX509CertKey->setText(Q(s.X509CertKey()));

    FBlackList.Load();
    memBlackList->setPlainText(JoinLines(FBlackList.Items()));

    edtWorkerId->setText(QString::number(s.WorkerId()));
    edtDatacenterId->setText(QString::number(s.DatacenterId()));
    edtEpoch->setText(QString::number(s.Epoch()));

    edtLogBufferSize->setText(QString::number(s.LogBufferSize()));
    edtLogItemMax->setText(QString::number(s.LogItemMax()));
    lstLogTypes->clear();
    const auto logTypes = static_cast<std::uint32_t>(s.LogSaveTypes());
    for (std::size_t i = 0; i < LogTypeNames.size(); ++i) {
        auto* item = new QListWidgetItem(Q(LogTypeNames[i]), lstLogTypes);
        item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        item->setCheckState((logTypes >> i & 1u) ? Qt::Checked : Qt::Unchecked);
    }

    edtAppTitle->setText(Q(s.AppTitle()));
    chkCheckDBConnection->setChecked(s.CheckDBConnecion());
    chkAskWhenQuit->setChecked(!s.AskNoMoreWhenQuit());
    chkShowIPAddress->setChecked(s.ShowIPAddress());
    chkCheckMapTileVersion->setChecked(s.CheckMapTileVersion());
    edtTileVersionInterval->setText(QString::number(s.CheckTileVerisonIntervalHours()));
}

bool TfrmMain::Apply() {
    // Every conversion that can fail comes first: a refused Apply leaves the settings, in memory
    // and on disk, exactly as they were.
    bool ok = false;
    const int threadPoolMax = edtThreadPoolMax->text().trimmed().toInt(&ok);
    if (!ok) {
        pcMain->setCurrentWidget(tsSettings);
        pcSettings->setCurrentIndex(0);
        edtThreadPoolMax->setFocus();
        ShowError(QStringLiteral("“%1”不是有效的整数值（线程池最大数），设置未保存。")
                      .arg(edtThreadPoolMax->text()));
        return false;
    }

    TSettings& s = FSettings;
    s.SetPort(IntOf(edtHttpPort, 8081));
    s.SetHttpsPort(IntOf(edtHttpsPort, 443));
    s.SetCompressionLevel(cbbCompressionLevel->currentIndex());
    s.SetThreadPoolMax(threadPoolMax);
    s.SetMaxConnectionNumber(IntOf(edtMaxConnection, 0));
    s.SetSendBytesPerSec(IntOf(edtSendBytesPerSec, 0));
    s.SetRecvBytesPerSec(IntOf(edtRecvBytesPerSec, 0));
    s.SetServerIPVersion(cbbIPVersion->currentIndex());
    s.SetClientAliveTimeOut(IntOf(edtClientAliveTimeOut, 0));
    s.SetDataServerModuleFileName(S(edtModuleFileName->text()));
    s.SetForceEncryption(chkForceEncryption->isChecked());
    s.SetSecureKey(S(edtSecureKey->text()));
    s.SetCheckSession(chkCheckSession->isChecked());
    s.SetSessionTimeout(IntOf(edtSessionTimeout, 10));
    s.SetMD5Salt(S(edtMD5Salt->text()));
    s.SetGlobalConnectionDefName(S(cbbUserDatabase->currentText().trimmed()));
    s.SetUploadFolder(S(edtUploadFolder->text()));
    s.SetUseSingleDirectory(chkUseSingleDirectory->isChecked());
    s.SetUploadFileMaxSize(IntOf(edtUploadFileMaxSize, 0));
    s.SetWebSocketEnabled(chkWebSocketEnabled->isChecked());
    s.SetWebSocketModuleFileName(S(edtWebSocketModuleFileName->text()));
    s.SetMessengerServerEnable(chkMessengerServerEnable->isChecked());
    s.SetMessengerModuleFileName(S(edtMessengerModuleFileName->text()));
    s.SetWebServerEnabled(chkWebServerEnabled->isChecked());
    s.SetDocumentRootFolder(S(edtDocumentRoot->text()));
    s.SetAccessKeyId(S(edtAccessKeyId->text()));
    s.SetAccessKeySecret(S(edtAccessKeySecret->text()));
    s.SetTemplateCode(S(edtTemplateCode->text()));
    s.SetFreeSignName(S(edtFreeSignName->text()));
    s.SetDayuAppKey(S(edtDayuAppKey->text()));
    s.SetDayuAppSecret(S(edtDayuAppSecret->text()));
    s.SetDayuTemplateCode(S(edtDayuTemplateCode->text()));
    s.SetDayuSignName(S(edtDayuSignName->text()));
    s.SetGlobalDBAccessMode(cbbDBAccessMode->currentIndex());
    s.SetLogBufferSize(IntOf(edtLogBufferSize, s.LogBufferSize()));
    s.SetLogItemMax(IntOf(edtLogItemMax, s.LogItemMax()));
    FLogItemMax = s.LogItemMax();
    s.SetAppTitle(S(edtAppTitle->text()));
    s.SetCheckDBConnecion(chkCheckDBConnection->isChecked());
    s.SetAskNoMoreWhenQuit(!chkAskWhenQuit->isChecked());
    s.SetShowIPAddress(chkShowIPAddress->isChecked());
    s.SetCheckMapTileVersion(chkCheckMapTileVersion->isChecked());
    s.SetCheckTileVerisonIntervalHours(IntOf(edtTileVersionInterval, s.CheckTileVerisonIntervalHours()));

    s.ClearIndexPages();
    const QStringList pages = LinesOf(memIndexPages);
    for (int i = 0; i < pages.size(); ++i) s.SetIndexPages(i, S(pages[i]));
    s.ClearContentTypes();
    const QStringList types = LinesOf(memContentTypes);
    for (int i = 0; i < types.size(); ++i) s.SetContentTypes(i, S(types[i]));

    std::uint32_t logTypes = 0;
    for (int i = 0; i < lstLogTypes->count(); ++i)
        if (lstLogTypes->item(i)->checkState() == Qt::Checked) logTypes |= 1u << i;
    s.SetLogSaveTypes(static_cast<std::int32_t>(logTypes));

    TGlobal::DBAccessMode = static_cast<TDBAccessMode>(cbbDBAccessMode->currentIndex());
    TGlobal::CheckSession = chkCheckSession->isChecked();

    try {
        // The black list writes its section and the file itself; UpdateFile writes the rest. Both
        // replace the file as a whole (a temporary file renamed over it).
        FBlackList.Clear();
        for (const QString& line : LinesOf(memBlackList))
            if (IsIPv4(S(line))) FBlackList.Add(S(line));
        memBlackList->setPlainText(JoinLines(FBlackList.Items()));
        s.UpdateFile();
    } catch (...) {
        ShowError(QStringLiteral("无法写入设置文件 %1：%2").arg(Q(s.FileName()), CurrentErrorText()));
        return false;
    }
    return true;
}

void TfrmMain::RestoreDefaults() {
    edtHttpPort->setText("9881");
    edtHttpsPort->setText("443");
    chkHttps->setChecked(false);
    cbbCompressionLevel->setCurrentIndex(1);
    edtThreadPoolMax->setText("512");
    edtMaxConnection->setText("4096");
    edtSendBytesPerSec->setText("10240");
    edtRecvBytesPerSec->setText("10240");
    cbbIPVersion->setCurrentIndex(0);
    edtClientAliveTimeOut->setText("60");
}

// ---- the database list -------------------------------------------------------------------------

void TfrmMain::SetDatabaseRow(int ARow, const TConnectionDefRow& ADef) {
    if (ARow >= sgDBList->rowCount()) sgDBList->insertRow(ARow);
    sgDBList->setItem(ARow, 0, TextItem(QString::number(ADef.DBNo)));
    sgDBList->setItem(ARow, 1, TextItem(Q(ADef.DefName)));
    sgDBList->setItem(ARow, 2, TextItem(DriverDisplayName(ADef.DriverID)));
    sgDBList->setItem(ARow, 3, TextItem(Q(ADef.Database)));
    sgDBList->setItem(ARow, 4, FlagItem(ADef.Pooled));
    sgDBList->setItem(ARow, 5, TextItem(QString::number(ADef.PoolMaximumItems)));
    sgDBList->setItem(ARow, 6, FlagItem(ADef.EnableDelete));
    sgDBList->setItem(ARow, 7, FlagItem(ADef.EnableInsert));
    sgDBList->setItem(ARow, 8, FlagItem(ADef.EnableUpdate));
    sgDBList->setItem(ARow, 9, FlagItem(ADef.EnableDDL));
    sgDBList->setItem(ARow, 10, FlagItem(ADef.Available));
}

TConnectionDefRow TfrmMain::RowOf(int ADBNo, const std::string& AName, const db::ConnectionParams& ADef) {
    return MakeConnectionDefRow(ADBNo, AName, ParseConnectionDef(ADef.ToString()), ADef);
}

void TfrmMain::FillDatabaseList() {
    sgDBList->setRowCount(0);
    TConnectionDefTable table;
    try {
        RegisterConnectionDefs(&table, FSettings, db::ConnectionManager::Instance());
    } catch (...) {
        GetLogWriter().Write(ltError, "读取数据库连接设置失败：" + S(CurrentErrorText()));
    }
    for (const TConnectionDefRow& row : table) SetDatabaseRow(sgDBList->rowCount(), row);
    if (sgDBList->rowCount() > 0) sgDBList->setCurrentCell(0, 1);

    // The user database choice lists the stored definitions.
    cbbUserDatabase->clear();
    for (const auto& [name, text] : FSettings.ConnectionDefStrings()) cbbUserDatabase->addItem(Q(name));
    cbbUserDatabase->setCurrentText(Q(FSettings.GlobalConnectionDefName()));
}

std::optional<db::ConnectionParams> TfrmMain::StoredDefinition(const std::string& AName) const {
    for (const auto& [name, text] : FSettings.ConnectionDefStrings()) {
        if (!SameText(name, AName)) continue;
        db::ConnectionParams params = db::ConnectionParams::Parse(text);
        if (params.Get("Name").empty()) params.Set("Name", name);
        return params;
    }
    return std::nullopt;
}

bool TfrmMain::DefinitionNameTaken(const std::string& AName, const TSettings& ASettings) {
    for (const auto& [name, text] : ASettings.ConnectionDefStrings())
        if (SameText(name, AName)) return true;
    return db::ConnectionManager::Instance().HasDefinition(AName);
}

QString TfrmMain::DefinitionNameFor(const std::string& ADriverID, const TSettings& ASettings) {
    const std::string stamp = FormatDateTime("yyyymmddhhnn", Now());
    std::string name = ADriverID + stamp.substr(0, 8);
    if (!DefinitionNameTaken(name, ASettings)) return Q(name);
    name = ADriverID + stamp;
    // A third one in the same minute gets a counter, so that confirming it unchanged never
    // overwrites another definition.
    for (int n = 2; DefinitionNameTaken(name, ASettings); ++n)
        name = ADriverID + stamp + "_" + std::to_string(n);
    return Q(name);
}

void TfrmMain::AddConnectionDef(int ADriverIndex) {
    if (ADriverIndex < 0 || ADriverIndex >= static_cast<int>(DriverNames.size())) return;
    FDriverID = std::string(DriverNames[static_cast<std::size_t>(ADriverIndex)].Prefix);
    FConnectionDef = db::ConnectionParams();
    FConnectionDef.Set("DriverID", FDriverID);
    FConnectionDef.Set("Name", S(DefinitionNameFor(FDriverID, FSettings)));
    for (const char* key : {"EnableDelete", "EnableInsert", "EnableUpdate", "EnableDDL", "Available"})
        FConnectionDef.Set(key, "1");
    try {
        if (!TfrmConnectionEdit::Execute(FConnectionDef, QStringLiteral("新建"), this)) {
            FConnectionDef = db::ConnectionParams();  // the temporary definition is dropped
            return;
        }
        const std::string name = FConnectionDef.Get("Name");
        FDriverID = FConnectionDef.Get("DriverID");
        if (name.empty()) throw EConvertError("连接名称不能为空");
        if (DefinitionNameTaken(name, FSettings)) throw EConvertError("连接名称“" + name + "”已存在");
        const std::string text = FConnectionDef.ToString();
        ParseConnectionDef(text);  // refuses a malformed pool value before anything is stored
        db::ConnectionManager::Instance().AddDefinition(name, FConnectionDef);
        SetDatabaseRow(sgDBList->rowCount(), RowOf(sgDBList->rowCount() + 1, name, FConnectionDef));
        FSettings.SetConnectionDefString(name, text);
        FSettings.UpdateFile();
        FServer.AddConnectionDefName(name, text);
        cbbUserDatabase->addItem(Q(name));
        sgDBList->setCurrentCell(sgDBList->rowCount() - 1, 1);
    } catch (...) {
        ShowError(QStringLiteral("新建数据库连接失败：%1").arg(CurrentErrorText()));
    }
    FConnectionDef = db::ConnectionParams();
}

void TfrmMain::EditConnectionDef() {
    const int row = sgDBList->currentRow();
    if (row < 0 || !sgDBList->item(row, 1)) return;
    FConnectionDefName = S(sgDBList->item(row, 1)->text());
    const std::string oldName = FConnectionDefName;
    db::ConnectionManager& manager = db::ConnectionManager::Instance();
    try {
        std::optional<db::ConnectionParams> def = StoredDefinition(oldName);
        if (!def) def = manager.FindDefinition(oldName);
        if (!def) throw EConvertError("连接名称“" + oldName + "”不存在");
        FConnectionDef = *def;
        if (FConnectionDef.Get("Name").empty()) FConnectionDef.Set("Name", oldName);
        // Its pooled links are closed on the control thread (closing talks to the database).
        RunControl([oldName] { db::ConnectionManager::Instance().CloseDefinition(oldName); }, {});

        const char* keys[] = {"EnableDelete", "EnableInsert", "EnableUpdate", "EnableDDL", "Available"};
        const int columns[] = {6, 7, 8, 9, 10};
        for (int i = 0; i < 5; ++i)
            FConnectionDef.Set(keys[i],
                               sgDBList->item(row, columns[i])->checkState() == Qt::Checked ? "1" : "0");
        if (!TfrmConnectionEdit::Execute(FConnectionDef, QStringLiteral("编辑"), this)) return;

        const std::string newName = FConnectionDef.Get("Name");
        if (newName.empty()) throw EConvertError("连接名称不能为空");
        if (!SameText(newName, oldName) && DefinitionNameTaken(newName, FSettings))
            throw EConvertError("连接名称“" + newName + "”已存在");
        const std::string text = FConnectionDef.ToString();
        const TConnectionDef parsed = ParseConnectionDef(text);
        db::PoolSettings::From(FConnectionDef);  // refused here, not later on the control thread
        // The database layer takes the change on the control thread: replacing or removing a
        // definition closes its idle links. Everything below reads the settings, not the layer.
        std::string error;
        if (!SameText(newName, oldName)) {
            FSettings.DeleteConnectionDefString(oldName);
            FServer.DeleteConnectionDefName(oldName, error);
            RunControl([oldName] { db::ConnectionManager::Instance().RemoveDefinition(oldName); }, {});
        } else {
            FServer.DeleteConnectionDefName(newName, error);
        }
        if (error == "数据库连接正在被使用，不允许删除")
            GetLogWriter().Write(ltWarning, error + "：" + oldName);
        FServer.AddConnectionDefName(newName, text);
        FSettings.SetConnectionDefString(newName, text);
        FSettings.UpdateFile();
        RunControl(
            [newName, def = FConnectionDef, available = parsed.Available] {
                db::ConnectionManager& layer = db::ConnectionManager::Instance();
                layer.AddDefinition(newName, def);
                if (!available) layer.RemoveDefinition(newName);  // a disabled definition is not registered
            },
            {});
        SetDatabaseRow(row, RowOf(sgDBList->item(row, 0)->text().toInt(), newName, FConnectionDef));
        if (newName == oldName)
            LogLine(QStringLiteral("编辑数据库连接设置“%1”").arg(Q(newName)));
        else
            LogLine(
                QStringLiteral("编辑数据库连接设置，并将名称由“%1”修改为“%2”").arg(Q(oldName), Q(newName)));
        FConnectionDefName = newName;
    } catch (...) {
        ShowError(QStringLiteral("修改数据库连接失败：%1").arg(CurrentErrorText()));
    }
}

void TfrmMain::DeleteConnectionDef() {
    const int row = sgDBList->currentRow();
    if (row < 0 || !sgDBList->item(row, 1)) return;
    const std::string name = S(sgDBList->item(row, 1)->text());
    const QString question =
        QStringLiteral("确定要删除数据库连接") + "\"" + Q(name) + "\"" + QStringLiteral("的配置信息吗？");
    if (QMessageBox::question(this, QStringLiteral("确认"), question, QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::No) != QMessageBox::Yes)
        return;
    std::string error;
    if (!FServer.DeleteConnectionDefName(name, error)) {
        ShowError(Q(error));
        return;
    }
    sgDBList->removeRow(row);
    FSettings.DeleteConnectionDefString(name);
    try {
        FSettings.UpdateFile();
    } catch (...) {
        ShowError(QStringLiteral("无法写入设置文件 %1：%2").arg(Q(FSettings.FileName()), CurrentErrorText()));
    }
    RunControl([name] { db::ConnectionManager::Instance().RemoveDefinition(name); }, {});
    const int item = cbbUserDatabase->findText(Q(name));
    if (item >= 0) cbbUserDatabase->removeItem(item);
    GetLogWriter().Write(ltWarning, "删除数据库连接设置“" + name + "”");
}

void TfrmMain::TestConnectionDef() {
    const int row = sgDBList->currentRow();
    if (row < 0 || !sgDBList->item(row, 1)) return;
    // Marked here, before the thread starts, so that a second click can never start a second test.
    bool idle = false;
    if (!GConnectionTestRunning.compare_exchange_strong(idle, true)) return;
    FConnectionDefName = S(sgDBList->item(row, 1)->text());
    const std::string name = FConnectionDefName;
    const std::optional<db::ConnectionParams> stored = StoredDefinition(name);
    FTestThread.start([this, name, stored] {
        QString error;
        try {
            // A link of its own on the definition's parameters as stored now, never a pooled one:
            // an idle pooled link would prove nothing about the database now.
            db::Connection connection;
            connection.SetParams(stored ? *stored : db::ConnectionManager::Instance().Definition(name));
            connection.Open();
            connection.Close();
        } catch (...) {
            error = CurrentErrorText();
        }
        QMetaObject::invokeMethod(
            this,
            [this, name, error] {
                if (error.isEmpty()) {
                    const QString text = QStringLiteral("“%1”数据库连接建立成功。").arg(Q(name));
                    LogLine(text);
                    QMessageBox::information(this, QStringLiteral("提示"), text);
                    GConnectionTestRunning = false;
                } else {
                    GConnectionTestRunning = false;
                    const QString masked = MaskSecrets(error);
                    GetLogWriter().Write(ltError, S(masked));
                    ShowError(masked);
                }
            },
            Qt::QueuedConnection);
    });
}

// ---- listening ---------------------------------------------------------------------------------

void TfrmMain::RunControl(std::function<void()> AWork, std::function<void(const QString&)> ADone) {
    ++FControlPending;
    FControlThread.start([this, work = std::move(AWork), done = std::move(ADone)] {
        QString error;
        try {
            work();
        } catch (...) {
            error = CurrentErrorText();
        }
        QMetaObject::invokeMethod(
            this,
            [this, done, error] {
                --FControlPending;
                if (done) done(error);
            },
            Qt::QueuedConnection);
    });
}

void TfrmMain::StartListen() {
    if (FSettings.ConnectionDefCount() == 0) {
        pcMain->setCurrentWidget(tsDatabase);
        if (FInitialized)
            QMessageBox::information(this, QStringLiteral("提示"), QStringLiteral("未设置数据库连接。"));
        return;
    }
    if (FListenPending > 0) return;  // a start or stop is still on its way
    ++FListenPending;
    auto listening = std::make_shared<bool>(false);
    RunControl([this, listening] { *listening = FServer.StartListen(); },
               [this, listening](const QString& AError) {
                   --FListenPending;
                   if (!AError.isEmpty()) GetLogWriter().Write(ltError, "启动服务失败：" + S(AError));
                   if (!*listening) pcMain->setCurrentWidget(tsDatabase);
               });
}

void TfrmMain::StopListen() {
    if (FListenPending > 0) return;
    ++FListenPending;
    RunControl(
        [this] {
            FServer.StopListen();
            FServer.CloseConnectionDefs();
        },
        [this](const QString& AError) {
            --FListenPending;
            if (!AError.isEmpty()) GetLogWriter().Write(ltError, "停止服务失败：" + S(AError));
            FIsListening = false;
            RefreshStatusBar();
        });
}

void TfrmMain::ServerListenStart() {
    FStatusLabels[0]->setText(QStringLiteral("启动时间：") + Q(RelativeTime(Now())));
    actStart->setEnabled(false);
    actStop->setEnabled(true);
    FIsListening = true;
}

void TfrmMain::ServerListenStop() {
    FStatusLabels[0]->setText(Q(RelativeTime(Now())) + QStringLiteral(" 已停止..."));
    actStart->setEnabled(true);
    actStop->setEnabled(false);
    FIsListening = false;
}

void TfrmMain::ServerListenError(const QString& AMessage) {
    LogLine(QStringLiteral("Listen Error：") + AMessage);
}

// ---- log and status ----------------------------------------------------------------------------

void TfrmMain::LogLine(const QString& AText) {
    memLog->appendPlainText(Q(FormatDateTime("yyyy/mm/dd hh:nn:ss.zzz; ", Now())) + MaskSecrets(AText));
    if (LineCount(memLog) > 2001) memLog->clear();
}

void TfrmMain::RefreshLog() {
    TLogWriter& writer = GetLogWriter();
    TServerRunningStatus status;
    if (writer.TakeStatus(status)) {
        FStatusInfo = status;
        RefreshStatusBar();
    }
    // Copied out under the writer's lock, shown after it is released.
    std::vector<TSharedLogEntry> lines;
    writer.TakeLines([&](int, const TSharedLogItem& AItem) {
        TSharedLogEntry entry;
        entry.LogType = AItem.LogType;
        const double dateTime = AItem.DateTime;
        entry.DateTime = dateTime;
        // The packed record's fields are read by value (they are misaligned).
        const std::uint32_t stored = AItem.Length;
        const std::size_t length = std::min<std::size_t>(stored, kSharedLogDataSize);
        entry.Text = QString::fromUtf8(AItem.Data, static_cast<qsizetype>(length));
        lines.push_back(std::move(entry));
    });
    for (TSharedLogEntry& entry : lines) {
        LogLine(entry.Text);
        FSharedLogDict.insert(static_cast<int>(FSharedLogDict.size()), std::move(entry));
        if (LineCount(memLog) > FLogItemMax) FSharedLogDict.clear();
    }
}

void TfrmMain::RefreshStatusBar() {
    if (!FIsListening) {
        TServerRunningStatus discarded;
        GetLogWriter().TakeStatus(discarded);
        FStatusInfo = TServerRunningStatus{};
        FStatusLabels[0]->setText(QStringLiteral("启动时间：未启动"));
        FStatusLabels[1]->setText(QStringLiteral("活动时间：未活动"));
    } else {
        FStatusLabels[0]->setText(QStringLiteral("启动时间：") + Q(RelativeTime(FStatusInfo.StartTime)));
        FStatusLabels[1]->setText(QStringLiteral("活动时间：") + Q(RelativeTime(FStatusInfo.Activity)));
    }
    FStatusLabels[2]->setText(QStringLiteral("通信端口：") + QString::number(FSettings.Port()));
    FStatusLabels[3]->setText(QStringLiteral("连接总数：") + QString::number(FServer.Clients().Count()));
    FStatusLabels[4]->setText(QStringLiteral("请求次数：") + QString::number(FStatusInfo.RequestCount));
    FStatusLabels[5]->setText(QString::asprintf("CPU使用：%d%%", static_cast<int>(FStatusInfo.CpuUsage)));
    FStatusLabels[6]->setText(
        QStringLiteral("数据流量：") +
        QStringLiteral("↑%1 ↓%2，累计：↑%3 ↓%4")
            .arg(Q(FormatSize(FStatusInfo.DataInBytes, 2)), Q(FormatSize(FStatusInfo.DataOutBytes, 2)),
                 Q(FormatSize(FStatusInfo.DataInTotal, 2)), Q(FormatSize(FStatusInfo.DataOutTotal, 2))));
}

void TfrmMain::showEvent(QShowEvent* AEvent) {
    QMainWindow::showEvent(AEvent);
    FLogTimer.start();
}

void TfrmMain::hideEvent(QHideEvent* AEvent) {
    QMainWindow::hideEvent(AEvent);
    FLogTimer.stop();
}

void TfrmMain::ShowError(const QString& AText) {
    QMessageBox::critical(this, QStringLiteral("错误"), AText);
}

}  // namespace tessel
