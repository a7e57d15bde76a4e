// The browser dialog on its own: size texts, paths, breadcrumb bar, Parent Directory,
// history, start folder and places. Listings go to the real worker with no host, which
// answers each with an error at once, so no server is needed here.
#include "browserdriver.h"
#include "remotebrowserdialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

namespace {

// The status the dialog shows while a listing of dir is pending. The tests compare against it
// right after an action, before the hostless worker's error replaces it.
QString listing(const QString &dir)
{
    return QStringLiteral("Listing %1 \u2026").arg(dir);
}

// The status once the worker has answered a listing with no host. Waiting for it lets each listing
// end before the next step, so a late answer cannot overwrite a newer status.
const QString hostMissing = QStringLiteral("Error: SFTP browse: Host/user empty");

} // namespace

// Drives a real RemoteBrowserDialog through BrowserDriver. Every listing fails at once for lack of
// a host, so the tests check only statuses, history buttons and widgets, never rows from a server.
class tst_RemoteBrowserDialog : public QObject
{
    Q_OBJECT

private slots:
    void humanSize_data();
    void humanSize();
    void joinPath_data();
    void joinPath();
    void initialState();
    void breadcrumb_data();
    void breadcrumb();
    void pathEdit();
    void parentDirectory_data();
    void parentDirectory();
    void history();
    void startDir_data();
    void startDir();
    void sidebarPlaces_data();
    void sidebarPlaces();
    void hiddenToggleWithoutListing();
};

// Rows sit on each side of every unit boundary. One byte short of a unit stays in the smaller unit
// and rounds up, as in 1048575 / 1024 = 1023.999, shown as "1024.0 KB". GB is the largest unit and
// keeps two decimals, so 2^64 - 1 bytes gives 17179869184.00 GB, with no digit grouping.
void tst_RemoteBrowserDialog::humanSize_data()
{
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << quint64(0) << "0 B";
    QTest::newRow("one") << quint64(1) << "1 B";
    QTest::newRow("last byte count") << quint64(1023) << "1023 B";
    QTest::newRow("1 KB") << quint64(1024) << "1.0 KB";
    QTest::newRow("1.5 KB") << quint64(1536) << "1.5 KB";
    QTest::newRow("last KB count") << quint64(1048575) << "1024.0 KB";
    QTest::newRow("1 MB") << quint64(1048576) << "1.0 MB";
    QTest::newRow("3.6 MB") << quint64(3774874) << "3.6 MB";
    QTest::newRow("last MB count") << quint64(1073741823) << "1024.0 MB";
    QTest::newRow("1 GB") << quint64(1073741824) << "1.00 GB";
    QTest::newRow("1.5 GB") << quint64(1610612736) << "1.50 GB";
    QTest::newRow("no grouping") << quint64(1099511627776) << "1024.00 GB";
    QTest::newRow("largest") << ~quint64(0) << "17179869184.00 GB";
}

void tst_RemoteBrowserDialog::humanSize()
{
    QFETCH(quint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(RemoteBrowserDialog::humanSize(bytes), text);
}

// Exactly one slash goes between dir and name. An empty dir counts as root, while a relative dir
// stays relative.
void tst_RemoteBrowserDialog::joinPath_data()
{
    QTest::addColumn<QString>("dir");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("full");
    QTest::newRow("root") << "/" << "etc" << "/etc";
    QTest::newRow("plain") << "/home/u" << "a.txt" << "/home/u/a.txt";
    QTest::newRow("trailing slash") << "/home/u/" << "a.txt" << "/home/u/a.txt";
    QTest::newRow("empty dir") << "" << "x" << "/x";
    QTest::newRow("relative") << "docs" << "a b.txt" << "docs/a b.txt";
}

void tst_RemoteBrowserDialog::joinPath()
{
    QFETCH(QString, dir);
    QFETCH(QString, name);
    QFETCH(QString, full);
    QCOMPARE(RemoteBrowserDialog::joinPath(dir, name), full);
}

// No start folder and no user are set, so the first show has nothing to list. Up is enabled
// although no folder is open, and Download is the default button but stays disabled because
// nothing is selected.
void tst_RemoteBrowserDialog::initialState()
{
    RemoteBrowserDialog dlg;
    BrowserDriver ui(&dlg);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));

    // Nothing configured: the first show lists nothing.
    QCOMPARE(ui.status(), QStringLiteral("Idle"));
    QVERIFY(ui.crumbs().isEmpty());
    QVERIFY(!ui.toolButton("backBtn")->isEnabled());
    QVERIFY(!ui.toolButton("forwardBtn")->isEnabled());
    QVERIFY(ui.toolButton("upBtn")->isEnabled());
    QVERIFY(!ui.downloadButton()->isEnabled());
    QVERIFY(ui.downloadButton()->isDefault());
    QVERIFY(ui.crumbBar()->isVisible());
    QVERIFY(!ui.pathEdit()->isVisible());
    QCOMPARE(dlg.selectedPath(), QString());
}

