// Installs a public key on the account of a real sshd and logs in with it.
#include "keysetup.h"
#include "socketlayer.h"
#include "sshdfixture.h"
#include "sshsession.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The expected error texts quote this string verbatim, so it has to match, character for
// character, the first remote command that installPublicKey reports. Otherwise the comparisons in
// unconfirmedInstallFails and reportsFailedRemoteCommand fail.
const QString MkdirCommand = QStringLiteral("mkdir -p ~/.ssh && chmod 700 ~/.ssh");

// The install script, as every login shell passes it to sh; the key line comes on stdin.
const QString InstallCommand = QStringLiteral(
    "sh -c 'umask 077; f=$HOME/.ssh/authorized_keys; IFS= read -r k; IFS= read -r c; "
    "[ -n \"$k\" ] || exit 1; has() { grep -qxF -e \"$k\" -e \"$k$c\" \"$f\"; }; "
    "if has 2>/dev/null; then :; else "
    "if [ -s \"$f\" ] && [ -n \"$(tail -c 1 \"$f\")\" ]; then echo >> \"$f\"; fi; "
    "printf %s \"$k\" >> \"$f\" && echo >> \"$f\"; fi && chmod 600 \"$f\" && has && "
    "m=present && echo key-line-$m || exit 1'");

// Runs the program with the test process's own rights and waits up to 30 s. It returns true only
// for a normal exit with code 0, so a program that never starts, hangs, crashes or exits non-zero
// all give false.
bool runAsRoot(const QString &program, const QStringList &args)
{
    QProcess p;
    // Forwarding both channels puts the program's own complaint, for example from usermod, into
    // the test log next to the failed check.
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(program, args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Returns an empty string for an unknown user; the callers store this before changing the shell so
// they can set it back.
QString loginShellOf(const QString &user)
{
    // getpwnam returns a pointer into static storage that the next lookup overwrites, so the field
    // is copied into a QString at once.
    const struct passwd *pw = ::getpwnam(user.toLocal8Bit().constData());
    return pw ? QString::fromLocal8Bit(pw->pw_shell) : QString();
}

// A file that cannot be opened yields an empty array, so a missing file and an empty file compare
// alike; reportsFailedRemoteCommand relies on this when it expects QString() for a file that was
// never made.
QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Mode bits and owner of a path; mode -1 when it does not exist.
struct PathState
{
    // Stays -1 when stat fails, which no real permission value can equal.
    int mode = -1;
    // 0 is both the default for a missing path and root's uid, so only mode tells the two apart.
    uid_t owner = 0;
};

// stat follows symbolic links. The mask keeps the permission and set-id/sticky bits and drops the
// file-type bits: a directory with st_mode 040700 gives 040700 & 07777 = 0700.
PathState pathState(const QString &path)
{
    struct stat st;
    // On failure the default {-1, 0} comes back.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return {int(st.st_mode & 07777), st.st_uid};
}

// An unknown user maps to uid_t(-1), which owns no file, so an owner check fails instead of
// silently matching root.
uid_t uidOf(const QString &user)
{
    const struct passwd *pw = ::getpwnam(user.toLocal8Bit().constData());
    return pw ? pw->pw_uid : uid_t(-1);
}

// Makes a path under the account's home belong to root with the given mode, so remote commands
// that the account runs cannot change it. chmod comes after chown, since a change of owner may
// clear set-id bits.
bool giveToRoot(const QString &path, int mode)
{
    const QByteArray name = QFile::encodeName(path);
    return ::chown(name.constData(), 0, 0) == 0 && ::chmod(name.constData(), mode_t(mode)) == 0;
}

} // namespace

// init gives each test a reset account and a fresh known_hosts, and cleanup checks that every
// library and socket start was ended. worksUnderEveryLoginShell starts its own server per shell;
// the other server tests share m_sshd.
class TestKeyInstall : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void rejectsBeforeConnecting_data();
    void rejectsBeforeConnecting();
    void installsOnFreshAccountAndKeyLogsIn();
    void appendsOnlyAMissingLine_data();
    void appendsOnlyAMissingLine();
    void reportsFailedRemoteCommand_data();
    void reportsFailedRemoteCommand();
    void refusesUnknownHostBeforePassword_data();
    void refusesUnknownHostBeforePassword();
    void reportsWrongPassword();
    void givesUpOnSilentServer();
    void runRemoteCommandReadsExitStatus_data();
    void runRemoteCommandReadsExitStatus();
    void keepsEveryKeyUsable_data();
    void keepsEveryKeyUsable();
    void worksUnderEveryLoginShell_data();
    void worksUnderEveryLoginShell();
    void unconfirmedInstallFails_data();
    void unconfirmedInstallFails();

private:
    bool keyLogsIn(const QString &keyPath) { return keyLogsIn(m_sshd, keyPath); }
    bool keyLogsIn(const SshdFixture &sshd, const QString &keyPath);
    bool writeOldKey(SshdFixture &sshd, const QByteArray &existing, QString *oldKey);
    bool install(const QString &publicKey, QString *error, int port = -1,
                 const QString &password = QString());
    QString authorizedKeys() const { return m_sshd.accountAuthorizedKeysPath(); }
    int logCount(const QString &text) const { return m_sshd.log().count(text); }

    SshdFixture m_sshd;
    QTemporaryDir m_home;
    QString m_keyPath;
    QString m_publicKey; // as ensureKeyPair returns it
    bool m_up = false;
    QString m_why;
};

