#pragma once

#include "sshsession.h"

#include <QAtomicInt>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <memory>

class QFile;
class SftpHandle;

// Copies one file to or from the SSH server per job, over a connection of its own.
// Lives on the main window's transfer thread; setConnection() and setJob() are called
// while no job runs, cancel() at any time from any thread. A request to stop that thread
// (QThread::requestInterruption) cancels as well.
class SftpTransferWorker : public QObject
{
    Q_OBJECT
public:
    enum Direction { Upload = 0, Download = 1 };

    explicit SftpTransferWorker(QObject *parent = nullptr);
    ~SftpTransferWorker() override;

    void setConnection(const QString &host, int port, const QString &user,
                       const QString &keyPath, const QString &password);
    void setJob(int direction, const QString &localPath, const QString &remotePath);
    // From any thread: a job that still waits on the line is ended at once, line and
    // all; for an owner that is about to delete the worker.
    void cutLineForGood();

signals:
    void progress(qint64 done, qint64 total);
    void status(const QString &msg);
    void finished(bool ok, const QString &errorOrEmpty);

public slots:
    void start();
    void cancel();

private:
    // The file an upload ends in, as the server's own open would find it.
    struct UploadTarget
    {
        QString path;  // the target, or the final target of a link
        bool exists = false;
        LIBSSH2_SFTP_ATTRIBUTES attrs{}; // of path, when it exists
        bool inPlace = false; // no replacement beside it: written by the plain open
        bool replacementHasMode = false; // the server kept all the bits of attrs' mode
    };

    bool connectSession(QString *error);
    bool upload(QString *error);
    bool download(QString *error);
    void cleanup();
    bool examineTarget(UploadTarget *target);
    int linkCount(const QString &path);
    std::unique_ptr<SftpHandle> openPartial(UploadTarget *target, const QString &partialPath);
    static long modeFor(const UploadTarget &target);
    bool takesOwnerOf(SftpHandle *partial, UploadTarget *target);
    bool uploadBeside(QFile *local, qint64 total, SftpHandle *partial, const QString &partialPath,
                      const UploadTarget &target, QString *error);
    bool uploadInPlace(QFile *local, qint64 total, const UploadTarget &target,
                       const QString &cannotOpen, QString *error);
    void notePartialInPlace(const UploadTarget &target, qint64 total, QString *error);
    bool sendFile(QFile *local, qint64 total, LIBSSH2_SFTP_HANDLE *remote, QString *error);
    bool putInPlace(const QString &partialPath, const UploadTarget &target, QString *error);
    void discardPartial(const QString &partialPath, QString *error);
    bool isCancelled() const;
    bool stopIsDue();
    SshSession &nextCall();
    bool lineFailed();
    QString remoteFailure(const QString &text);

    SshSession::Params params;
    int direction = Upload;
    QString localPath;
    QString remotePath;
    QAtomicInt cancelRequested = 0;
    QElapsedTimer cancelSeen; // since this thread first saw the cancel while a call waited
    qint64 cancelGraceMs = 0;  // how long a call may go on after it
    SshSession session; // socket, SSH session, SFTP channel and the starts behind them
};
