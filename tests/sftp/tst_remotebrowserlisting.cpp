// The browser dialog against a real sshd: listings of a scratch folder in the test
// account's home, the rows they make, choosing a file, the context menu, the clipboard,
// failures and answers that arrive after a later navigation.
#include "browserdriver.h"
#include "remotebrowserdialog.h"
#include "sftptestbed.h"
#include "sshsession.h"
#include "testenv.h"
#include "waituntil.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <algorithm>
#include <memory>

namespace {

// Builds the status text the dialog shows while a folder's listing is on its way; tests compare
// against it right after a navigation, before any answer can have arrived.
QString listing(const QString &dir)
{
    return QStringLiteral("Listing %1 \u2026").arg(dir);
}

// Renders the icon at 16x16 and converts it to one pixel format, so two icons can be compared
// pixel by pixel in rowTexts whatever format each pixmap came in.
QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Reads the X clipboard through another client, so the text really left the program.
QString xClipboardText()
{
    QProcess xclip;
    // QSignalSpy::wait runs the event loop, so this process can answer xclip's request for the
    // clipboard while the test waits for xclip to finish.
    QSignalSpy done(&xclip, &QProcess::finished);
    xclip.start(QStringLiteral("xclip"), { "-o", "-selection", "clipboard" });
    // xclip asks this process for the text: keep serving events while it runs.
    if (!done.wait(5000)) {
        // After five seconds without an answer, xclip is killed and reaped, and an empty string is
        // returned; copyPath retries on such an empty answer.
        xclip.kill();
        xclip.waitForFinished(1000);
        return QString();
    }
    // The other client's output is read as UTF-8, as sent on the X selection.
    return QString::fromUtf8(xclip.readAllStandardOutput());
}

} // namespace

// Every slot with a _data partner runs once per data row; all of them rely on the folder tree that
// initTestCase builds once in the scratch folder.
class tst_RemoteBrowserListing : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void firstShowOrderAndHiddenFiles_data();
    void firstShowOrderAndHiddenFiles();
    void headerSorting();
    void rowTexts_data();
    void rowTexts();
    void openFolder_data();
    void openFolder();
    void linkToFolderOpens();
    void chooseFile_data();
    void chooseFile();
    void contextMenuEntries_data();
    void contextMenuEntries();
    void copyPath_data();
    void copyPath();
    void failingListing();
    void staleAnswers_data();
    void staleAnswers();
    void hiddenToggleWhileNotListed();
    void closeWhileListing();
    void closeWhileServerSilent();
    void namesShownLiterally();
    void blankPathEditKeepsDialog();

private:
    // A dialog logged in with the client key, shown at dir and waited for its listing.
    std::unique_ptr<RemoteBrowserDialog> openAt(const QString &dir);
    // Turns a path relative to the scratch folder into the full remote path the dialog shows and
    // expects.
    QString remote(const QString &relative) const { return bed.remotePath(relative); }

    // The sshd and scratch folder shared by every test; it is started once and is never restarted
    // between tests.
    SftpTestbed bed;
    // Set from bed.start in initTestCase.
    bool ready = false;
};

void tst_RemoteBrowserListing::initTestCase()
{
    QString why;
    ready = bed.start(&why);
    // bed.start reports in why the reason it could not start the server, and that reason goes to
    // the check together with the outcome.
    MORVIX_REQUIRE_PEER(ready, why);

    // Parents come before their children. The order folder has two visible folders and one hidden
    // folder, Alpha holds one file, and empty stays empty so it can be a neutral start for
    // staleAnswers.
    const QStringList dirs = { "order", "order/zeta", "order/Alpha", "order/.cache",
                               "types", "types/sub", "empty" };
    for (const QString &dir : dirs)
        QVERIFY(bed.makeRemoteDir(dir));
    // The order folder gets four visible files and one hidden file, for the counts 2/4 and 3/5
    // checked later. archive.tar.gz has 1536 bytes, which shows as 1.5 KB (1536 / 1024), and
    // Makefile has 1023 bytes, one short of a kilobyte, so it stays in bytes.
    const QList<QPair<QString, QByteArray>> files = {
        { "order/b.txt", "b" }, { "order/a.txt", "a" }, { "order/apple.txt", "" },
        { "order/Banana.txt", "" }, { "order/.profile", "" }, { "order/Alpha/inside.txt", "x" },
        { "types/Song.MP3", "" }, { "types/archive.tar.gz", QByteArray(1536, 'z') },
        { "types/Makefile", QByteArray(1023, 'm') }, { "types/mp3", "" },
        { "types/notes.", "" }, { "types/clip.mp4.part", "" }, { "types/sub/inner.txt", "i" },
    };
    for (const auto &file : files)
        QVERIFY(bed.writeRemote(file.first, file.second));
    // There are three links: one to a folder, one to a file and one whose target does not exist.
    // The 14 characters of "no-such-target" give the dangling link's 14 B size in rowTexts.
    QVERIFY(bed.makeRemoteSymlink("types/sub-link", "sub"));
    QVERIFY(bed.makeRemoteSymlink("types/link.tar.gz", "archive.tar.gz"));
    QVERIFY(bed.makeRemoteSymlink("types/gone.txt", "no-such-target"));
}

