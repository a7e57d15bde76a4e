/*
 * Tests ensureKeyPair and readTextFile against the real ssh-keygen, with HOME pointed at a
 * temporary folder for the whole run. initTestCase redirects HOME once, and init then clears
 * ~/.ssh and makes a fresh work folder for each function and row. Each test passes the key path,
 * public key and error as pointers and checks which of them changed. Keys that get generated are
 * checked by comparing the returned line with what ssh-keygen -y derives from the private file.
 */
#include "keysetup.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

// True only if the file opened and every byte was written; any existing content is truncated
// first.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// Returns an empty array when the file cannot be opened, so a missing file compares equal to an
// empty one.
QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Keeps the first two single-space fields, type and key, and drops any comment. For example,
// "ssh-ed25519 AAAA me@laptop\n" gives "ssh-ed25519 AAAA"; a line with fewer than two fields gives
// an empty array.
QByteArray keyMaterial(const QString &publicLine)
{
    const QStringList fields = publicLine.trimmed().split(QLatin1Char(' '));
    return fields.size() >= 2 ? (fields.at(0) + QLatin1Char(' ') + fields.at(1)).toUtf8() : QByteArray();
}

// Type and key of the public half that ssh-keygen derives from a private key file.
QByteArray derivedPublicKey(const QString &privatePath)
{
    QProcess keygen;
    keygen.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-y"), QStringLiteral("-f"), privatePath});
    // With stdin closed, nothing can be fed to ssh-keygen; a time-out or a non-zero exit yields an
    // empty array, so comparisons with real key material fail.
    keygen.closeWriteChannel();
    if (!keygen.waitForFinished(15000) || keygen.exitCode() != 0)
        return QByteArray();
    return keyMaterial(QString::fromUtf8(keygen.readAllStandardOutput()));
}

} // namespace

class TestKeySetup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void generatesPairAtResolvedPath_data();
    void generatesPairAtResolvedPath();
    void existingPairIsOnlyRead_data();
    void existingPairIsOnlyRead();
    void lonePublicKeyIsGeneratedAnew();
    void lonePrivateKeyIsKept_data();
    void lonePrivateKeyIsKept();
    void keygenFailuresLeaveOutputsUnchanged_data();
    void keygenFailuresLeaveOutputsUnchanged();
    void readTextFileReportsAndDecodes();

private:
    // The temporary folder that stands as HOME; it is removed when the test object is destroyed.
    QTemporaryDir m_home;
    QString m_work;
};

void TestKeySetup::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Set before any ensureKeyPair call, so "~" and the default key path resolve inside the
    // temporary folder; the QCOMPARE confirms that QDir::homePath follows HOME.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    QCOMPARE(QDir::homePath(), m_home.path());
}

void TestKeySetup::init()
{
    // A fresh home folder and work folder for every test function and row.
    QDir(m_home.path() + QLatin1String("/.ssh")).removeRecursively();
    // The name joins function and data tag; functions without data rows get an empty tag and a
    // trailing "-".
    m_work = m_home.path() + QLatin1String("/work-") + QString::fromLatin1(QTest::currentTestFunction())
             + QLatin1Char('-') + QString::fromLatin1(QTest::currentDataTag());
    QDir(m_work).removeRecursively();
    QVERIFY(QDir().mkpath(m_work));
}

void TestKeySetup::generatesPairAtResolvedPath_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected");
    // Empty and blank-only input both fall back to the default key under ~/.ssh.
    QTest::newRow("empty") << QString() << QStringLiteral("%home/.ssh/id_ed25519");
    QTest::newRow("blanks") << QStringLiteral(" \t ") << QStringLiteral("%home/.ssh/id_ed25519");
    // Surrounding blanks are trimmed but the inner blank stays, and the missing folders a/b must
    // be created.
    QTest::newRow("padded, missing folders")
        << QStringLiteral("  %work/a/b/my key  ") << QStringLiteral("%work/a/b/my key");
    QTest::newRow("home folder as ~/") << QStringLiteral(" ~/.ssh/my key") << QStringLiteral("%home/.ssh/my key");
}

