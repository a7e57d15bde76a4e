#pragma once

#include "remoteentry.h"
#include "sshsession.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>

// Lists one remote directory per request over a connection of its own. Lives on the
// browser dialog's listing thread; setConnection() may be called from any thread.
class SftpListWorker : public QObject
{
    Q_OBJECT
public:
    explicit SftpListWorker(QObject *parent = nullptr);
    ~SftpListWorker() override;

    void setConnection(const QString &host, int port, const QString &user,
                       const QString &keyPath, const QString &password);

    // Any thread, just before each queued listDirectory: the listing that runs stops at
    // its next read and those still queued give way, each ending with an error of its own.
    void noteNewerRequest();
    // Any thread: the listing that runs stops at its next read, and every later one at once.
    void interrupt();

    // Entries one listing may hold; past that it ends with an error.
    static constexpr int maxEntries = 1000000;

signals:
    void listed(const QString &remoteDir, const QList<RemoteEntry> &entries);
    void error(const QString &msg);

public slots:
    void listDirectory(const QString &remoteDir);

private:
    bool connectSession(QString *error);
    void cleanup();
    enum class ReadResult { Complete, Failed, TooMany, Stopped, StrayReply };
    ReadResult readEntries(LIBSSH2_SFTP_HANDLE *dir, QList<RemoteEntry> *entries,
                           QList<qsizetype> *links);
    ReadResult followLinks(const QString &remoteDir, QList<RemoteEntry> *entries,
                           const QList<qsizetype> &links);
    QString failureText(const QString &remoteDir, const QString &otherwise);
    static QString protocolFaultText(const QString &remoteDir);
    bool stopRequested() const;

    QMutex mutex; // guards params: the GUI thread writes them while a listing may run
    SshSession::Params params;
    SshSession session; // socket, SSH session, SFTP channel and the starts behind them
    std::atomic<int> newerRequests{0}; // made and not yet started
    std::atomic<bool> interrupted{false};
};
