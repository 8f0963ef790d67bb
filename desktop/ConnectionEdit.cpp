#include "desktop/ConnectionEdit.h"
#include "desktop/QtText.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <charconv>

#include "platform/db/ConnectionManager.h"
#include "server/Global.h"
#include "system/Classes.h"
#include "system/Utils.h"

namespace tessel {

const QString TfrmConnectionEdit::kNewTitle = QStringLiteral("新建");

namespace {

// Writes AValue under AKey; an empty value removes the entry.
void SetOrRemove(db::ConnectionParams& ADef, std::string_view AKey, const std::string& AValue) {
    if (AValue.empty())
        ADef.Remove(AKey);
    else
        ADef.Set(AKey, AValue);
}

const char* BoolText(bool AValue) {
    return AValue ? "True" : "False";
}

}  // namespace

bool DefinitionFlag(const db::ConnectionParams& AConnectionDef, std::string_view AKey) {
    const auto value = AConnectionDef.Find(AKey);
    if (value && SameText(*value, "True")) return true;
    if (value && SameText(*value, "False")) return false;
    if (value && !value->empty()) {
        std::int64_t number = 0;
        const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), number);
        if (ec == std::errc() && end == value->data() + value->size()) return number != 0;
    }
    throw EConvertError("连接参数 " + std::string(AKey) + " 的值“" + value.value_or("") +
                        "”不是有效的布尔值（True、False 或数字）");
}

TfrmConnectionEdit::TfrmConnectionEdit(QWidget* AParent) : QDialog(AParent) {
    setObjectName("frmConnectionEdit");
    setWindowTitle(QStringLiteral("数据库连接设置"));
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(445, 459);

    auto* root = new QVBoxLayout(this);
    FTabs = new QTabWidget(this);
    root->addWidget(FTabs);

    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    cbbDriverNames = new QComboBox;
    cbbDriverNames->setObjectName("cbbDriverNames");
    cbbDriverNames->clear();
    for (const TDriverName& driver : DriverNames) cbbDriverNames->addItem(Q(driver.Name));
    cbbDriverNames->setMaxVisibleItems(static_cast<int>(DriverNames.size()));
    cbbDriverNames->setCurrentIndex(0);
    form->addRow(QStringLiteral("数据库类型"), cbbDriverNames);

    auto line = [&](QLineEdit*& AEdit, const char* AName, const QString& ALabel) {
        AEdit = new QLineEdit;
        AEdit->setObjectName(AName);
        form->addRow(ALabel, AEdit);
    };
    line(edtConnDefName, "edtConnDefName", QStringLiteral("（帐套名）连接名称"));
    line(edtDescription, "edtDescription", QStringLiteral("帐套说明"));
    line(edtServer, "edtServer", QStringLiteral("服务器地址"));
    line(edtPort, "edtPort", QStringLiteral("通讯端口"));
    edtPort->setValidator(new QIntValidator(0, 65535, edtPort));
    line(edtUsername, "edtUsername", QStringLiteral("用户名"));
    line(edtPassword, "edtPassword", QStringLiteral("用户密码"));
    edtPassword->setEchoMode(QLineEdit::Password);
    line(edtDatabase, "edtDatabase", QStringLiteral("数据库名称"));

    auto* poolRow = new QHBoxLayout;
    edtPoolMax = new QSpinBox;
    edtPoolMax->setObjectName("edtPoolMax");
    edtPoolMax->setRange(0, 100000);
    chkPooled = new QCheckBox(QStringLiteral("启用连接池"));
    chkPooled->setObjectName("chkPooled");
    chkPooled->setChecked(true);
    chkPooled->setEnabled(false);
    poolRow->addWidget(edtPoolMax, 1);
    poolRow->addWidget(chkPooled);
    form->addRow(QStringLiteral("最大连接池值 "), poolRow);

    auto check = [&](QCheckBox*& ABox, const char* AName, const QString& AText) {
        ABox = new QCheckBox(AText);
        ABox->setObjectName(AName);
        form->addRow(QString(), ABox);
    };
    check(chkEnableDelete, "chkEnableDelete", QStringLiteral("删除权限"));
    check(chkEnableInsert, "chkEnableInsert", QStringLiteral("插入权限"));
    check(chkEnableUpdate, "chkEnableUpdate", QStringLiteral("更新权限"));
    check(chkEnableDDL, "chkEnableDDL", QStringLiteral("DDL权限"));
    check(chkAvailable, "chkAvailable", QStringLiteral("启用当前连接（帐套）"));
    FTabs->addTab(page, QStringLiteral("连接参数"));

    // The definition's text with its secrets masked, for reading only.
    Memo1 = new QPlainTextEdit;
    Memo1->setObjectName("Memo1");
    Memo1->setReadOnly(true);
    FTabs->addTab(Memo1, QStringLiteral("连接字符串"));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    btnOK = new QPushButton(QStringLiteral("确定(&O)"));
    btnOK->setObjectName("btnOK");
    btnOK->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("取消(&C)"));
    btnCancel->setObjectName("btnCancel");
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    root->addLayout(buttons);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    // Every box's change event keeps its copy.
    connect(cbbDriverNames, &QComboBox::currentIndexChanged, this, &TfrmConnectionEdit::DriverNameChanged);
    connect(edtConnDefName, &QLineEdit::textChanged, this, [this](const QString& t) { FConnDefName = S(t); });
    connect(edtDescription, &QLineEdit::textChanged, this, [this](const QString& t) { FDescription = S(t); });
    connect(edtServer, &QLineEdit::textChanged, this, [this](const QString& t) {
        FServer = S(t);
        if (!FLoading) FServerSet = true;
    });
    connect(edtPort, &QLineEdit::textChanged, this, [this](const QString& t) { FPort = S(t); });
    connect(edtUsername, &QLineEdit::textChanged, this, [this](const QString& t) { FUserName = S(t); });
    connect(edtPassword, &QLineEdit::textChanged, this, [this](const QString& t) { FPassWord = S(t); });
    connect(edtDatabase, &QLineEdit::textChanged, this, [this](const QString& t) { FDatabase = S(t); });
    connect(edtPoolMax, &QSpinBox::valueChanged, this, [this](int v) { FPoolMax = v; });
    connect(chkPooled, &QCheckBox::toggled, this, [this](bool v) { FPooled = v; });
    connect(chkEnableDelete, &QCheckBox::toggled, this, [this](bool v) { FEnabledDelete = v; });
    connect(chkEnableInsert, &QCheckBox::toggled, this, [this](bool v) { FEnabledInsert = v; });
    connect(chkEnableUpdate, &QCheckBox::toggled, this, [this](bool v) { FEnabledUpdate = v; });
    connect(chkEnableDDL, &QCheckBox::toggled, this, [this](bool v) { FEnabledDDL = v; });
    connect(chkAvailable, &QCheckBox::toggled, this, [this](bool v) { FAvailable = v; });
}