// crumbs lists the bar's items from left to right: folder buttons, " › " separators and a final
// stretch marker. Repeated and trailing slashes collapse, and a relative path is shown under "/".
// For example, "//srv//data/" gives the buttons "/", "srv" and "data". The ampersand row checks
// that the button text keeps its "&".
void tst_RemoteBrowserDialog::breadcrumb_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("crumbs");
    QTest::addColumn<QStringList>("crumbPaths"); // of the buttons, left to right

    const QString sep = QStringLiteral(" \u203A ");
    const QString stretch = QStringLiteral("<stretch>");
    QTest::newRow("root") << "/" << QStringList{ "/", stretch } << QStringList{ "/" };
    QTest::newRow("two parts") << "/home/user"
                               << QStringList{ "/", sep, "home", sep, "user", stretch }
                               << QStringList{ "/", "/home", "/home/user" };
    QTest::newRow("repeated slashes") << "//srv//data/"
                                      << QStringList{ "/", sep, "srv", sep, "data", stretch }
                                      << QStringList{ "/", "/srv", "/srv/data" };
    QTest::newRow("ampersand") << "/srv/R&D"
                               << QStringList{ "/", sep, "srv", sep, "R&D", stretch }
                               << QStringList{ "/", "/srv", "/srv/R&D" };
    QTest::newRow("relative") << "srv/data"
                              << QStringList{ "/", sep, "srv", sep, "data", stretch }
                              << QStringList{ "/", "/srv", "/srv/data" };
}

void tst_RemoteBrowserDialog::breadcrumb()
{
    QFETCH(QString, path);
    QFETCH(QStringList, crumbs);
    QFETCH(QStringList, crumbPaths);

    RemoteBrowserDialog dlg;
    BrowserDriver ui(&dlg);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));

    ui.enterPath(path);
    QCOMPARE(ui.status(), listing(path));
    QCOMPARE(ui.crumbs(), crumbs);

    // Keeps only the button texts. Separators start with a blank and the stretch marker starts
    // with "<", so the regex skips both.
    const QStringList buttons = crumbs.filter(QRegularExpression(QStringLiteral("^[^ <]")));
    QCOMPARE(buttons.size(), crumbPaths.size());
    for (int i = 0; i < buttons.size(); ++i) {
        // The path is entered again before each click. Clicking a crumb opens that folder and
        // rebuilds the bar, which would remove the deeper crumbs still to be clicked.
        ui.enterPath(path);
        QVERIFY(ui.clickCrumb(buttons.at(i)));
        QCOMPARE(ui.status(), listing(crumbPaths.at(i)));
    }
}

