/*
 * Implements the dialog driver by finding widgets with findChild on their object names and sending
 * them synthetic mouse, key and context-menu events through QTest. The read helpers (crumbs,
 * columnTexts, row) inspect the layout and tree contents directly, and the action helpers use them
 * to aim their events. The wait helpers spin the event loop while polling the status label, and
 * append each changed text to m_seen, so every wait adds to the same history until
 * clearStatusSeen().
 */
#include "browserdriver.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDeadlineTimer>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

namespace {

// What a button shows of its text: "&&" stands for "&", a lone "&" marks its shortcut.
QString shownText(const QString &text)
{
    // Example: "Save && &Quit" gives "Save & Quit": the first '&' of a pair is skipped and the
    // second kept, a lone '&' before 'Q' is dropped, and a trailing lone '&' ends the loop.
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('&') && ++i == text.size())
            break;
        shown += text.at(i);
    }
    return shown;
}

} // namespace

BrowserDriver::BrowserDriver(QDialog *dialog)
    : m_dialog(dialog)
{
}

template<typename T>
T *BrowserDriver::child(const char *name) const
{
    // A missing name gives nullptr after a warning, and the accessors below return that nullptr
    // unchanged.
    T *widget = m_dialog->findChild<T *>(QString::fromLatin1(name));
    if (!widget)
        qWarning("BrowserDriver: no widget named %s", name);
    return widget;
}

QTreeWidget *BrowserDriver::tree() const { return child<QTreeWidget>("tree"); }
QLabel *BrowserDriver::statusLabel() const { return child<QLabel>("statusLabel"); }
QLineEdit *BrowserDriver::pathEdit() const { return child<QLineEdit>("pathEdit"); }
QWidget *BrowserDriver::crumbBar() const { return child<QWidget>("crumbBar"); }
QListWidget *BrowserDriver::sidebar() const { return child<QListWidget>("sidebar"); }
QPushButton *BrowserDriver::downloadButton() const { return child<QPushButton>("downloadBtn"); }
QToolButton *BrowserDriver::toolButton(const char *name) const { return child<QToolButton>(name); }

QString BrowserDriver::status() const
{
    return statusLabel()->text();
}

void BrowserDriver::enterPath(const QString &text)
{
    QWidget *bar = crumbBar();
    // The point is two pixels inside the right edge, at half height, past the crumb buttons that
    // sit at the left.
    QTest::mouseDClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(bar->width() - 2, bar->height() / 2));
    QLineEdit *edit = pathEdit();
    // keyClicks with an empty string sends no keys, so Delete clears the selected path instead,
    // and Return then submits an empty edit.
    if (text.isEmpty())
        QTest::keyClick(edit, Qt::Key_Delete);
    else
        QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
}

QStringList BrowserDriver::crumbs() const
{
    QStringList out;
    QLayout *layout = crumbBar()->layout();
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        // A spacer item has no widget, so both casts fail on it before spacerItem() is tested.
        if (auto *button = qobject_cast<QToolButton *>(item->widget()))
            out << shownText(button->text());
        else if (auto *label = qobject_cast<QLabel *>(item->widget()))
            out << label->text();
        else if (item->spacerItem())
            out << QStringLiteral("<stretch>");
        else
            out << QStringLiteral("<?>");
    }
    return out;
}

bool BrowserDriver::clickCrumb(const QString &text)
{
    QToolButton *found = nullptr;
    QLayout *layout = crumbBar()->layout();
    for (int i = 0; i < layout->count(); ++i) {
        auto *button = qobject_cast<QToolButton *>(layout->itemAt(i)->widget());
        // The comparison uses the shown text, so a button labelled "&Home" matches "Home".
        if (button && shownText(button->text()) == text)
            found = button;
    }
    if (!found)
        return false;
    QTest::mouseClick(found, Qt::LeftButton, Qt::NoModifier, found->rect().center());
    return true;
}

QStringList BrowserDriver::columnTexts(int column) const
{
    QStringList out;
    QTreeWidget *t = tree();
    // Only top-level items are read; child rows are not included.
    for (int i = 0; i < t->topLevelItemCount(); ++i)
        out << t->topLevelItem(i)->text(column);
    return out;
}

QStringList BrowserDriver::rowNames() const
{
    return columnTexts(0);
}

