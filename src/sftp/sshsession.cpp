#include "sshsession.h"

#include "keypath.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <cerrno>
#include <utility>

namespace {

std::atomic<int> g_connectTimeoutMs{15000};
std::atomic<int> g_ioTimeoutMs{30000};
std::atomic<int> g_libraryStarts{0};
QMutex g_libraryMutex; // libssh2_init and libssh2_exit keep an unguarded counter of their own

bool startLibrary()
{
    QMutexLocker lock(&g_libraryMutex);
    if (libssh2_init(0) != 0)
        return false;
    ++g_libraryStarts;
    return true;
}

void endLibrary()
{
    QMutexLocker lock(&g_libraryMutex);
    libssh2_exit();
    --g_libraryStarts;
}

// Fills "%1" and "%2" in one pass, so a host holding "%2" stays as it is.
QString fill(const QString &text, const QString &a1, const QString &a2 = QString())
{
    QString out;
    out.reserve(text.size() + a1.size() + a2.size());
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('%') && i + 1 < text.size()
            && (text.at(i + 1) == QLatin1Char('1') || text.at(i + 1) == QLatin1Char('2'))) {
            out += text.at(i + 1) == QLatin1Char('1') ? a1 : a2;
            ++i;
        } else {
            out += text.at(i);
        }
    }
    return out;
}

// The host as OpenSSH names it in known_hosts: lower-case, "[host]:port" off port 22.
QByteArray knownHostName(const QString &host, int port)
{
    const QString name = host.toLower();
    if (port == 22)
        return name.toUtf8();
    return QStringLiteral("[%1]:%2").arg(name).arg(port).toUtf8();
}

int knownHostMaskForKeyType(int hostKeyType)
{
    switch (hostKeyType) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return 0;
    }
}

// Host-key algorithms libssh2 can negotiate, in the order OpenSSH prefers them.
struct HostKeyAlgorithm
{
    const char *name;
    int mask;
};
const HostKeyAlgorithm HostKeyAlgorithms[] = {
    {"ssh-ed25519", LIBSSH2_KNOWNHOST_KEY_ED25519},
    {"ecdsa-sha2-nistp256", LIBSSH2_KNOWNHOST_KEY_ECDSA_256},
    {"ecdsa-sha2-nistp384", LIBSSH2_KNOWNHOST_KEY_ECDSA_384},
    {"ecdsa-sha2-nistp521", LIBSSH2_KNOWNHOST_KEY_ECDSA_521},
    {"rsa-sha2-512", LIBSSH2_KNOWNHOST_KEY_SSHRSA},
    {"rsa-sha2-256", LIBSSH2_KNOWNHOST_KEY_SSHRSA},
    {"ssh-rsa", LIBSSH2_KNOWNHOST_KEY_SSHRSA},
    {"ssh-dss", LIBSSH2_KNOWNHOST_KEY_SSHDSS},
};

QString knownHostsPath()
{
    return QDir::homePath() + QStringLiteral("/.ssh/known_hosts");
}

} // namespace

// The user's known_hosts as libssh2 holds it, freed on every path.
class SshSession::KnownHosts
{
public:
    explicit KnownHosts(LIBSSH2_SESSION *session) : m_hosts(libssh2_knownhost_init(session)) {}
    ~KnownHosts()
    {
        if (m_hosts)
            libssh2_knownhost_free(m_hosts);
    }
    KnownHosts(const KnownHosts &) = delete;
    KnownHosts &operator=(const KnownHosts &) = delete;

    // Line by line, so that one line libssh2 cannot read (a newer key type) does not hide
    // the entries after it. False when the file cannot be read.
    bool load(const QString &path)
    {
        QFile file(path);
        if (!m_hosts || !file.open(QIODevice::ReadOnly))
            return false;
        while (!file.atEnd()) {
            QByteArray line = file.readLine().trimmed();
            if (line.startsWith('@')) {
                noteMarker(line);
                continue;
            }
            lowerPlainNames(&line);
            if (!line.isEmpty())
                libssh2_knownhost_readline(m_hosts, line.constData(), size_t(line.size()),
                                           LIBSSH2_KNOWNHOST_FILE_OPENSSH);
        }
        return true;
    }