void tst_RemoteBrowserDialog::pathEdit()
{
    RemoteBrowserDialog dlg;
    BrowserDriver ui(&dlg);
    dlg.setStartDir(QStringLiteral("/home/user"));
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    // The first show lists the start folder. Waiting for its error means later status checks see
    // only the listings the steps themselves start.
    QVERIFY(ui.waitForStatus(hostMissing));

    // A double click on the bar swaps it for the edit, current folder selected.
    QLineEdit *edit = ui.pathEdit();
    // The stale text shows that the double click refills the edit from the current folder rather
    // than keeping the old text.
    edit->setText(QStringLiteral("stale"));
    // The double click lands near the bar's right edge, in the stretch after the crumbs, so it
    // hits the bar and not a crumb button.
    QTest::mouseDClick(ui.crumbBar(), Qt::LeftButton, Qt::NoModifier, QPoint(ui.crumbBar()->width() - 2, 5));
    QVERIFY(edit->isVisible());
    QVERIFY(!ui.crumbBar()->isVisible());
    QCOMPARE(edit->text(), QStringLiteral("/home/user"));
    QCOMPARE(edit->selectedText(), QStringLiteral("/home/user"));
    QCOMPARE(dlg.focusWidget(), edit);

    // Blanks only: the edit closes without a listing.
    QTest::keyClicks(edit, QStringLiteral("   "));
    QTest::keyClick(edit, Qt::Key_Return);
    QVERIFY(!edit->isVisible());
    QVERIFY(ui.crumbBar()->isVisible());
    QCOMPARE(ui.status(), hostMissing);
    // Back stays off because a blank entry starts no listing and records no history.
    QVERIFY(!ui.toolButton("backBtn")->isEnabled());

    // A path is trimmed and opened with history.
    ui.enterPath(QStringLiteral("  /srv/data  "));
    QCOMPARE(ui.status(), listing(QStringLiteral("/srv/data")));
    QVERIFY(ui.toolButton("backBtn")->isEnabled());
    QVERIFY(!edit->isVisible());
    // The last two items are the final crumb and the stretch, so this reads the last crumb's text.
    QCOMPARE(ui.crumbs().last(2).first(), QStringLiteral("data"));
}

// A trailing slash is ignored, a bare name's parent is "/", and a relative path keeps a relative
// parent ("a/b" gives "a"). Root and empty have no parent.
void tst_RemoteBrowserDialog::parentDirectory_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("parent"); // empty: nothing happens

    QTest::newRow("two levels") << "/home/u" << "/home";
    QTest::newRow("trailing slash") << "/home/u/" << "/home";
    QTest::newRow("one level") << "/home" << "/";
    QTest::newRow("bare name") << "docs" << "/";
    QTest::newRow("relative") << "a/b" << "a";
    QTest::newRow("root") << "/" << "";
    QTest::newRow("empty") << "" << "";
}

void tst_RemoteBrowserDialog::parentDirectory()
{
    QFETCH(QString, start);
    QFETCH(QString, parent);

    RemoteBrowserDialog dlg;
    BrowserDriver ui(&dlg);
    // The dialog is never shown, so no first-show listing runs. The status stays "Idle" until Up
    // does something.
    dlg.setStartDir(start);
    QToolButton *up = ui.toolButton("upBtn");
    up->click();
    if (parent.isEmpty()) {
        QCOMPARE(ui.status(), QStringLiteral("Idle"));
        QVERIFY(!ui.toolButton("backBtn")->isEnabled());
        return;
    }
    QCOMPARE(ui.status(), listing(parent));
    // Up turns off exactly when the parent reached is "/".
    QCOMPARE(up->isEnabled(), parent != QLatin1String("/"));
    QVERIFY(ui.toolButton("backBtn")->isEnabled());

    // From "/" the button is off and a click does nothing.
    while (up->isEnabled())
        up->click();
    // The loop ends because Up is off at "/", so the last listing started is the root one.
    QCOMPARE(ui.status(), listing(QStringLiteral("/")));
}

