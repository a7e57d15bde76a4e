#pragma once

#include "remoteentry.h"
#include "sshdfixture.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

class QTcpServer;
class QTcpSocket;
class SftpListWorker;
class SftpTransferWorker;

// What the SFTP tests share: a real sshd, a home folder of the test's own (HOME points
// there, so ~/.ssh/known_hosts is the test's), an authorized client key, and a scratch
// folder in the test account's home, owned by the account and removed at the end.
class SftpTestbed
{
public:
    explicit SftpTestbed(const QStringList &hostKeyTypes = {QStringLiteral("ed25519")});
    ~SftpTestbed();

    bool start(QString *why);
    // The same with the server's SFTP subsystem a python3 script of the tests, given
    // markerDir (made writable for the test account it runs as) as its argument.
    bool startWithFakeServer(const QString &script, const QString &markerDir, QString *why);

    SshdFixture &sshd() { return m_sshd; }
    QString home() const { return m_home.path(); }
    QString keyPath() const { return m_keyPath; }
    QString remoteDir() const { return m_remoteDir; }
    QString remotePath(const QString &relative) const;

    // Files in the scratch folder, made as root and handed to the account.
    bool writeRemote(const QString &relative, const QByteArray &data);
    bool makeRemoteDir(const QString &relative);
    bool makeRemoteSymlink(const QString &relative, const QString &target);
    QByteArray readRemote(const QString &relative) const;
    QStringList remoteNames(const QString &relativeDir = QString()) const;
    bool setRemoteMode(const QString &relative, int mode);
    // A folder of count empty files with long names, whose listing takes many packets.
    bool makeLongFolder(const QString &relative, int count);
    // A folder of count names "f0000" on, the i-th holding i bytes; as links: each a
    // symbolic link to such a file in the folder relative + "-targets" beside it.
    enum class Names { Files, Links };
    bool makeCountedFolder(const QString &relative, int count, Names kind);

    // Key login to the sshd, or to a relay in front of it on another port.
    template<typename Worker>
    void useKeyLogin(Worker *worker, quint16 port = 0)
    {
        worker->setConnection(m_sshd.host(), port ? port : m_sshd.port(), m_sshd.user(), m_keyPath,
                              QString());
    }

    // Writes ~/.ssh/known_hosts with exactly these lines (none: an empty file).
    bool writeKnownHosts(const QStringList &lines);
    // Adds the server's host keys under another port of 127.0.0.1 (a relay in front of it).
    bool trustRelay(quint16 port);

private:
    bool handOver(const QString &path);

    SshdFixture m_sshd;
    QTemporaryDir m_home;
    QString m_keyPath;
    QString m_remoteDir;
};

// A small tmpfs mounted over a folder for the life of the object (root only). Even root
// cannot write more than it holds, nor anything at all into a read-only one.
class TinyFilesystem
{
public:
    enum Access { Writable, ReadOnly };

    TinyFilesystem(const QString &folder, int kib, const QString &owner, Access access = Writable);
    ~TinyFilesystem();
    TinyFilesystem(const TinyFilesystem &) = delete;
    TinyFilesystem &operator=(const TinyFilesystem &) = delete;

    bool isMounted() const { return m_mounted; }
    QString why() const { return m_why; }

private:
    QByteArray m_folder;
    bool m_mounted = false;
    QString m_why = QStringLiteral("no such account");
};

// The name of the account this process runs as.
QString localUser();

// Local files of the transfer tests.
QByteArray randomBytes(qint64 size); // the same bytes for the same size
bool writeLocal(const QString &path, const QByteArray &data);
QByteArray readLocal(const QString &path); // "<unreadable>" when it cannot be read
QStringList namesIn(const QString &dir);   // hidden ones too, sorted

// A worker on a thread of its own, as the program runs it; joined and deleted at the end.
template<typename Worker>
class WorkerThread
{
public:
    WorkerThread() : worker(new Worker)
    {
        worker->moveToThread(&thread);
        thread.start();
    }
    ~WorkerThread()
    {
        thread.quit();
        thread.wait();
        delete worker;
    }
    // As the main window ends its transfer thread.
    void requestInterruption() { thread.requestInterruption(); }
    Worker *const worker;

private:
    QThread thread;
};

// The signals of one listing, received on the test's thread.
struct ListOutcome
{
    bool answered = false;
    bool ok = false;
    QString dir;
    QString error;
    QList<RemoteEntry> entries;
};

// Queues listDirectory by name and waits (bounded) for its one answer.
ListOutcome listOnce(SftpListWorker *worker, const QString &dir, int timeoutMs = 60000);

// Everything a transfer job reports, received on the test's thread.
class TransferRecorder : public QObject
{
    Q_OBJECT
public:
    explicit TransferRecorder(SftpTransferWorker *worker);

    // Queues start by name and waits (bounded) for finished.
    bool run(int timeoutMs = 120000);

    QList<QPair<qint64, qint64>> progress;
    QStringList statuses;
    int finishedCount = 0;
    bool ok = false;
    QString error;

private:
    SftpTransferWorker *m_worker;
};

// A TCP relay on 127.0.0.1 in front of the sshd that, once a given number of bytes has
// passed in both directions together, either goes silent (keeps both connections open
// and forwards nothing more) or cuts both connections. Runs on the test's thread.
class FaultyRelay : public QObject
{
    Q_OBJECT
public:
    enum class Fault { None, Silence, Cut };

    explicit FaultyRelay(quint16 targetPort, QObject *parent = nullptr);
    bool start();
    quint16 port() const;
    void setFault(Fault fault, qint64 afterBytes);
    qint64 forwarded() const { return m_forwarded; }
    // Milliseconds since the fault struck; -1 before.
    qint64 msSinceFault() const { return m_faultTime.isValid() ? m_faultTime.elapsed() : -1; }

private:
    void accept();
    void pump(QTcpSocket *from, QTcpSocket *to);

    quint16 m_targetPort;
    QTcpServer *m_server;
    Fault m_fault = Fault::None;
    qint64 m_limit = 0;
    qint64 m_forwarded = 0;
    bool m_silent = false;
    QElapsedTimer m_faultTime;
    QList<QTcpSocket *> m_sockets;
};