// Returns null if the window never gets exposed or the listing never arrives, so callers only need
// QVERIFY(dlg). The empty QString is the password, since login uses the key.
std::unique_ptr<RemoteBrowserDialog> tst_RemoteBrowserListing::openAt(const QString &dir)
{
    auto dlg = std::make_unique<RemoteBrowserDialog>();
    dlg->setConnection(bed.sshd().host(), bed.sshd().port(), bed.sshd().user(), bed.keyPath(), QString());
    dlg->setStartDir(dir);
    dlg->show();
    if (!QTest::qWaitForWindowExposed(dlg.get()))
        return nullptr;
    BrowserDriver ui(dlg.get());
    if (!ui.waitForListing(dir)) {
        // The status line is where the dialog shows listing errors (see failingListing), so it is
        // logged to explain the failure.
        qWarning("no listing of %s: %s", qPrintable(dir), qPrintable(ui.status()));
        return nullptr;
    }
    return dlg;
}

void tst_RemoteBrowserListing::firstShowOrderAndHiddenFiles_data()
{
    QTest::addColumn<bool>("fromMenu");
    QTest::newRow("tool button") << false;
    QTest::newRow("context menu") << true;
}

// Both data rows expect the same rows and texts. Only the way the hidden-files setting is toggled
// differs.
void tst_RemoteBrowserListing::firstShowOrderAndHiddenFiles()
{
    QFETCH(bool, fromMenu);
    const QString dir = remote("order");
    auto dlg = openAt(dir);
    QVERIFY(dlg);
    BrowserDriver ui(dlg.get());
    QToolButton *hidden = ui.toolButton("hiddenBtn");

    // Folders first, then files, each by lower-cased name; hidden names left out.
    const QStringList plain = { "Alpha", "zeta", "a.txt", "apple.txt", "b.txt", "Banana.txt" };
    QCOMPARE(ui.rowNames(), plain);
    // The counts cover the visible rows only, so the hidden folder and file are not counted here.
    QCOMPARE(ui.status(), QStringLiteral("2 folder(s), 4 file(s) in %1").arg(dir));

    // The menu entry's label follows the checked state, "Hide" when checked and "Show" otherwise,
    // so the lambda picks the label matching the button's current state.
    auto toggle = [&] {
        if (fromMenu)
            ui.contextMenu(QString(), hidden->isChecked() ? "Hide Hidden Files" : "Show Hidden Files");
        else
            hidden->click();
    };

    // Shown at once from the last listing, without asking the server again.
    toggle();
    // Hidden names sort inside their group: ".cache" comes before "Alpha" and ".profile" before
    // "a.txt", because '.' sorts before any letter.
    const QStringList all = { ".cache", "Alpha", "zeta", ".profile", "a.txt", "apple.txt",
                              "b.txt", "Banana.txt" };
    QCOMPARE(ui.rowNames(), all);
    QCOMPARE(ui.status(), QStringLiteral("3 folder(s), 5 file(s) in %1").arg(dir));
    QVERIFY(hidden->isChecked());
    QCOMPARE(hidden->toolTip(), QStringLiteral("Hide Hidden Files"));
    // With an empty row name the menu is opened over no row. Its first entry is the checkable
    // toggle, listed with its check mark.
    QCOMPARE(ui.contextMenu(QString()).first(), QStringLiteral("Hide Hidden Files [x]"));

    toggle();
    QCOMPARE(ui.rowNames(), plain);
    QVERIFY(!hidden->isChecked());
    QCOMPARE(hidden->toolTip(), QStringLiteral("Show Hidden Files"));
    QCOMPARE(ui.contextMenu(QString()).first(), QStringLiteral("Show Hidden Files [ ]"));
}

