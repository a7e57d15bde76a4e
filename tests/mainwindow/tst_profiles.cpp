// Profiles in the real settings store (the INI file under a temporary HOME) and their
// passwords in a real Secret Service (gnome-keyring on a private session bus), driven
// through the main window's chooser, buttons and dialogs.
#include "logfile.h"
#include "logfilereader.h"
#include "mainwindow.h"
#include "mainwindowtester.h"
#include "modalanswerer.h"
#include "secretservice.h"
#include "testenv.h"
#include "testhome.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QtTest>

#include <qt6keychain/keychain.h>

namespace {

// The credential store's service and keys as stored entries depend on them, spelled out
// apart from the code under test.
const QString service = QStringLiteral("MorvixClient");

// The VNC password's key is the service name, a slash and the profile name, so "Lab" gives
// "MorvixClient/Lab".
QString vncKey(const QString &profile)
{
    return QStringLiteral("MorvixClient/") + profile;
}

// The SSH password's key adds "/sshpass" to the VNC key, so "Lab" gives
// "MorvixClient/Lab/sshpass". A profile named "X/sshpass" would therefore have a VNC key equal to
// profile X's SSH key, which is the case saveChecksName has the window refuse.
QString sshKey(const QString &profile)
{
    return QStringLiteral("MorvixClient/") + profile + QStringLiteral("/sshpass");
}

// How a tooltip reads on screen: one that looks like markup is rendered.
QString shownToolTip(const QLabel *label)
{
    // A plain tooltip is returned unchanged. One that Qt's heuristic takes for markup is rendered
    // and flattened, so a status holding unescaped tags would not match the plain status text it
    // is compared with.
    const QString tip = label->toolTip();
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

// Opened apart from the code under test, so a wrong organisation or application shows.
QSettings storeSettings()
{
    // QSettings cannot be copied, so returning the temporary relies on C++17's guaranteed elision,
    // and callers bind the result directly.
    return QSettings(QStringLiteral("Morvix"), QStringLiteral("MorvixClient"));
}

QString iniPath()
{
    // The native INI path under the temporary HOME for the organisation and application opened in
    // storeSettings. firstStart checks that the window itself made this file exist.
    return QDir::homePath() + QStringLiteral("/.config/Morvix/MorvixClient.conf");
}

QVariantMap storedSettings()
{
    // allKeys flattens groups into slash-joined keys such as "profiles/Lab/ssh/user". Collected
    // into a sorted QVariantMap, the result compares equal regardless of the order in which
    // entries were written.
    QSettings settings = storeSettings();
    QVariantMap all;
    for (const QString &key : settings.allKeys())
        all.insert(key, settings.value(key));
    return all;
}

void seedProfile(const QString &name, const QVariantMap &keys)
{
    // The keys given are relative to the profile, so "ssh/user" for "Lab" lands at
    // "profiles/Lab/ssh/user". The temporary QSettings writes its changes when destroyed, before
    // any window is built.
    QSettings settings = storeSettings();
    for (auto it = keys.begin(); it != keys.end(); ++it)
        settings.setValue(QStringLiteral("profiles/%1/%2").arg(name, it.key()), it.value());
}

void seedLastProfile(const QString &name)
{
    // ui/last_profile is the name the window tries to reselect when it starts, as
    // startReselectsLastProfile shows.
    storeSettings().setValue(QStringLiteral("ui/last_profile"), name);
}

// A profile that the next window start selects.
void seedCurrentProfile(const QString &name, const QVariantMap &keys)
{
    seedProfile(name, keys);
    seedLastProfile(name);
}

QVariantMap labProfile()
{
    // Every value differs from the window's defaults (port 5901 against 5900, quality 1 against 0,
    // SSH port 2201 against 22, SSH on), so loading this profile visibly changes each bar.
    return {{QStringLiteral("host"), QStringLiteral("10.1.1.1")},
            {QStringLiteral("port"), 5901},
            {QStringLiteral("quality_index"), 1},
            {QStringLiteral("ssh/use"), true},
            {QStringLiteral("ssh/user"), QStringLiteral("alice")},
            {QStringLiteral("ssh/port"), 2201},
            {QStringLiteral("ssh/key"), QStringLiteral("/keys/lab")}};
}

QStringList comboItems(const QComboBox *combo)
{
    // Each item reads as "text=data". "(No profile)=" shows that the placeholder's data converts
    // to an empty string, and "Lab=Lab" shows that a profile item carries its own name as data.
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i) + QLatin1Char('=') + combo->itemData(i).toString();
    return items;
}

// The bars as a profile sees them, password fields included.
QStringList fields(const MainWindowTester &ui)
{
    // The order is fixed: host, port, quality index, "ssh" or "direct", SSH user, SSH port, key
    // path, VNC password, SSH password. Indices 7 and 8 are the two password fields that mid(7)
    // and at(7) pick out.
    return {ui.hostEdit()->text(), ui.portEdit()->text(), QString::number(ui.qualityCombo()->currentIndex()),
            ui.sshCheck()->isChecked() ? QStringLiteral("ssh") : QStringLiteral("direct"),
            ui.sshUserEdit()->text(), ui.sshPortEdit()->text(), ui.sshKeyEdit()->text(),
            ui.passwordEdit()->text(), ui.sshPassEdit()->text()};
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    // A file that is absent or cannot be opened yields empty bytes rather than a failure.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void typeConnection(const MainWindowTester &ui, const QString &host, const QString &vncPassword,
                    const QString &sshPassword)
{
    // Only the host and the two password fields are set; every other bar keeps what the window
    // loaded.
    ui.hostEdit()->setText(host);
    ui.passwordEdit()->setText(vncPassword);
    ui.sshPassEdit()->setText(sshPassword);
}

} // namespace