void TestKeyInstall::initTestCase()
{
    QVERIFY(m_home.isValid());
    // HOME is set before ensureKeyPair and any connection, so the key pair and the known_hosts
    // consulted for host keys live in the temporary home; refusesUnknownHostBeforePassword removes
    // m_home's copy and gets the unknown-host error.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    QString error;
    QVERIFY2(ensureKeyPair(&m_keyPath, &m_publicKey, &error), qPrintable(error));
    // A server that fails to start does not fail the run. m_up and m_why are handed to
    // MORVIX_REQUIRE_PEER by every test that needs the server.
    m_up = m_sshd.start(&m_why);
}

void TestKeyInstall::init()
{
    // Without a server, tests that need none, such as rejectsBeforeConnecting and
    // givesUpOnSilentServer, still get this far and run.
    if (!m_up)
        return;
    // installsOnFreshAccountAndKeyLogsIn requires that no ~/.ssh exists after this step.
    QVERIFY(m_sshd.resetAccountSsh());
    // Rewritten before each test because refusesUnknownHostBeforePassword removes or replaces it.
    QVERIFY(m_sshd.writeKnownHosts(m_home.path()));
}

void TestKeyInstall::cleanup()
{
    // Every path ends what it started.
    QCOMPARE(SshSession::activeLibraryStarts(), 0);
    QCOMPARE(SocketLayer::activeStarts(), 0);
}

void TestKeyInstall::cleanupTestCase()
{
    // Only when the server came up; this leaves the account without the keys the tests installed.
    if (m_up)
        m_sshd.resetAccountSsh();
}

// A negative port means the fixture's port, and an empty password means the fixture's password.
// That is why an empty password can only be tried by calling installPublicKey directly, as
// rejectsBeforeConnecting does.
bool TestKeyInstall::install(const QString &publicKey, QString *error, int port, const QString &password)
{
    return installPublicKey(m_sshd.host(), port < 0 ? m_sshd.port() : port, m_sshd.user(),
                            password.isEmpty() ? m_sshd.password() : password, publicKey, error);
}

void TestKeyInstall::rejectsBeforeConnecting_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("publicKey");
    QTest::addColumn<QString>("expected");
    // Ends with a line break, as the text of a .pub file does; one trailing break still counts as
    // a single line.
    const QString key = QStringLiteral("ssh-ed25519 AAAAkey c\n");
    QTest::newRow("empty host") << QString() << QStringLiteral("u") << QStringLiteral("pw") << key
                                << QStringLiteral("Remote host or SSH user is empty.");
    // The user holds only blanks and the password is empty, yet the host/user text is expected, so
    // that check must come before the password check.
    QTest::newRow("blank user") << QStringLiteral("127.0.0.1") << QStringLiteral(" \t") << QString() << key
                                << QStringLiteral("Remote host or SSH user is empty.");
    QTest::newRow("empty password") << QStringLiteral("127.0.0.1") << QStringLiteral("u") << QString() << key
                                    << QStringLiteral("SSH password is empty.");
    // A lone line break counts as empty key text, not as a key.
    QTest::newRow("blank key file's text") << QStringLiteral("127.0.0.1") << QStringLiteral("u")
                                           << QStringLiteral("pw") << QStringLiteral("\n")
                                           << QStringLiteral("Public key text is empty.");
    // Two keys separated by CR LF are refused outright; the installer takes nothing but a single
    // line.
    QTest::newRow("two lines") << QStringLiteral("127.0.0.1") << QStringLiteral("u") << QStringLiteral("pw")
                               << QStringLiteral("ssh-ed25519 AAAAkey c\r\nssh-ed25519 AAAAtwo d\n")
                               << QStringLiteral("Public key text must be a single line.");
}

