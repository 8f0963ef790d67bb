#include "desktop/WechatPage.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <exception>

#include "desktop/QtText.h"
#include "platform/db/DataSet.h"
#include "system/DateTime.h"
#include "wechat/WechatDM.h"

namespace tessel {

namespace {

QTableWidget* NewTable(const char* AName) {
    auto* table = new QTableWidget;
    table->setObjectName(AName);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setStretchLastSection(true);
    return table;
}

QString Cell(const db::DataSet& AData, std::size_t ARow, const QString& AField) {
    const int at = AData.FindField(S(AField));
    if (at < 0) return {};
    const db::Variant& v = AData.Value(ARow, static_cast<std::size_t>(at));
    if (v.IsNull()) return {};
    try {
        if (AField == "subscribe_time") {
            const TDateTime when = UTCToLocal(UnixToDateTime(v.AsInt64()));
            return Q(FormatDateTime("yyyy-mm-dd hh:nn:ss", when));
        }
        if (AField == "expire_time" || AField == "modified")
            return Q(FormatDateTime("yyyy-mm-dd hh:nn:ss", v.AsDateTime()));
        if (AField == "sex") {
            const int64_t sex = v.AsInt64();
            return sex == 1 ? QStringLiteral("男") : sex == 2 ? QStringLiteral("女") : QStringLiteral("未知");
        }
        if (AField == "available") return v.AsInt64() == 1 ? QStringLiteral("是") : QStringLiteral("否");
        return Q(v.AsString());
    } catch (const std::exception&) {
        return Q(v.AsString());
    }
}

}  // namespace

TfrmWechat::TfrmWechat(TWechatDM& AModule, QString ACacheFolder, QWidget* AParent)
    : QWidget(AParent), FModule(AModule), FCacheFolder(std::move(ACacheFolder)) {
    setObjectName("tsWechat");
    FWorker.setMaxThreadCount(1);
    FWorker.setExpiryTimeout(-1);

    sgAccounts = NewTable("sgAccounts");
    sgUsers = NewTable("sgUsers");
    sgBlocked = NewTable("sgBlocked");
    sgTags = NewTable("sgTags");
    sgTemplates = NewTable("sgTemplates");
    sgUsers->setIconSize(QSize(24, 24));
    sgBlocked->setIconSize(QSize(24, 24));
    pcAccount = new QTabWidget;
    pcAccount->setObjectName("pcAccount");
    pcAccount->addTab(sgUsers, QStringLiteral("关注者"));
    pcAccount->addTab(sgBlocked, QStringLiteral("黑名单"));
    pcAccount->addTab(sgTags, QStringLiteral("标签"));
    pcAccount->addTab(sgTemplates, QStringLiteral("模板"));

    btnReload = new QPushButton(QStringLiteral("刷新"));
    btnReload->setObjectName("btnReload");
    btnSync = new QPushButton(QStringLiteral("从微信同步"));
    btnSync->setObjectName("btnSync");
    btnSync->setToolTip(QStringLiteral("从微信公众平台获取所选公众号的关注者、标签和模板，保存到数据库"));
    pbSync = new QProgressBar;
    pbSync->setObjectName("pbSync");
    pbSync->setRange(0, 100);
    pbSync->setValue(0);
    pbSync->setVisible(false);
    lblStatus = new QLabel;
    lblStatus->setObjectName("lblStatus");

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(new QLabel(QStringLiteral("公众号")));
    buttons->addStretch(1);
    buttons->addWidget(lblStatus);
    buttons->addWidget(pbSync);
    buttons->addWidget(btnReload);
    buttons->addWidget(btnSync);
    auto* splitter = new QSplitter(Qt::Vertical);
    splitter->addWidget(sgAccounts);
    splitter->addWidget(pcAccount);
    splitter->setStretchFactor(1, 3);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(splitter);

    connect(btnReload, &QPushButton::clicked, this, &TfrmWechat::Reload);
    connect(btnSync, &QPushButton::clicked, this, &TfrmWechat::Synchronize);
    connect(sgAccounts, &QTableWidget::itemSelectionChanged, this, [this] {
        const QString name = SelectedAccount();
        if (!name.isEmpty()) LoadAccount(name);
    });
}

TfrmWechat::~TfrmWechat() {
    *FAlive = false;
    FWorker.waitForDone();
}

void TfrmWechat::showEvent(QShowEvent* AEvent) {
    QWidget::showEvent(AEvent);
    if (!FLoaded) {
        FLoaded = true;
        Reload();
    }
}

void TfrmWechat::Run(std::function<void()> AWork) {
    ++FPending;
    auto alive = FAlive;
    FWorker.start([this, alive, work = std::move(AWork)] {
        work();
        // Queued after the work's own hand-overs, so Busy() ends once the GUI thread has run them.
        QMetaObject::invokeMethod(
            this,
            [this, alive] {
                if (*alive) --FPending;
            },
            Qt::QueuedConnection);
    });
}

void TfrmWechat::SetStatus(const QString& AText) {
    lblStatus->setText(AText);
}

QString TfrmWechat::SelectedAccount() const {
    const int row = sgAccounts->currentRow();
    if (row < 0) return {};
    const QTableWidgetItem* item = sgAccounts->item(row, 0);
    return item ? item->text() : QString();
}

void TfrmWechat::FillTable(QTableWidget* ATable, const db::DataSet& AData, const QStringList& AFields,
                           const QStringList& ACaptions, bool AHeadImages) {
    ATable->clearContents();
    ATable->setColumnCount(static_cast<int>(ACaptions.size()));
    ATable->setHorizontalHeaderLabels(ACaptions);
    ATable->setRowCount(static_cast<int>(AData.RowCount()));
    const QDir cache(FCacheFolder);
    for (std::size_t r = 0; r < AData.RowCount(); ++r) {
        for (int c = 0; c < AFields.size(); ++c) {
            auto* item = new QTableWidgetItem(Cell(AData, r, AFields[c]));
            if (AHeadImages && c == 0) {
                const QString image = cache.filePath(Cell(AData, r, QStringLiteral("openid")) + ".jpg");
                if (!FCacheFolder.isEmpty() && QFileInfo::exists(image)) item->setIcon(QIcon(image));
            }
            ATable->setItem(static_cast<int>(r), c, item);
        }
    }
    ATable->resizeColumnsToContents();
}

void TfrmWechat::Reload() {
    SetStatus(QStringLiteral("正在读取公众号…"));
    const QString selected = SelectedAccount();
    auto alive = FAlive;
    Run([this, alive, selected] {
        std::shared_ptr<db::DataSet> accounts;
        QString error;
        try {
            accounts = std::make_shared<db::DataSet>(FModule.Accounts());
        } catch (const std::exception& e) {
            error = Q(e.what());
        }
        QMetaObject::invokeMethod(
            this,
            [this, alive, accounts, error, selected] {
                if (!*alive) return;
                if (!accounts) {
                    SetStatus(QStringLiteral("读取公众号失败: ") + error);
                    return;
                }
                const QSignalBlocker quiet(sgAccounts);
                FillTable(sgAccounts, *accounts,
                          {"name", "appid", "industry", "wechat_id", "available", "expire_time", "remark"},
                          {QStringLiteral("名称"), QStringLiteral("AppID"), QStringLiteral("行业"),
                           QStringLiteral("微信号"), QStringLiteral("可用"), QStringLiteral("令牌到期"),
                           QStringLiteral("备注")},
                          false);
                SetStatus(QStringLiteral("%1 个公众号").arg(accounts->RowCount()));
                int row = 0;
                for (int r = 0; r < sgAccounts->rowCount(); ++r)
                    if (sgAccounts->item(r, 0)->text() == selected) row = r;
                if (sgAccounts->rowCount() > 0) {
                    sgAccounts->setCurrentCell(row, 0);
                    LoadAccount(sgAccounts->item(row, 0)->text());
                }
            },
            Qt::QueuedConnection);
    });
}

void TfrmWechat::LoadAccount(const QString& AName) {
    auto alive = FAlive;
    const std::string name = S(AName);
    Run([this, alive, name] {
        struct TData {
            db::DataSet Users, Blocked, Tags, Templates;
        };
        auto data = std::make_shared<TData>();
        QString error;
        try {
            data->Users = FModule.Users(name, utNormal);
            data->Blocked = FModule.Users(name, utBlocked);
            data->Tags = FModule.Tags(name);
            data->Templates = FModule.Templates(name);
        } catch (const std::exception& e) {
            error = Q(e.what());
        }
        QMetaObject::invokeMethod(
            this,
            [this, alive, data, error] {
                if (!*alive) return;
                if (!error.isEmpty()) {
                    SetStatus(QStringLiteral("读取失败: ") + error);
                    return;
                }
                const QStringList fields = {"nickname", "openid",     "sex",    "city",          "province",
                                            "country",  "group_name", "remark", "subscribe_time"};
                const QStringList captions = {
                    QStringLiteral("昵称"), QStringLiteral("OpenID"), QStringLiteral("性别"),
                    QStringLiteral("城市"), QStringLiteral("省份"),   QStringLiteral("国家"),
                    QStringLiteral("标签"), QStringLiteral("备注"),   QStringLiteral("关注时间")};
                FillTable(sgUsers, data->Users, fields, captions, true);
                FillTable(sgBlocked, data->Blocked, fields, captions, true);
                FillTable(sgTags, data->Tags, {"id", "name", "count"},
                          {QStringLiteral("标签 ID"), QStringLiteral("名称"), QStringLiteral("人数")}, false);
                FillTable(sgTemplates, data->Templates,
                          {"template_id", "title", "primary_industry", "deputy_industry", "content"},
                          {QStringLiteral("模板 ID"), QStringLiteral("标题"), QStringLiteral("一级行业"),
                           QStringLiteral("二级行业"), QStringLiteral("内容")},
                          false);
                pcAccount->setTabText(0, QStringLiteral("关注者 (%1)").arg(data->Users.RowCount()));
                pcAccount->setTabText(1, QStringLiteral("黑名单 (%1)").arg(data->Blocked.RowCount()));
                pcAccount->setTabText(2, QStringLiteral("标签 (%1)").arg(data->Tags.RowCount()));
                pcAccount->setTabText(3, QStringLiteral("模板 (%1)").arg(data->Templates.RowCount()));
            },
            Qt::QueuedConnection);
    });
}

void TfrmWechat::Synchronize() {
    const QString name = SelectedAccount();
    if (FSyncing || name.isEmpty()) return;
    FSyncing = true;
    btnSync->setEnabled(false);
    pbSync->setValue(0);
    pbSync->setVisible(true);
    SetStatus(QStringLiteral("正在同步“%1”…").arg(name));
    auto alive = FAlive;
    const std::string account = S(name);
    const std::string cache = S(FCacheFolder);
    Run([this, alive, account, cache, name] {
        const auto progress = [this, alive](const std::string& AStage, std::size_t ADone,
                                            std::size_t ATotal) {
            const QString stage = Q(AStage);
            const int percent = ATotal == 0 ? 100 : static_cast<int>(ADone * 100 / ATotal);
            QMetaObject::invokeMethod(
                this,
                [this, alive, stage, percent, ADone, ATotal] {
                    if (!*alive) return;
                    pbSync->setValue(percent);
                    SetStatus(QStringLiteral("%1 %2/%3").arg(stage).arg(ADone).arg(ATotal));
                },
                Qt::QueuedConnection);
        };
        QString result;
        try {
            result = Q(FModule.Synchronize(account, progress, !cache.empty(), cache));
        } catch (const std::exception& e) {
            result = Q(e.what());
        }
        QMetaObject::invokeMethod(
            this,
            [this, alive, result, name] {
                if (!*alive) return;
                FSyncing = false;
                btnSync->setEnabled(true);
                pbSync->setVisible(false);
                SetStatus(result.isEmpty() ? QStringLiteral("“%1”已同步").arg(name)
                                           : QStringLiteral("同步失败: ") + result);
                LoadAccount(name);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace tessel