void tst_RemoteBrowserListing::headerSorting()
{
    auto dlg = openAt(remote("order"));
    QVERIFY(dlg);
    BrowserDriver ui(dlg.get());
    QHeaderView *header = ui.tree()->header();

    // The indicator says Name ascending while the rows keep folders first.
    QVERIFY(ui.tree()->isSortingEnabled());
    QVERIFY(header->isSortIndicatorShown());
    QVERIFY(header->sectionsClickable());
    QCOMPARE(header->sortIndicatorSection(), 0);
    QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
    // Alpha first and a.txt at index 2 show the folders-first order holding even though the
    // indicator only names the Name column.
    QCOMPARE(ui.rowNames().first(), QStringLiteral("Alpha"));
    QCOMPARE(ui.rowNames().at(2), QStringLiteral("a.txt"));

    // A click on a header sorts every row by that column's text.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(header->sectionViewportPosition(0) + 10, header->height() / 2));
    // The order is read back after the click rather than assumed, and the expected list is built
    // for whichever order the click set.
    const Qt::SortOrder order = header->sortIndicatorOrder();
    QStringList expected = ui.rowNames();
    // Plain QString comparison is case-sensitive and ignores folders. Ascending it gives Alpha,
    // Banana.txt, a.txt, apple.txt, b.txt, zeta.
    std::sort(expected.begin(), expected.end(), [order](const QString &a, const QString &b) {
        return order == Qt::AscendingOrder ? a < b : b < a;
    });
    QCOMPARE(ui.rowNames(), expected);
    // In either order the result differs from the initial folders-first order, so this proves the
    // click re-sorted the rows.
    QVERIFY(ui.rowNames() != (QStringList{ "Alpha", "zeta", "a.txt", "apple.txt", "b.txt", "Banana.txt" }));
}

// The icon column holds an int because it stores a QStyle::StandardPixmap value; rowTexts casts it
// back before asking the style for the icon.
void tst_RemoteBrowserListing::rowTexts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("size");
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("icon");

    const int file = QStyle::SP_FileIcon;
    const int media = QStyle::SP_MediaPlay;
    // The Type column is the upper-cased last suffix, and the media icon is chosen regardless of
    // case, as "Song.MP3" shows.
    QTest::newRow("media suffix") << "Song.MP3" << "0 B" << "MP3" << media;
    QTest::newRow("last suffix only") << "archive.tar.gz" << "1.5 KB" << "GZ" << file;
    // A name without a dot is its own type: Makefile becomes MAKEFILE. For the same reason a file
    // named just mp3 gets the media icon.
    QTest::newRow("no dot") << "Makefile" << "1023 B" << "MAKEFILE" << file;
    QTest::newRow("bare media name") << "mp3" << "0 B" << "MP3" << media;
    // A trailing dot leaves an empty suffix, so the Type column is empty.
    QTest::newRow("trailing dot") << "notes." << "0 B" << "" << file;
    // Only the last suffix counts, so clip.mp4.part is typed PART and gets the plain file icon,
    // not the media one.
    QTest::newRow("partial download") << "clip.mp4.part" << "0 B" << "PART" << file;
    // The server reports a size for folders too; the Size column stays empty.
    QTest::newRow("folder") << "sub" << "" << "Folder" << int(QStyle::SP_DirIcon);
    // A link shows as its target; a dangling one as the link, 14 bytes of target name.
    QTest::newRow("link to a folder") << "sub-link" << "" << "Folder" << int(QStyle::SP_DirIcon);
    QTest::newRow("link to a file") << "link.tar.gz" << "1.5 KB" << "GZ" << file;
    QTest::newRow("dangling link") << "gone.txt" << "14 B" << "TXT" << file;
}

