// The connection definition editor: new-definition defaults, the driver list, the Server rule and
// what confirming and cancelling write, driven through the dialog's own boxes.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include "desktop/ConnectionEdit.h"
#include "system/Classes.h"
#include "tests/desktop/DesktopTestSupport.h"

using tessel::TfrmConnectionEdit;
using tessel::db::ConnectionParams;

namespace {

const QString kEdit = QStringLiteral("编辑");

ConnectionParams NewDefinition(const std::string& ADriverID) {
    ConnectionParams def;
    def.Set("DriverID", ADriverID);
    def.Set("Name", ADriverID + "20260101");
    for (const char* key : {"EnableDelete", "EnableInsert", "EnableUpdate", "EnableDDL", "Available"})
        def.Set(key, "1");
    return def;
}

template <class T>
T* Child(QWidget& AParent, const char* AName) {
    T* child = AParent.findChild<T*>(AName);
    if (!child) qFatal("no child %s", AName);
    return child;
}

// Fills a line edit as a user does: select everything, then type (or erase).
void Type(QLineEdit* AEdit, const QString& AText) {
    AEdit->selectAll();
    if (AText.isEmpty())
        QTest::keyClick(AEdit, Qt::Key_Delete);
    else
        QTest::keyClicks(AEdit, AText);
}

}  // namespace

class ConnectionEditTest : public QObject {
    Q_OBJECT

