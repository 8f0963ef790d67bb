// TfrmConnectionEdit: the modal dialog that creates or changes one database connection definition.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>

#include "platform/db/Driver.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;

namespace tessel {

// Works directly on the definition's parameter list (its name is the "Name" entry): Load fills the
// boxes from it, Save writes the boxes back. Building the definition text, storing and registering
// it are the caller's work. GUI thread only.
class TfrmConnectionEdit : public QDialog {
    Q_OBJECT

  public:
    // The caption that selects the new-definition behaviour.
    static const QString kNewTitle;  // "新建"

    explicit TfrmConnectionEdit(QWidget* AParent = nullptr);

    // Creates the dialog with ATitle as caption, fills it from AConnectionDef (adding the defaults of
    // a new definition when ATitle is "新建"), shows it modally and, when the user confirms with
    // "确定(&O)", writes the boxes back. True exactly when confirmed; on cancel the new-definition
    // defaults stay in AConnectionDef and nothing else changes. A permission or availability entry
    // that is missing or neither a number nor True/False throws EConvertError before anything is
    // shown.
    static bool Execute(db::ConnectionParams& AConnectionDef, const QString& ATitle,
                        QWidget* AParent = nullptr);

    // The two halves of Execute around the modal loop.
    void Load(db::ConnectionParams& AConnectionDef, const QString& ATitle);
    void Save(db::ConnectionParams& AConnectionDef) const;

    const std::string& DriverID() const { return FDriverID; }

  private:
    void DriverNameChanged(int AIndex);

    QTabWidget* FTabs = nullptr;
    QComboBox* cbbDriverNames = nullptr;
    QLineEdit* edtConnDefName = nullptr;
    QLineEdit* edtDescription = nullptr;
    QLineEdit* edtServer = nullptr;
    QLineEdit* edtPort = nullptr;
    QLineEdit* edtUsername = nullptr;
    QLineEdit* edtPassword = nullptr;
    QLineEdit* edtDatabase = nullptr;
    QSpinBox* edtPoolMax = nullptr;
    QCheckBox* chkPooled = nullptr;
    QCheckBox* chkEnableDelete = nullptr;
    QCheckBox* chkEnableInsert = nullptr;
    QCheckBox* chkEnableUpdate = nullptr;
    QCheckBox* chkEnableDDL = nullptr;
    QCheckBox* chkAvailable = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

    // Copies of the boxes, kept by their change events.
    std::string FDriverID;
    std::string FConnDefName;
    std::string FDescription;
    std::string FServer;
    std::string FPort;
    std::string FUserName;
    std::string FPassWord;
    std::string FDatabase;
    bool FPooled = true;
    std::int32_t FPoolMax = 0;
    bool FEnabledDelete = true, FEnabledInsert = true, FEnabledUpdate = true, FEnabledDDL = true,
         FAvailable = true;
    // The server box was filled from the definition or changed afterwards: only then is "Server"
    // written back (a driver whose server box opens empty keeps its stored server).
    bool FServerSet = false;
    bool FLoading = false;
};

// A definition entry read as a Boolean text: a decimal number (true when not zero) or True/False
// in any letter case. EConvertError naming the key for anything else, a missing entry included.
bool DefinitionFlag(const db::ConnectionParams& AConnectionDef, std::string_view AKey);

}  // namespace tessel