void TestKeyInstall::rejectsBeforeConnecting()
{
    QFETCH(QString, host);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, publicKey);
    QFETCH(QString, expected);
    QString error;
    // Each expected text is a validation error, so port 1 is never reached.
    QVERIFY(!installPublicKey(host, 1, user, password, publicKey, &error));
    QCOMPARE(error, expected);
    // A null error pointer must be accepted and must still give false.
    QVERIFY(!installPublicKey(host, 1, user, password, publicKey, nullptr));

    // Port 0 means 22, in the connection and in the text; a password of blanks is sent.
    QTcpSocket probe;
    // Whether anything listens on port 22 here decides which of the two outcomes below is correct.
    probe.connectToHost(QStringLiteral("127.0.0.1"), 22);
    const bool port22Open = probe.waitForConnected(2000);
    probe.abort();
    // A password of two blanks is not empty and passes the checks. The error texts below show that
    // port 0 is used as 22 and that the host's surrounding blanks are dropped.
    QVERIFY(!installPublicKey(QStringLiteral(" 127.0.0.1 "), 0, QStringLiteral("u"), QStringLiteral("  "),
                              QStringLiteral("ssh-ed25519 AAAAkey c\n"), &error));
    // A listener on 22 is not in the temporary known_hosts, so the attempt stops at the host-key
    // check.
    if (port22Open)
        QVERIFY2(error.startsWith(QLatin1String("SSH host key of 127.0.0.1 ")), qPrintable(error));
    else
        QCOMPARE(error, QStringLiteral("Could not connect TCP to 127.0.0.1:22"));
}

void TestKeyInstall::installsOnFreshAccountAndKeyLogsIn()
{
    MORVIX_REQUIRE_PEER(m_up, m_why);
    const QString sshDir = m_sshd.accountHome() + QLatin1String("/.ssh");
    QVERIFY(!QFile::exists(sshDir));
    // The server log accumulates across tests, so only growth beyond this count shows that this
    // install finished.
    const int doneBefore = logCount(QStringLiteral(":11: done"));

    QString error;
    QVERIFY2(install(m_publicKey, &error), qPrintable(error));
    // Owner and modes of both paths show they were made by the account itself with 0700 and 0600,
    // not inherited from some other umask.
    const uid_t account = uidOf(m_sshd.user());
    QCOMPARE(pathState(sshDir).mode, 0700);
    QCOMPARE(pathState(sshDir).owner, account);
    QCOMPARE(pathState(authorizedKeys()).mode, 0600);
    QCOMPARE(pathState(authorizedKeys()).owner, account);
    // Byte for byte: the file holds exactly the key text with nothing added before or after it.
    QCOMPARE(QString::fromUtf8(fileContent(authorizedKeys())), m_publicKey);
    // The log line can arrive after installPublicKey has returned, hence the retry for up to 5 s.
    QTRY_VERIFY_WITH_TIMEOUT(logCount(QStringLiteral(":11: done")) > doneBefore, 5000);

    // The generated key now logs in on its own.
    QVERIFY(keyLogsIn(m_keyPath));
    // Confirms on the server side that the login went through the public key and not some other
    // method.
    QVERIFY(m_sshd.waitForLog(QStringLiteral("Accepted publickey for ") + m_sshd.user()));
}

// The real OpenSSH client, with this key alone.
bool TestKeyInstall::keyLogsIn(const SshdFixture &sshd, const QString &keyPath)
{
    QProcess ssh;
    ssh.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // -F /dev/null ignores any user configuration, and BatchMode forbids prompts. IdentitiesOnly
    // with -i and no password authentication leave keyPath as the only way in. The remote command
    // true makes exit code 0 mean the login worked.
    ssh.start(QStringLiteral("/usr/bin/ssh"),
              {QStringLiteral("-F"), QStringLiteral("/dev/null"),
               QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=") + m_home.filePath(QStringLiteral(".ssh/known_hosts")),
               QStringLiteral("-o"), QStringLiteral("GlobalKnownHostsFile=/dev/null"),
               QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
               QStringLiteral("-o"), QStringLiteral("IdentitiesOnly=yes"),
               QStringLiteral("-o"), QStringLiteral("PasswordAuthentication=no"),
               QStringLiteral("-i"), keyPath, QStringLiteral("-p"), QString::number(sshd.port()),
               sshd.user() + QLatin1String("@127.0.0.1"), QStringLiteral("true")});
    // The 30 s limit keeps a stuck client from hanging the test.
    return ssh.waitForFinished(30000) && ssh.exitStatus() == QProcess::NormalExit && ssh.exitCode() == 0;
}