QTreeWidgetItem *BrowserDriver::row(const QString &name) const
{
    // Exact match in column 0; with duplicate names, the topmost row is used.
    const QList<QTreeWidgetItem *> found = tree()->findItems(name, Qt::MatchExactly, 0);
    return found.isEmpty() ? nullptr : found.first();
}

QPoint BrowserDriver::rowCenter(const QString &name) const
{
    QTreeWidgetItem *item = row(name);
    // With no such row, the point is near the viewport's bottom-left corner, which lies over no
    // row unless the rows fill the viewport.
    if (!item)
        return QPoint(4, tree()->viewport()->height() - 4);
    // Scrolling first puts the row's rect inside the viewport, so the clicks land on it.
    tree()->scrollToItem(item);
    return tree()->visualItemRect(item).center();
}

void BrowserDriver::doubleClickRow(const QString &name)
{
    // What the window system delivers: press, release, double click, release.
    QWidget *viewport = tree()->viewport();
    const QPoint pos = rowCenter(name);
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, pos);
    QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier, pos);
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, pos);
}

void BrowserDriver::selectRow(const QString &name)
{
    QTest::mouseClick(tree()->viewport(), Qt::LeftButton, Qt::NoModifier, rowCenter(name));
}

QStringList BrowserDriver::contextMenu(const QString &rowName, const QString &choose)
{
    QStringList entries;
    // The timer starts before the event is sent because sendEvent does not return until the
    // dialog's handler finishes. A menu shown with exec() can therefore only be reached from timer
    // ticks inside its nested loop.
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible())
            return;
        // Stopping at once keeps later ticks from reading the menu again while it closes or runs
        // the chosen action.
        poll.stop();
        QAction *chosen = nullptr;
        for (QAction *action : menu->actions()) {
            if (action->isSeparator()) {
                entries << QStringLiteral("-");
                continue;
            }
            QString text = action->text();
            if (action->isCheckable())
                text += action->isChecked() ? QStringLiteral(" [x]") : QStringLiteral(" [ ]");
            entries << text;
            // choose must equal the raw action text, including any '&'. If several actions match,
            // the last one is chosen.
            if (!choose.isEmpty() && action->text() == choose)
                chosen = action;
        }
        if (chosen) {
            menu->setActiveAction(chosen);
            QTest::keyClick(menu, Qt::Key_Return);
        } else {
            menu->close();
        }
    });
    poll.start();

    const QPoint pos = rowCenter(rowName);
    QWidget *viewport = tree()->viewport();
    // The local position is inside the viewport and the global one is mapped from it, as a real
    // right click would carry both.
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, viewport->mapToGlobal(pos));
    QApplication::sendEvent(viewport, &event);
    // Empty when the handler showed no menu. poll is destroyed here, so it stops checking.
    return entries;
}

bool BrowserDriver::waitFor(const std::function<bool(const QString &)> &done, int timeoutMs)
{
    // The status is tested before the deadline, so a condition that already holds returns true
    // even when timeoutMs is 0.
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const QString now = status();
        // Only changes are appended, so a status that stays the same across many polls appears
        // once.
        if (m_seen.isEmpty() || m_seen.last() != now)
            m_seen << now;
        if (done(now))
            return true;
        if (deadline.hasExpired())
            return false;
        // Events are handled for up to 5 ms per round, and a 1 ms sleep follows.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QTest::qSleep(1);
    }
}

bool BrowserDriver::waitForStatus(const QString &text, int timeoutMs)
{
    return waitFor([&](const QString &now) { return now == text; }, timeoutMs);
}

bool BrowserDriver::waitForStatusStartingWith(const QString &prefix, int timeoutMs)
{
    return waitFor([&](const QString &now) { return now.startsWith(prefix); }, timeoutMs);
}

bool BrowserDriver::waitForListing(const QString &dir, int timeoutMs)
{
    const QRegularExpression listed(QStringLiteral("^\\d+ folder\\(s\\), \\d+ file\\(s\\) in ")
                                    + QRegularExpression::escape(dir) + QLatin1Char('$'));
    bool failed = false;
    waitFor([&](const QString &now) {
        // failed is set again on every poll, so it reflects the most recent status.
        failed = now.startsWith(QLatin1String("Error: "));
        return failed || listed.match(now).hasMatch();
    }, timeoutMs);
    // The status is checked again because an "Error: " text also ends the wait with true. A
    // timeout leaves failed false and the pattern unmatched, which gives false.
    return !failed && listed.match(status()).hasMatch();
}
