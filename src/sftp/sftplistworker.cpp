#include "sftplistworker.h"

#include "sftphandle.h"

#include <QMutexLocker>

namespace {

const QString Prefix = QStringLiteral("SFTP browse: ");

SshSession::Texts listTexts()
{
    SshSession::Texts t;
    t.hostUserCheck = SshSession::HostUserCheck::AfterLibrary;
    t.hostEmpty = t.userEmpty = QStringLiteral("Host/user empty");
    t.libraryInit = QStringLiteral("libssh2_init failed");
    t.resolve = QStringLiteral("Resolve failed");
    t.connect = QStringLiteral("Connect failed");
    t.connectTimeout = QStringLiteral("Connect timed out");
    t.sessionInit = QStringLiteral("session_init failed");
    t.handshake = QStringLiteral("Handshake failed");
    t.hostKeyUnknown = QStringLiteral("Host key unknown: %1 is not in known_hosts");
    t.hostKeyChanged = QStringLiteral("Host key changed: %1 differs from known_hosts");
    t.hostKeyRevoked = QStringLiteral("Host key revoked: %1 offers a key known_hosts marks @revoked");
    t.noAnswer = QStringLiteral("Server did not answer within %1 s");
    t.auth = QStringLiteral("Auth failed");
    t.sftpInit = QStringLiteral("SFTP init failed");
    return t;
}

RemoteEntry entryFrom(const char *name, int length, const LIBSSH2_SFTP_ATTRIBUTES &attrs)
{
    RemoteEntry e;
    e.name = QString::fromUtf8(name, length);
    e.isDir = (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)
              && (attrs.permissions & LIBSSH2_SFTP_S_IFMT) == LIBSSH2_SFTP_S_IFDIR;
    if (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE)
        e.size = attrs.filesize;
    return e;
}

} // namespace

SftpListWorker::SftpListWorker(QObject *parent) : QObject(parent) {}

SftpListWorker::~SftpListWorker()
{
    cleanup();
}

void SftpListWorker::setConnection(const QString &host, int port, const QString &user,
                                   const QString &keyPath, const QString &password)
{
    const SshSession::Params p = SshSession::Params::make(host, port, user, keyPath, password);
    QMutexLocker lock(&mutex);
    params = p;
}

bool SftpListWorker::connectSession(QString *error)
{
    SshSession::Params p;
    {
        QMutexLocker lock(&mutex);
        p = params;
    }
    return session.open(p, listTexts(), error) && session.authenticate(error)
           && session.startSftp(error);
}

void SftpListWorker::cleanup()
{
    session.close();
}

void SftpListWorker::noteNewerRequest()
{
    ++newerRequests;
}

void SftpListWorker::interrupt()
{
    interrupted = true;
}

// Only this thread lowers the count, so it cannot drop below zero between test and step.
bool SftpListWorker::stopRequested() const
{
    return interrupted || newerRequests > 0;
}

void SftpListWorker::listDirectory(const QString &remoteDir)
{
    if (newerRequests > 0)
        --newerRequests;
    cleanup();
    const QString stopped = Prefix + QStringLiteral("listing stopped: ") + remoteDir;
    if (stopRequested()) {
        emit error(stopped);
        return;
    }
    QString failure;
    if (!connectSession(&failure)) {
        emit error(Prefix + failure);
        return;
    }
    SftpHandle dir(session, remoteDir, 0, 0, LIBSSH2_SFTP_OPENDIR);
    if (!dir) {
        emit error(Prefix + (session.cutLineIfTimedOut()
                                 ? session.noAnswerText()
                                 : QStringLiteral("cannot open dir: ") + remoteDir));
        cleanup();
        return;
    }
    QList<RemoteEntry> entries;
    const ReadResult result = readEntries(dir.get(), &entries);
    dir.close();
    switch (result) {
    case ReadResult::Complete:
        emit listed(remoteDir, entries);
        break;
    case ReadResult::Failed:
        emit error(Prefix + (session.cutLineIfTimedOut()
                                 ? session.noAnswerText()
                                 : QStringLiteral("cannot read dir to the end: ") + remoteDir));
        break;
    case ReadResult::TooMany:
        entries.clear();
        emit error(Prefix + QStringLiteral("more than %1 entries in %2").arg(maxEntries).arg(remoteDir));
        break;
    case ReadResult::Stopped:
        emit error(stopped);
        break;
    }
    cleanup();
}

// Anything but Complete means the server did not give the whole directory: half a
// listing would pass for the full one. A server that never sends the end is cut off by
// the entry count, far above any real folder, before the list exhausts memory.
SftpListWorker::ReadResult SftpListWorker::readEntries(LIBSSH2_SFTP_HANDLE *dir, QList<RemoteEntry> *entries)
{
    char name[512];
    char longEntry[1024];
    for (;;) {
        if (stopRequested())
            return ReadResult::Stopped;
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        const int n = libssh2_sftp_readdir_ex(dir, name, sizeof(name), longEntry,
                                              sizeof(longEntry), &attrs);
        if (n == 0)
            return ReadResult::Complete;
        if (n < 0)
            return ReadResult::Failed;
        if ((n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.'))
            continue;
        if (entries->size() >= maxEntries)
            return ReadResult::TooMany;
        entries->append(entryFrom(name, n, attrs));
    }
}