// A fresh key pair at *oldKey, its type and base64 put for "%OLD%" in the account's new
// authorized_keys, written as given.
bool TestKeyInstall::writeOldKey(SshdFixture &sshd, const QByteArray &existing, QString *oldKey)
{
    *oldKey = m_home.filePath(QStringLiteral("old_key"));
    QString oldLine;
    // Removes both halves of any earlier pair, so the key generated next is new.
    QFile::remove(*oldKey);
    QFile::remove(*oldKey + QStringLiteral(".pub"));
    if (!SshdFixture::generateKey(*oldKey, &oldLine))
        return false;
    // Keeps the first two space-separated fields: "ssh-ed25519 AAAA… old@host" becomes
    // "ssh-ed25519 AAAA…", without the comment.
    const QByteArray oldMaterial = oldLine.section(QLatin1Char(' '), 0, 1).toUtf8();
    // The placeholder text never survives: the file is truncated and rewritten below. Only the
    // file this call leaves behind is used.
    if (!sshd.addAccountAuthorizedKey(QStringLiteral("placeholder")))
        return false;
    QFile file(sshd.accountAuthorizedKeysPath());
    const QByteArray content = QByteArray(existing).replace("%OLD%", oldMaterial);
    // True only when every byte of the content was written.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

void TestKeyInstall::keepsEveryKeyUsable_data()
{
    // %OLD% stands for the old key's type and base64, %NEW% for the line being installed.
    QTest::addColumn<QByteArray>("existing");
    // Empty keeps the account's current shell.
    QTest::addColumn<QString>("shell");       // the account's login shell meanwhile
    // The old last line lacks its line break, so the installer must add one first, or the new key
    // would be glued onto the old line.
    QTest::newRow("no final line break, comment") << QByteArray("%OLD% old@host") << QString();
    QTest::newRow("no final line break, no comment") << QByteArray("%OLD%") << QString();
    // The new key is already present with CR LF endings; the installer must recognise it and not
    // add it a second time.
    QTest::newRow("CR LF ends, new key there") << QByteArray("%OLD% old@host\r\n%NEW%\r\n") << QString();
    QTest::newRow("login shell /bin/sh") << QByteArray("%OLD% old@host\n") << QStringLiteral("/bin/sh");
}

// Two installs of a key whose comment holds a backslash: the keys that were there still log
// in, the new one logs in, and it is there once.
void TestKeyInstall::keepsEveryKeyUsable()
{
    MORVIX_REQUIRE_PEER(m_up, m_why);
    QFETCH(QByteArray, existing);
    QFETCH(QString, shell);

    // Type and base64 of the generated key; the login check uses its private half, whatever
    // comment the line carries.
    const QByteArray newMaterial = m_publicKey.section(QLatin1Char(' '), 0, 1).toUtf8();
    // In C++ "\\" is a single backslash, so the comment reads CORP\new.user@PC and must reach the
    // file unchanged.
    const QByteArray newLine = newMaterial + " CORP\\new.user@PC";
    QString oldKey;
    // %NEW% is substituted here and %OLD% inside writeOldKey, so one template can hold both.
    QVERIFY(writeOldKey(m_sshd, QByteArray(existing).replace("%NEW%", newLine), &oldKey));

    // The comment is the user's own: the key itself is the generated one.
    const QString shellBefore = loginShellOf(m_sshd.user());
    if (!shell.isEmpty())
        QVERIFY(runAsRoot(QStringLiteral("usermod"), {QStringLiteral("-s"), shell, m_sshd.user()}));
    // The guard also runs when a QVERIFY below returns early, so a failing row does not leave the
    // account with the changed shell.
    auto restoreShell = qScopeGuard([&] {
        if (!shell.isEmpty())
            runAsRoot(QStringLiteral("usermod"), {QStringLiteral("-s"), shellBefore, m_sshd.user()});
    });

    // Two rounds: the second must find the line and add nothing.
    for (int round = 0; round < 2; ++round) {
        QString error;
        QVERIFY2(install(QString::fromUtf8(newLine) + QLatin1Char('\n'), &error), qPrintable(error));
    }
    // The old key still logging in shows its line was not damaged, for example by being joined to
    // the new one.
    QVERIFY(keyLogsIn(oldKey));
    QVERIFY(keyLogsIn(m_keyPath));
    // One line holds the new key, and it is the line as installed.
    QByteArrayList holdingNewKey;
    // Splitting on '\n' and chopping a trailing '\r' lets CR LF and LF lines compare the same.
    for (QByteArray line : fileContent(authorizedKeys()).split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.contains(newMaterial))
            holdingNewKey << line;
    }
    // Exactly one line carries the new key, and it equals newLine, so the comment and its
    // backslash survived as written.
    QCOMPARE(holdingNewKey, QByteArrayList{newLine});
}