void tst_RemoteBrowserListing::rowTexts()
{
    QFETCH(QString, name);
    QFETCH(QString, size);
    QFETCH(QString, type);
    QFETCH(int, icon);

    auto dlg = openAt(remote("types"));
    QVERIFY(dlg);
    BrowserDriver ui(dlg.get());
    QTreeWidgetItem *row = ui.row(name);
    QVERIFY(row);
    QCOMPARE(row->text(1), size);
    QCOMPARE(row->text(2), type);
    QCOMPARE(iconImage(row->icon(0)),
             iconImage(QApplication::style()->standardIcon(QStyle::StandardPixmap(icon))));
    // Each row keeps its bare name in UserRole and a folder flag in UserRole + 1. The flag is true
    // exactly for rows typed Folder, which includes the link to a folder.
    QCOMPARE(row->data(0, Qt::UserRole).toString(), name);
    QCOMPARE(row->data(0, Qt::UserRole + 1).toBool(), type == QLatin1String("Folder"));
}

void tst_RemoteBrowserListing::openFolder_data()
{
    QTest::addColumn<QString>("via");
    // The crumb row fills in its target while running, because the scratch folder's path is known
    // only then.
    QTest::addColumn<QString>("target"); // empty: the folder Alpha of the listing
    QTest::newRow("double click") << "activate" << "";
    QTest::newRow("Open Folder") << "menu" << "";
    QTest::newRow("crumb") << "crumb" << "";
    // This row expects the sidebar's third entry (index 2) to open /tmp.
    QTest::newRow("sidebar tmp") << "sidebar" << "/tmp";
}

void tst_RemoteBrowserListing::openFolder()
{
    QFETCH(QString, via);
    QFETCH(QString, target);
    const QString start = remote("order");
    auto dlg = openAt(start);
    QVERIFY(dlg);
    BrowserDriver ui(dlg.get());

    if (via == QLatin1String("activate")) {
        ui.doubleClickRow(QStringLiteral("Alpha"));
    } else if (via == QLatin1String("menu")) {
        ui.contextMenu(QStringLiteral("Alpha"), QStringLiteral("Open Folder"));
    } else if (via == QLatin1String("crumb")) {
        // The crumb clicked is the scratch folder's own last path segment, so "/h/u/s" gives the
        // crumb "s".
        target = bed.remoteDir();
        QVERIFY(ui.clickCrumb(target.section(QLatin1Char('/'), -1)));
    } else {
        QListWidgetItem *place = ui.sidebar()->item(2);
        QTest::mouseClick(ui.sidebar()->viewport(), Qt::LeftButton, Qt::NoModifier,
                          ui.sidebar()->visualItemRect(place).center());
    }
    if (target.isEmpty())
        target = start + QStringLiteral("/Alpha");

    // These checks run before the event loop turns again: the navigation must clear the tree,
    // disable Download and show the listing text at once.
    QCOMPARE(ui.status(), listing(target));
    QCOMPARE(ui.tree()->topLevelItemCount(), 0);
    QVERIFY(!ui.downloadButton()->isEnabled());
    QVERIFY(ui.waitForListing(target));
    QVERIFY(ui.toolButton("backBtn")->isEnabled());
    // Only these two ways land in Alpha, whose single file is known in advance.
    if (via == QLatin1String("activate") || via == QLatin1String("menu"))
        QCOMPARE(ui.rowNames(), QStringList{ "inside.txt" });

    // Going back to start must turn Forward on, since the folder just left is now ahead in the
    // history.
    ui.toolButton("backBtn")->click();
    QVERIFY(ui.waitForListing(start));
    QVERIFY(ui.toolButton("forwardBtn")->isEnabled());
}

void tst_RemoteBrowserListing::linkToFolderOpens()
{
    const QString start = remote("types");
    auto dlg = openAt(start);
    QVERIFY(dlg);
    BrowserDriver ui(dlg.get());
    ui.doubleClickRow(QStringLiteral("sub-link"));
    // The path keeps the link's own name rather than its resolved target.
    QVERIFY2(ui.waitForListing(start + QStringLiteral("/sub-link")), qPrintable(ui.status()));
    QCOMPARE(ui.rowNames(), QStringList{ "inner.txt" });
    // A link to a folder opens like a folder, so the dialog stays open and nothing is chosen.
    QVERIFY(dlg->isVisible());
    QVERIFY(dlg->selectedPath().isEmpty());
}

