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

void SftpListWorker::listDirectory(const QString &remoteDir)
{
    cleanup();
    QString failure;
    if (!connectSession(&failure)) {
        emit error(Prefix + failure);
        return;
    }
    SftpHandle dir(session, remoteDir, 0, 0, LIBSSH2_SFTP_OPENDIR);
    if (!dir) {
        emit error(Prefix + (session.lastCallTimedOut()
                                 ? session.noAnswerText()
                                 : QStringLiteral("cannot open dir: ") + remoteDir));
        cleanup();
        return;
    }
    QList<RemoteEntry> entries;
    const bool complete = readEntries(dir.get(), &entries);
    dir.close();
    if (complete)
        emit listed(remoteDir, entries);
    else
        emit error(Prefix + (session.lastCallTimedOut()
                                 ? session.noAnswerText()
                                 : QStringLiteral("cannot read dir to the end: ") + remoteDir));
    cleanup();
}

// False when the server could not give the whole directory: half a listing would pass
// for the full one.
bool SftpListWorker::readEntries(LIBSSH2_SFTP_HANDLE *dir, QList<RemoteEntry> *entries)
{
    char name[512];
    char longEntry[1024];
    for (;;) {
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        const int n = libssh2_sftp_readdir_ex(dir, name, sizeof(name), longEntry,
                                              sizeof(longEntry), &attrs);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        if ((n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.'))
            continue;
        entries->append(entryFrom(name, n, attrs));
    }
}