void TestKeyInstall::worksUnderEveryLoginShell_data()
{
    QTest::addColumn<QString>("shell");
    // Each shell name doubles as the row name and as the argument to shellAccount.
    for (const char *shell : {"dash", "bash", "zsh", "fish", "tcsh"})
        QTest::newRow(shell) << QString::fromLatin1(shell);
}

// sshd runs the commands with the account's login shell: under each, a file whose last line
// lacks its line break keeps its key, and the new one with quotes and a backslash in its
// comment arrives once, as it is.
void TestKeyInstall::worksUnderEveryLoginShell()
{
    QFETCH(QString, shell);
    // A separate server per shell, because the account differs from m_sshd's.
    SshdFixture sshd;
    sshd.setUser(SshdFixture::shellAccount(shell));
    QString why;
    MORVIX_REQUIRE_PEER(sshd.start(&why), why);
    // Makes sure the account really runs under the shell being tested before anything depends on
    // it.
    QCOMPARE(QFileInfo(loginShellOf(sshd.user())).fileName(), shell);
    QVERIFY(sshd.resetAccountSsh());
    // Resets the account on every way out, including failed checks.
    auto cleanAccount = qScopeGuard([&] { sshd.resetAccountSsh(); });
    QVERIFY(sshd.writeKnownHosts(m_home.path()));
    QString oldKey;
    QVERIFY(writeOldKey(sshd, "%OLD% old@host", &oldKey));
    // Quotes, apostrophes, a backslash and $HOME must all reach the file literally; nothing may be
    // expanded by the shell.
    const QByteArray newLine = m_publicKey.section(QLatin1Char(' '), 0, 1).toUtf8() + " it's \"o'k\" C:\\x $HOME";

    for (int round = 0; round < 2; ++round) {
        QString error;
        QVERIFY2(installPublicKey(sshd.host(), sshd.port(), sshd.user(), sshd.password(),
                                  QString::fromUtf8(newLine) + QLatin1Char('\n'), &error),
                 qPrintable(error));
    }
    QVERIFY(keyLogsIn(sshd, oldKey));
    QVERIFY(keyLogsIn(sshd, m_keyPath));
    const QByteArrayList lines = fileContent(sshd.accountAuthorizedKeysPath()).split('\n');
    // Three pieces: the old line, the new line and the empty rest after the final break. So the
    // missing break was added, the new line exists once, and the file ends with a break.
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].endsWith(" old@host"));
    QCOMPARE(lines[1], newLine);
    QCOMPARE(lines[2], QByteArray());
    QCOMPARE(pathState(sshd.accountAuthorizedKeysPath()).mode, 0600);
    QCOMPARE(pathState(sshd.accountHome() + QLatin1String("/.ssh")).mode, 0700);
}

// A login shell that ends with 0 without running the commands does not make an install.
void TestKeyInstall::unconfirmedInstallFails_data()
{
    QTest::addColumn<QString>("loginShell");
    QTest::addColumn<QString>("expected");
    // Both rows expect this prefix; what follows names the command that went wrong.
    const QString noInstall = QStringLiteral("The server ran no key install (its confirmation never came). ");
    // Runs nothing and ends with 0, for either command.
    QTest::newRow("/bin/true") << "/bin/true"
                               << noInstall + "Remote command did not confirm the key line: " + InstallCommand;
    // Refuses every command, and says so.
    QTest::newRow("nologin") << "/usr/sbin/nologin"
                             << noInstall + "Remote command failed (exit 1): " + MkdirCommand
                                    + " The server printed: This account is currently not available.";
}

