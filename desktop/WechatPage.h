// TfrmWechat: the main window's WeChat page - the official accounts with their industry, and for the
// selected account its followers, blocked followers, tags and templates as the tables hold them; a
// synchronisation fetches them from the API into the tables.
#pragma once

#include <QString>
#include <QThreadPool>
#include <QWidget>

#include <atomic>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableWidget;

namespace tessel {

class TWechatDM;
namespace db {
class DataSet;
}

// Threading: the widgets live on the GUI thread; every read of the tables and the synchronisation
// run on one worker thread of the page, in order, and hand their results to the GUI thread through
// queued calls. The destructor waits for that thread. The application secret and access tokens
// are never shown.
class TfrmWechat : public QWidget {
    Q_OBJECT

  public:
    // AModule outlives the page. ACacheFolder: where head images are kept (<openid>.jpg).
    TfrmWechat(TWechatDM& AModule, QString ACacheFolder, QWidget* AParent = nullptr);
    ~TfrmWechat() override;

    // Reads the accounts again (and then the selected account's data).
    void Reload();
    // Fetches the selected account's followers, tags and templates (and missing head images) from
    // the API into the tables, then reads them again. Ignored while one runs.
    void Synchronize();
    // Work handed to the worker thread has not finished, or its results have not reached the
    // widgets yet (including the reads that a finished read starts).
    bool Busy() const { return FPending > 0; }

  protected:
    void showEvent(QShowEvent* AEvent) override;

  private:
    void Run(std::function<void()> AWork);
    void LoadAccount(const QString& AName);
    void FillTable(QTableWidget* ATable, const db::DataSet& AData, const QStringList& AFields,
                   const QStringList& ACaptions, bool AHeadImages);
    void SetStatus(const QString& AText);
    QString SelectedAccount() const;

    TWechatDM& FModule;
    QString FCacheFolder;
    QThreadPool FWorker;  // one thread
    int FPending = 0;     // GUI thread only
    bool FLoaded = false;
    bool FSyncing = false;
    // Outlives the page in the queued calls: they run only while it is true.
    std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);

    QTableWidget* sgAccounts = nullptr;
    QTabWidget* pcAccount = nullptr;
    QTableWidget* sgUsers = nullptr;
    QTableWidget* sgBlocked = nullptr;
    QTableWidget* sgTags = nullptr;
    QTableWidget* sgTemplates = nullptr;
    QPushButton* btnReload = nullptr;
    QPushButton* btnSync = nullptr;
    QProgressBar* pbSync = nullptr;
    QLabel* lblStatus = nullptr;
};

}  // namespace tessel
