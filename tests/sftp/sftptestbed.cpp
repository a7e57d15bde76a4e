/*
 * Sets up an SFTP test environment: an sshd fixture with a client key and known_hosts in a private
 * HOME, and a uniquely named folder in the test account's home. Tests write and read that folder
 * straight on disk, and every entry made is handed to the account. start must succeed before the
 * remote helpers are used, since it makes that folder. The list and transfer helpers call their
 * workers with queued calls and wait while the event loop runs. FaultyRelay forwards bytes between
 * a client and the server until a byte count is reached, then goes silent or aborts every socket,
 * and TinyFilesystem mounts a small tmpfs over a folder for as long as it lives.
 */
#include "sftptestbed.h"

#include "sftplistworker.h"
#include "sftptransferworker.h"
#include "waituntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>

#include <atomic>
#include <memory>

#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

SftpTestbed::SftpTestbed(const QStringList &hostKeyTypes) : m_sshd(hostKeyTypes) {}

SftpTestbed::~SftpTestbed()
{
    // m_remoteDir stays empty until start gets past the key setup, so a failed start removes
    // nothing.
    if (!m_remoteDir.isEmpty())
        QDir(m_remoteDir).removeRecursively();
}

bool SftpTestbed::startWithFakeServer(const QString &script, const QString &markerDir, QString *why)
{
    // The fake server runs as the test account, so the marker folder gets owner and other read,
    // write and search bits, and no group bits.
    if (!QFile::setPermissions(markerDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                              | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                              | QFileDevice::WriteOther | QFileDevice::ExeOther)) {
        *why = QStringLiteral("cannot open %1 to the test account").arg(markerDir);
        return false;
    }
    // Set before start, so the sshd comes up with this subsystem command.
    m_sshd.setSftpSubsystem(QStringLiteral("/usr/bin/python3 %1 %2").arg(script, markerDir));
    return start(why);
}

bool SftpTestbed::start(QString *why)
{
    // QDir::homePath() reads HOME on every call: the workers see this folder.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    if (!m_sshd.start(why))
        return false;
    QString publicKey;
    m_keyPath = m_home.filePath(QStringLiteral("id_client"));
    // generateKey may fill why itself; the general message below is used only when no step gave a
    // reason.
    if (!SshdFixture::generateKey(m_keyPath, &publicKey, QStringLiteral("ed25519"), why)
        || !m_sshd.addAuthorizedKey(publicKey) || !m_sshd.writeKnownHosts(m_home.path())) {
        if (why && why->isEmpty())
            *why = QStringLiteral("client key or known_hosts could not be set up");
        return false;
    }
    // A fresh UUID per testbed keeps runs in the same account home apart, giving for example
    // accountHome/sftp-test-<uuid>.
    m_remoteDir = m_sshd.accountHome() + QStringLiteral("/sftp-test-")
                  + QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!QDir().mkpath(m_remoteDir) || !handOver(m_remoteDir)) {
        if (why)
            *why = QStringLiteral("cannot make %1 for the test account").arg(m_remoteDir);
        return false;
    }
    return true;
}

QString SftpTestbed::remotePath(const QString &relative) const
{
    // An empty path means the folder itself; "a/b" gives m_remoteDir + "/a/b".
    return relative.isEmpty() ? m_remoteDir : m_remoteDir + QLatin1Char('/') + relative;
}

bool SftpTestbed::handOver(const QString &path)
{
    // Fails when the account is unknown. lchown changes a symlink itself, not its target.
    const struct passwd *pw = ::getpwnam(m_sshd.user().toLocal8Bit().constData());
    return pw && ::lchown(QFile::encodeName(path).constData(), pw->pw_uid, pw->pw_gid) == 0;
}

bool SftpTestbed::writeRemote(const QString &relative, const QByteArray &data)
{
    QFile file(remotePath(relative));
    // Handing over is reached only after every byte was written; the comma operator closes the
    // file and then yields handOver's result.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size()
           && (file.close(), handOver(file.fileName()));
}

bool SftpTestbed::makeRemoteDir(const QString &relative)
{
    // mkpath may create parents owned by the test process; only the last folder is handed over.
    return QDir().mkpath(remotePath(relative)) && handOver(remotePath(relative));
}

bool SftpTestbed::makeRemoteSymlink(const QString &relative, const QString &target)
{
    // The target is stored as given, so a relative target is resolved from the link's folder.
    return QFile::link(target, remotePath(relative)) && handOver(remotePath(relative));
}

QByteArray SftpTestbed::readRemote(const QString &relative) const
{
    QFile file(remotePath(relative));
    // A missing or unreadable file gives an empty array, the same as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList SftpTestbed::remoteNames(const QString &relativeDir) const
{
    return QDir(remotePath(relativeDir))
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                   QDir::Name);
}