void TestKeySetup::generatesPairAtResolvedPath()
{
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    // Placeholders are expanded here because m_work is only known after init has run for this row.
    auto expand = [this](QString s) {
        return s.replace(QLatin1String("%home"), m_home.path()).replace(QLatin1String("%work"), m_work);
    };
    QString keyPath = expand(typed);
    expected = expand(expected);
    QString publicKey;
    QString error;

    // keyPath is both input and output: on success it holds the resolved path.
    QVERIFY2(ensureKeyPair(&keyPath, &publicKey, &error), qPrintable(error));
    QCOMPARE(keyPath, expected);
    QVERIFY(QFile::exists(expected));
    // A ~/.ssh made here holds private keys: the owner's alone.
    const QString sshDir = m_home.path() + QLatin1String("/.ssh");
    // Checked only when the key lands under ~/.ssh. The mask 0x7077 keeps the owner, group and
    // other bits of QFile::Permissions and leaves out the user bits, so the folder must be rwx for
    // the owner and nothing for anyone else.
    if (expected.startsWith(sshDir + QLatin1Char('/')))
        QCOMPARE(QFileInfo(sshDir).permissions() & QFile::Permissions(0x7077),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The returned key is the .pub text trimmed, plus exactly one line feed; the count check rules
    // out embedded lines.
    QCOMPARE(QString::fromUtf8(fileContent(expected + QLatin1String(".pub"))).trimmed() + QLatin1Char('\n'),
             publicKey);
    QVERIFY(publicKey.startsWith(QLatin1String("ssh-ed25519 ")));
    QVERIFY(publicKey.endsWith(QLatin1String(" MorvixTunnel\n")));
    QCOMPARE(publicKey.count(QLatin1Char('\n')), 1);
    // No pass phrase: ssh-keygen derives the public half without asking.
    QCOMPARE(derivedPublicKey(expected), keyMaterial(publicKey));
}

void TestKeySetup::existingPairIsOnlyRead_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");
    // Rows cover the normalisation: surrounding blanks, CR LF and blank lines are trimmed, the
    // text is decoded as UTF-8, and one line feed is appended. A blank file still succeeds, with
    // "\n".
    QTest::newRow("plain") << QByteArray("ssh-ed25519 AAAAkept user@host")
                           << QStringLiteral("ssh-ed25519 AAAAkept user@host\n");
    QTest::newRow("line feed") << QByteArray("ssh-ed25519 AAAAkept user@host\n")
                               << QStringLiteral("ssh-ed25519 AAAAkept user@host\n");
    QTest::newRow("CR LF") << QByteArray("ssh-ed25519 AAAAkept user@host\r\n")
                           << QStringLiteral("ssh-ed25519 AAAAkept user@host\n");
    QTest::newRow("blank lines around") << QByteArray("\n  ssh-ed25519 AAAAkept ü\r\n\r\n")
                                        << QStringLiteral("ssh-ed25519 AAAAkept \u00fc\n");
    QTest::newRow("blank file") << QByteArray(" \r\n") << QStringLiteral("\n");
}

void TestKeySetup::existingPairIsOnlyRead()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    const QString privatePath = m_work + QLatin1String("/key");
    // Not a valid key, so any regeneration would change this file; the check after the call proves
    // it was only read.
    const QByteArray privateContent("not a key: ssh-keygen would replace it");
    QVERIFY(writeFile(privatePath, privateContent));
    QVERIFY(writeFile(privatePath + QLatin1String(".pub"), content));

    QString keyPath = privatePath;
    QString publicKey;
    // A null error pointer is accepted.
    QVERIFY(ensureKeyPair(&keyPath, &publicKey, nullptr));
    QCOMPARE(publicKey, expected);
    QCOMPARE(keyPath, privatePath);
    QCOMPARE(fileContent(privatePath), privateContent);
    // The .pub stays byte for byte, CR LF included; only the returned string is normalised.
    QCOMPARE(fileContent(privatePath + QLatin1String(".pub")), content);
}