    // A key that the file marks "@revoked" is refused whatever else the file says about it,
    // as OpenSSH does. Its host names are not looked at: libssh2 cannot match OpenSSH's
    // patterns, and refusing is the safe side. "@cert-authority" keys sign certificates,
    // which libssh2 does not take, and vouch for no host key themselves.
    bool isRevoked(const char *key, size_t keyLength) const
    {
        return m_revoked.contains(QByteArray(key, qsizetype(keyLength)));
    }

    // Compares only with entries of the same key type, as OpenSSH does.
    int check(const QByteArray &name, const char *key, size_t keyLength, int keyMask) const
    {
        return libssh2_knownhost_checkp(m_hosts, name.constData(), -1, key, keyLength,
                                        LIBSSH2_KNOWNHOST_TYPE_PLAIN
                                            | LIBSSH2_KNOWNHOST_KEYENC_RAW | keyMask,
                                        nullptr);
    }

    bool lists(const QByteArray &name, int keyMask) const
    {
        static const char probe[] = {0};
        const int rc = check(name, probe, sizeof(probe), keyMask);
        return rc == LIBSSH2_KNOWNHOST_CHECK_MATCH || rc == LIBSSH2_KNOWNHOST_CHECK_MISMATCH;
    }

private:
    // "@revoked names type base64 [comment]"
    void noteMarker(const QByteArray &line)
    {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 4 && fields[0] == "@revoked")
            m_revoked.append(QByteArray::fromBase64(fields[3]));
    }

    // OpenSSH compares host names regardless of case, libssh2 byte for byte: the names of
    // plain entries go in lower-case, like the name that is looked up. Hashed ones stay.
    static void lowerPlainNames(QByteArray *line)
    {
        if (line->startsWith('|') || line->startsWith('#'))
            return;
        qsizetype end = 0;
        while (end < line->size() && line->at(end) != ' ' && line->at(end) != '\t')
            ++end;
        line->replace(0, end, line->left(end).toLower());
    }

    LIBSSH2_KNOWNHOSTS *m_hosts;
    QByteArrayList m_revoked;
};

SshSession::Params SshSession::Params::make(const QString &host, int port, const QString &user,
                                            const QString &keyPath, const QString &password)
{
    Params p;
    p.host = host.trimmed();
    p.port = port >= 1 ? port : 22;
    p.user = user.trimmed();
    p.keyPath = expandKeyPath(keyPath);
    p.password = password;
    return p;
}

SshSession::~SshSession()
{
    close();
}

bool SshSession::fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// A failed library call: the server's silence has a text of its own.
bool SshSession::failCall(QString *error, const QString &text)
{
    return fail(error, cutLineIfTimedOut() ? noAnswerText() : text);
}

bool SshSession::open(const Params &params, const Texts &texts, QString *error)
{
    close();
    m_params = params;
    m_texts = texts;
    const QString port = QString::number(params.port);

    m_socketLayerStarted = SocketLayer::start();
    if (texts.hostUserCheck == HostUserCheck::BeforeLibrary) {
        if (params.host.isEmpty())
            return fail(error, texts.hostEmpty);
        if (params.user.isEmpty())
            return fail(error, texts.userEmpty);
    }
    m_libraryStarted = startLibrary();
    if (!m_libraryStarted)
        return fail(error, texts.libraryInit);
    if (texts.hostUserCheck == HostUserCheck::AfterLibrary
        && (params.host.isEmpty() || params.user.isEmpty()))
        return fail(error, params.host.isEmpty() ? texts.hostEmpty : texts.userEmpty);

    SocketLayer::Handle socket = SocketLayer::InvalidHandle;
    switch (SocketLayer::connectTcp(params.host, params.port, connectTimeoutMs(), &socket)) {
    case SocketLayer::ConnectResult::Connected: {
        QMutexLocker lock(&m_socketMutex);
        m_socket = socket;
        if (m_cutForGood)
            SocketLayer::shutdown(m_socket);
        break;
    }
    case SocketLayer::ConnectResult::ResolveFailed:
        return fail(error, fill(texts.resolve, params.host, port));
    case SocketLayer::ConnectResult::ConnectFailed:
        return fail(error, fill(texts.connect, params.host, port));
    case SocketLayer::ConnectResult::TimedOut:
        return fail(error, fill(texts.connectTimeout, params.host, port));
    }

    m_session = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
    if (!m_session)
        return fail(error, texts.sessionInit);
    libssh2_session_callback_set(m_session, LIBSSH2_CALLBACK_RECV,
                                 reinterpret_cast<void *>(&SshSession::receiveCallback));
    libssh2_session_set_blocking(m_session, 1);
    libssh2_session_set_timeout(m_session, ioTimeoutMs());

    KnownHosts knownHosts(m_session);
    const bool knownHostsRead = knownHosts.load(knownHostsPath());
    if (knownHostsRead)
        preferKeyTypesOf(knownHosts);

    if (libssh2_session_handshake(m_session, m_socket) != 0)
        return failCall(error, texts.handshake);
    return checkHostKey(knownHostsRead ? &knownHosts : nullptr, error);
}