bool SftpTestbed::setRemoteMode(const QString &relative, int mode)
{
    return ::chmod(QFile::encodeName(remotePath(relative)).constData(), mode_t(mode)) == 0;
}

bool SftpTestbed::makeLongFolder(const QString &relative, int count)
{
    if (!makeRemoteDir(relative))
        return false;
    // Each name is 120 'n's, a dash and the index, so the folder's listing grows long in bytes
    // even with few entries.
    const QString padding(120, QLatin1Char('n'));
    for (int i = 0; i < count; ++i) {
        if (!writeRemote(QStringLiteral("%1/%2-%3").arg(relative, padding).arg(i), QByteArray()))
            return false;
    }
    return true;
}

bool SftpTestbed::makeCountedFolder(const QString &relative, int count, Names kind)
{
    // For Links, the files go into "<relative>-targets" and relative holds one symlink per file.
    // For relative "d" and i = 3, file "d-targets/f0003" of 3 bytes, and link "d/f0003" pointing
    // to "../d-targets/f0003".
    const QString files = kind == Names::Links ? relative + QStringLiteral("-targets") : relative;
    if (!makeRemoteDir(files) || (kind == Names::Links && !makeRemoteDir(relative)))
        return false;
    for (int i = 0; i < count; ++i) {
        // Zero padding to four digits makes name order match number order up to 9999.
        const QString name = QStringLiteral("f%1").arg(i, 4, 10, QLatin1Char('0'));
        if (!writeRemote(files + QLatin1Char('/') + name, QByteArray(i, 'x')))
            return false;
        if (kind == Names::Links
            && !makeRemoteSymlink(relative + QLatin1Char('/') + name,
                                  QStringLiteral("../%1/%2").arg(QFileInfo(files).fileName(), name)))
            return false;
    }
    return true;
}