class TestProfiles : public QObject
{
    Q_OBJECT
public:
    // The fixture, its start result and its reason are built in main before the application, and
    // they outlive this object.
    TestProfiles(SecretServiceFixture *keyring, bool up, const QString &why)
        : keyring(keyring), keyringUp(up), keyringWhy(why)
    {
    }

private slots:
    void initTestCase();
    void init();

    void firstStart();
    void startReselectsLastProfile_data();
    void startReselectsLastProfile();
    void loadFillsBars_data();
    void loadFillsBars();
    void saveWritesBars();
    void savePasswords_data();
    void savePasswords();
    void saveOverExisting_data();
    void saveOverExisting();
    void saveUnderNewNameKeepsFirst();
    void saveChecksName_data();
    void saveChecksName();
    void deleteProfile_data();
    void deleteProfile();
    void noProfileKeepsFields();
    void lateReadDoesNotFillNextProfile();

private:
    // The stored password, "-" for no entry.
    QString entry(const QString &key) const
    {
        // lookup yields an optional; value_or turns a missing entry into "-", the marker the data
        // tables use for "no entry".
        return keyring->lookup(service, key).value_or(QStringLiteral("-"));
    }
    // Saves through the button, answering the name dialog and, if given, the question.
    static void saveAs(const MainWindowTester &ui, ModalAnswerer &answers, const QString &name,
                       QMessageBox::StandardButton overwrite = QMessageBox::NoButton);

    SecretServiceFixture *keyring;
    bool keyringUp;
    QString keyringWhy;
};

void TestProfiles::initTestCase()
{
    // With keyringUp false, keyringWhy is handed to MORVIX_REQUIRE_PEER as the reason.
    MORVIX_REQUIRE_PEER(keyringUp, keyringWhy);
    // Lines the window may log go to the real log file, which is checked for passwords.
    openLogFile();
}

void TestProfiles::init()
{
    // Every row starts from an empty settings file. sync writes the clearing out to disk, so later
    // file checks never see an earlier row's contents.
    QSettings settings = storeSettings();
    settings.clear();
    settings.sync();
    // Listing the stored entries must succeed. Each entry under the service is then removed, so no
    // password from an earlier row can show up in a later one.
    const auto stored = keyring->entries(service);
    QVERIFY(stored);
    for (const QString &key : stored->keys())
        QVERIFY(keyring->remove(service, key));
}

void TestProfiles::saveAs(const MainWindowTester &ui, ModalAnswerer &answers, const QString &name,
                          QMessageBox::StandardButton overwrite)
{
    // Answers are queued before the click because the dialogs are modal and open inside it: the
    // name dialog comes first, then the overwrite question if one is given.
    answers.enterText(name);
    if (overwrite != QMessageBox::NoButton)
        answers.press(overwrite);
    ui.saveProfileBtn()->click();
    // Callers check entries and fields right after this returns, so the save's credential jobs
    // must have been flushed first.
    QVERIFY(SecretServiceFixture::flushJobs());
}

void TestProfiles::firstStart()
{
    // The window starts with no seeded settings and no stored entries, so everything it shows
    // comes from its defaults.
    MainWindow window;
    MainWindowTester ui(&window);
    // Every job would be a child of the window until it has reported.
    QVERIFY(window.findChildren<QKeychain::Job *>().isEmpty());

    // The placeholder is the only item, and it is current, so nothing can be deleted.
    QCOMPARE(comboItems(ui.profileCombo()), QStringList{QStringLiteral("(No profile)=")});
    QCOMPARE(ui.currentProfileName(), QString());
    QVERIFY(!ui.deleteProfileBtn()->isEnabled());
    QCOMPARE(fields(ui), (QStringList{"127.0.0.1", "5900", "0", "direct", "", "22", "", "", ""}));
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Idle"));
    QVERIFY(!ui.savePasswordCheck()->isChecked());

    // Starting the window writes exactly one key, an empty ui/last_profile, even though no profile
    // exists.
    const QVariantMap stored = storedSettings();
    QCOMPARE(stored.keys(), QStringList{QStringLiteral("ui/last_profile")});
    QCOMPARE(stored.value(QStringLiteral("ui/last_profile")).toString(), QString());
    QVERIFY(QFile::exists(iniPath()));
}