void TestKeySetup::lonePublicKeyIsGeneratedAnew()
{
    const QString privatePath = m_work + QLatin1String("/key");
    // A .pub without its private key counts as no pair: a new pair is generated over the stale
    // .pub.
    QVERIFY(writeFile(privatePath + QLatin1String(".pub"), "ssh-ed25519 AAAAstale old\n"));

    QString keyPath = privatePath;
    QString publicKey;
    QString error;
    QVERIFY2(ensureKeyPair(&keyPath, &publicKey, &error), qPrintable(error));
    QVERIFY(publicKey.endsWith(QLatin1String(" MorvixTunnel\n")));
    QCOMPARE(derivedPublicKey(privatePath), keyMaterial(publicKey));
}

void TestKeySetup::lonePrivateKeyIsKept_data()
{
    QTest::addColumn<QString>("passPhrase"); // "-": no key at all, text in its place
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("failure");    // ssh-keygen's own words, %1 the key path; empty: success
    QTest::newRow("no pass phrase") << QString() << 0600 << QString();
    QTest::newRow("pass phrase") << QStringLiteral("secret") << 0600
                                 << QStringLiteral("Load key \"%1\": incorrect passphrase supplied to decrypt private key");
    QTest::newRow("readable by others") << QString() << 0644 << QStringLiteral("Permissions 0644 for '%1' are too open.");
    QTest::newRow("not a key") << QStringLiteral("-") << 0600 << QStringLiteral("Load key \"%1\": ");
}

// A private key without its .pub may be the user's identity elsewhere: it is never
// replaced. Its public half is written beside it, or ssh-keygen's reason is given, at once.
void TestKeySetup::lonePrivateKeyIsKept()
{
    QFETCH(QString, passPhrase);
    QFETCH(int, mode);
    QFETCH(QString, failure);
    const QString privatePath = m_work + QLatin1String("/key");
    // The key path is filled into ssh-keygen's expected words before they are compared.
    failure = failure.arg(privatePath);
    if (passPhrase == QLatin1String("-")) {
        QVERIFY(writeFile(privatePath, "someone's private key"));
    } else {
        QProcess keygen;
        // -N with an empty argument gives a key without a pass phrase; -C sets the comment that
        // the success row expects to see kept.
        keygen.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                                    QStringLiteral("-f"), privatePath, QStringLiteral("-N"), passPhrase,
                                                    QStringLiteral("-C"), QStringLiteral("me@laptop")});
        QVERIFY(keygen.waitForFinished(15000) && keygen.exitCode() == 0);
        // Removing the .pub leaves the private key alone, the case under test.
        QVERIFY(QFile::remove(privatePath + QLatin1String(".pub")));
    }
    // The mode is set after the key is written, because the "readable by others" row depends on
    // it.
    QVERIFY(::chmod(QFile::encodeName(privatePath).constData(), mode_t(mode)) == 0);
    const QByteArray privateContent = fileContent(privatePath);
    // Derived only for success rows, before the call, from the untouched private key.
    const QString expectedLine = failure.isEmpty() ? QString::fromUtf8(derivedPublicKey(privatePath)) : QString();

    // The leading blank checks that the path is trimmed on success and left as typed on failure.
    QString keyPath = QLatin1Char(' ') + privatePath;
    QString publicKey = QStringLiteral("before");
    QString error;
    QElapsedTimer clock;
    clock.start();
    const bool ok = ensureKeyPair(&keyPath, &publicKey, &error);
    // A prompt for the pass phrase would block; the bound shows the call fails at once instead.
    QVERIFY2(clock.elapsed() < 10000, "waited for an answer nobody gives");
    QCOMPARE(fileContent(privatePath), privateContent);
    if (failure.isEmpty()) {
        QVERIFY2(ok, qPrintable(error));
        QCOMPARE(keyPath, privatePath);
        // Type and key as ssh-keygen derives them, followed by the private key's own comment and
        // one line feed.
        QCOMPARE(publicKey, expectedLine + QLatin1String(" me@laptop\n"));
        QCOMPARE(QString::fromUtf8(fileContent(privatePath + QLatin1String(".pub"))), publicKey);
        // Read as it is from now on.
        QVERIFY(ensureKeyPair(&keyPath, &publicKey, &error));
        QCOMPARE(fileContent(privatePath), privateContent);
    } else {
        QVERIFY(!ok);
        QVERIFY2(error.startsWith(QLatin1String("ssh-keygen failed:\n")) && error.contains(failure),
                 qPrintable(error));
        QCOMPARE(keyPath, QLatin1Char(' ') + privatePath);
        QCOMPARE(publicKey, QStringLiteral("before"));
        // On failure no .pub is left beside the key.
        QVERIFY(!QFile::exists(privatePath + QLatin1String(".pub")));
    }
}

