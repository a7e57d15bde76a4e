/*
 * Lets the user browse a remote SFTP server and pick one file to download. A worker moved onto the
 * dialog's own thread does the listing: the dialog queues listDirectory calls on it and gets the
 * answers back through its listed and error signals. Every way of moving around (sidebar,
 * breadcrumb, typed path, up, back, forward, activating a folder row) goes through navigate, which
 * updates history and buttons and then calls refresh to clear the tree and send a request.
 * pendingListings makes sure only the answer to the newest request is shown. lastEntries keeps the
 * last good listing, so the hidden-files toggle can rebuild the rows without another round trip.
 * setConnection and setStartDir are meant to come before the first show, which starts the first
 * listing; selectedPath holds the result after accept.
 */
#include "remotebrowserdialog.h"

#include "remotepath.h"
#include "sftplistworker.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSet>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyle>
#include <QThread>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// Data stored on column 0 of each row: the raw entry name and whether the row is a folder.
// openRow, the context menu and the selection handler read these roles rather than the column
// texts.
const int NameRole = Qt::UserRole;
const int IsDirRole = Qt::UserRole + 1;

QIcon standardIcon(QStyle::StandardPixmap pixmap)
{
    return QApplication::style()->standardIcon(pixmap);
}

// The tool-row buttons are flat and icon-only; each caller sets the object name and the checkable
// and enabled state, and connects the signal.
QToolButton *makeToolButton(QStyle::StandardPixmap pixmap, const QString &toolTip)
{
    auto *button = new QToolButton;
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setIcon(standardIcon(pixmap));
    button->setToolTip(toolTip);
    button->setAutoRaise(true);
    button->setIconSize(QSize(20, 20));
    return button;
}

// Names the action a click would take, so it flips with the state: shown=true gives "Hide Hidden
// Files". Used for both the button tooltip and the context-menu label.
QString hiddenFilesText(bool shown)
{
    return shown ? QStringLiteral("Hide Hidden Files") : QStringLiteral("Show Hidden Files");
}

// The part after the last dot; the whole name when there is none.
QString suffixOf(const QString &name)
{
    // Examples: "notes.tar.gz" gives "gz", ".bashrc" gives "bashrc", and "Makefile" gives
    // "Makefile".
    return name.section(QLatin1Char('.'), -1, -1);
}

// Folders sort before files, then names compare case-insensitively through toLower. std::sort is
// not stable, so names that are equal once lowercased have no fixed order.
bool folderFirstLess(const RemoteEntry &a, const RemoteEntry &b)
{
    if (a.isDir != b.isDir)
        return a.isDir;
    return a.name.toLower() < b.name.toLower();
}

QString scaled(quint64 bytes, int exponent, int precision, const char *unit)
{
    // ldexp with a negative exponent divides by a power of two exactly. For 1536 bytes with
    // exponent 10 that gives 1.5, and precision 1 prints "1.5 KB".
    const double value = std::ldexp(static_cast<double>(bytes), -exponent);
    return QStringLiteral("%1 %2").arg(value, 0, 'f', precision).arg(QLatin1String(unit));
}

// Shows the ascending indicator on Name without letting the view re-sort the rows:
// enabling sorting sorts by the indicator's section at once, so it is parked on no
// section first and moved to Name with the header's signals blocked.
void enableSortingKeepingOrder(QTreeWidget *tree)
{
    QHeaderView *header = tree->header();
    header->setSortIndicator(-1, Qt::AscendingOrder);
    tree->setSortingEnabled(true);
    const QSignalBlocker blocker(header);
    header->setSortIndicator(0, Qt::AscendingOrder);
}

} // namespace