void tst_RemoteBrowserListing::chooseFile_data()
{
    QTest::addColumn<QString>("via");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("double click") << "activate" << true;
    QTest::newRow("Download button") << "button" << true;
    QTest::newRow("Return key") << "return" << true;
    QTest::newRow("menu Download") << "menu" << true;
    QTest::newRow("Cancel") << "cancel" << false;
}

void tst_RemoteBrowserListing::chooseFile()
{
    QFETCH(QString, via);
    QFETCH(bool, accepted);
    const QString dir = remote("order");
    auto dlg = openAt(dir);
    QVERIFY(dlg);
    BrowserDriver ui(dlg.get());
    QSignalSpy finished(dlg.get(), &QDialog::finished);

    // Selecting a folder leaves Download off and the status line alone.
    ui.selectRow(QStringLiteral("Alpha"));
    QVERIFY(!ui.downloadButton()->isEnabled());
    QCOMPARE(ui.status(), QStringLiteral("2 folder(s), 4 file(s) in %1").arg(dir));
    // A deselected file turns Download off again and the status line counts the rows.
    ui.selectRow(QStringLiteral("a.txt"));
    QVERIFY(ui.downloadButton()->isEnabled());
    // A Ctrl-click on the selected row toggles it off and leaves nothing selected.
    QTest::mouseClick(ui.tree()->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      ui.tree()->visualItemRect(ui.row(QStringLiteral("a.txt"))).center());
    QVERIFY(ui.tree()->selectedItems().isEmpty());
    QVERIFY(!ui.downloadButton()->isEnabled());
    // With no selection the status line counts all rows ("6 item(s)") instead of folders and
    // files.
    QCOMPARE(ui.status(), QStringLiteral("6 item(s)"));

    const QString full = dir + QStringLiteral("/b.txt");
    if (via == QLatin1String("activate")) {
        ui.doubleClickRow(QStringLiteral("b.txt"));
    } else if (via == QLatin1String("menu")) {
        ui.contextMenu(QStringLiteral("b.txt"), QStringLiteral("Download"));
    } else {
        ui.selectRow(QStringLiteral("b.txt"));
        QVERIFY(ui.downloadButton()->isEnabled());
        // A selected file shows its full path in the status line.
        QCOMPARE(ui.status(), full);
        if (via == QLatin1String("button"))
            QTest::mouseClick(ui.downloadButton(), Qt::LeftButton);
        else if (via == QLatin1String("return"))
            QTest::keyClick(dlg.get(), Qt::Key_Return);
        else
            QTest::mouseClick(dlg->findChild<QPushButton *>(QStringLiteral("cancelBtn")), Qt::LeftButton);
    }

    // QTRY is used because finished may be emitted only after the event loop has run.
    QTRY_COMPARE(finished.size(), 1);
    // Cancel rejects the dialog and leaves selectedPath empty, even with b.txt selected.
    QCOMPARE(dlg->result(), accepted ? int(QDialog::Accepted) : int(QDialog::Rejected));
    QCOMPARE(dlg->selectedPath(), accepted ? full : QString());
    QVERIFY(!dlg->isVisible());
}

void tst_RemoteBrowserListing::contextMenuEntries_data()
{
    QTest::addColumn<QString>("rowName");
    QTest::addColumn<QStringList>("entries");
    // "-" stands for a separator. A folder row adds Open Folder and a file row adds Download; both
    // add Copy Path.
    QTest::newRow("no row") << "" << QStringList{ "Show Hidden Files [ ]", "-", "Refresh" };
    QTest::newRow("folder") << "Alpha"
                            << QStringList{ "Show Hidden Files [ ]", "-", "Open Folder", "-",
                                            "Copy Path", "-", "Refresh" };
    QTest::newRow("file") << "a.txt"
                          << QStringList{ "Show Hidden Files [ ]", "-", "Download", "-",
                                          "Copy Path", "-", "Refresh" };
}

void tst_RemoteBrowserListing::contextMenuEntries()
{
    QFETCH(QString, rowName);
    QFETCH(QStringList, entries);
    const QString dir = remote("order");
    auto dlg = openAt(dir);
    QVERIFY(dlg);
    BrowserDriver ui(dlg.get());
    QCOMPARE(ui.contextMenu(rowName), entries);

    // Refresh from the menu asks the server again.
    ui.contextMenu(rowName, QStringLiteral("Refresh"));
    QCOMPARE(ui.status(), listing(dir));
    QVERIFY(ui.waitForListing(dir));
    QCOMPARE(ui.tree()->topLevelItemCount(), 6);
}