// Without this libssh2 may settle on a key type that known_hosts does not hold for the
// host, and a known server would look unknown. As OpenSSH does: the types listed under
// the host's own name first, then its usual order, then whatever else libssh2 offers.
void SshSession::preferKeyTypesOf(const KnownHosts &knownHosts)
{
    const char **supported = nullptr;
    const int count = libssh2_session_supported_algs(m_session, LIBSSH2_METHOD_HOSTKEY, &supported);
    if (count <= 0)
        return;
    const QByteArrayList available(supported, supported + count);
    libssh2_free(m_session, supported);
    const QByteArray name = knownHostName(m_params.host, m_params.port);
    QByteArrayList listed;
    QByteArrayList usual;
    for (const HostKeyAlgorithm &a : HostKeyAlgorithms) {
        if (available.contains(a.name))
            (knownHosts.lists(name, a.mask) ? listed : usual).append(a.name);
    }
    QByteArrayList order = listed + usual;
    for (const QByteArray &a : available) {
        if (!order.contains(a))
            order.append(a);
    }
    libssh2_session_method_pref(m_session, LIBSSH2_METHOD_HOSTKEY, order.join(',').constData());
}

// OpenSSH's verdict: the "[host]:port" entries decide; only when they hold no key of the
// presented type may a plain entry for the host vouch for it (and never refuse it).
bool SshSession::checkHostKey(const KnownHosts *knownHosts, QString *error)
{
    const QByteArray name = knownHostName(m_params.host, m_params.port);
    const QString shownName = QString::fromUtf8(name);
    size_t keyLength = 0;
    int keyType = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
    const char *key = libssh2_session_hostkey(m_session, &keyLength, &keyType);
    const int mask = knownHostMaskForKeyType(keyType);
    if (!knownHosts || !key || !mask)
        return fail(error, fill(m_texts.hostKeyUnknown, shownName));
    if (knownHosts->isRevoked(key, keyLength))
        return fail(error, fill(m_texts.hostKeyRevoked, shownName));
    switch (knownHosts->check(name, key, keyLength, mask)) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
        return true;
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
        return fail(error, fill(m_texts.hostKeyChanged, shownName));
    default:
        break;
    }
    if (m_params.port != 22
        && knownHosts->check(knownHostName(m_params.host, 22), key, keyLength, mask)
               == LIBSSH2_KNOWNHOST_CHECK_MATCH)
        return true;
    return fail(error, fill(m_texts.hostKeyUnknown, shownName));
}

bool SshSession::authenticate(QString *error)
{
    const QByteArray user = m_params.user.toUtf8();
    if (!m_params.keyPath.isEmpty()) {
        const QByteArray privateKey = m_params.keyPath.toUtf8();
        const QString publicKeyPath = m_params.keyPath + QStringLiteral(".pub");
        const QByteArray publicKey = QFileInfo::exists(publicKeyPath) ? publicKeyPath.toUtf8()
                                                                      : QByteArray();
        // An empty pass phrase rather than none: libssh2 reads a null one with strlen()
        // as soon as the key file turns out to be encrypted.
        if (libssh2_userauth_publickey_fromfile_ex(m_session, user.constData(),
                                                   unsigned(user.size()),
                                                   publicKey.isEmpty() ? nullptr
                                                                       : publicKey.constData(),
                                                   privateKey.constData(), "")
            == 0)
            return true;
        if (cutLineIfTimedOut())
            return fail(error, noAnswerText());
    }
    if (!m_params.password.isEmpty())
        return authenticatePassword(error);
    return fail(error, m_texts.auth);
}