RemoteBrowserDialog::RemoteBrowserDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Remote File Browser (SFTP)"));
    resize(900, 560);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(6, 6, 6, 6);
    outer->setSpacing(4);

    auto *toolRow = new QHBoxLayout;
    toolRow->setSpacing(2);
    // Checking the button emits toggled, which runs toggleHiddenFiles; that slot reads isChecked
    // instead of the signal argument.
    hiddenBtn = makeToolButton(QStyle::SP_FileDialogDetailedView, hiddenFilesText(false));
    hiddenBtn->setObjectName(QStringLiteral("hiddenBtn"));
    hiddenBtn->setCheckable(true);
    toolRow->addWidget(hiddenBtn);
    connect(hiddenBtn, &QToolButton::toggled, this, &RemoteBrowserDialog::toggleHiddenFiles);
    backBtn = makeToolButton(QStyle::SP_ArrowBack, QStringLiteral("Back"));
    backBtn->setObjectName(QStringLiteral("backBtn"));
    // History is empty at start. navigate sets these two buttons from the stacks after every move.
    backBtn->setEnabled(false);
    toolRow->addWidget(backBtn);
    forwardBtn = makeToolButton(QStyle::SP_ArrowForward, QStringLiteral("Forward"));
    forwardBtn->setObjectName(QStringLiteral("forwardBtn"));
    forwardBtn->setEnabled(false);
    toolRow->addWidget(forwardBtn);
    upBtn = makeToolButton(QStyle::SP_ArrowUp, QStringLiteral("Parent Directory"));
    upBtn->setObjectName(QStringLiteral("upBtn"));
    toolRow->addWidget(upBtn);
    refreshBtn = makeToolButton(QStyle::SP_BrowserReload, QStringLiteral("Refresh"));
    refreshBtn->setObjectName(QStringLiteral("refreshBtn"));
    toolRow->addWidget(refreshBtn);

    auto *line = new QFrame;
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    toolRow->addWidget(line);

    // The breadcrumb bar and pathEdit share the same slot in the row, and only one of them is
    // visible at a time. eventFilter swaps to the edit on a double-click, and the returnPressed
    // handler swaps back.
    crumbBar = new QWidget;
    crumbBar->setObjectName(QStringLiteral("crumbBar"));
    crumbBar->setCursor(Qt::ArrowCursor);
    crumbLayout = new QHBoxLayout(crumbBar);
    crumbLayout->setContentsMargins(4, 0, 4, 0);
    crumbLayout->setSpacing(0);
    toolRow->addWidget(crumbBar, 1);

    pathEdit = new QLineEdit;
    pathEdit->setObjectName(QStringLiteral("pathEdit"));
    pathEdit->setPlaceholderText(QStringLiteral("/home/user"));
    pathEdit->hide();
    toolRow->addWidget(pathEdit, 1);
    outer->addLayout(toolRow, 0);

    splitter = new QSplitter(Qt::Horizontal);
    sidebar = new QListWidget;
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setMinimumWidth(120);
    sidebar->setMaximumWidth(160);
    sidebar->setFrameShape(QFrame::NoFrame);
    sidebar->setStyleSheet(QStringLiteral(
        "QListWidget { background: palette(window); }"
        "QListWidget::item { padding: 4px 8px; border-radius: 4px; }"
        "QListWidget::item:selected { background: palette(highlight); color: palette(highlighted-text); }"));
    // Fixed starting points, each with its path in Qt::UserRole. A click navigates there without
    // checking the folder exists, so a missing one only shows up as an error in the status line.
    const struct { const char *text; const char *path; QStyle::StandardPixmap icon; } places[] = {
        { "Root", "/", QStyle::SP_DriveHDIcon },
        { "Home", "/root", QStyle::SP_DirHomeIcon },
        { "tmp", "/tmp", QStyle::SP_DirIcon },
        { "Downloads", "/root/Downloads", QStyle::SP_DirIcon },
    };
    for (const auto &place : places) {
        auto *item = new QListWidgetItem(standardIcon(place.icon), QString::fromLatin1(place.text));
        item->setData(Qt::UserRole, QString::fromLatin1(place.path));
        sidebar->addItem(item);
    }

    tree = new QTreeWidget;
    tree->setObjectName(QStringLiteral("tree"));
    tree->setColumnCount(3);
    tree->setHeaderLabels({ QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Type") });
    tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    tree->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    tree->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    // populate turns sorting off while it adds rows, then turns it back on through
    // enableSortingKeepingOrder so the folder-first order survives.
    tree->setSortingEnabled(true);
    tree->setRootIsDecorated(false);
    tree->setAlternatingRowColors(true);
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
    // With CustomContextMenu the view emits customContextMenuRequested with a viewport position,
    // which showContextMenu maps to global coordinates.
    tree->setContextMenuPolicy(Qt::CustomContextMenu);
    tree->setIconSize(QSize(16, 16));

    splitter->addWidget(sidebar);
    splitter->addWidget(tree);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({ 140, 700 });
    outer->addWidget(splitter, 1);

    auto *bottomRow = new QHBoxLayout;
    statusLabel = new QLabel(QStringLiteral("Idle"));
    statusLabel->setObjectName(QStringLiteral("statusLabel"));
    statusLabel->setStyleSheet(QStringLiteral("color: palette(mid);"));
    statusLabel->setTextFormat(Qt::PlainText); // shows the server's names
    bottomRow->addWidget(statusLabel, 1);
    downloadBtn = new QPushButton(QStringLiteral("Download"));
    downloadBtn->setObjectName(QStringLiteral("downloadBtn"));
    // As the default button, it is pressed by Return anywhere in the dialog. eventFilter keeps a
    // Return typed into pathEdit from reaching it.
    downloadBtn->setDefault(true);
    downloadBtn->setEnabled(false);
    bottomRow->addWidget(downloadBtn);
    cancelBtn = new QPushButton(QStringLiteral("Cancel"));
    cancelBtn->setObjectName(QStringLiteral("cancelBtn"));
    bottomRow->addWidget(cancelBtn);
    outer->addLayout(bottomRow, 0);

    // The thread is parented to the dialog; the worker has no parent, which moveToThread needs.
    // From here on its queued slots run on listThread, and the destructor stops the thread before
    // deleting the worker.
    listThread = new QThread(this);
    listWorker = new SftpListWorker;
    listWorker->moveToThread(listThread);
    listThread->start();

    connect(refreshBtn, &QToolButton::clicked, this, &RemoteBrowserDialog::refresh);
    connect(upBtn, &QToolButton::clicked, this, &RemoteBrowserDialog::goUp);
    connect(backBtn, &QToolButton::clicked, this, &RemoteBrowserDialog::goBack);
    connect(forwardBtn, &QToolButton::clicked, this, &RemoteBrowserDialog::goForward);
    connect(tree, &QTreeWidget::itemActivated, this, &RemoteBrowserDialog::onItemActivated);
    connect(tree, &QTreeWidget::itemSelectionChanged, this, &RemoteBrowserDialog::onItemSelectionChanged);
    connect(tree, &QTreeWidget::customContextMenuRequested, this, &RemoteBrowserDialog::showContextMenu);
    connect(downloadBtn, &QPushButton::clicked, this, &RemoteBrowserDialog::acceptSelection);
    connect(cancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(sidebar, &QListWidget::itemClicked, this, &RemoteBrowserDialog::onSidebarItemClicked);
    // Both signals are emitted on the worker thread, so the automatic connection queues them and
    // these slots run on the GUI thread.
    connect(listWorker, &SftpListWorker::listed, this, &RemoteBrowserDialog::onListed);
    connect(listWorker, &SftpListWorker::error, this, &RemoteBrowserDialog::onError);
    // Blank input only switches back to the breadcrumb bar. Otherwise the typed path goes through
    // navigate like any other move.
    connect(pathEdit, &QLineEdit::returnPressed, this, [this] { // onPathEntered
        const QString path = pathEdit->text().trimmed();
        if (!path.isEmpty())
            navigate(path, true);
        pathEdit->hide();
        crumbBar->show();
    });

    crumbBar->installEventFilter(this);
    pathEdit->installEventFilter(this);
}

RemoteBrowserDialog::~RemoteBrowserDialog()
{
    // A listing in progress stops at its next read: the worker must not be deleted under it.
    if (listThread) {
        listWorker->interrupt();
        // quit ends the thread's event loop once the running slot returns, and wait blocks until
        // then. That way the delete below never overlaps a listing.
        listThread->quit();
        listThread->wait();
    }
    delete listWorker;
}

void RemoteBrowserDialog::setConnection(const QString &host, int port, const QString &user,
                                        const QString &keyPath, const QString &password)
{
    this->host = host.trimmed();
    // A port below 1 falls back to 22 (0 becomes 22); there is no upper bound check.
    this->port = port >= 1 ? port : 22;
    this->user = user.trimmed();
    this->keyPath = keyPath.trimmed();
    this->password = password;

    // A default folder is picked only when none is set yet: user "root" gets /root and user
    // "deploy" gets /home/deploy. A later setStartDir overrides it, while an earlier one is kept.
    if (currentDir.isEmpty() && !this->user.isEmpty())
        currentDir = this->user == QLatin1String("root")
            ? QStringLiteral("/root")
            : QStringLiteral("/home/") + this->user;
}

void RemoteBrowserDialog::setStartDir(const QString &path)
{
    // Stored unchecked. The listing starts at the first show, not here.
    currentDir = path;
    pathEdit->setText(path);
}

QString RemoteBrowserDialog::selectedPath() const
{
    // Empty until a file row is opened or chosen from the context menu. refresh and populate clear
    // it again.
    return chosenPath;
}

QString RemoteBrowserDialog::humanSize(quint64 bytes)
{
    // Thresholds are powers of two: 1023 gives "1023 B", 1048576 gives "1.0 MB", and 5·2^30 gives
    // "5.00 GB". Anything at or above 2^30 stays in GB.
    if (bytes < (quint64(1) << 10))
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < (quint64(1) << 20))
        return scaled(bytes, 10, 1, "KB");
    if (bytes < (quint64(1) << 30))
        return scaled(bytes, 20, 1, "MB");
    return scaled(bytes, 30, 2, "GB");
}

QString RemoteBrowserDialog::joinPath(const QString &dir, const QString &name)
{
    // Examples: "/" with "etc" gives "/etc", and "/srv/data" with "a.txt" gives "/srv/data/a.txt".
    return joinRemotePath(dir, name);
}

bool RemoteBrowserDialog::eventFilter(QObject *watched, QEvent *event)
{
    // Only a double-click delivered to the bar widget itself lands here. The edit opens with the
    // current folder selected, so typing replaces it.
    if (watched == crumbBar && event->type() == QEvent::MouseButtonDblClick) {
        pathEdit->setText(currentDir);
        crumbBar->hide();
        pathEdit->show();
        pathEdit->setFocus(Qt::OtherFocusReason);
        pathEdit->selectAll();
        return true;
    }
    if (watched == pathEdit && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // The edit takes its Return (returnPressed), and the key ends there: passed
            // on, it would press the default button and accept the selected file.
            pathEdit->event(event);
            event->accept();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void RemoteBrowserDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // The first listing runs once; later shows after a hide keep whatever is on screen.
    if (firstShowDone)
        return;
    firstShowDone = true;
    if (!currentDir.isEmpty()) {
        // pushHistory is false so the starting folder does not become a back entry.
        navigate(currentDir, false);
        return;
    }
    // Used only when no folder is known. If the edit is empty too, the tree stays empty and the
    // status stays "Idle".
    const QString typed = pathEdit->text().trimmed();
    if (!typed.isEmpty())
        navigate(typed, false);
}

void RemoteBrowserDialog::rebuildBreadcrumb(const QString &path)
{
    // Deleted later: a crumb's own click may be what rebuilds the bar, and the button is
    // still in its mouse handling then.
    while (QLayoutItem *item = crumbLayout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        // takeAt hands the layout item to the caller. The old stretch item has no widget and is
        // simply deleted.
        delete item;
    }

    auto *root = new QToolButton;
    root->setText(QStringLiteral("/"));
    root->setAutoRaise(true);
    root->setStyleSheet(QStringLiteral("QToolButton { font-weight: bold; }"));
    connect(root, &QToolButton::clicked, this, [this] { navigate(QStringLiteral("/"), true); }); // onRootCrumbClicked
    crumbLayout->addWidget(root);

    // Empty parts are skipped, so "/var//log/" gives the crumbs /var and /var/log, each built as a
    // prefix that starts with "/".
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString crumbPath;
    for (const QString &part : parts) {
        crumbPath += QLatin1Char('/') + part;

        auto *separator = new QLabel(QStringLiteral(" \u203A "));
        separator->setStyleSheet(QStringLiteral("color: palette(mid);"));
        crumbLayout->addWidget(separator);

        auto *button = new QToolButton;
        button->setText(QString(part).replace(QLatin1Char('&'), QStringLiteral("&&"))); // no shortcut
        button->setAutoRaise(true);
        // crumbPath is captured by value, so each button keeps its own prefix even after the loop
        // moves on.
        connect(button, &QToolButton::clicked, this, [this, crumbPath] { // onCrumbClicked
            if (!crumbPath.isEmpty())
                navigate(crumbPath, true);
        });
        crumbLayout->addWidget(button);
    }
    // The stretch pushes the crumbs to the left edge of the bar.
    crumbLayout->addStretch(1);
}

void RemoteBrowserDialog::showContextMenu(const QPoint &pos)
{
    // This is null when the click lands outside any row; the menu then holds only the hidden-files
    // toggle and Refresh.
    QTreeWidgetItem *item = tree->itemAt(pos);

    QMenu menu(this);
    QAction *hiddenAction = menu.addAction(hiddenFilesText(showHidden));
    hiddenAction->setCheckable(true);
    hiddenAction->setChecked(showHidden);
    connect(hiddenAction, &QAction::triggered, this, [this](bool checked) { // onShowHiddenTriggered
        showHidden = checked;
        // This keeps the button in step with the menu. When the state really changes, the button's
        // toggled signal also runs toggleHiddenFiles, which updates the tooltip.
        hiddenBtn->setChecked(checked);
        if (canRepopulate())
            populate(currentDir, lastEntries);
    });
    menu.addSeparator();

    if (item) {
        const bool isDir = item->data(0, IsDirRole).toBool();
        // The path is computed when the menu opens and captured by value into the actions below.
        const QString full = joinPath(currentDir, item->data(0, NameRole).toString());
        if (isDir) {
            QAction *open = menu.addAction(standardIcon(QStyle::SP_DirOpenIcon), QStringLiteral("Open Folder"));
            connect(open, &QAction::triggered, this, [this, full] { // onOpenFolderTriggered
                if (!full.isEmpty())
                    navigate(full, true);
            });
        } else {
            QAction *download = menu.addAction(standardIcon(QStyle::SP_ArrowDown), QStringLiteral("Download"));
            connect(download, &QAction::triggered, this, [this, full] { // onDownloadTriggered
                // The row is already known to be a file, so the path is set directly rather than
                // through openRow.
                chosenPath = full;
                accept();
            });
        }
        menu.addSeparator();
        QAction *copy = menu.addAction(QStringLiteral("Copy Path"));
        connect(copy, &QAction::triggered, this, [full] { // onCopyPathTriggered
            QGuiApplication::clipboard()->setText(full, QClipboard::Clipboard);
        });
        menu.addSeparator();
    }

    QAction *refreshAction = menu.addAction(standardIcon(QStyle::SP_BrowserReload), QStringLiteral("Refresh"));
    connect(refreshAction, &QAction::triggered, this, &RemoteBrowserDialog::refresh);

    // exec runs a local event loop until an action fires or the menu is dismissed. The action
    // lambdas run inside it, before the stack-held menu and its actions are destroyed.
    menu.exec(tree->viewport()->mapToGlobal(pos));
}

void RemoteBrowserDialog::navigate(const QString &path, bool pushHistory)
{
    // A folder goes onto history only when asked, when a folder is open, and when it differs from
    // the new one. Clicking the crumb of the folder already shown just lists it again. Any new
    // move clears Forward.
    if (pushHistory && !currentDir.isEmpty() && currentDir != path) {
        backStack.append(currentDir);
        forwardStack.clear();
    }
    currentDir = path;
    rebuildBreadcrumb(path);
    backBtn->setEnabled(!backStack.isEmpty());
    forwardBtn->setEnabled(!forwardStack.isEmpty());
    // Up is disabled only at exactly "/"; goUp also returns on "/".
    upBtn->setEnabled(path != QLatin1String("/"));
    // The folder is listed again every time, even when the path did not change.
    refresh();
}

void RemoteBrowserDialog::refresh()
{
    if (currentDir.isEmpty())
        return;
    tree->clear();
    chosenPath.clear();
    downloadBtn->setEnabled(false);
    // From here until the answer arrives, lastEntries belongs to the previous folder, so
    // canRepopulate refuses unless the list is empty.
    lastEntriesShown = false;
    statusLabel->setText(QStringLiteral("Listing %1 \u2026").arg(currentDir));

    // The parameters are handed over on every request; the worker copies them under its mutex
    // because its own thread reads them.
    listWorker->setConnection(host, port, user, keyPath, password);
    // Both counters go up before the call is queued. While a newer request waits, the worker's
    // stop check makes a running listing give up. The dropped listing's error still arrives, and
    // takeAnswer discards it.
    ++pendingListings;
    listWorker->noteNewerRequest();
    QMetaObject::invokeMethod(listWorker, "listDirectory", Qt::QueuedConnection,
                              Q_ARG(QString, currentDir));
}

void RemoteBrowserDialog::goUp()
{
    // Traces: "/home/user/" loses its trailing slash, the last '/' is at 5, and the result is
    // "/home". "/home" has its slash at 0, so it gives "/". A name with no slash (-1) also gives
    // "/".
    QString d = currentDir;
    if (d.isEmpty() || d == QLatin1String("/"))
        return;
    if (d.endsWith(QLatin1Char('/')))
        d.chop(1);
    const qsizetype i = d.lastIndexOf(QLatin1Char('/'));
    navigate(i <= 0 ? QStringLiteral("/") : d.left(i), true);
}

void RemoteBrowserDialog::goBack()
{
    stepHistory(backStack, forwardStack);
}

void RemoteBrowserDialog::goForward()
{
    stepHistory(forwardStack, backStack);
}

// Back and Forward: the current folder goes onto one stack, the other one's top is opened.
void RemoteBrowserDialog::stepHistory(QStringList &from, QStringList &to)
{
    if (from.isEmpty())
        return;
    // The current folder goes onto the opposite stack by hand, and navigate is told not to push.
    // Otherwise it would also append to backStack and clear forwardStack. Going back from /b with
    // backStack [/a] leaves forwardStack [/b] and opens /a.
    to.append(currentDir);
    const QString target = from.takeLast();
    if (!target.isEmpty())
        navigate(target, false);
}

// Counts one answer off the outstanding requests; true when it answers the latest one.
bool RemoteBrowserDialog::takeAnswer()
{
    // The count never drops below zero. After three quick refreshes it is 3: the first two answers
    // leave 2 and 1 and are dropped, and the third reaches 0 and is shown.
    if (pendingListings > 0)
        --pendingListings;
    return pendingListings == 0;
}

// Rows of one folder must never be shown under another folder's name: while a request
// is outstanding or the last one failed, lastEntries belongs to an earlier listing.
bool RemoteBrowserDialog::canRepopulate() const
{
    // An empty lastEntries has no rows to mix up, so rebuilding from it is allowed.
    return lastEntriesShown || lastEntries.isEmpty();
}

void RemoteBrowserDialog::onListed(const QString &dir, const QList<RemoteEntry> &entries)
{
    if (!takeAnswer())
        return;
    // The unfiltered list is kept so the hidden-files toggle can rebuild the rows.
    lastEntries = entries;
    populate(dir, entries);
    // This is set only after the tree holds this listing.
    lastEntriesShown = true;
}

void RemoteBrowserDialog::onError(const QString &msg)
{
    if (!takeAnswer())
        return;
    // The tree stays as refresh cleared it, and lastEntriesShown stays false, so a toggle cannot
    // bring back the previous folder's rows.
    statusLabel->setText(QStringLiteral("Error: ") + msg);
}

void RemoteBrowserDialog::populate(const QString &dir, const QList<RemoteEntry> &entries)
{
    // Sorting is off while rows go in, so each new row is not placed by the view's own column
    // comparison.
    tree->setSortingEnabled(false);
    tree->clear();
    chosenPath.clear();
    downloadBtn->setEnabled(false);

    QList<RemoteEntry> shown;
    shown.reserve(entries.size());
    for (const RemoteEntry &e : entries) {
        // Names that start with a dot count as hidden. The filter runs again on the full list at
        // every populate.
        if (showHidden || !e.name.startsWith(QLatin1Char('.')))
            shown.append(e);
    }
    std::sort(shown.begin(), shown.end(), folderFirstLess);

    int folders = 0;
    int files = 0;
    for (const RemoteEntry &e : std::as_const(shown)) {
        auto *row = new QTreeWidgetItem(tree);
        row->setIcon(0, iconFor(e));
        row->setText(0, e.name);
        // Folders show no size even when the server reported one.
        row->setText(1, e.isDir ? QString() : humanSize(e.size));
        // Examples: "notes.txt" gives "TXT", and "Makefile" gives "MAKEFILE".
        row->setText(2, e.isDir ? QStringLiteral("Folder") : suffixOf(e.name).toUpper());
        row->setData(0, NameRole, e.name);
        row->setData(0, IsDirRole, e.isDir);
        // The conditional picks which counter is incremented.
        ++(e.isDir ? folders : files);
    }

    // The header shows Name ascending while the rows keep the folder-first order. A later header
    // click sorts by the view's own text comparison, which does not put folders first.
    enableSortingKeepingOrder(tree);
    statusLabel->setText(QStringLiteral("%1 folder(s), %2 file(s) in %3").arg(folders).arg(files).arg(dir));
}

QIcon RemoteBrowserDialog::iconFor(const RemoteEntry &e) const
{
    if (e.isDir)
        return standardIcon(QStyle::SP_DirIcon);
    // Built once and shared; the suffix is lowercased first, so "Song.MP3" gets the play icon.
    static const QSet<QString> mediaExtensions = {
        QStringLiteral("mp3"), QStringLiteral("wav"), QStringLiteral("flac"),
        QStringLiteral("ogg"), QStringLiteral("mp4"), QStringLiteral("mkv"),
        QStringLiteral("avi"), QStringLiteral("mov"), QStringLiteral("webm"),
    };
    return standardIcon(mediaExtensions.contains(suffixOf(e.name).toLower())
                            ? QStyle::SP_MediaPlay
                            : QStyle::SP_FileIcon);
}

void RemoteBrowserDialog::onItemSelectionChanged()
{
    const QList<QTreeWidgetItem *> selected = tree->selectedItems();
    if (selected.isEmpty()) {
        downloadBtn->setEnabled(false);
        // Counts only the rows shown, so hidden entries are left out.
        statusLabel->setText(QStringLiteral("%1 item(s)").arg(tree->topLevelItemCount()));
        return;
    }
    const QTreeWidgetItem *row = selected.first();
    const bool isDir = row->data(0, IsDirRole).toBool();
    // Only a file enables Download. Selecting a folder leaves the status text as it was.
    downloadBtn->setEnabled(!isDir);
    if (!isDir)
        statusLabel->setText(joinPath(currentDir, row->data(0, NameRole).toString()));
}

void RemoteBrowserDialog::onItemActivated(QTreeWidgetItem *item, int column)
{
    Q_UNUSED(column);
    openRow(item);
}

void RemoteBrowserDialog::acceptSelection()
{
    // This acts on the current item, which can differ from the selection. With no current item
    // nothing happens.
    if (QTreeWidgetItem *item = tree->currentItem())
        openRow(item);
}

// A folder is entered, a file is chosen and ends the dialog.
void RemoteBrowserDialog::openRow(QTreeWidgetItem *item)
{
    // Built from the stored raw name, not from the column text.
    const QString full = joinPath(currentDir, item->data(0, NameRole).toString());
    if (item->data(0, IsDirRole).toBool()) {
        navigate(full, true);
        return;
    }
    chosenPath = full;
    // Closes the dialog as accepted; the caller then reads selectedPath.
    accept();
}

void RemoteBrowserDialog::onSidebarItemClicked(QListWidgetItem *item)
{
    const QString path = item->data(Qt::UserRole).toString();
    if (!path.isEmpty())
        navigate(path, true);
}

void RemoteBrowserDialog::toggleHiddenFiles()
{
    showHidden = hiddenBtn->isChecked();
    hiddenBtn->setToolTip(hiddenFilesText(showHidden));
    // With no stored listing there is nothing to rebuild, and the new setting applies at the next
    // populate. While a request is outstanding, canRepopulate blocks the rebuild.
    if (!lastEntries.isEmpty() && canRepopulate())
        populate(currentDir, lastEntries);
}