  private slots:
    void newDefinitionDefaultsByDriver_data() {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("characterSet");
        QTest::addColumn<QString>("stringFormat");
        QTest::newRow("MySQL") << "MySQL"
                               << "utf8"
                               << "";
        QTest::newRow("SQLite") << "SQLite"
                                << ""
                                << "Unicode";
        QTest::newRow("PG") << "PG"
                            << ""
                            << "";
    }
    void newDefinitionDefaultsByDriver() {
        QFETCH(QString, driver);
        QFETCH(QString, characterSet);
        QFETCH(QString, stringFormat);
        ConnectionParams def = NewDefinition(driver.toStdString());
        TfrmConnectionEdit dialog;
        dialog.Load(def, TfrmConnectionEdit::kNewTitle);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("新建"));
        QVERIFY(Child<QComboBox>(dialog, "cbbDriverNames")->isEnabled());
        dialog.Save(def);
        QCOMPARE(QString::fromStdString(def.Get("CharacterSet")), characterSet);
        QCOMPARE(def.Has("CharacterSet"), !characterSet.isEmpty());
        QCOMPARE(QString::fromStdString(def.Get("StringFormat")), stringFormat);
        QCOMPARE(def.Get("MonitorBy"), std::string("Custom"));
        QCOMPARE(def.Get("Pooled"), std::string("True"));
        QCOMPARE(def.Get("POOL_MaximumItems"), std::string("500"));
        QCOMPARE(def.Get("POOL_ExpireTimeout"), std::string("90000"));
        QCOMPARE(def.Get("POOL_CleanupTimeout"), std::string("30000"));
        for (const char* key : {"EnableDelete", "EnableInsert", "EnableUpdate", "EnableDDL", "Available"})
            QCOMPARE(def.Get(key), std::string("True"));
        QCOMPARE(def.Get("DriverID"), driver.toStdString());
    }

    void driverListFollowsTheTitle() {
        auto* names = static_cast<QComboBox*>(nullptr);
        {
            ConnectionParams def = NewDefinition("MSSQL");
            TfrmConnectionEdit dialog;
            dialog.Load(def, TfrmConnectionEdit::kNewTitle);
            names = Child<QComboBox>(dialog, "cbbDriverNames");
            QCOMPARE(names->count(), 7);
            QCOMPARE(names->itemText(0), QStringLiteral("Microsoft SQL Server"));
            QCOMPARE(names->itemText(6), QStringLiteral("Microsoft Access"));
            QCOMPARE(names->maxVisibleItems(), 7);
            names->setCurrentText(QStringLiteral("Oracle Server"));
            dialog.Save(def);
            QCOMPARE(def.Get("DriverID"), std::string("Ora"));
        }
        {
            ConnectionParams def = NewDefinition("PG");
            TfrmConnectionEdit dialog;
            dialog.Load(def, kEdit);
            names = Child<QComboBox>(dialog, "cbbDriverNames");
            QVERIFY(!names->isEnabled());
            QCOMPARE(names->currentText(), QStringLiteral("PostgreSQL"));
        }
        {
            // A driver outside the table: nothing selected, the id survives confirmation.
            ConnectionParams def = NewDefinition("ODBC");
            TfrmConnectionEdit dialog;
            dialog.Load(def, kEdit);
            QCOMPARE(Child<QComboBox>(dialog, "cbbDriverNames")->currentIndex(), -1);
            dialog.Save(def);
            QCOMPARE(def.Get("DriverID"), std::string("ODBC"));
        }
    }

    // The server box shows the stored server only for MSSQL and MySQL; "Server" is written back
    // only when the box was filled or the user changed it.
    void serverRule_data() {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("typed");  // "-" = box left alone
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("stored");  // "-" = no Server entry
        QTest::newRow("Ora untouched keeps") << "Ora"
                                             << "-"
                                             << ""
                                             << "db.example";
        QTest::newRow("PG typed writes") << "PG"
                                         << "10.0.0.9"
                                         << ""
                                         << "10.0.0.9";
        QTest::newRow("MySQL shown, untouched") << "MySQL"
                                                << "-"
                                                << "db.example"
                                                << "db.example";
        QTest::newRow("MSSQL erased removes") << "MSSQL"
                                              << ""
                                              << "db.example"
                                              << "-";
    }
    void serverRule() {
        QFETCH(QString, driver);
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(QString, stored);
        ConnectionParams def = NewDefinition(driver.toStdString());
        def.Set("Server", "db.example");
        TfrmConnectionEdit dialog;
        dialog.Load(def, kEdit);
        auto* server = Child<QLineEdit>(dialog, "edtServer");
        QCOMPARE(server->text(), shown);
        if (typed != "-") Type(server, typed);
        dialog.Save(def);
        if (stored == "-")
            QVERIFY(!def.Has("Server"));
        else
            QCOMPARE(QString::fromStdString(def.Get("Server")), stored);
    }

    void confirmWritesBoxesAndFlags() {
        ConnectionParams def = ConnectionParams::Parse(
            "DriverID=PG;Name=Sales;Description=old;Port=5432;User_Name=app;Password=pw;Database=sales;"
            "Pooled=False;POOL_MaximumItems=20;EnableDelete=True;EnableInsert=1;EnableUpdate=true;EnableDDL="
            "0;"
            "Available=TRUE");
        TfrmConnectionEdit dialog;
        dialog.Load(def, kEdit);
        QVERIFY(!Child<QCheckBox>(dialog, "chkPooled")->isEnabled());
        QCOMPARE(Child<QSpinBox>(dialog, "edtPoolMax")->value(), 20);
        QVERIFY(!Child<QCheckBox>(dialog, "chkEnableDDL")->isChecked());
        QVERIFY(Child<QCheckBox>(dialog, "chkEnableUpdate")->isChecked());
        Child<QCheckBox>(dialog, "chkEnableDelete")->click();
        Type(Child<QLineEdit>(dialog, "edtDescription"), "");
        Type(Child<QLineEdit>(dialog, "edtPort"), "");
        Type(Child<QLineEdit>(dialog, "edtConnDefName"), "Sales2");
        dialog.Save(def);
        QCOMPARE(def.Get("Name"), std::string("Sales2"));
        QCOMPARE(def.Get("EnableDelete"), std::string("False"));
        QCOMPARE(def.Get("EnableInsert"), std::string("True"));
        QCOMPARE(def.Get("EnableDDL"), std::string("False"));
        QCOMPARE(def.Get("Pooled"), std::string("True"));  // pooling on whatever was stored
        QVERIFY(!def.Has("Description"));
        QVERIFY(!def.Has("Port"));
        QCOMPARE(def.Get("User_Name"), std::string("app"));
        QCOMPARE(def.Get("Password"), std::string("pw"));
    }

    void executeConfirmAndCancel() {
        // Confirmed with "确定(&O)" after typing a name.
        ConnectionParams def = NewDefinition("SQLite");
        auto answer = tessel::test::WhenModal<TfrmConnectionEdit>([](TfrmConnectionEdit* ADialog) {
            Type(Child<QLineEdit>(*ADialog, "edtConnDefName"), "Local");
            Type(Child<QLineEdit>(*ADialog, "edtDatabase"), "./local.db");
            QTest::mouseClick(Child<QPushButton>(*ADialog, "btnOK"), Qt::LeftButton);
        });
        QVERIFY(TfrmConnectionEdit::Execute(def, TfrmConnectionEdit::kNewTitle));
        QCOMPARE(def.Get("Name"), std::string("Local"));
        QCOMPARE(def.Get("Database"), std::string("./local.db"));

        // Cancelling an edit leaves every parameter as it was, even after typing.
        const ConnectionParams before = def;
        auto cancel = tessel::test::WhenModal<TfrmConnectionEdit>([](TfrmConnectionEdit* ADialog) {
            Type(Child<QLineEdit>(*ADialog, "edtConnDefName"), "Other");
            Child<QCheckBox>(*ADialog, "chkAvailable")->click();
            QTest::mouseClick(Child<QPushButton>(*ADialog, "btnCancel"), Qt::LeftButton);
        });
        QVERIFY(!TfrmConnectionEdit::Execute(def, kEdit));
        QCOMPARE(def, before);
    }

    void malformedFlagRaisesBeforeShowing_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("missing")
            << "DriverID=PG;Name=x;EnableDelete=1;EnableInsert=1;EnableUpdate=1;EnableDDL=1";
        QTest::newRow("word")
            << "DriverID=PG;Name=x;EnableDelete=yes;EnableInsert=1;EnableUpdate=1;EnableDDL=1;Available=1";
    }
    void malformedFlagRaisesBeforeShowing() {
        QFETCH(QString, text);
        ConnectionParams def = ConnectionParams::Parse(text.toStdString());
        const ConnectionParams before = def;
        bool shown = false;
        auto answer = tessel::test::WhenModal<TfrmConnectionEdit>([&shown](TfrmConnectionEdit* ADialog) {
            shown = true;
            ADialog->reject();
        });
        QVERIFY_THROWS_EXCEPTION(tessel::EConvertError,
                                 TfrmConnectionEdit::Execute(def, TfrmConnectionEdit::kNewTitle));
        QVERIFY(!shown);
        QCOMPARE(def, before);
    }

    void secretsAreMasked() {
        ConnectionParams def = NewDefinition("MySQL");
        def.Set("Password", "very-secret-pw");
        TfrmConnectionEdit dialog;
        dialog.Load(def, kEdit);
        QCOMPARE(Child<QLineEdit>(dialog, "edtPassword")->echoMode(), QLineEdit::Password);
        const QString text = Child<QPlainTextEdit>(dialog, "Memo1")->toPlainText();
        QVERIFY(text.contains("Password=*****"));
        QVERIFY(!text.contains("very-secret-pw"));
        // Broken at the separators only: every line is one parameter.
        const QStringList lines = text.split('\n');
        QVERIFY(lines.size() > 3);
        for (const QString& line : lines) {
            const QString body = line.endsWith(';') ? line.chopped(1) : line;
            QVERIFY2(body.contains('=') && !body.contains(';'), qPrintable(line));
        }
        QCOMPARE(dialog.size(), QSize(445, 459));
    }
};

QTEST_MAIN(ConnectionEditTest)
#include "ConnectionEdit_test.moc"
