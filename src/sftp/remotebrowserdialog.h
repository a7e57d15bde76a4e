#pragma once

#include "remoteentry.h"

#include <QDialog>
#include <QIcon>
#include <QList>
#include <QString>
#include <QStringList>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPoint;
class QPushButton;
class QShowEvent;
class QSplitter;
class QThread;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class SftpListWorker;

// Modal browser over SFTP from which the user picks the remote file to download.
// Each dialog owns one listing thread with its worker for its whole life.
class RemoteBrowserDialog : public QDialog
{
    Q_OBJECT

public:
    explicit RemoteBrowserDialog(QWidget *parent = nullptr);
    ~RemoteBrowserDialog() override;

    void setConnection(const QString &host, int port, const QString &user,
                       const QString &keyPath, const QString &password);
    void setStartDir(const QString &path);
    QString selectedPath() const;

    // Size text as the Size column shows it ("1.5 KB"); also used for transfer progress.
    static QString humanSize(quint64 bytes);
    // Full remote path of a name in a directory.
    static QString joinPath(const QString &dir, const QString &name);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

protected slots:
    void toggleHiddenFiles();

private slots:
    void refresh();
    void goUp();
    void goBack();
    void goForward();
    void onItemActivated(QTreeWidgetItem *item, int column);
    void onItemSelectionChanged();
    void onListed(const QString &dir, const QList<RemoteEntry> &entries);
    void onError(const QString &msg);
    void acceptSelection();
    void onSidebarItemClicked(QListWidgetItem *item);
    void showContextMenu(const QPoint &pos);

private:
    void rebuildBreadcrumb(const QString &path);
    void navigate(const QString &path, bool pushHistory);
    void populate(const QString &dir, const QList<RemoteEntry> &entries);
    QIcon iconFor(const RemoteEntry &e) const;

    void openRow(QTreeWidgetItem *item);
    void stepHistory(QStringList &from, QStringList &to);
    bool takeAnswer();
    bool canRepopulate() const;

    QToolButton *backBtn = nullptr;
    QToolButton *forwardBtn = nullptr;
    QToolButton *upBtn = nullptr;
    QToolButton *refreshBtn = nullptr;
    QWidget *crumbBar = nullptr;
    QHBoxLayout *crumbLayout = nullptr;
    QLineEdit *pathEdit = nullptr;
    QSplitter *splitter = nullptr;
    QListWidget *sidebar = nullptr;
    QTreeWidget *tree = nullptr;
    QLabel *statusLabel = nullptr;
    QPushButton *downloadBtn = nullptr;
    QPushButton *cancelBtn = nullptr;
    QString chosenPath;
    QString currentDir;
    QStringList backStack;
    QStringList forwardStack;
    QThread *listThread = nullptr;
    SftpListWorker *listWorker = nullptr;
    QString host;
    QString user;
    QString keyPath;
    QString password;
    int port = 22;
    bool firstShowDone = false;
    bool showHidden = false;
    QToolButton *hiddenBtn = nullptr;
    QList<RemoteEntry> lastEntries;
    // Requests sent to the worker and not answered yet. The worker answers in order,
    // so an answer that leaves requests outstanding belongs to an earlier folder.
    int pendingListings = 0;
    // The tree holds lastEntries for currentDir (no request outstanding, last one listed).
    bool lastEntriesShown = false;
};
