#include "sftplistworker.h"

#include "remotepath.h"
#include "sftphandle.h"
#include "sftpstatpipeline.h"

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

// While the listing waits for one reply, more than this means replies to requests that
// were never made.
constexpr qint64 ReplyLimit = SshSession::ReplyLimit;

bool isDirectory(const LIBSSH2_SFTP_ATTRIBUTES &attrs)
{
    return (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)
           && (attrs.permissions & LIBSSH2_SFTP_S_IFMT) == LIBSSH2_SFTP_S_IFDIR;
}

bool isLink(const LIBSSH2_SFTP_ATTRIBUTES &attrs)
{
    return (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)
           && (attrs.permissions & LIBSSH2_SFTP_S_IFMT) == LIBSSH2_SFTP_S_IFLNK;
}

void describe(RemoteEntry *e, const LIBSSH2_SFTP_ATTRIBUTES &attrs)
{
    e->isDir = isDirectory(attrs);
    e->size = (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) ? attrs.filesize : 0;
}

RemoteEntry entryFrom(const char *name, int length, const LIBSSH2_SFTP_ATTRIBUTES &attrs)
{
    RemoteEntry e;
    e.name = QString::fromUtf8(name, length);
    describe(&e, attrs);
    return e;
}

} // namespace

SftpListWorker::SftpListWorker(QObject *parent) : QObject(parent)
{
    // A call that waits on a server that keeps sending returns at the next bytes.
    session.setStopCheck([this] { return stopRequested(); });
}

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
        emit error(stopRequested() ? stopped : Prefix + failure);
        return;
    }
    session.limitReceiving(ReplyLimit);
    SftpHandle dir(session, remoteDir, 0, 0, LIBSSH2_SFTP_OPENDIR);
    if (!dir) {
        emit error(Prefix + failureText(remoteDir, QStringLiteral("cannot open dir: ") + remoteDir));
        cleanup();
        return;
    }
    QList<RemoteEntry> entries;
    QList<qsizetype> links;
    ReadResult result = readEntries(dir.get(), &entries, &links);
    session.limitReceiving(ReplyLimit);
    dir.close();
    if (result == ReadResult::Complete)
        result = session.overran() ? ReadResult::Failed : followLinks(remoteDir, &entries, links);
    switch (result) {
    case ReadResult::Complete:
        emit listed(remoteDir, entries);
        break;
    case ReadResult::Failed:
        emit error(Prefix + failureText(remoteDir, QStringLiteral("cannot read dir to the end: ") + remoteDir));
        break;
    case ReadResult::TooMany:
        entries.clear();
        emit error(Prefix + QStringLiteral("more than %1 entries in %2").arg(maxEntries).arg(remoteDir));
        break;
    case ReadResult::Stopped:
        emit error(stopped);
        break;
    case ReadResult::StrayReply:
        emit error(Prefix + protocolFaultText(remoteDir));
        break;
    }
    cleanup();
}

// After a failed call: a stop, replies to no request and silence each have a text of their own.
QString SftpListWorker::failureText(const QString &remoteDir, const QString &otherwise)
{
    if (stopRequested())
        return QStringLiteral("listing stopped: ") + remoteDir;
    if (session.overran())
        return protocolFaultText(remoteDir);
    if (session.cutLineIfTimedOut())
        return session.noAnswerText();
    return otherwise;
}

QString SftpListWorker::protocolFaultText(const QString &remoteDir)
{
    return QStringLiteral("protocol fault: the server sent replies to no request while listing ") + remoteDir;
}

// Anything but Complete means the server did not give the whole directory: half a
// listing would pass for the full one. A server that never sends the end is cut off by
// the entry count, far above any real folder, before the list exhausts memory.
SftpListWorker::ReadResult SftpListWorker::readEntries(LIBSSH2_SFTP_HANDLE *dir, QList<RemoteEntry> *entries,
                                                       QList<qsizetype> *links)
{
    char name[512];
    char longEntry[1024];
    for (;;) {
        if (stopRequested())
            return ReadResult::Stopped;
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        session.limitReceiving(ReplyLimit);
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
        if (isLink(attrs))
            links->append(entries->size());
        entries->append(entryFrom(name, n, attrs));
    }
}

// A link shows as what it points to, so that a link to a folder opens as one. One whose
// target the server cannot stat (dangling, or out of the account's reach) stays as it is.
// The stats go out together: one after another, each would cost a round trip.
SftpListWorker::ReadResult SftpListWorker::followLinks(const QString &remoteDir, QList<RemoteEntry> *entries,
                                                       const QList<qsizetype> &links)
{
    QList<QByteArray> paths;
    paths.reserve(links.size());
    for (const qsizetype i : links) {
        QByteArray path = joinRemotePath(remoteDir, entries->at(i).name).toUtf8();
        path.truncate(qsizetype(qstrlen(path.constData()))); // as far as the server would read it
        paths.append(path);
    }
    SftpStatPipeline stats(session, ReplyLimit, [this] { return stopRequested(); });
    switch (stats.run(paths, [&](qsizetype k, const LIBSSH2_SFTP_ATTRIBUTES &attrs) {
        describe(&(*entries)[links.at(k)], attrs);
    })) {
    case SftpStatPipeline::Result::Complete:
        return ReadResult::Complete;
    case SftpStatPipeline::Result::StrayReply:
        return ReadResult::StrayReply;
    case SftpStatPipeline::Result::Stopped:
        return ReadResult::Stopped;
    case SftpStatPipeline::Result::Failed:
        break;
    }
    return ReadResult::Failed;
}