void TestProfiles::startReselectsLastProfile_data()
{
    QTest::addColumn<QString>("lastProfile");
    QTest::addColumn<QString>("selected");

    // The stored name is matched exactly: a name with no profile, or one that differs in letter
    // case, leaves the placeholder selected.
    QTest::newRow("stored name") << "Office" << "Office";
    QTest::newRow("profile gone") << "Gone" << "";
    QTest::newRow("letter case differs") << "office" << "";
    QTest::newRow("none") << "" << "";
}

void TestProfiles::startReselectsLastProfile()
{
    QFETCH(QString, lastProfile);
    QFETCH(QString, selected);

    seedProfile(QStringLiteral("Lab"), labProfile());
    seedProfile(QStringLiteral("Office"), {{QStringLiteral("host"), QStringLiteral("office.example")}});
    seedLastProfile(lastProfile);
    // The trailing blank in "office pw " checks that a read password reaches the field untrimmed.
    QVERIFY(keyring->store(service, vncKey(QStringLiteral("Office")), QStringLiteral("office pw ")));
    QVERIFY(keyring->store(service, sshKey(QStringLiteral("Office")), QStringLiteral("office ssh")));
    // Set before the window is built, because the checkbox takes its start state from this key
    // (see the check below).
    storeSettings().setValue(QStringLiteral("ui/save_password"), true);

    MainWindow window;
    MainWindowTester ui(&window);
    // Passwords arrive through credential jobs, so they are flushed before the fields are read.
    QVERIFY(SecretServiceFixture::flushJobs());

    QCOMPARE(comboItems(ui.profileCombo()),
             (QStringList{"(No profile)=", "Lab=Lab", "Office=Office"}));
    QCOMPARE(ui.currentProfileName(), selected);
    QCOMPARE(ui.deleteProfileBtn()->isEnabled(), !selected.isEmpty());
    // The stored last profile is rewritten to what was actually selected, so "Gone" and "office"
    // become empty.
    QCOMPARE(storeSettings().value(QStringLiteral("ui/last_profile")).toString(), selected);
    QVERIFY(ui.savePasswordCheck()->isChecked());
    // Office stores only a host, so apart from the host and the two passwords its fields keep the
    // window defaults.
    if (selected.isEmpty()) {
        QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Idle"));
        QCOMPARE(fields(ui), (QStringList{"127.0.0.1", "5900", "0", "direct", "", "22", "", "", ""}));
    } else {
        QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Loaded profile: Office"));
        QCOMPARE(fields(ui), (QStringList{"office.example", "5900", "0", "direct", "", "22", "",
                                          "office pw ", "office ssh"}));
    }
}

void TestProfiles::loadFillsBars_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<QStringList>("expected");

    // No password entries are stored here, so both password fields stay empty.
    QTest::newRow("every key") << labProfile()
                               << QStringList{"10.1.1.1", "5901", "1", "ssh", "alice", "2201", "/keys/lab", "", ""};
    // A quality index above the presets is clamped to the last one, so 7 shows index 2.
    QVariantMap high = labProfile();
    high.insert(QStringLiteral("quality_index"), 7);
    QTest::newRow("quality above the presets") << high
        << QStringList{"10.1.1.1", "5901", "2", "ssh", "alice", "2201", "/keys/lab", "", ""};
    // A negative index is clamped to the first preset, so -3 shows index 0.
    QVariantMap negative = labProfile();
    negative.insert(QStringLiteral("quality_index"), -3);
    QTest::newRow("negative quality") << negative
        << QStringList{"10.1.1.1", "5901", "0", "ssh", "alice", "2201", "/keys/lab", "", ""};
    // An empty host keeps the field's text; the ports fall back to their defaults.
    QTest::newRow("empty host, no ports")
        << QVariantMap{{QStringLiteral("host"), QString()}, {QStringLiteral("ssh/user"), QStringLiteral("bob")}}
        << QStringList{"127.0.0.1", "5900", "0", "direct", "bob", "22", "", "", ""};
}

