#include "sftptransferworker.h"

#include "linerate.h"
#include "sftphandle.h"
#include "sftplistworker.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStorageInfo>
#include <QThread>

#include <cstring>
#include <limits>
#include <memory>

namespace {

constexpr qint64 ChunkSize = 65536;
// Files are read and written a chunk at a time, but the line is kept busier than one
// chunk: the library has as many bytes in flight as one write call is offered, and asks
// ahead for four times the buffer of one read call. Over a line with a round trip of
// 100 ms only the bytes in flight decide the throughput: at least OpenSSH's sftp's
// 2 MiB (64 requests of 32 KiB) in both directions.
constexpr qint64 WriteWindow = 32 * ChunkSize;
// A write call returns only once the line has taken all that is new in it and the
// server has acknowledged the oldest write, and the session's time-out bounds the whole
// call: what a call adds is what the line took in a quarter of that bound lately, never
// more than this, so that the window grows only as fast as a slow line takes it.
constexpr qint64 WriteStep = 8 * ChunkSize;
constexpr qint64 MinWriteStep = 4096;
constexpr qint64 ReadSize = 16 * ChunkSize;
constexpr qint64 ReadAhead = 4 * ReadSize;
// What a download's call may take in: all it has asked for ahead, and one reply more.
constexpr qint64 DownloadCallLimit = ReadAhead + SshSession::ReplyLimit;
// A cancel that no call gives way to within this long (a server that keeps sending without
// answering) cuts the line; an upload's writes in flight get the time the line needs for
// them at its latest rate, within the silence bound.
constexpr qint64 CancelGraceMs = 1000;
constexpr long FileMode = 0644;
// How far a download may run past the size the server stated at open: the stated size
// again, and at least this much.
constexpr qint64 OverrunMargin = 64 * 1024 * 1024;
// Free space that data the server did not state must leave on the local disk.
constexpr qint64 DiskReserve = 64 * 1024 * 1024;

SshSession::Texts transferTexts()
{
    SshSession::Texts t;
    t.hostUserCheck = SshSession::HostUserCheck::BeforeLibrary;
    t.hostEmpty = QStringLiteral("host is empty.");
    t.userEmpty = QStringLiteral("user is empty.");
    t.libraryInit = QStringLiteral("libssh2_init failed.");
    t.resolve = QStringLiteral("DNS/resolve failed for %1:%2");
    t.connect = QStringLiteral("could not connect to %1:%2");
    t.connectTimeout = QStringLiteral("connecting to %1:%2 timed out.");
    t.sessionInit = QStringLiteral("libssh2_session_init failed.");
    t.handshake = QStringLiteral("SSH handshake failed.");
    t.hostKeyUnknown =
        QStringLiteral("host key of %1 is unknown (not in ~/.ssh/known_hosts).");
    t.hostKeyChanged =
        QStringLiteral("host key of %1 has changed (does not match ~/.ssh/known_hosts).");
    t.hostKeyRevoked =
        QStringLiteral("host key of %1 is revoked (marked @revoked in ~/.ssh/known_hosts).");
    t.noAnswer = QStringLiteral("SSH server did not answer within %1 s.");
    t.auth = QStringLiteral("authentication failed (publickey + password fallback both failed).");
    t.sftpInit = QStringLiteral("libssh2_sftp_init failed (server may not have SFTP enabled).");
    return t;
}

QByteArray utf8Path(const QString &path)
{
    QByteArray bytes = path.toUtf8();
    bytes.truncate(qstrlen(bytes.constData()));
    return bytes;
}

// Every failed remote call is reported to the session at once: a server gone silent is
// then noticed before the next call waits on it.
bool noted(SshSession &session, bool ok)
{
    if (!ok)
        session.cutLineIfTimedOut();
    return ok;
}

bool remoteStat(SshSession &session, const QString &path, int type, LIBSSH2_SFTP_ATTRIBUTES *attrs)
{
    const QByteArray p = utf8Path(path);
    return noted(session, libssh2_sftp_stat_ex(session.sftp(), p.constData(), unsigned(p.size()),
                                               type, attrs)
                              == 0);
}

bool remoteUnlink(SshSession &session, const QString &path)
{
    const QByteArray p = utf8Path(path);
    return noted(session,
                 libssh2_sftp_unlink_ex(session.sftp(), p.constData(), unsigned(p.size())) == 0);
}

bool remoteRename(SshSession &session, const QString &from, const QString &to)
{
    const QByteArray f = utf8Path(from);
    const QByteArray t = utf8Path(to);
    return noted(session, libssh2_sftp_rename_ex(session.sftp(), f.constData(), unsigned(f.size()),
                                                 t.constData(), unsigned(t.size()),
                                                 LIBSSH2_SFTP_RENAME_OVERWRITE
                                                     | LIBSSH2_SFTP_RENAME_ATOMIC
                                                     | LIBSSH2_SFTP_RENAME_NATIVE)
                              == 0);
}

// The server's canonical path of a link's final target; empty when it has none.
QString remoteRealPath(SshSession &session, const QString &path)
{
    const QByteArray p = utf8Path(path);
    QByteArray target(4096, Qt::Uninitialized);
    const int n = libssh2_sftp_symlink_ex(session.sftp(), p.constData(), unsigned(p.size()),
                                          target.data(), unsigned(target.size()),
                                          LIBSSH2_SFTP_REALPATH);
    return noted(session, n > 0) ? QString::fromUtf8(target.constData(), n) : QString();
}

QString folderOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

// SFTP version 3 reports no link count, but OpenSSH's server writes it into the long
// name of a directory entry, as the second field of an "ls -l" line. Any other long name
// (some servers give just the name, which may hold digits of its own) tells nothing.
int linkCountIn(const QByteArray &longName)
{
    static const QRegularExpression lsLine(
        QStringLiteral("^[-bcdDlps][-r][-w][-xsS][-r][-w][-xsS][-r][-w][-xtT]\\s+(\\d+)\\s"));
    const QRegularExpressionMatch match = lsLine.match(QString::fromUtf8(longName));
    bool ok = false;
    const int count = match.captured(1).toInt(&ok);
    return ok && count > 0 ? count : 1;
}

// False when writing that many bytes more would leave less than the reserve free.
bool leavesRoom(QStorageInfo *disk, qint64 bytes, qint64 reserve)
{
    disk->refresh();
    const qint64 free = disk->bytesAvailable();
    return free < 0 || free - bytes >= reserve;
}

// A disk that fills up takes part of a write without an error; the next write tells why.
bool writeAll(QIODevice *file, const char *data, qint64 size)
{
    while (size > 0) {
        const qint64 n = file->write(data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// A hidden name beside the target, so the rename at the end stays on one file system.
QString partialPathFor(const QString &targetPath)
{
    const qsizetype slash = targetPath.lastIndexOf(QLatin1Char('/'));
    return targetPath.left(slash + 1) + QLatin1Char('.') + targetPath.mid(slash + 1)
           + QStringLiteral(".part-")
           + QString::number(QRandomGenerator::global()->generate(), 16);
}

} // namespace

SftpTransferWorker::SftpTransferWorker(QObject *parent) : QObject(parent)
{
    session.setStopCheck([this] { return stopIsDue(); });
}

SftpTransferWorker::~SftpTransferWorker()
{
    cleanup();
}

void SftpTransferWorker::setConnection(const QString &host, int port, const QString &user,
                                       const QString &keyPath, const QString &password)
{
    params = SshSession::Params::make(host, port, user, keyPath, password);
}

void SftpTransferWorker::setJob(int direction, const QString &localPath, const QString &remotePath)
{
    this->direction = direction;
    this->localPath = localPath;
    this->remotePath = remotePath;
}

void SftpTransferWorker::cancel()
{
    cancelRequested.storeRelaxed(1);
}

void SftpTransferWorker::cutLineForGood()
{
    cancel();
    session.cutLineForGood();
}

// The owner ends the transfer thread by asking it to stop: every job on it is cancelled.
bool SftpTransferWorker::isCancelled() const
{
    return cancelRequested.loadRelaxed() != 0 || QThread::currentThread()->isInterruptionRequested();
}

void SftpTransferWorker::start()
{
    cancelRequested.storeRelaxed(0);
    cancelSeen.invalidate();
    cancelGraceMs = CancelGraceMs;
    emit status(QStringLiteral("Connecting for SFTP..."));
    QString failure;
    if (!connectSession(&failure)) {
        cleanup();
        emit finished(false, failure);
        return;
    }
    const bool ok = direction == Upload ? upload(&failure) : download(&failure);
    cleanup();
    emit finished(ok, ok ? QString() : failure);
}

bool SftpTransferWorker::connectSession(QString *error)
{
    if (!session.open(params, transferTexts(), error) || !session.authenticate(error)
        || !session.startSftp(error))
        return false;
    emit status(QStringLiteral("SFTP connected."));
    return true;
}

void SftpTransferWorker::cleanup()
{
    session.close();
}

// A remote call failed: say so, unless it failed for a cancel, for replies that answer no
// request or because the server went silent.
QString SftpTransferWorker::remoteFailure(const QString &text)
{
    if (isCancelled())
        return direction == Upload ? QStringLiteral("Upload cancelled.")
                                   : QStringLiteral("Download cancelled.");
    if (session.overran())
        return QStringLiteral("%1: protocol fault: the server sent replies to no request while %2 %3.")
            .arg(direction == Upload ? QStringLiteral("Upload") : QStringLiteral("Download"),
                 direction == Upload ? QStringLiteral("uploading") : QStringLiteral("downloading"),
                 remotePath);
    return session.cutLineIfTimedOut() ? session.noAnswerText() : text;
}

bool SftpTransferWorker::lineFailed()
{
    return session.overran() || session.cutLineIfTimedOut();
}

// Each call may take in what the job has in flight and one reply more, for no longer than
// the silence bound: a server that answers none of it is cut off there.
SshSession &SftpTransferWorker::nextCall()
{
    session.limitReceiving(direction == Upload ? SshSession::ReplyLimit : DownloadCallLimit);
    return session;
}

// A call that a cancel finds still waiting is given a moment to end as it should (an
// upload's partial file is then removed), then every read from the line fails at once.
bool SftpTransferWorker::stopIsDue()
{
    if (!isCancelled())
        return false;
    if (!cancelSeen.isValid())
        cancelSeen.start();
    return cancelSeen.hasExpired(cancelGraceMs);
}

// The data goes to a hidden file beside the target, which replaces the target only once
// it is complete: a failed or cancelled upload leaves the old file as it was. Where such
// a replacement is impossible, or would undo what protects the target (its owner, its
// other hard links), the target is written in place, by the plain open.
bool SftpTransferWorker::upload(QString *error)
{
    const QString cannotOpenLocal = QStringLiteral("Upload: cannot open local file: %1: %2");
    // A pipe would hold the job in its open until some writer comes, and a device passes
    // for an empty file: neither is read. QFile itself refuses folders.
    const QFileInfo info(localPath);
    if (info.exists() && !info.isFile() && !info.isDir()) {
        *error = cannotOpenLocal.arg(localPath, QStringLiteral("Not a regular file"));
        return false;
    }
    QFile local(localPath);
    if (!local.open(QIODevice::ReadOnly)) {
        *error = cannotOpenLocal.arg(localPath, local.errorString());
        return false;
    }
    const qint64 total = local.size();
    emit progress(0, total);
    emit status(QStringLiteral("Uploading..."));

    const QString cannotOpen = QStringLiteral("Upload: cannot open remote file for write: ")
                               + remotePath;
    UploadTarget target;
    const bool examined = examineTarget(&target);
    if (isCancelled()) {
        *error = QStringLiteral("Upload cancelled.");
        return false;
    }
    if (!examined || lineFailed()) {
        *error = remoteFailure(cannotOpen);
        return false;
    }
    std::unique_ptr<SftpHandle> partial;
    const QString partialPath = partialPathFor(target.path);
    if (!target.inPlace)
        partial = openPartial(&target, partialPath);
    if (lineFailed()) {
        *error = remoteFailure(session.noAnswerText());
        return false;
    }
    const bool ok = partial ? uploadBeside(&local, total, partial.get(), partialPath, target, error)
                            : uploadInPlace(&local, total, target, cannotOpen, error);
    if (ok)
        emit status(QStringLiteral("Upload complete."));
    return ok;
}

// False when the plain open would be refused (the server will not open the existing
// target for writing) or the server went silent.
bool SftpTransferWorker::examineTarget(UploadTarget *target)
{
    target->path = remotePath;
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (!remoteStat(nextCall(), remotePath, LIBSSH2_SFTP_LSTAT, &attrs))
        return !session.cutLineIfTimedOut(); // a new file
    if ((attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && LIBSSH2_SFTP_S_ISLNK(attrs.permissions)) {
        target->path = remoteRealPath(nextCall(), remotePath);
        if (target->path.isEmpty()
            || !remoteStat(nextCall(), target->path, LIBSSH2_SFTP_STAT, &attrs)) {
            target->path = remotePath; // a link to nowhere: the plain open makes its target
            target->inPlace = true;
            return !session.cutLineIfTimedOut();
        }
    }
    target->exists = true;
    target->attrs = attrs;
    {
        SftpHandle probe(nextCall(), target->path, LIBSSH2_FXF_WRITE, 0, LIBSSH2_SFTP_OPENFILE);
        if (!probe)
            return false;
    }
    target->inPlace = linkCount(target->path) > 1;
    return !session.cutLineIfTimedOut();
}

// The link count from the target's entry in its folder; 1 when it cannot be told. The
// listing stops as a listing of the browser would: at a cancel, at the server's silence
// and past the entries any real folder holds.
int SftpTransferWorker::linkCount(const QString &path)
{
    const QByteArray name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).toUtf8();
    SftpHandle dir(nextCall(), folderOf(path), 0, 0, LIBSSH2_SFTP_OPENDIR);
    if (!dir)
        return 1;
    char entry[512];
    char longEntry[1024];
    for (int seen = 0; seen < SftpListWorker::maxEntries && !isCancelled(); ++seen) {
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        nextCall();
        const int n = libssh2_sftp_readdir_ex(dir.get(), entry, sizeof(entry), longEntry,
                                              sizeof(longEntry), &attrs);
        if (!noted(session, n >= 0) || n == 0)
            return 1;
        if (QByteArray(entry, n) == name)
            return linkCountIn(QByteArray(longEntry));
    }
    return 1;
}

// The replacement, created with the target's permission bits so that its data is never
// more exposed than the old file's. Null where none can be made (folder not writable,
// name too long) or where it would not belong to the target's owner and group.
std::unique_ptr<SftpHandle> SftpTransferWorker::openPartial(UploadTarget *target,
                                                            const QString &partialPath)
{
    auto partial = std::make_unique<SftpHandle>(nextCall(), partialPath,
                                                LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT
                                                    | LIBSSH2_FXF_EXCL,
                                                modeFor(*target), LIBSSH2_SFTP_OPENFILE);
    if (!*partial)
        return nullptr;
    if (!target->exists || takesOwnerOf(partial.get(), target))
        return partial;
    nextCall();
    partial->close();
    remoteUnlink(nextCall(), partialPath);
    return nullptr;
}

long SftpTransferWorker::modeFor(const UploadTarget &target)
{
    if (target.exists && (target.attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS))
        return long(target.attrs.permissions & 07777);
    return FileMode;
}

// A file made by this user belongs to this user: it may replace only a file of the same
// owner, and takes the target's group where the server lets it.
bool SftpTransferWorker::takesOwnerOf(SftpHandle *partial, UploadTarget *target)
{
    const LIBSSH2_SFTP_ATTRIBUTES &old = target->attrs;
    LIBSSH2_SFTP_ATTRIBUTES own{};
    nextCall();
    if (!noted(session, libssh2_sftp_fstat(partial->get(), &own) == 0))
        return false;
    target->replacementHasMode = (own.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)
                                 && long(own.permissions & 07777) == modeFor(*target);
    if (!(old.flags & LIBSSH2_SFTP_ATTR_UIDGID))
        return true;
    if (!(own.flags & LIBSSH2_SFTP_ATTR_UIDGID) || own.uid != old.uid)
        return false;
    if (own.gid == old.gid)
        return true;
    LIBSSH2_SFTP_ATTRIBUTES group{};
    group.flags = LIBSSH2_SFTP_ATTR_UIDGID;
    group.uid = own.uid;
    group.gid = old.gid;
    nextCall();
    return noted(session, libssh2_sftp_fsetstat(partial->get(), &group) == 0);
}

bool SftpTransferWorker::uploadBeside(QFile *local, qint64 total, SftpHandle *partial,
                                      const QString &partialPath, const UploadTarget &target,
                                      QString *error)
{
    const bool sent = sendFile(local, total, partial->get(), error);
    if (sent && target.exists && !target.replacementHasMode) {
        // Bits the server's umask took from the open.
        LIBSSH2_SFTP_ATTRIBUTES mode{};
        mode.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
        mode.permissions = static_cast<unsigned long>(modeFor(target));
        nextCall();
        noted(session, libssh2_sftp_fsetstat(partial->get(), &mode) == 0);
    }
    nextCall();
    const bool closed = partial->close() == 0;
    if (!sent || !closed) {
        if (sent)
            *error = remoteFailure(QStringLiteral("Upload: remote write failed."));
        discardPartial(partialPath, error);
        return false;
    }
    return putInPlace(partialPath, target, error);
}

// The plain open: the target is created or truncated with mode 0644 and written as it is.
// Once the open has truncated it, a cancel or failure leaves the target (and every other
// link to it) holding only part of the upload: the text says so.
bool SftpTransferWorker::uploadInPlace(QFile *local, qint64 total, const UploadTarget &target,
                                       const QString &cannotOpen, QString *error)
{
    SftpHandle remote(nextCall(), remotePath,
                      LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, FileMode,
                      LIBSSH2_SFTP_OPENFILE);
    if (!remote) {
        *error = remoteFailure(cannotOpen);
        return false;
    }
    bool ok = sendFile(local, total, remote.get(), error);
    nextCall();
    if (remote.close() != 0 && ok) {
        *error = remoteFailure(QStringLiteral("Upload: remote write failed."));
        ok = false;
    }
    if (!ok)
        notePartialInPlace(target, total, error);
    return ok;
}

// The remote file's size is asked after the close, so that writes still in flight at the
// cancel are counted.
void SftpTransferWorker::notePartialInPlace(const UploadTarget &target, qint64 total,
                                            QString *error)
{
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    const bool known = !lineFailed()
                       && remoteStat(nextCall(), remotePath, LIBSSH2_SFTP_STAT, &attrs)
                       && (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE);
    const QString how = target.exists ? QStringLiteral("was rewritten in place")
                                      : QStringLiteral("was written in place");
    const QString holds = known ? QStringLiteral("now holds %1 of %2 bytes.")
                                      .arg(qint64(attrs.filesize)).arg(total)
                                : QStringLiteral("holds an unknown part of the %1 bytes.").arg(total);
    const QString what = QStringLiteral("%1 %2 and %3").arg(remotePath, how, holds);
    if (isCancelled())
        *error = QStringLiteral("Upload cancelled: ") + what;
    else
        *error += QLatin1Char(' ') + what;
}

bool SftpTransferWorker::sendFile(QFile *local, qint64 total, LIBSSH2_SFTP_HANDLE *remote,
                                  QString *error)
{
    // window[begin, end) is read but not yet taken by the server. Each write call is
    // offered all of it; what the library has already sent of it stays at the front.
    QByteArray window(int(2 * WriteWindow), Qt::Uninitialized);
    qint64 begin = 0;
    qint64 end = 0;
    qint64 done = 0;
    LineRate line;
    for (;;) {
        const qint64 step = line.bytesWithin(SshSession::ioTimeoutMs() / 4, MinWriteStep, WriteStep);
        for (qint64 added = 0; added < step && end - begin < WriteWindow && !local->atEnd();) {
            if (isCancelled()) {
                *error = QStringLiteral("Upload cancelled.");
                return false;
            }
            if (window.size() - end < ChunkSize) {
                memmove(window.data(), window.constData() + begin, size_t(end - begin));
                end -= begin;
                begin = 0;
            }
            const qint64 n = local->read(window.data() + end, qMin(ChunkSize, step - added));
            if (n <= 0) {
                *error = QStringLiteral("Upload: cannot read local file: %1: %2").arg(local->fileName(), local->errorString());
                return false;
            }
            end += n;
            added += n;
        }
        if (begin == end)
            return true;
        if (isCancelled()) {
            *error = QStringLiteral("Upload cancelled.");
            return false;
        }
        nextCall();
        const ssize_t written = libssh2_sftp_write(remote, window.constData() + begin,
                                                   size_t(end - begin));
        if (written < 0) {
            *error = remoteFailure(QStringLiteral("Upload: remote write failed."));
            return false;
        }
        begin += written;
        done += written;
        line.note(done);
        // Twice the time to take them: their acknowledgements come back as long.
        const qint64 bytesPerSecond = line.bytesWithin(1000, 0, std::numeric_limits<qint64>::max());
        if (bytesPerSecond > 0)
            cancelGraceMs = qBound(CancelGraceMs, 2 * 1000 * (end - begin) / bytesPerSecond,
                                   qint64(SshSession::ioTimeoutMs()));
        emit progress(done, total);
    }
}

// Removes a partial upload. One that the server can no longer be asked to remove (the
// line is gone or silent) is named in the text, so that nobody takes it for the file.
void SftpTransferWorker::discardPartial(const QString &partialPath, QString *error)
{
    if (!lineFailed() && remoteUnlink(nextCall(), partialPath))
        return;
    *error += QStringLiteral(" The partial file %1 is left on the server.").arg(partialPath);
}

// Renames the finished upload over the target. An SFTP version 3 server will not rename
// over an existing file: the old target is removed first.
bool SftpTransferWorker::putInPlace(const QString &partialPath, const UploadTarget &target,
                                    QString *error)
{
    const QString &targetPath = target.path;
    if (!target.exists && remoteRename(nextCall(), partialPath, targetPath))
        return true;
    if (lineFailed() || !remoteUnlink(nextCall(), targetPath)) {
        *error = remoteFailure(QStringLiteral("Upload: cannot replace remote file: ") + targetPath);
        discardPartial(partialPath, error);
        return false;
    }
    if (remoteRename(nextCall(), partialPath, targetPath))
        return true;
    // The old target is gone: keep the only complete copy and say where it is.
    *error = remoteFailure(QStringLiteral("Upload: cannot rename the uploaded file to %1; it is kept as %2")
                               .arg(targetPath, partialPath));
    return false;
}

// The data goes to a temporary file beside the local target, which replaces it only once
// the download is complete: a failed or cancelled download leaves an earlier file as it was.
bool SftpTransferWorker::download(QString *error)
{
    const QString folder = QFileInfo(localPath).absolutePath();
    // A missing Downloads folder is made, as a file manager makes it.
    if (!QFileInfo::exists(folder) && !QDir().mkpath(folder)) {
        *error = QStringLiteral("Download: cannot create local folder: ") + folder;
        return false;
    }
    QSaveFile local(localPath);
    if (!local.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("Download: cannot open local output file: %1: %2")
                     .arg(localPath, local.errorString());
        return false;
    }
    SftpHandle remote(nextCall(), remotePath, LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
    if (!remote) {
        *error = remoteFailure(QStringLiteral("Download: cannot open remote file for read: ")
                               + remotePath);
        return false;
    }
    qint64 total = -1;
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    // A size past the largest count is huge, not unknown: it must not turn negative.
    if (remoteStat(nextCall(), remotePath, LIBSSH2_SFTP_STAT, &attrs)
        && (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE))
        total = qint64(qMin<quint64>(attrs.filesize, std::numeric_limits<qint64>::max()));
    if (lineFailed()) {
        *error = remoteFailure(session.noAnswerText());
        return false;
    }
    // As a file manager does: what will not fit is not begun.
    QStorageInfo disk(folder);
    if (total > 0 && !leavesRoom(&disk, total, 0)) {
        *error = QStringLiteral("Download: the %1 bytes of %2 do not fit: %3 has %4 bytes free.")
                     .arg(total).arg(remotePath, folder).arg(disk.bytesAvailable());
        return false;
    }
    emit progress(0, total);
    emit status(QStringLiteral("Downloading..."));

    // A file may grow while it is read, but not without end.
    const qint64 limit = total >= 0 ? total + qMin(qMax(total, OverrunMargin),
                                                   std::numeric_limits<qint64>::max() - total)
                                    : -1;
    const QString writeFailed = QStringLiteral("Download: local write failed: %1: %2");
    QByteArray buffer(int(ReadSize), Qt::Uninitialized);
    qint64 done = 0;
    for (;;) {
        if (isCancelled()) {
            *error = QStringLiteral("Download cancelled.");
            return false;
        }
        nextCall();
        const ssize_t n = libssh2_sftp_read(remote.get(), buffer.data(), size_t(ReadSize));
        if (n == 0)
            break;
        if (n < 0) {
            *error = remoteFailure(QStringLiteral("Download: remote read failed."));
            return false;
        }
        if (limit >= 0 && done + n > limit) {
            *error = QStringLiteral("Download: the server sent more than %1 bytes of %2, which "
                                    "it stated as %3 bytes; stopped.")
                         .arg(limit).arg(remotePath).arg(total);
            return false;
        }
        // What the server stated fills the disk only as far as the user asked for; what it
        // did not state must leave room for everything else.
        if (done + n > total && !leavesRoom(&disk, n, DiskReserve)) {
            *error = QStringLiteral("Download: stopped before the local disk fills up: "
                                    "%1 has %2 bytes free.")
                         .arg(folder).arg(disk.bytesAvailable());
            return false;
        }
        // Written and reported a chunk at a time, as it is read.
        for (qint64 at = 0; at < n; at += ChunkSize) {
            const qint64 piece = qMin(ChunkSize, qint64(n) - at);
            if (!writeAll(&local, buffer.constData() + at, piece)) {
                *error = writeFailed.arg(localPath, local.errorString());
                return false;
            }
            done += piece;
            emit progress(done, total);
        }
    }
    nextCall();
    remote.close();
    if (!local.commit()) {
        *error = writeFailed.arg(localPath, local.errorString());
        return false;
    }
    emit status(QStringLiteral("Download complete."));
    return true;
}