void tst_RemoteBrowserListing::copyPath_data()
{
    QTest::addColumn<QString>("dir"); // relative to the scratch folder; "/" for the root
    QTest::addColumn<QString>("name");
    // The root row checks that the path is joined without a doubled slash: "/" with "etc" must
    // give "/etc".
    QTest::newRow("in the root") << "/" << "etc";
    QTest::newRow("file") << "order" << "a.txt";
    QTest::newRow("folder") << "order" << "Alpha";
}

void tst_RemoteBrowserListing::copyPath()
{
    QFETCH(QString, dir);
    QFETCH(QString, name);
    const QString path = dir == QLatin1String("/") ? dir : remote(dir);
    auto dlg = openAt(path);
    QVERIFY(dlg);
    BrowserDriver ui(dlg.get());
    // The clipboard is seeded first, so a Copy Path that does nothing cannot pass by finding the
    // expected text left over.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    const QString statusBefore = ui.status();

    const QString expected = path == QLatin1String("/") ? QStringLiteral("/etc") : path + QLatin1Char('/') + name;
    ui.contextMenu(name, QStringLiteral("Copy Path"));
    QCOMPARE(QGuiApplication::clipboard()->text(), expected);
    // xClipboardText returns an empty string on timeout, so the comparison is retried for up to
    // ten seconds.
    QTRY_COMPARE_WITH_TIMEOUT(xClipboardText(), expected, 10000);
    // Nothing else changes.
    QVERIFY(dlg->isVisible());
    QCOMPARE(ui.status(), statusBefore);
    QCOMPARE(dlg->selectedPath(), QString());
}

void tst_RemoteBrowserListing::failingListing()
{
    const QString start = remote("order");
    auto dlg = openAt(start);
    QVERIFY(dlg);
    BrowserDriver ui(dlg.get());

    const QString missing = remote("missing");
    // The error text is a fixed prefix followed by the full path that failed.
    const QString error = QStringLiteral("Error: SFTP browse: cannot open dir: ") + missing;
    ui.enterPath(missing);
    QVERIFY(ui.waitForStatus(error));
    QCOMPARE(ui.tree()->topLevelItemCount(), 0);
    QVERIFY(!ui.downloadButton()->isEnabled());
    // The failed folder still becomes the last crumb, followed by the stretch entry at the end of
    // the bar.
    QCOMPARE(ui.crumbs().mid(ui.crumbs().size() - 2), (QStringList{ "missing", "<stretch>" }));

    // The failed folder stays current: Refresh asks for it again, Back returns.
    ui.toolButton("refreshBtn")->click();
    QCOMPARE(ui.status(), listing(missing));
    QVERIFY(ui.waitForStatus(error));
    ui.toolButton("backBtn")->click();
    QVERIFY(ui.waitForListing(start));
    QCOMPARE(ui.tree()->topLevelItemCount(), 6);

    // A login the server refuses ends the same way, with the worker's text.
    dlg->setConnection(bed.sshd().host(), bed.sshd().port(), bed.sshd().user(), QString(), QStringLiteral("wrong"));
    ui.toolButton("refreshBtn")->click();
    QVERIFY(ui.waitForStatus(QStringLiteral("Error: SFTP browse: Auth failed")));
    QCOMPARE(ui.tree()->topLevelItemCount(), 0);
}

void tst_RemoteBrowserListing::staleAnswers_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("secondFails");
    // The three rows cover a successful and a failed first request, each followed by a second
    // request that either succeeds or fails.
    QTest::newRow("listed, then listed") << "order/Alpha" << "types" << false;
    QTest::newRow("error, then listed") << "missing" << "types" << false;
    QTest::newRow("listed, then error") << "order/Alpha" << "missing" << true;
}