void TestProfiles::loadFillsBars()
{
    QFETCH(QVariantMap, stored);
    QFETCH(QStringList, expected);

    // Stored as the current profile, so the window selects Lab at start and loads these keys.
    seedCurrentProfile(QStringLiteral("Lab"), stored);

    MainWindow window;
    MainWindowTester ui(&window);
    QVERIFY(SecretServiceFixture::flushJobs());
    QCOMPARE(ui.currentProfileName(), QStringLiteral("Lab"));
    QCOMPARE(fields(ui), expected);
}

void TestProfiles::saveWritesBars()
{
    MainWindow window;
    MainWindowTester ui(&window);
    ModalAnswerer answers;

    // Surrounding blanks are typed on purpose; the expected map shows that each text value and the
    // name are trimmed before storing.
    ui.hostEdit()->setText(QStringLiteral("  10.0.0.5 "));
    // "59x1" is not a number, and the expected map below stores it as port 0.
    ui.portEdit()->setText(QStringLiteral("59x1"));
    ui.qualityCombo()->setCurrentIndex(2);
    ui.sshCheck()->setChecked(true);
    ui.sshUserEdit()->setText(QStringLiteral(" bob "));
    // " 2222 " is stored as the integer 2222, not as text.
    ui.sshPortEdit()->setText(QStringLiteral(" 2222 "));
    ui.sshKeyEdit()->setText(QStringLiteral(" /keys/id "));
    saveAs(ui, answers, QStringLiteral("  Lab  "));

    // Each seen dialog reads as "title | label | proposed text". With no profile current, "Home"
    // is the proposed name.
    QCOMPARE(answers.seen(), QStringList{QStringLiteral("Save Profile | Profile name: | Home")});
    QVERIFY(answers.allUsed());
    // The map holds nothing else: no ui/save_password key, since the box was never touched, and no
    // password under any key.
    const QVariantMap expected{{"profiles/Lab/host", QStringLiteral("10.0.0.5")},
                               {"profiles/Lab/port", 0},
                               {"profiles/Lab/quality_index", 2},
                               {"profiles/Lab/ssh/use", true},
                               {"profiles/Lab/ssh/user", QStringLiteral("bob")},
                               {"profiles/Lab/ssh/port", 2222},
                               {"profiles/Lab/ssh/key", QStringLiteral("/keys/id")},
                               {"ui/last_profile", QStringLiteral("Lab")}};
    QCOMPARE(storedSettings(), expected);

    // After saving, the new profile is current and the window reloads it into the bars.
    QCOMPARE(comboItems(ui.profileCombo()), (QStringList{"(No profile)=", "Lab=Lab"}));
    QCOMPARE(ui.currentProfileName(), QStringLiteral("Lab"));
    QVERIFY(ui.deleteProfileBtn()->isEnabled());
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Saved profile: Lab"));
    // Loaded back: the port that was no number reads "0".
    QCOMPARE(fields(ui), (QStringList{"10.0.0.5", "0", "2", "ssh", "bob", "2222", "/keys/id", "", ""}));

    // Saving again proposes the current name.
    answers.cancel();
    ui.saveProfileBtn()->click();
    QCOMPARE(answers.seen().last(), QStringLiteral("Save Profile | Profile name: | Lab"));
}

void TestProfiles::savePasswords_data()
{
    QTest::addColumn<bool>("savePasswords");
    QTest::addColumn<QString>("typedVnc");
    QTest::addColumn<QString>("typedSsh");
    QTest::addColumn<QString>("storedSshBefore");
    // "-": no entry.
    QTest::addColumn<QString>("vncAfter");
    QTest::addColumn<QString>("sshAfter");

    // Blanks around a password are kept verbatim in the store, unlike the trimmed settings.
    QTest::newRow("both typed") << true << " vnc-Secret-1" << "ssh-Secret-1 " << "-"
                                << " vnc-Secret-1" << "ssh-Secret-1 ";
    // An empty SSH field leaves the existing SSH entry as it was instead of erasing it.
    QTest::newRow("only VNC typed") << true << "vnc-Secret-2" << "" << "ssh-kept"
                                    << "vnc-Secret-2" << "ssh-kept";
    QTest::newRow("only SSH typed") << true << "" << "ssh-Secret-3" << "-" << "-" << "ssh-Secret-3";
    // With the box unchecked, nothing is written to the store, and an entry already there stays.
    QTest::newRow("box unchecked") << false << "vnc-Secret-4" << "ssh-Secret-4" << "-" << "-" << "-";
    QTest::newRow("box unchecked, entry kept") << false << "vnc-Secret-5" << "ssh-Secret-5" << "ssh-kept"
                                               << "-" << "ssh-kept";
}