// The listing from the first show and the one from Refresh push nothing onto either stack. That is
// why both buttons are off before the steps begin.
void tst_RemoteBrowserDialog::history()
{
    RemoteBrowserDialog dlg;
    BrowserDriver ui(&dlg);
    QToolButton *back = ui.toolButton("backBtn");
    QToolButton *forward = ui.toolButton("forwardBtn");
    dlg.setStartDir(QStringLiteral("/home/u"));
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QVERIFY(ui.waitForStatus(hostMissing));
    ui.toolButton("refreshBtn")->click();
    QCOMPARE(ui.status(), listing(QStringLiteral("/home/u")));
    QVERIFY(ui.waitForStatus(hostMissing));
    QVERIFY(!back->isEnabled());
    QVERIFY(!forward->isEnabled());

    // Each step gives an action and the path it types, the folder whose pending listing must show
    // afterwards, and the expected state of Back and Forward. The table covers several cases:
    // reopening the current folder lists it again without a push, "/home/u/" counts as a different
    // folder from "/home/u", and any new open empties Forward.
    const struct Step {
        const char *action; // "open" (path edit), "back", "forward", "refresh"
        const char *path;
        const char *listed; // empty: nothing happens
        bool backOn;
        bool forwardOn;
    } steps[] = {
        { "open", "/home/u/docs", "/home/u/docs", true, false },
        { "back", "", "/home/u", false, true },
        { "forward", "", "/home/u/docs", true, false },
        { "back", "", "/home/u", false, true },
        { "open", "/srv", "/srv", true, false },         // forward emptied
        { "open", "/srv", "/srv", true, false },         // same folder: listed again, stacks kept
        { "refresh", "", "/srv", true, false },
        { "back", "", "/home/u", false, true },          // one entry only
        { "open", "/home/u/", "/home/u/", true, false }, // another text, another folder
        { "open", "/a", "/a", true, false },
        { "open", "/b", "/b", true, false },
        { "open", "/a", "/a", true, false },
        { "back", "", "/b", true, true },
        { "back", "", "/a", true, true },
        { "back", "", "/home/u/", true, true },
        { "back", "", "/home/u", false, true },
        { "back", "", "", false, true },                 // empty stack: nothing
        { "forward", "", "/home/u/", true, true },
        { "forward", "", "/a", true, true },
        { "forward", "", "/b", true, true },
        { "forward", "", "/a", true, false },
        { "forward", "", "", true, false },
    };
    for (const Step &step : steps) {
        // A label for failure messages, naming the step's action and path.
        const QByteArray what = QByteArray(step.action) + ' ' + step.path;
        const QString action = QString::fromLatin1(step.action);
        if (action == QLatin1String("open"))
            ui.enterPath(QString::fromLatin1(step.path));
        else if (action == QLatin1String("back"))
            back->click();
        else if (action == QLatin1String("forward"))
            forward->click();
        else
            ui.toolButton("refreshBtn")->click();
        const QString listed = QString::fromLatin1(step.listed);
        // Read straight after the action. A step that lists nothing leaves the previous step's
        // host error in place.
        QCOMPARE(ui.status(), listed.isEmpty() ? hostMissing : listing(listed));
        QVERIFY2(back->isEnabled() == step.backOn, what.constData());
        QVERIFY2(forward->isEnabled() == step.forwardOn, what.constData());
        // Each listing runs to its answer before the next step: answers stay in step.
        if (!listed.isEmpty())
            QVERIFY2(ui.waitForStatus(hostMissing), what.constData());
    }
}

// Without a preset, the start folder comes from the trimmed user name: "root" gives /root, and any
// other name, case kept, gives /home/<name>, so "Root" gives /home/Root. An empty or blank user
// gives no start folder, and a preset wins over the user.
void tst_RemoteBrowserDialog::startDir_data()
{
    QTest::addColumn<QString>("preset"); // setStartDir before setConnection; empty: none
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("listed"); // empty: nothing listed

    QTest::newRow("root") << "" << "root" << "/root";
    QTest::newRow("root with blanks") << "" << "  root " << "/root";
    QTest::newRow("capital Root") << "" << "Root" << "/home/Root";
    QTest::newRow("other user") << "" << "alice" << "/home/alice";
    QTest::newRow("no user") << "" << "" << "";
    QTest::newRow("blank user") << "" << "   " << "";
    QTest::newRow("preset kept") << "/srv" << "alice" << "/srv";
}

void tst_RemoteBrowserDialog::startDir()
{
    QFETCH(QString, preset);
    QFETCH(QString, user);
    QFETCH(QString, listed);

    RemoteBrowserDialog dlg;
    BrowserDriver ui(&dlg);
    if (!preset.isEmpty())
        dlg.setStartDir(preset);
    // setConnection lists nothing by itself; only the first show does. Hence the status is still
    // "Idle" here.
    dlg.setConnection(QString(), 0, user, QString(), QString());
    QCOMPARE(ui.status(), QStringLiteral("Idle"));
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    if (listed.isEmpty()) {
        QCOMPARE(ui.status(), QStringLiteral("Idle"));
        QVERIFY(ui.crumbs().isEmpty());
        return;
    }
    // The first show has listed the start folder; Refresh names it.
    QVERIFY(ui.waitForStatus(hostMissing));
    QVERIFY(!ui.toolButton("backBtn")->isEnabled());
    // Refresh lists the current folder again. Its pending status names that folder, which is how
    // the test learns the start folder the first show chose.
    ui.toolButton("refreshBtn")->click();
    QCOMPARE(ui.status(), listing(listed));
    QVERIFY(ui.waitForStatus(hostMissing));

    // A later show lists nothing by itself.
    dlg.hide();
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    // The short wait gives a listing queued by the second show time to start. An unchanged error
    // status then shows that none did.
    QTest::qWait(50);
    QCOMPARE(ui.status(), hostMissing);
}