void tst_RemoteBrowserListing::staleAnswers()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, secondFails);
    // Starting in the empty folder means no row seen later can come from the start folder.
    auto dlg = openAt(remote("empty"));
    QVERIFY(dlg);
    BrowserDriver ui(dlg.get());

    QStringList rowsMade;
    // Column-0 texts are recorded as itemChanged reports them, so a row that appears and vanishes
    // between checks still leaves a trace.
    connect(ui.tree(), &QTreeWidget::itemChanged, dlg.get(), [&](QTreeWidgetItem *item, int column) {
        if (column == 0)
            rowsMade << item->text(0);
    });

    // Both requests go out before either answer is taken in.
    ui.enterPath(remote(first));
    ui.enterPath(remote(second));
    ui.clearStatusSeen();
    if (secondFails)
        QVERIFY(ui.waitForStatus(QStringLiteral("Error: SFTP browse: cannot open dir: ") + remote(second)));
    else
        QVERIFY(ui.waitForListing(remote(second)));

    // The earlier folder's answer never reached the tree nor the status line.
    QVERIFY2(!rowsMade.contains(QStringLiteral("inside.txt")), qPrintable(rowsMade.join(", ")));
    for (const QString &seen : ui.statusSeen()) {
        QVERIFY2(!seen.contains(remote(first)), qPrintable(seen));
        // An Error text is allowed only when the second request fails, so an error from a failed
        // first request must never show.
        QVERIFY2(!seen.startsWith(QLatin1String("Error: ")) || secondFails, qPrintable(seen));
    }
    if (!secondFails) {
        QVERIFY(ui.row(QStringLiteral("Makefile")));
        // The rows now belong to the current folder: choosing one names a real file.
        ui.doubleClickRow(QStringLiteral("Makefile"));
        // The chosen path is built from types, which proves the rows and the current folder agree.
        QTRY_COMPARE(dlg->selectedPath(), remote("types/Makefile"));
    }
}

void tst_RemoteBrowserListing::hiddenToggleWhileNotListed()
{
    const QString order = remote("order");
    auto dlg = openAt(order);
    QVERIFY(dlg);
    BrowserDriver ui(dlg.get());
    QToolButton *hidden = ui.toolButton("hiddenBtn");

    // While the next folder is being listed the last rows belong to another folder:
    // a toggle must not bring them back under the new folder's name.
    const QString types = remote("types");
    ui.enterPath(types);
    hidden->click();
    // The toggle during the listing neither fills the tree nor replaces the listing text.
    QCOMPARE(ui.tree()->topLevelItemCount(), 0);
    QCOMPARE(ui.status(), listing(types));
    QVERIFY(ui.waitForListing(types));
    // sub is a visible folder of types, so the listing did arrive after the toggle.
    QVERIFY(ui.row(QStringLiteral("sub")));

    // Nor after the next folder failed.
    const QString missing = remote("missing");
    ui.enterPath(missing);
    const QString error = QStringLiteral("Error: SFTP browse: cannot open dir: ") + missing;
    QVERIFY(ui.waitForStatus(error));
    // The button and the menu are both tried while the error shows: the tree stays empty and the
    // error stays, while the toggle's own state and tooltip still follow.
    hidden->click();
    ui.contextMenu(QString(), QStringLiteral("Show Hidden Files"));
    QCOMPARE(ui.tree()->topLevelItemCount(), 0);
    QCOMPARE(ui.status(), error);
    QVERIFY(hidden->isChecked());
    QCOMPARE(hidden->toolTip(), QStringLiteral("Hide Hidden Files"));
}

void tst_RemoteBrowserListing::closeWhileListing()
{
    // The dialog is made with new so it can be deleted while a request is still in flight.
    auto *dlg = new RemoteBrowserDialog;
    dlg->setConnection(bed.sshd().host(), bed.sshd().port(), bed.sshd().user(), bed.keyPath(), QString());
    dlg->setStartDir(remote("order"));
    BrowserDriver ui(dlg);
    dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(dlg));
    ui.enterPath(remote("types"));
    ui.enterPath(remote("order/Alpha"));
    // The status still reads Listing, which proves the delete below happens in the middle of a
    // request.
    QVERIFY(ui.status().startsWith(QLatin1String("Listing ")));

    // The destructor waits for the running listing before it deletes the worker.
    delete dlg;
    // The short wait lets any queued events run after the delete.
    QTest::qWait(200);

    // The server is still fine for the next dialog.
    auto again = openAt(remote("types"));
    QVERIFY(again);
}