void TestProfiles::savePasswords()
{
    QFETCH(bool, savePasswords);
    QFETCH(QString, typedVnc);
    QFETCH(QString, typedSsh);
    QFETCH(QString, storedSshBefore);
    QFETCH(QString, vncAfter);
    QFETCH(QString, sshAfter);

    const QString name = QStringLiteral("Lab");
    // "-" marks a row that starts with no SSH entry.
    if (storedSshBefore != QLatin1String("-"))
        QVERIFY(keyring->store(service, sshKey(name), storedSshBefore));
    // Set before the window is built, because the window reads it at start.
    storeSettings().setValue(QStringLiteral("ui/save_password"), savePasswords);

    MainWindow window;
    MainWindowTester ui(&window);
    ModalAnswerer answers;
    typeConnection(ui, QStringLiteral("10.0.0.9"), typedVnc, typedSsh);
    saveAs(ui, answers, name);

    // The stored entries, not the typed text, decide what the fields show after the save's reload.
    QCOMPARE(entry(vncKey(name)), vncAfter);
    QCOMPARE(entry(sshKey(name)), sshAfter);
    // The fields were cleared by the reload and refilled from the store alone.
    QCOMPARE(ui.passwordEdit()->text(), vncAfter == QLatin1String("-") ? QString() : vncAfter);
    QCOMPARE(ui.sshPassEdit()->text(), sshAfter == QLatin1String("-") ? QString() : sshAfter);
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Saved profile: Lab"));

    // The INI must contain the host, which proves it was written and read. Otherwise the absence
    // of a secret below would prove nothing.
    const QByteArray ini = fileBytes(iniPath());
    const QByteArray log = fileBytes(TestEnv::logFilePath());
    QVERIFY(ini.contains("10.0.0.9"));
    // Each typed secret is searched for trimmed, in both the settings file and the log that
    // openLogFile opened.
    for (const QString &secret : {typedVnc, typedSsh}) {
        if (secret.isEmpty())
            continue;
        QVERIFY2(!ini.contains(secret.trimmed().toUtf8()), qPrintable(secret));
        QVERIFY2(!log.contains(secret.trimmed().toUtf8()), qPrintable(secret));
    }
}

void TestProfiles::saveOverExisting_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QStringList>("seen");
    QTest::addColumn<bool>("overwritten");

    // The name dialog proposes "Lab" because Lab is current. The question appears only once the
    // trimmed name matches an existing profile.
    const QString nameDialog = QStringLiteral("Save Profile | Profile name: | Lab");
    const QString question = QStringLiteral("Overwrite Profile | Profile \"Lab\" already exists. Overwrite?");
    // A cancelled name dialog ends the save at once, so no question follows.
    QTest::newRow("name dialog cancelled") << QString() << int(QMessageBox::NoButton)
                                           << QStringList{nameDialog} << false;
    QTest::newRow("overwrite: No") << "Lab" << int(QMessageBox::No) << QStringList{nameDialog, question} << false;
    // " Lab" is trimmed to the existing name, so the question is asked. Closing it counts as not
    // overwriting.
    QTest::newRow("overwrite: closed") << " Lab" << int(QMessageBox::Cancel) << QStringList{nameDialog, question}
                                       << false;
    QTest::newRow("overwrite: Yes") << "Lab" << int(QMessageBox::Yes) << QStringList{nameDialog, question} << true;
}

void TestProfiles::saveOverExisting()
{
    QFETCH(QString, name);
    QFETCH(int, answer);
    QFETCH(QStringList, seen);
    QFETCH(bool, overwritten);

    seedCurrentProfile(QStringLiteral("Lab"), labProfile());
    QVERIFY(keyring->store(service, vncKey(QStringLiteral("Lab")), QStringLiteral("old")));
    storeSettings().setValue(QStringLiteral("ui/save_password"), true);

    MainWindow window;
    MainWindowTester ui(&window);
    QVERIFY(SecretServiceFixture::flushJobs());
    // The snapshot is taken after the window starts, because starting already writes
    // ui/last_profile.
    QVariantMap expected = storedSettings();
    typeConnection(ui, QStringLiteral("10.9.9.9"), QStringLiteral("new"), QStringLiteral("new ssh"));
    const QStringList typed = fields(ui);
    const QString status = ui.statusLabel()->text();

    ModalAnswerer answers;
    // A null name stands for cancelling the name dialog instead of typing into it.
    if (name.isNull())
        answers.cancel();
    else
        answers.enterText(name);
    // The Cancel column is answered by closing the question without pressing any button.
    if (answer == QMessageBox::Cancel)
        answers.cancel();
    else if (answer != QMessageBox::NoButton)
        answers.press(QMessageBox::StandardButton(answer));
    ui.saveProfileBtn()->click();
    QVERIFY(SecretServiceFixture::flushJobs());

    QCOMPARE(answers.seen(), seen);
    QVERIFY(answers.allUsed());
    // Only the host differs from the loaded Lab bars, so an overwrite changes only that key.
    if (overwritten)
        expected.insert(QStringLiteral("profiles/Lab/host"), QStringLiteral("10.9.9.9"));
    QCOMPARE(storedSettings(), expected);
    // Lab had no SSH entry before, so one appears only when the overwrite goes ahead.
    QCOMPARE(entry(vncKey(QStringLiteral("Lab"))), overwritten ? QStringLiteral("new") : QStringLiteral("old"));
    QCOMPARE(entry(sshKey(QStringLiteral("Lab"))), overwritten ? QStringLiteral("new ssh") : QStringLiteral("-"));
    // Typed and saved, or left alone: the fields read the same either way.
    QCOMPARE(fields(ui), typed);
    // A save that does not happen leaves the status from loading untouched.
    QCOMPARE(ui.statusLabel()->text(), overwritten ? QStringLiteral("Saved profile: Lab") : status);
    QCOMPARE(comboItems(ui.profileCombo()), (QStringList{"(No profile)=", "Lab=Lab"}));
}