void TestKeySetup::keygenFailuresLeaveOutputsUnchanged_data()
{
    QTest::addColumn<QString>("keyPath");
    QTest::addColumn<QByteArray>("searchPath");
    QTest::addColumn<QString>("expectedStart");
    // A regular file where the key folder should be: ssh-keygen cannot save and says why.
    QTest::newRow("folder is a file") << QStringLiteral("%work/file/key") << qgetenv("PATH")
                                      << QStringLiteral("ssh-keygen failed:\n");
    // Not startable: the wait returns at once and reads as a time-out.
    QTest::newRow("ssh-keygen not found") << QStringLiteral("%work/key") << QByteArray("/nonexistent")
                                          << QStringLiteral("ssh-keygen timed out.");
}

void TestKeySetup::keygenFailuresLeaveOutputsUnchanged()
{
    QFETCH(QString, keyPath);
    QFETCH(QByteArray, searchPath);
    QFETCH(QString, expectedStart);
    // Creates the regular file that the "folder is a file" row puts in place of a folder.
    QVERIFY(writeFile(m_work + QLatin1String("/file"), "in the way"));
    keyPath.replace(QLatin1String("%work"), m_work);
    const QString typed = keyPath;

    const QByteArray savedPath = qgetenv("PATH");
    // PATH is restored right after the call, before any check can return early and leave it
    // changed for later tests.
    qputenv("PATH", searchPath);
    QString publicKey = QStringLiteral("before");
    QString error;
    const bool ok = ensureKeyPair(&keyPath, &publicKey, &error);
    qputenv("PATH", savedPath);

    QVERIFY(!ok);
    QVERIFY2(error.startsWith(expectedStart), qPrintable(error));
    // Rows ending in a line feed expect ssh-keygen's message after the prefix; the others must
    // match exactly.
    if (expectedStart.endsWith(QLatin1Char('\n')))
        QVERIFY2(error.size() > expectedStart.size(), "ssh-keygen's own message is missing");
    else
        QCOMPARE(error, expectedStart);
    QCOMPARE(keyPath, typed);
    QCOMPARE(publicKey, QStringLiteral("before"));
}

void TestKeySetup::readTextFileReportsAndDecodes()
{
    const QString path = m_work + QLatin1String("/text");
    QString text = QStringLiteral("before");
    QString error;
    QVERIFY(!readTextFile(path, &text, &error));
    // The system's reason follows the path; the output text keeps its old value.
    QCOMPARE(error, QStringLiteral("Failed to open %1: No such file or directory").arg(path));
    QCOMPARE(text, QStringLiteral("before"));
    QVERIFY(!readTextFile(path, &text, nullptr));

    // A folder where the public key should be passes the existence check and fails the read.
    QString keyPath = m_work + QLatin1String("/key");
    QVERIFY(writeFile(keyPath, "private"));
    QVERIFY(QDir().mkpath(keyPath + QLatin1String(".pub")));
    // ensureKeyPair passes on the read error of the .pub, prefixed with its path.
    QVERIFY(!ensureKeyPair(&keyPath, &text, &error));
    QVERIFY2(error.startsWith(QStringLiteral("Failed to open %1.pub: ").arg(keyPath)), qPrintable(error));

    QVERIFY(writeFile(path, "gr\xc3\xbc\xc3\x9f \xe2\x82\xac\nline two"));
    QVERIFY(readTextFile(path, &text, &error));
    // Decoded as UTF-8, with the inner line feed kept: unlike ensureKeyPair's result, nothing is
    // trimmed here.
    QCOMPARE(text, QStringLiteral("gr\u00fc\u00df \u20ac\nline two"));
}

QTEST_GUILESS_MAIN(TestKeySetup)
#include "tst_keysetup.moc"
