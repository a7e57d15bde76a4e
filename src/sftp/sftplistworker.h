#pragma once

#include "remoteentry.h"
#include "sshsession.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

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

signals:
    void listed(const QString &remoteDir, const QList<RemoteEntry> &entries);
    void error(const QString &msg);

public slots:
    void listDirectory(const QString &remoteDir);

private:
    bool connectSession(QString *error);
    void cleanup();
    bool readEntries(LIBSSH2_SFTP_HANDLE *dir, QList<RemoteEntry> *entries);

    QMutex mutex; // guards params: the GUI thread writes them while a listing may run
    SshSession::Params params;
    SshSession session; // socket, SSH session, SFTP channel and the starts behind them
};