void TestProfiles::saveUnderNewNameKeepsFirst()
{
    seedCurrentProfile(QStringLiteral("Lab"), labProfile());
    // A snapshot of Lab's settings, used to prove the new profile writes none of them.
    const QVariantMap labBefore = storedSettings();

    MainWindow window;
    MainWindowTester ui(&window);
    QVERIFY(SecretServiceFixture::flushJobs());
    ui.hostEdit()->setText(QStringLiteral("10.2.2.2"));

    // Differs from "Lab" in letter case only: a new profile, no question.
    ModalAnswerer answers;
    // Profile names compare case-sensitively, so "lab" is a separate profile and no overwrite
    // question is asked.
    saveAs(ui, answers, QStringLiteral("lab"));

    // The proposal is still "Lab", the profile that was current when the dialog opened.
    QCOMPARE(answers.seen(), QStringList{QStringLiteral("Save Profile | Profile name: | Lab")});
    QCOMPARE(ui.currentProfileName(), QStringLiteral("lab"));
    // Three items: the placeholder, "Lab" and the new "lab".
    QCOMPARE(ui.profileCombo()->count(), 3);
    QVERIFY(comboItems(ui.profileCombo()).contains(QStringLiteral("Lab=Lab")));
    QCOMPARE(storeSettings().value(QStringLiteral("profiles/lab/host")).toString(), QStringLiteral("10.2.2.2"));
    QSettings settings = storeSettings();
    // Every one of Lab's keys still holds its value from before the save.
    for (auto it = labBefore.begin(); it != labBefore.end(); ++it) {
        if (it.key().startsWith(QLatin1String("profiles/Lab/")))
            QCOMPARE(settings.value(it.key()), it.value());
    }
}

void TestProfiles::saveChecksName_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("refusal"); // empty: saved

    // The refusal text names both separators. Names containing either are rejected before anything
    // is stored.
    const QString slash = QStringLiteral("Profile not saved: a name cannot hold \"/\" or \"\\\".");
    QTest::newRow("slash inside") << "a/b" << slash;
    // Saved, this name's VNC key would coincide with profile X's SSH key.
    QTest::newRow("another profile's SSH entry") << "X/sshpass" << slash;
    QTest::newRow("leading slash") << "/lead" << slash;
    QTest::newRow("backslash") << "back\\slash" << slash;
    // The name is trimmed first, so blanks alone count as empty.
    QTest::newRow("blanks only") << "   " << "Profile not saved: the name is empty.";
    // Inner blanks and digits are allowed; only the surrounding blanks are trimmed.
    QTest::newRow("ordinary") << " Home Lab 2 " << "";
    // A name that looks like markup must reach the status and its tooltip as literal text.
    QTest::newRow("looks like markup") << "<b>Lab" << "";
}