// A server gone silent in the middle of a listing holds the closing dialog for the time
// bound once, not twice.
void tst_RemoteBrowserListing::closeWhileServerSilent()
{
    const QString dir = QStringLiteral("many");
    // Three thousand entries make the listing long enough for the relay's fault to strike in the
    // middle of it.
    QVERIFY(bed.makeLongFolder(dir, 3000));
    FaultyRelay relay(quint16(bed.sshd().port()));
    QVERIFY(relay.start());
    QVERIFY(bed.trustRelay(relay.port()));
    // The relay goes silent once 300000 bytes have passed.
    relay.setFault(FaultyRelay::Fault::Silence, 300000); // past the login, amid the entries
    // The hold bound checked below is 2000 + 1500, so the second timeout value is the one expected
    // to limit the closing dialog.
    SshSession::setTimeouts(5000, 2000);
    auto *dlg = new RemoteBrowserDialog;
    dlg->setConnection(bed.sshd().host(), relay.port(), bed.sshd().user(), bed.keyPath(), QString());
    dlg->setStartDir(remote(dir));
    dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(dlg));
    // The test waits up to 30 s until msSinceFault turns non-negative, that is until the silence
    // has begun.
    QVERIFY(TestEnv::waitUntil([&] { return relay.msSinceFault() >= 0; }, 30000));
    delete dlg;
    // Read right after the delete returns, this is how long the close was held after the silence
    // began.
    const qint64 held = relay.msSinceFault();
    // The timeouts are restored before the check, because a failing QVERIFY returns at once and
    // would otherwise leave the short timeouts in place for later tests.
    SshSession::setTimeouts(15000, 30000);
    // A single 2000 ms bound plus 1500 ms of slack passes; waiting out the bound twice (4000 ms)
    // fails.
    QVERIFY2(held < 2000 + 1500, qPrintable(QString::number(held)));
}

// Names come from the server: a tag in one is text, not markup.
void tst_RemoteBrowserListing::namesShownLiterally()
{
    // The file "b>" in the folder "<b>x<" has the path ".../<b>x</b>".
    QVERIFY(bed.makeRemoteDir(QStringLiteral("<b>x<")));
    // The folder "<b>x<" plus "/" plus the file "b>" spells this path.
    QVERIFY(bed.writeRemote(QStringLiteral("<b>x</b>"), "x"));
    const QString dir = remote(QStringLiteral("<b>x<"));
    auto dlg = openAt(dir);
    QVERIFY(dlg);
    BrowserDriver ui(dlg.get());
    QCOMPARE(ui.status(), QStringLiteral("0 folder(s), 1 file(s) in ") + dir);
    // The label must show the angle brackets as typed, not as bold markup.
    QVERIFY(TestEnv::showsTextLiterally(ui.statusLabel()));
    ui.selectRow(QStringLiteral("b>"));
    // Selecting the file puts its full path, tags included, in the status line.
    QCOMPARE(ui.status(), remote(QStringLiteral("<b>x</b>")));
    QVERIFY(TestEnv::showsTextLiterally(ui.statusLabel()));
}

// Return in a path edit holding only blanks closes the edit, and nothing else: the file
// selected below stays selected and the dialog open.
void tst_RemoteBrowserListing::blankPathEditKeepsDialog()
{
    auto dlg = openAt(remote("order"));
    QVERIFY(dlg);
    BrowserDriver ui(dlg.get());
    QSignalSpy finished(dlg.get(), &QDialog::finished);
    ui.selectRow(QStringLiteral("b.txt"));
    QVERIFY(ui.downloadButton()->isEnabled());

    // The path edit gets only three spaces.
    ui.enterPath(QStringLiteral("   "));
    // The short wait gives any accept or navigation time to happen before the checks.
    QTest::qWait(100);
    QCOMPARE(finished.size(), 0);
    QVERIFY(dlg->isVisible());
    // selectedPath stays empty because the dialog was not accepted, even though b.txt is selected.
    QCOMPARE(dlg->selectedPath(), QString());
    QVERIFY(ui.crumbBar()->isVisible());
    QVERIFY(!ui.pathEdit()->isVisible());
    // The selection of b.txt survives the blank entry.
    QCOMPARE(ui.tree()->selectedItems().size(), 1);
}

// QTEST_MAIN creates the application and runs the slots in their declared order. The moc include
// is needed because the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(tst_RemoteBrowserListing)
#include "tst_remotebrowserlisting.moc"