void TestKeyInstall::unconfirmedInstallFails()
{
    MORVIX_REQUIRE_PEER(m_up, m_why);
    QFETCH(QString, loginShell);
    QFETCH(QString, expected);
    const QString shellBefore = loginShellOf(m_sshd.user());
    // usermod here needs root rights, which these tests have.
    QVERIFY(runAsRoot(QStringLiteral("usermod"), {QStringLiteral("-s"), loginShell, m_sshd.user()}));
    auto restoreShell = qScopeGuard([&] {
        runAsRoot(QStringLiteral("usermod"), {QStringLiteral("-s"), shellBefore, m_sshd.user()});
    });
    const int byeBefore = logCount(QStringLiteral(":11: bye"));

    QString error;
    // With either shell, the install fails and creates no authorized_keys.
    QVERIFY(!install(m_publicKey, &error));
    QCOMPARE(error, expected);
    QVERIFY(!QFile::exists(authorizedKeys()));
    // The session was still closed properly after the failure.
    QTRY_VERIFY_WITH_TIMEOUT(logCount(QStringLiteral(":11: bye")) > byeBefore, 5000);
}

void TestKeyInstall::appendsOnlyAMissingLine_data()
{
    QTest::addColumn<QString>("existing");
    QTest::addColumn<QString>("installed");
    QTest::addColumn<bool>("appended");
    const QString key = m_publicKey.trimmed();
    const QString material = key.section(QLatin1Char(' '), 0, 1);
    QTest::newRow("same line present") << key << m_publicKey << false;
    // Same key with another comment is appended: presence is judged by the whole line, not by the
    // key material.
    QTest::newRow("same key, other comment") << material + QLatin1String(" someone@else") << m_publicKey << true;
    QTest::newRow("same key with options") << QLatin1String("from=\"127.0.0.1\" ") + key << m_publicKey << true;
    // The key with "-old" glued on contains the line as a substring, but is still not the same
    // line, so the new line is appended.
    QTest::newRow("longer line holding it") << key + QLatin1String("-old") << m_publicKey << true;
    // The comment has apostrophes and quotes; the expected file holds them unchanged.
    QTest::newRow("comment with quotes") << material + QLatin1String(" other")
                                         << material + QLatin1String(" it's o'brien's \"key\"\n") << true;
}

void TestKeyInstall::appendsOnlyAMissingLine()
{
    MORVIX_REQUIRE_PEER(m_up, m_why);
    QFETCH(QString, existing);
    QFETCH(QString, installed);
    QFETCH(bool, appended);
    QVERIFY(m_sshd.addAccountAuthorizedKey(existing));
    // Loosened to 0644 so the mode check below shows the install sets 0600 even when nothing is
    // appended.
    QVERIFY(::chmod(QFile::encodeName(authorizedKeys()).constData(), 0644) == 0);
    // For "same key, other comment" this is "K someone@else\n" followed by m_publicKey.trimmed()
    // and "\n", where K is the type and base64.
    const QString expected = existing + QLatin1Char('\n') + (appended ? installed.trimmed() + QLatin1Char('\n') : QString());

    // The second install finds its own line and adds nothing.
    for (int round = 0; round < 2; ++round) {
        QString error;
        QVERIFY2(install(installed, &error), qPrintable(error));
        QCOMPARE(QString::fromUtf8(fileContent(authorizedKeys())), expected);
        // Every round leaves the same content and mode 0600.
        QCOMPARE(pathState(authorizedKeys()).mode, 0600);
    }
}

void TestKeyInstall::reportsFailedRemoteCommand_data()
{
    // True gives ~/.ssh to root, so the chmod in MkdirCommand fails. False gives a root-owned,
    // read-only authorized_keys, so the append in the install command fails.
    QTest::addColumn<bool>("sshDirOfRoot");
    QTest::addColumn<QString>("expected"); // %1 the account's home folder
    QTest::newRow("~/.ssh not the account's")
        << true
        << "The server ran no key install (its confirmation never came). Remote command failed (exit 1): "
               + MkdirCommand + " The server printed: chmod: changing permissions of '%1/.ssh': Operation not permitted";
    QTest::newRow("authorized_keys read-only")
        << false
        << "Remote command failed (exit 1): " + InstallCommand
               + " The server printed: sh: 1: cannot create %1/.ssh/authorized_keys: Permission denied";
}