void TestProfiles::saveChecksName()
{
    QFETCH(QString, typed);
    QFETCH(QString, refusal);

    // X holds settings and both passwords, so a refused save can be seen to leave all of them
    // alone.
    seedCurrentProfile(QStringLiteral("X"), labProfile());
    QVERIFY(keyring->store(service, vncKey(QStringLiteral("X")), QStringLiteral("x vnc")));
    QVERIFY(keyring->store(service, sshKey(QStringLiteral("X")), QStringLiteral("x ssh")));
    storeSettings().setValue(QStringLiteral("ui/save_password"), true);

    MainWindow window;
    MainWindowTester ui(&window);
    // The window is shown and exposed so that the real mouse click below reaches the button.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(SecretServiceFixture::flushJobs());
    typeConnection(ui, QStringLiteral("10.7.7.7"), QStringLiteral("typed vnc"), QStringLiteral("typed ssh"));
    const QVariantMap settingsBefore = storedSettings();
    const auto entriesBefore = keyring->entries(service);
    QVERIFY(entriesBefore);
    // Exactly X's two entries exist before the save.
    QCOMPARE(entriesBefore->size(), 2);
    const QStringList itemsBefore = comboItems(ui.profileCombo());

    ModalAnswerer answers;
    answers.enterText(typed);
    // A real mouse press is used here rather than click().
    QTest::mouseClick(ui.saveProfileBtn(), Qt::LeftButton);
    QVERIFY(SecretServiceFixture::flushJobs());
    QVERIFY(answers.allUsed());

    const QString name = typed.trimmed();
    // The same text must appear as the label, as the rendered tooltip, and as a "STATUS: " line in
    // the log.
    const QString status = refusal.isEmpty() ? QStringLiteral("Saved profile: ") + name : refusal;
    QCOMPARE(ui.statusLabel()->text(), status);
    QCOMPARE(shownToolTip(ui.statusLabel()), status);
    QVERIFY(TestEnv::logMessages(QStringLiteral("STATUS: ")).contains(QStringLiteral("STATUS: ") + status));

    // On refusal the store, the entries and the chooser must all be exactly as before.
    if (!refusal.isEmpty()) {
        // Nothing written anywhere; X keeps its settings and both its passwords.
        QCOMPARE(storedSettings(), settingsBefore);
        QCOMPARE(keyring->entries(service), entriesBefore);
        QCOMPARE(comboItems(ui.profileCombo()), itemsBefore);
        return;
    }
    QCOMPARE(storeSettings().value(QStringLiteral("profiles/%1/host").arg(name)).toString(),
             QStringLiteral("10.7.7.7"));
    QCOMPARE(ui.currentProfileName(), name);
    QVERIFY(comboItems(ui.profileCombo()).contains(name + QLatin1Char('=') + name));
    // Only the new profile's two entries are added. For " Home Lab 2 " they are "MorvixClient/Home
    // Lab 2" and that key followed by "/sshpass".
    QMap<QString, QString> expected = *entriesBefore;
    expected.insert(QStringLiteral("MorvixClient/") + name, QStringLiteral("typed vnc"));
    expected.insert(QStringLiteral("MorvixClient/") + name + QStringLiteral("/sshpass"),
                    QStringLiteral("typed ssh"));
    QCOMPARE(keyring->entries(service), expected);
    QSettings settings = storeSettings();
    // X's settings keep their values after another profile is saved.
    for (auto it = settingsBefore.begin(); it != settingsBefore.end(); ++it) {
        if (it.key().startsWith(QLatin1String("profiles/X/")))
            QCOMPARE(settings.value(it.key()), it.value());
    }
}

void TestProfiles::deleteProfile_data()
{
    QTest::addColumn<bool>("confirm");
    QTest::newRow("Yes") << true;
    QTest::newRow("No") << false;
}

void TestProfiles::deleteProfile()
{
    QFETCH(bool, confirm);

    // Both profiles get both entries, so deleting Lab can be shown to leave Other's untouched.
    for (const QString &name : {QStringLiteral("Lab"), QStringLiteral("Other")}) {
        seedProfile(name, labProfile());
        QVERIFY(keyring->store(service, vncKey(name), name + QStringLiteral(" vnc")));
        QVERIFY(keyring->store(service, sshKey(name), name + QStringLiteral(" ssh")));
    }
    seedLastProfile(QStringLiteral("Lab"));

    MainWindow window;
    MainWindowTester ui(&window);
    QVERIFY(SecretServiceFixture::flushJobs());
    const QStringList before = fields(ui);
    // mid(7) takes the two password fields, both loaded from Lab's entries.
    QCOMPARE(before.mid(7), (QStringList{"Lab vnc", "Lab ssh"}));
    const QVariantMap storedBefore = storedSettings();

    ModalAnswerer answers;
    // The confirmation answer is queued before the click, because the question opens inside it.
    answers.press(confirm ? QMessageBox::Yes : QMessageBox::No);
    ui.deleteProfileBtn()->click();
    QVERIFY(SecretServiceFixture::flushJobs());
    QCOMPARE(answers.seen(), QStringList{QStringLiteral("Delete Profile | Delete profile \"Lab\"?")});

    // The bars and the password fields stay as they were either way.
    QCOMPARE(fields(ui), before);
    QCOMPARE(entry(vncKey(QStringLiteral("Other"))), QStringLiteral("Other vnc"));
    QCOMPARE(entry(sshKey(QStringLiteral("Other"))), QStringLiteral("Other ssh"));
    // Answering No keeps the settings, the selection and Lab's entries.
    if (!confirm) {
        QCOMPARE(storedSettings(), storedBefore);
        QCOMPARE(ui.currentProfileName(), QStringLiteral("Lab"));
        QCOMPARE(entry(vncKey(QStringLiteral("Lab"))), QStringLiteral("Lab vnc"));
        return;
    }
    // After a confirmed delete the placeholder is current, the delete button is disabled, and the
    // last-profile key is emptied.
    QCOMPARE(comboItems(ui.profileCombo()), (QStringList{"(No profile)=", "Other=Other"}));
    QCOMPARE(ui.currentProfileName(), QString());
    QVERIFY(!ui.deleteProfileBtn()->isEnabled());
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Deleted profile: Lab"));
    QCOMPARE(storeSettings().value(QStringLiteral("ui/last_profile")).toString(), QString());
    // No key under Lab's group remains.
    QVERIFY(!storedSettings().keys().join(QLatin1Char(' ')).contains(QLatin1String("profiles/Lab/")));
    // Both of Lab's password entries are gone from the store.
    QCOMPARE(entry(vncKey(QStringLiteral("Lab"))), QStringLiteral("-"));
    QCOMPARE(entry(sshKey(QStringLiteral("Lab"))), QStringLiteral("-"));

    // With "(No profile)" current there is nothing to delete and nothing is asked.
    ui.deleteProfileBtn()->setEnabled(true);
    ui.deleteProfileBtn()->click();
    QCOMPARE(answers.seen().size(), 1);
}