// Home and Downloads point under /root even though the user given below is "morvix".
void tst_RemoteBrowserDialog::sidebarPlaces_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("listed");

    // The places are fixed, whichever SSH user is given.
    QTest::newRow("Root") << 0 << "Root" << "/";
    QTest::newRow("Home") << 1 << "Home" << "/root";
    QTest::newRow("tmp") << 2 << "tmp" << "/tmp";
    QTest::newRow("Downloads") << 3 << "Downloads" << "/root/Downloads";
}

void tst_RemoteBrowserDialog::sidebarPlaces()
{
    QFETCH(int, row);
    QFETCH(QString, text);
    QFETCH(QString, listed);

    RemoteBrowserDialog dlg;
    BrowserDriver ui(&dlg);
    // The host is empty, so every listing fails at once. The user is set only to show that it does
    // not change the places.
    dlg.setConnection(QString(), 22, QStringLiteral("morvix"), QString(), QString());
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QVERIFY(ui.waitForStatus(hostMissing));

    QListWidget *places = ui.sidebar();
    QCOMPARE(places->count(), 4);
    QListWidgetItem *item = places->item(row);
    QCOMPARE(item->text(), text);
    // Clicks the item's center in the viewport, as a user would, rather than setting the current
    // row from code.
    QTest::mouseClick(places->viewport(), Qt::LeftButton, Qt::NoModifier,
                      places->visualItemRect(item).center());
    QCOMPARE(ui.status(), listing(listed));
    // Opening a place is recorded in history like any other folder change.
    QVERIFY(ui.toolButton("backBtn")->isEnabled());
    QCOMPARE(ui.toolButton("upBtn")->isEnabled(), listed != QLatin1String("/"));
}

void tst_RemoteBrowserDialog::hiddenToggleWithoutListing()
{
    RemoteBrowserDialog dlg;
    BrowserDriver ui(&dlg);
    dlg.setStartDir(QStringLiteral("/srv"));
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QVERIFY(ui.waitForStatus(hostMissing));
    QToolButton *hidden = ui.toolButton("hiddenBtn");
    QCOMPARE(hidden->toolTip(), QStringLiteral("Show Hidden Files"));

    // No listing has arrived: the button changes only its state and tooltip.
    hidden->click();
    QVERIFY(hidden->isChecked());
    QCOMPARE(hidden->toolTip(), QStringLiteral("Hide Hidden Files"));
    // The toolbar toggle starts no listing and rebuilds no rows, so the host error stays in place.
    QCOMPARE(ui.status(), hostMissing);

    // Over no row the menu offers the toggle and Refresh.
    QCOMPARE(ui.contextMenu(QString()),
             (QStringList{ "Hide Hidden Files [x]", "-", "Refresh" }));
    // The menu's toggle always re-populates, here from an empty list.
    QCOMPARE(ui.contextMenu(QString(), QStringLiteral("Hide Hidden Files")),
             (QStringList{ "Hide Hidden Files [x]", "-", "Refresh" }));
    // Toggling from the menu also unchecks the toolbar button, so the button, its tooltip and the
    // menu text stay in step.
    QVERIFY(!hidden->isChecked());
    QCOMPARE(hidden->toolTip(), QStringLiteral("Show Hidden Files"));
    // Re-populating counts the cached list, which is empty because no listing ever succeeded. It
    // does not ask the worker again.
    QCOMPARE(ui.status(), QStringLiteral("0 folder(s), 0 file(s) in /srv"));
    QCOMPARE(ui.contextMenu(QString()),
             (QStringList{ "Show Hidden Files [ ]", "-", "Refresh" }));

    // The menu's Refresh lists the folder again.
    ui.contextMenu(QString(), QStringLiteral("Refresh"));
    QVERIFY(ui.waitForStatus(hostMissing));
}

// Needs a GUI application, because the tests show dialogs and wait for their windows to be
// exposed.
QTEST_MAIN(tst_RemoteBrowserDialog)
#include "tst_remotebrowserdialog.moc"