void TestKeyInstall::reportsFailedRemoteCommand()
{
    MORVIX_REQUIRE_PEER(m_up, m_why);
    QFETCH(bool, sshDirOfRoot);
    QFETCH(QString, expected);
    const QString sshDir = m_sshd.accountHome() + QLatin1String("/.ssh");
    const QString other = QStringLiteral("ssh-ed25519 AAAAother other@host");
    // The path is made here, then handed to root with mode 0755.
    if (sshDirOfRoot) {
        QVERIFY(QDir().mkpath(sshDir));
        QVERIFY(giveToRoot(sshDir, 0755));
    } else {
        QVERIFY(m_sshd.addAccountAuthorizedKey(other));
        QVERIFY(giveToRoot(authorizedKeys(), 0644));
    }
    const int byeBefore = logCount(QStringLiteral(":11: bye"));

    QString error;
    QVERIFY(!install(m_publicKey, &error));
    // %1 becomes the account's home, as it appears in the server's message.
    QCOMPARE(error, expected.arg(m_sshd.accountHome()));
    // With a root-owned ~/.ssh no file exists, so the content is empty; otherwise the root-owned
    // file keeps its single line.
    QCOMPARE(QString::fromUtf8(fileContent(authorizedKeys())), sshDirOfRoot ? QString() : other + QLatin1Char('\n'));
    QTRY_VERIFY_WITH_TIMEOUT(logCount(QStringLiteral(":11: bye")) > byeBefore, 5000);
}

void TestKeyInstall::refusesUnknownHostBeforePassword_data()
{
    QTest::addColumn<QStringList>("knownHosts");
    QTest::addColumn<QString>("expected");
    const QString name = m_sshd.knownHostsName();
    const QString unknown = QStringLiteral("SSH host key of %1 is unknown (not in ~/.ssh/known_hosts).").arg(name);
    QTest::newRow("no known_hosts") << QStringList() << unknown;
    // The right key listed for port 1 does not vouch for this server's port, so the host counts as
    // unknown.
    QTest::newRow("other host listed")
        << QStringList{QStringLiteral("[127.0.0.1]:1 ") + m_sshd.hostPublicKey()} << unknown;
    QTest::newRow("key changed")
        << QStringList{m_sshd.changedKnownHostsLine()}
        << QStringLiteral("SSH host key of %1 has changed (differs from ~/.ssh/known_hosts).").arg(name);
}

void TestKeyInstall::refusesUnknownHostBeforePassword()
{
    MORVIX_REQUIRE_PEER(m_up, m_why);
    QFETCH(QStringList, knownHosts);
    QFETCH(QString, expected);
    // QVERIFY on remove works because init has just written this file.
    if (knownHosts.isEmpty())
        QVERIFY(QFile::remove(m_home.filePath(QStringLiteral(".ssh/known_hosts"))));
    else
        QVERIFY(m_sshd.writeKnownHosts(m_home.path(), knownHosts));
    // The counts taken before let the checks below see only what this attempt added to the
    // accumulated log.
    const int closedBefore = logCount(QStringLiteral("[preauth]"));
    const int passwordsBefore = logCount(QStringLiteral("password for"));
    const int loginsBefore = logCount(QStringLiteral("authenticating user"));

    QString error;
    QVERIFY(!install(m_publicKey, &error));
    QCOMPARE(error, expected);
    // sshd has seen the client go away without a single authentication request.
    QTRY_VERIFY_WITH_TIMEOUT(logCount(QStringLiteral("[preauth]")) > closedBefore, 5000);
    QCOMPARE(logCount(QStringLiteral("password for")), passwordsBefore);
    QCOMPARE(logCount(QStringLiteral("authenticating user")), loginsBefore);
    QVERIFY(!QFile::exists(authorizedKeys()));
}

void TestKeyInstall::reportsWrongPassword()
{
    MORVIX_REQUIRE_PEER(m_up, m_why);
    const int byeBefore = logCount(QStringLiteral(":11: bye"));
    QString error;
    // -1 keeps the fixture's port, and only the password is wrong.
    QVERIFY(!install(m_publicKey, &error, -1, m_sshd.password() + QLatin1String("-wrong")));
    QCOMPARE(error, QStringLiteral("SSH password auth failed."));
    QVERIFY(m_sshd.waitForLog(QStringLiteral("Failed password for ") + m_sshd.user()));
    QTRY_VERIFY_WITH_TIMEOUT(logCount(QStringLiteral(":11: bye")) > byeBefore, 5000);
    QVERIFY(!QFile::exists(authorizedKeys()));
}

