#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A real OpenSSH server on 127.0.0.1 for the tests, run from a temporary folder with its
// own configuration, host keys, PID file and log. The machine's /etc/ssh is not read.
//
//   SshdFixture sshd;                       // or SshdFixture sshd({"ed25519", "rsa"});
//   QString why;
//   MORVIX_REQUIRE_PEER(sshd.start(&why), why);
//   sshd.addAuthorizedKey(publicKeyLine);   // key login for sshd.user()
//   sshd.writeKnownHosts(home.path());      // home/.ssh/known_hosts lists the host key(s)
//
// Login: the account $MORVIX_TEST_SSH_USER (default "morvixtest") with the password
// $MORVIX_TEST_SSH_PASSWORD (default "morvix-test-pw"), created by scripts/test. Password
// and public-key login, TCP forwarding and the SFTP subsystem (internal-sftp) are on.
// sshd must run as root to log in as that account; when it cannot start, start() returns
// false with the reason, for MORVIX_REQUIRE_PEER.
//
// Authorized keys: sshd reads the account's ~/.ssh/authorized_keys and, besides, a file
// of this fixture's own (addAuthorizedKey). Tests run in parallel and share the account,
// so use the fixture's file for key login. Tests that change the account's real ~/.ssh
// (resetAccountSsh, addAccountAuthorizedKey, or code that installs keys there) must hold
// the CTest lock "sshaccount": morvix_add_test(... LOCKS sshaccount).
//
// The OpenSSH client reads known_hosts from the home folder of the password database,
// not from $HOME. writeSshWrapper() makes a "ssh" script to put first on PATH that runs
// /usr/bin/ssh with -F /dev/null, UserKnownHostsFile=<home>/.ssh/known_hosts and
// GlobalKnownHostsFile=/dev/null, and records the arguments it was given.
class SshdFixture
{
public:
    // Key types for ssh-keygen -t: "ed25519", "ecdsa", "rsa". The first one is the default
    // for the host-key helpers below.
    explicit SshdFixture(const QStringList &hostKeyTypes = {QStringLiteral("ed25519")});
    ~SshdFixture();

    SshdFixture(const SshdFixture &) = delete;
    SshdFixture &operator=(const SshdFixture &) = delete;

    // The account to log in as, before start(). Default: $MORVIX_TEST_SSH_USER.
    void setUser(const QString &name) { m_user = name; }
    // The test account whose login shell is the named one (dash, bash, zsh, fish, tcsh),
    // with the same password, as scripts/common.sh creates it.
    static QString shellAccount(const QString &shell);

    // The command sshd runs as its sftp subsystem, as the account; before start().
    // Default: internal-sftp.
    void setSftpSubsystem(const QString &command) { m_sftpSubsystem = command; }
    // The login banner that sshd sends before authentication (ssh writes it to its
    // standard error); before start(). Default: none.
    void setBanner(const QString &text) { m_banner = text; }

    // Generates the host keys, writes the configuration and starts sshd on a free port,
    // waiting (bounded) until it listens. Returns false with a reason on failure.
    bool start(QString *error = nullptr);
    // TERM to sshd and its connection processes, wait, then KILL; bounded. Also run by
    // the destructor.
    void stop();
    bool isRunning() const;

    QString host() const { return QStringLiteral("127.0.0.1"); }
    int port() const { return m_port; }
    QString user() const;
    QString password() const;
    // The account's home folder from the password database ("" when it does not exist).
    QString accountHome() const;
    // The fixture's temporary folder (config, keys, log, wrappers).
    QString dir() const { return m_dir.path(); }

    // sshd's log (LogLevel VERBOSE: "Accepted publickey for ...", "Failed password ...").
    QString logPath() const;
    QString log() const;
    // Waits, bounded, until the log holds the text.
    bool waitForLog(const QString &text, int timeoutMs = 5000) const;

    // The fixture's own authorized keys file: one public key line per call.
    bool addAuthorizedKey(const QString &publicKeyLine);
    void clearAuthorizedKeys();

    // The account's real ~/.ssh (hold the "sshaccount" lock, see above).
    QString accountAuthorizedKeysPath() const;
    // Removes the account's ~/.ssh folder with everything in it.
    bool resetAccountSsh();
    // Appends a line to the account's ~/.ssh/authorized_keys (folder 0700, file 0600,
    // owned by the account).
    bool addAccountAuthorizedKey(const QString &publicKeyLine);

    // Host keys. hostPublicKey is "ssh-ed25519 AAAA..." (type and base64, no comment);
    // an empty type means the first configured one.
    QStringList hostKeyTypes() const { return m_keyTypes; }
    QString hostPublicKey(const QString &type = QString()) const;
    // "[127.0.0.1]:PORT" as known_hosts names this server.
    QString knownHostsName() const;
    // "[127.0.0.1]:PORT ssh-ed25519 AAAA..."
    QString knownHostsLine(const QString &type = QString()) const;
    // The same for a relay in front of this server on 127.0.0.1:port.
    QString knownHostsLineFor(int port, const QString &type = QString()) const;
    // The same with the name hashed ("|1|salt|hash ssh-ed25519 AAAA...").
    QString hashedKnownHostsLine(const QString &type = QString()) const;
    // The line for a freshly generated key of the type, not the server's: a changed key.
    QString changedKnownHostsLine(const QString &type = QString()) const;
    // Writes homeDir/.ssh/known_hosts: the given lines, or by default knownHostsLine()
    // of every host key type.
    bool writeKnownHosts(const QString &homeDir, const QStringList &lines = {}) const;

    struct SshWrapper
    {
        QString binDir;   // put first on PATH (prependToPath)
        QString argsFile; // the arguments of the latest run, one per line
        QString pidsFile; // the PID of every run, one per line
        QStringList recordedArgs() const;
        QList<qint64> recordedPids() const;
    };
    enum class WrapperMode { Plain, IgnoreTerm, SharedConnections };
    // A "ssh" script in a new folder below dir() that records its arguments and PID and
    // execs /usr/bin/ssh for the given home (see above). IgnoreTerm makes the ssh process
    // ignore SIGTERM, so only a kill ends it. SharedConnections gives ssh a configuration
    // file as many users have one: connections shared through a master that stays 5 s
    // after its last client (ControlMaster auto, ControlPersist 5, ControlPath in binDir).
    SshWrapper writeSshWrapper(const QString &homeDir, WrapperMode mode = WrapperMode::Plain);

    // Makes an ed25519 (or other type) key pair without pass phrase at privateKeyPath,
    // the public key at privateKeyPath + ".pub"; returns its line through publicKeyLine.
    static bool generateKey(const QString &privateKeyPath, QString *publicKeyLine,
                            const QString &type = QStringLiteral("ed25519"),
                            QString *error = nullptr);
    // PATH with dir in front, set for this process.
    static void prependToPath(const QString &dir);

private:
    QString keyFile(const QString &type) const;
    QString authorizedKeysPath() const;
    bool writeConfig(QString *error);
    bool startOnce(QString *error);
    QList<qint64> childPids() const;

    QStringList m_keyTypes;
    QTemporaryDir m_dir;
    QProcess m_sshd;
    int m_port = 0;
    int m_wrappers = 0;
    QString m_sftpSubsystem = QStringLiteral("internal-sftp");
    QString m_user;
    QString m_banner;
};