bool SftpTestbed::writeKnownHosts(const QStringList &lines)
{
    // Truncates, so the given lines replace what start wrote. A failed mkpath shows up as the open
    // failing.
    QDir().mkpath(m_home.filePath(QStringLiteral(".ssh")));
    QFile file(m_home.filePath(QStringLiteral(".ssh/known_hosts")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    for (const QString &line : lines)
        file.write(line.toUtf8() + '\n');
    return true;
}

bool SftpTestbed::trustRelay(quint16 port)
{
    // Appends a line for each host key type at the relay's port, so the client accepts the
    // server's key when reached through the relay.
    QFile file(m_home.filePath(QStringLiteral(".ssh/known_hosts")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    for (const QString &type : m_sshd.hostKeyTypes())
        file.write((m_sshd.knownHostsLineFor(port, type) + QLatin1Char('\n')).toUtf8());
    return true;
}

TinyFilesystem::TinyFilesystem(const QString &folder, int kib, const QString &owner, Access access)
    : m_folder(QFile::encodeName(folder))
{
    const struct passwd *pw = ::getpwnam(owner.toLocal8Bit().constData());
    // With an unknown owner nothing is mounted and no reason is recorded.
    if (!pw)
        return;
    // The size is in KiB, and the root of the mount belongs to the owner's uid and gid.
    const QByteArray options = QByteArrayLiteral("size=%1k,mode=0755,uid=%2,gid=%3")
                                   .replace("%1", QByteArray::number(kib))
                                   .replace("%2", QByteArray::number(pw->pw_uid))
                                   .replace("%3", QByteArray::number(pw->pw_gid));
    const unsigned long flags = access == ReadOnly ? MS_RDONLY : 0;
    // mount needs privilege; a failure is kept in m_why with errno's text.
    m_mounted = ::mount("tmpfs", m_folder.constData(), "tmpfs", flags, options.constData()) == 0;
    if (!m_mounted)
        m_why = QStringLiteral("cannot mount a tmpfs on %1: %2").arg(folder, qt_error_string(errno));
}

TinyFilesystem::~TinyFilesystem()
{
    if (m_mounted)
        ::umount2(m_folder.constData(), MNT_DETACH);
}

QString localUser()
{
    const struct passwd *pw = ::getpwuid(::getuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

QByteArray randomBytes(qint64 size)
{
    QByteArray data(int(size), Qt::Uninitialized);
    // Seeded from the size, so a given size gives the same bytes on every run, while different
    // sizes differ.
    QRandomGenerator gen(quint32(size) + 7);
    for (char &c : data)
        c = char(gen.bounded(256));
    return data;
}

bool writeLocal(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QByteArray readLocal(const QString &path)
{
    QFile f(path);
    // The placeholder makes a comparison with expected data fail instead of matching an empty
    // result.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

QStringList namesIn(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                               QDir::Name);
}

ListOutcome listOnce(SftpListWorker *worker, const QString &dir, int timeoutMs)
{
    ListOutcome outcome;
    // The connections end when context is destroyed at return, before the captured outcome goes
    // out of scope.
    QObject context;
    QObject::connect(worker, &SftpListWorker::listed, &context,
                     [&](const QString &d, const QList<RemoteEntry> &entries) {
                         outcome = {true, true, d, QString(), entries};
                     });
    QObject::connect(worker, &SftpListWorker::error, &context, [&](const QString &msg) {
        outcome = {true, false, QString(), msg, {}};
    });
    // Queued by name, so listDirectory runs on the worker's thread.
    QMetaObject::invokeMethod(worker, "listDirectory", Qt::QueuedConnection, Q_ARG(QString, dir));
    // The answer comes before the listing's clean-up: wait until the worker's thread has
    // finished the request too, so that what the test reads next is the worker at rest.
    // The event loop keeps running meanwhile: a relay on this thread may carry the goodbye.
    if (TestEnv::waitUntil([&] { return outcome.answered; }, timeoutMs)) {
        // Shared, so the flag outlives this call if the wait times out and the lambda runs later.
        const auto done = std::make_shared<std::atomic<bool>>(false);
        QMetaObject::invokeMethod(worker, [done] { *done = true; }, Qt::QueuedConnection);
        TestEnv::waitUntil([&] { return done->load(); }, timeoutMs);
    }
    return outcome;
}

TransferRecorder::TransferRecorder(SftpTransferWorker *worker) : m_worker(worker)
{
    connect(worker, &SftpTransferWorker::progress, this,
            [this](qint64 done, qint64 total) { progress.append({done, total}); });
    connect(worker, &SftpTransferWorker::status, this,
            [this](const QString &msg) { statuses.append(msg); });
    connect(worker, &SftpTransferWorker::finished, this, [this](bool success, const QString &text) {
        ++finishedCount;
        ok = success;
        error = text;
    });
}

bool TransferRecorder::run(int timeoutMs)
{
    // ok and error are not cleared; they keep the last run's values until finished overwrites
    // them.
    progress.clear();
    statuses.clear();
    finishedCount = 0;
    QMetaObject::invokeMethod(m_worker, "start", Qt::QueuedConnection);
    // True on the first finished signal; a later one still raises finishedCount.
    return TestEnv::waitUntil([this] { return finishedCount > 0; }, timeoutMs);
}

FaultyRelay::FaultyRelay(quint16 targetPort, QObject *parent)
    : QObject(parent), m_targetPort(targetPort), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &FaultyRelay::accept);
}

bool FaultyRelay::start()
{
    // Port 0 lets the system pick a free port, which port() reads back.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 FaultyRelay::port() const
{
    return m_server->serverPort();
}

void FaultyRelay::setFault(Fault fault, qint64 afterBytes)
{
    m_fault = fault;
    // m_forwarded is one count for both directions and all connections, so the limit applies to
    // their total.
    m_limit = afterBytes;
}

void FaultyRelay::accept()
{
    // Drains every pending connection, pairing each with its own upstream socket.
    while (QTcpSocket *client = m_server->nextPendingConnection()) {
        auto *upstream = new QTcpSocket(this);
        // Bounded buffers, so that a silent relay also stops taking the client's bytes.
        client->setReadBufferSize(65536);
        upstream->setReadBufferSize(65536);
        m_sockets << client << upstream;
        connect(client, &QTcpSocket::readyRead, this, [=] { pump(client, upstream); });
        connect(upstream, &QTcpSocket::readyRead, this, [=] { pump(upstream, client); });
        // When either side disconnects, the other is closed too.
        connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
        connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        upstream->connectToHost(QHostAddress::LocalHost, m_targetPort);
    }
}

void FaultyRelay::pump(QTcpSocket *from, QTcpSocket *to)
{
    // Once silent, nothing more is read; the bounded read buffers fill and the kernel stops taking
    // bytes.
    if (m_silent)
        return;
    qint64 room = from->bytesAvailable();
    // With limit 1000, 900 forwarded and 300 available, only 100 are read, reaching the limit
    // exactly.
    if (m_fault != Fault::None)
        room = qMin(room, m_limit - m_forwarded);
    const QByteArray data = from->read(room);
    to->write(data);
    m_forwarded += data.size();
    if (m_fault == Fault::None || m_forwarded < m_limit)
        return;
    // Keeps the time of the first fault; later calls do not restart it.
    if (!m_faultTime.isValid())
        m_faultTime.start();
    if (m_fault == Fault::Silence) {
        m_silent = true;
        return;
    }
    // Abort drops every relayed connection, both sides, at once.
    for (QTcpSocket *s : qAsConst(m_sockets))
        s->abort();
}