void TfrmConnectionEdit::DriverNameChanged(int AIndex) {
    if (AIndex >= 0 && AIndex < static_cast<int>(DriverNames.size()))
        FDriverID = std::string(DriverNames[static_cast<std::size_t>(AIndex)].Prefix);
}

void TfrmConnectionEdit::Load(db::ConnectionParams& AConnectionDef, const QString& ATitle) {
    // The flags are read first: a definition that cannot be shown changes nothing.
    const bool enableDelete = DefinitionFlag(AConnectionDef, "EnableDelete");
    const bool enableInsert = DefinitionFlag(AConnectionDef, "EnableInsert");
    const bool enableUpdate = DefinitionFlag(AConnectionDef, "EnableUpdate");
    const bool enableDDL = DefinitionFlag(AConnectionDef, "EnableDDL");
    const bool available = DefinitionFlag(AConnectionDef, "Available");

    setWindowTitle(ATitle);
    FLoading = true;
    if (ATitle == kNewTitle) {
        AConnectionDef.Set("Pooled", "True");
        AConnectionDef.Set("POOL_MaximumItems", "500");
        AConnectionDef.Set("POOL_ExpireTimeout", "90000");
        AConnectionDef.Set("POOL_CleanupTimeout", "30000");
        AConnectionDef.Set("MonitorBy", "Custom");
        const std::string driver = AConnectionDef.Get("DriverID");
        if (driver == "MySQL")
            AConnectionDef.Set("CharacterSet", "utf8");
        else if (driver == "SQLite")
            AConnectionDef.Set("StringFormat", "Unicode");
    } else {
        cbbDriverNames->setEnabled(false);  // an existing definition keeps its driver
    }

    FDriverID = AConnectionDef.Get("DriverID");
    int selected = -1;
    for (std::size_t i = 0; i < DriverNames.size(); ++i)
        if (DriverNames[i].Prefix == FDriverID) selected = static_cast<int>(i);
    {
        // Selecting the entry must not change the driver id of a definition outside the table.
        const std::string keep = FDriverID;
        cbbDriverNames->setCurrentIndex(selected);
        FDriverID = keep;
    }

    edtConnDefName->setText(Q(AConnectionDef.Get("Name")));
    edtDescription->setText(Q(AConnectionDef.Get("Description")));
    FServerSet = FDriverID == "MSSQL" || FDriverID == "MySQL";
    edtServer->setText(FServerSet ? Q(AConnectionDef.Get("Server")) : QString());
    edtPort->setText(Q(AConnectionDef.Get("Port")));
    edtUsername->setText(Q(AConnectionDef.Get("User_Name")));
    edtPassword->setText(Q(AConnectionDef.Get("Password")));
    edtDatabase->setText(Q(AConnectionDef.Get("Database")));
    // Without the entry the box shows what the database layer uses then, so confirming keeps it.
    edtPoolMax->setValue(
        static_cast<int>(AConnectionDef.GetInt("POOL_MaximumItems", db::PoolSettings{}.maximumItems)));
    FPoolMax = edtPoolMax->value();
    chkPooled->setChecked(AConnectionDef.GetBool("Pooled", false));
    FPooled = chkPooled->isChecked();
    chkEnableDelete->setChecked(enableDelete);
    chkEnableInsert->setChecked(enableInsert);
    chkEnableUpdate->setChecked(enableUpdate);
    chkEnableDDL->setChecked(enableDDL);
    chkAvailable->setChecked(available);
    FEnabledDelete = enableDelete;
    FEnabledInsert = enableInsert;
    FEnabledUpdate = enableUpdate;
    FEnabledDDL = enableDDL;
    FAvailable = available;
    // One "key=value;" per line: a wrapped line then breaks between parameters, never inside one.
    QString text = Q(AConnectionDef.MaskedText()).replace(';', QStringLiteral(";\n"));
    if (text.endsWith('\n')) text.chop(1);
    Memo1->setPlainText(text);
    FLoading = false;
}