bool SshSession::authenticatePassword(QString *error)
{
    const QByteArray user = m_params.user.toUtf8();
    const QByteArray password = m_params.password.toUtf8();
    if (libssh2_userauth_password_ex(m_session, user.constData(), qstrlen(user.constData()),
                                     password.constData(), qstrlen(password.constData()), nullptr)
        == 0)
        return true;
    return failCall(error, m_texts.auth);
}

LIBSSH2_SFTP *SshSession::startSftp(QString *error)
{
    m_sftp = libssh2_sftp_init(m_session);
    if (!m_sftp)
        failCall(error, m_texts.sftpInit);
    return m_sftp;
}

void SshSession::close(const char *disconnectDescription)
{
    cutLineIfTimedOut(); // a silent server gets its line cut before the goodbye
    if (m_sftp) {
        libssh2_sftp_shutdown(m_sftp);
        m_sftp = nullptr;
    }
    if (m_session) {
        if (disconnectDescription)
            libssh2_session_disconnect_ex(m_session, SSH_DISCONNECT_BY_APPLICATION,
                                          disconnectDescription, "");
        libssh2_session_free(m_session);
        m_session = nullptr;
    }
    if (m_socket != SocketLayer::InvalidHandle) {
        QMutexLocker lock(&m_socketMutex);
        SocketLayer::close(m_socket);
        m_socket = SocketLayer::InvalidHandle;
    }
    if (m_libraryStarted) {
        endLibrary();
        m_libraryStarted = false;
    }
    if (m_socketLayerStarted) {
        SocketLayer::cleanup();
        m_socketLayerStarted = false;
    }
    m_timedOut = false;
    m_receiveLeft = -1;
    m_overran = false;
}

bool SshSession::cutLineIfTimedOut()
{
    if (!m_timedOut && m_session
        && libssh2_session_last_errno(m_session) == LIBSSH2_ERROR_TIMEOUT) {
        m_timedOut = true;
        // Every later call (a handle's close, the goodbye) would wait the whole bound
        // again: with the line cut they fail at once.
        SocketLayer::shutdown(m_socket);
    }
    return m_timedOut;
}

void SshSession::cutLineForGood()
{
    QMutexLocker lock(&m_socketMutex);
    m_cutForGood = true;
    if (m_socket != SocketLayer::InvalidHandle)
        SocketLayer::shutdown(m_socket);
}

LIBSSH2_RECV_FUNC(SshSession::receiveCallback)
{
    Q_UNUSED(socket);
    return static_cast<SshSession *>(*abstract)->receive(buffer, length, flags);
}

// The library waits in one call for as long as the server keeps sending, whatever it
// sends: replies to no request pile up in its queue without end. Reads stop here instead.
qint64 SshSession::receive(void *buffer, size_t length, int flags)
{
    if (m_overran || (m_stopCheck && m_stopCheck()))
        return -ECONNABORTED;
    const qint64 n = SocketLayer::receive(m_socket, buffer, length, flags);
    if (n > 0 && m_receiveLeft >= 0) {
        m_receiveLeft -= n;
        // Silence has the library's own bound; this one is for a server that never stops.
        if (m_receiveLeft < 0 || m_limitStart.hasExpired(ioTimeoutMs())) {
            m_overran = true;
            SocketLayer::shutdown(m_socket); // the goodbye and the closes fail at once
            return -ECONNABORTED;
        }
    }
    return n;
}

void SshSession::setStopCheck(std::function<bool()> stop)
{
    m_stopCheck = std::move(stop);
}

void SshSession::limitReceiving(qint64 bytes)
{
    m_receiveLeft = bytes;
    m_limitStart.start();
}

QString SshSession::noAnswerText() const
{
    return fill(m_texts.noAnswer, QString::number((ioTimeoutMs() + 999) / 1000));
}

void SshSession::setTimeouts(int connectMs, int ioMs)
{
    g_connectTimeoutMs = connectMs;
    g_ioTimeoutMs = ioMs;
}

int SshSession::connectTimeoutMs()
{
    return g_connectTimeoutMs.load();
}

int SshSession::ioTimeoutMs()
{
    return g_ioTimeoutMs.load();
}

int SshSession::activeLibraryStarts()
{
    return g_libraryStarts.load();
}