void TestKeyInstall::givesUpOnSilentServer()
{
    // The kernel accepts the connection; nobody ever sends the SSH greeting.
    QTcpServer silent;
    // Port 0 takes any free port. The kernel completes connections to it, but nothing ever writes
    // to them.
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    const int connectMs = SshSession::connectTimeoutMs();
    const int ioMs = SshSession::ioTimeoutMs();
    // Short limits keep the test brief; the expected "1 s" in the error comes from the 1000 given
    // here.
    SshSession::setTimeouts(2000, 1000);
    QString error;
    const bool ok = installPublicKey(QStringLiteral("127.0.0.1"), silent.serverPort(), QStringLiteral("u"),
                                     QStringLiteral("pw"), m_publicKey, &error);
    // The limits are restored before any check, because a failing QVERIFY returns at once and
    // would leave the short limits for later tests.
    SshSession::setTimeouts(connectMs, ioMs);
    QVERIFY(!ok);
    QCOMPARE(error, QStringLiteral("SSH server gave no answer for 1 s: timed out."));
}

void TestKeyInstall::runRemoteCommandReadsExitStatus_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("expected"); // empty: success
    // Only the first 64 KiB of received output is kept and compared.
    QTest::addColumn<QByteArray>("output"); // its first 64 KiB
    QTest::newRow("success") << QStringLiteral("true") << QByteArray() << QString() << QByteArray();
    QTest::newRow("exit status") << QStringLiteral("echo no >&2; exit 3") << QByteArray()
                                 << QStringLiteral("Remote command failed (exit 3): echo no >&2; exit 3")
                                 << QByteArray();
    // A command killed by a signal is reported by the signal's name, not by an exit code.
    QTest::newRow("killed") << QStringLiteral("kill -TERM $$") << QByteArray()
                            << QStringLiteral("Remote command failed (signal TERM): kill -TERM $$")
                            << QByteArray();
    // Reading input sees its end after what was given; output beyond the channel window is
    // drained.
    QTest::newRow("reads no input") << QStringLiteral("cat") << QByteArray() << QString() << QByteArray();
    // Input goes to the command's stdin and comes back byte for byte, CR, quotes and backslash
    // included.
    QTest::newRow("reads its input") << QStringLiteral("cat") << QByteArray("a 'b' \\c\r\n\n")
                                     << QString() << QByteArray("a 'b' \\c\r\n\n");
    // About 5 MB on stdout and 300 KB on stderr, far beyond one channel window. The call must keep
    // reading until the exit status arrives, and only 65536 zero bytes are kept.
    QTest::newRow("much output")
        << QStringLiteral("head -c 5000000 /dev/zero; head -c 300000 /dev/zero >&2") << QByteArray()
        << QString() << QByteArray(64 * 1024, '\0');
}

void TestKeyInstall::runRemoteCommandReadsExitStatus()
{
    MORVIX_REQUIRE_PEER(m_up, m_why);
    QFETCH(QString, command);
    QFETCH(QByteArray, input);
    QFETCH(QString, expected);
    QFETCH(QByteArray, output);
    SshSession session;
    QString error;
    // authenticatePassword runs only when open succeeded, and either failure puts its text into
    // the message.
    QVERIFY2(session.open(SshSession::Params::make(m_sshd.host(), m_sshd.port(), m_sshd.user(), QString(),
                                                   m_sshd.password()),
                          SshSession::Texts(), &error)
                 && session.authenticatePassword(&error),
             qPrintable(error));
    // Whatever text open or authenticatePassword left behind is cleared, so the comparison below
    // sees only runRemoteCommand's text.
    error.clear();
    QByteArray received;
    // The return value must agree with the row: true exactly when no error text is expected.
    QCOMPARE(runRemoteCommand(session.handle(), command, &error, input, &received), expected.isEmpty());
    QCOMPARE(error, expected);
    QCOMPARE(received, output);
}

QTEST_GUILESS_MAIN(TestKeyInstall)
#include "tst_keyinstall.moc"