void TfrmConnectionEdit::Save(db::ConnectionParams& AConnectionDef) const {
    AConnectionDef.Set("DriverID", FDriverID);
    AConnectionDef.Set("Name", S(edtConnDefName->text()));
    SetOrRemove(AConnectionDef, "Description", FDescription);
    if (FServerSet) SetOrRemove(AConnectionDef, "Server", FServer);
    SetOrRemove(AConnectionDef, "Port", S(edtPort->text()));
    AConnectionDef.Set("User_Name", S(edtUsername->text()));
    AConnectionDef.Set("Password", S(edtPassword->text()));
    AConnectionDef.Set("Database", S(edtDatabase->text()));
    AConnectionDef.Set("Pooled", "True");  // always pooled, whatever the disabled box shows
    AConnectionDef.Set("POOL_MaximumItems", std::to_string(edtPoolMax->value()));
    AConnectionDef.Set("EnableDelete", BoolText(chkEnableDelete->isChecked()));
    AConnectionDef.Set("EnableInsert", BoolText(chkEnableInsert->isChecked()));
    AConnectionDef.Set("EnableUpdate", BoolText(chkEnableUpdate->isChecked()));
    AConnectionDef.Set("EnableDDL", BoolText(chkEnableDDL->isChecked()));
    AConnectionDef.Set("Available", BoolText(chkAvailable->isChecked()));
}

bool TfrmConnectionEdit::Execute(db::ConnectionParams& AConnectionDef, const QString& ATitle,
                                 QWidget* AParent) {
    TfrmConnectionEdit dialog(AParent);
    dialog.Load(AConnectionDef, ATitle);
    if (dialog.exec() != QDialog::Accepted) return false;
    dialog.Save(AConnectionDef);
    return true;
}

}  // namespace tessel
