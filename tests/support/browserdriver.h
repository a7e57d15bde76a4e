#pragma once

#include <QPoint>
#include <QString>
#include <QStringList>

#include <functional>

class QDialog;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

// Drives a RemoteBrowserDialog the way a user does: double clicks, typing, context menus.
// Widgets are found by their object names, which are the dialog's field names.
//
//   RemoteBrowserDialog dlg;  BrowserDriver ui(&dlg);
//   ui.enterPath("/tmp");                         // breadcrumb bar -> path edit -> Return
//   QVERIFY(ui.waitForStatusStartingWith("Listing /tmp"));
//   ui.contextMenu("a.txt", "Download");          // entries of the menu, then chooses one
class BrowserDriver
{
public:
    explicit BrowserDriver(QDialog *dialog);

    QTreeWidget *tree() const;
    QLabel *statusLabel() const;
    QLineEdit *pathEdit() const;
    QWidget *crumbBar() const;
    QListWidget *sidebar() const;
    QPushButton *downloadButton() const;
    // "hiddenBtn", "backBtn", "forwardBtn", "upBtn", "refreshBtn"
    QToolButton *toolButton(const char *name) const;

    QString status() const;

    // Double-clicks the empty end of the breadcrumb bar, types text over the selected
    // path and presses Return.
    void enterPath(const QString &text);
    // The breadcrumb bar left to right: the text each button shows, each label's text and
    // "<stretch>" for the trailing stretch.
    QStringList crumbs() const;
    // Clicks, with the mouse, the crumb button showing that text (the last one when there
    // are several).
    bool clickCrumb(const QString &text);

    // Column 0 texts of the rows, top to bottom.
    QStringList rowNames() const;
    QStringList columnTexts(int column) const;
    QTreeWidgetItem *row(const QString &name) const;
    void doubleClickRow(const QString &name);
    void selectRow(const QString &name);

    // Opens the tree's context menu over the named row (empty: over no row) and returns
    // its entries top to bottom, "-" for a separator, a checkable action as "text [x]" or
    // "text [ ]". Chooses the action whose text is choose (Return on it), else closes it.
    QStringList contextMenu(const QString &rowName, const QString &choose = QString());

    // Run the event loop until the status line shows the text (or starts with it), at
    // most timeoutMs; every distinct text seen meanwhile is kept in statusSeen().
    bool waitForStatus(const QString &text, int timeoutMs = 20000);
    bool waitForStatusStartingWith(const QString &prefix, int timeoutMs = 20000);
    // Until the status line reads "N folder(s), M file(s) in dir"; false at once on "Error: ".
    bool waitForListing(const QString &dir, int timeoutMs = 20000);
    QStringList statusSeen() const { return m_seen; }
    void clearStatusSeen() { m_seen.clear(); }

private:
    template<typename T> T *child(const char *name) const;
    bool waitFor(const std::function<bool(const QString &)> &done, int timeoutMs);
    QPoint rowCenter(const QString &name) const;

    QDialog *m_dialog;
    QStringList m_seen;
};