void TestProfiles::noProfileKeepsFields()
{
    // Only the VNC entry is stored, so the check at index 7 proves the password was loaded before
    // the placeholder is chosen.
    seedCurrentProfile(QStringLiteral("Lab"), labProfile());
    QVERIFY(keyring->store(service, vncKey(QStringLiteral("Lab")), QStringLiteral("lab vnc")));

    MainWindow window;
    MainWindowTester ui(&window);
    QVERIFY(SecretServiceFixture::flushJobs());
    const QStringList loaded = fields(ui);
    QCOMPARE(loaded.at(7), QStringLiteral("lab vnc"));

    // Choosing the placeholder neither clears the fields nor changes the status. It only disables
    // delete and empties the last profile.
    ui.profileCombo()->setCurrentIndex(0);
    QVERIFY(SecretServiceFixture::flushJobs());
    QCOMPARE(fields(ui), loaded);
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Loaded profile: Lab"));
    QVERIFY(!ui.deleteProfileBtn()->isEnabled());
    QCOMPARE(storeSettings().value(QStringLiteral("ui/last_profile")).toString(), QString());
}

void TestProfiles::lateReadDoesNotFillNextProfile()
{
    // Nothing sets Lab as last profile, so the window starts on the placeholder, and both choices
    // below are made by the test.
    seedProfile(QStringLiteral("Lab"), labProfile());
    seedProfile(QStringLiteral("Other"), {{QStringLiteral("host"), QStringLiteral("other.example")}});
    QVERIFY(keyring->store(service, vncKey(QStringLiteral("Lab")), QStringLiteral("lab vnc")));
    QVERIFY(keyring->store(service, sshKey(QStringLiteral("Lab")), QStringLiteral("lab ssh")));

    MainWindow window;
    MainWindowTester ui(&window);
    // Lab's reads are still on their way when Other, which has no passwords, is chosen.
    ui.profileCombo()->setCurrentIndex(ui.profileCombo()->findData(QStringLiteral("Lab")));
    ui.profileCombo()->setCurrentIndex(ui.profileCombo()->findData(QStringLiteral("Other")));
    QVERIFY(SecretServiceFixture::flushJobs());

    QCOMPARE(ui.hostEdit()->text(), QStringLiteral("other.example"));
    QCOMPARE(ui.passwordEdit()->text(), QString());
    QCOMPARE(ui.sshPassEdit()->text(), QString());

    // Choosing Lab again fills both fields, which shows that its entries were still in the store
    // and read correctly.
    ui.profileCombo()->setCurrentIndex(ui.profileCombo()->findData(QStringLiteral("Lab")));
    QVERIFY(SecretServiceFixture::flushJobs());
    QCOMPARE(ui.passwordEdit()->text(), QStringLiteral("lab vnc"));
    QCOMPARE(ui.sshPassEdit()->text(), QStringLiteral("lab ssh"));
}

int main(int argc, char *argv[])
{
    // The temporary HOME comes first, so both the settings file and the keyring live under it.
    TestHome home;
    // The bus address must be in place before anything in the process talks to D-Bus.
    SecretServiceFixture keyring;
    QString why;
    // A keyring that fails to start does not end the process. The result and its reason go to the
    // test object, which checks them in initTestCase.
    const bool up = keyring.start(&why);
    // QApplication is built only after the fixture has started.
    QApplication app(argc, argv);
    QTEST_SET_MAIN_SOURCE_PATH
    TestProfiles tc(&keyring, up, why);
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_profiles.moc"
