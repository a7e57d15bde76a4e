#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

// Answers the application's modal dialogs as a user would, in the order the answers were
// queued. A dialog that opens while no answer is queued, or one of the wrong kind, is
// rejected and recorded as "unexpected: <title>", so that a test never hangs in exec().
//
//   ModalAnswerer answers;
//   answers.enterText("Home");              // QInputDialog: type the text, OK
//   answers.press(QMessageBox::Yes);        // QMessageBox: click that button
//   saveButton->click();                    // returns once both dialogs are answered
//   QCOMPARE(answers.seen(), (QStringList{"Save Profile | Profile name: | Home",
//                                         "Overwrite Profile | Profile \"Home\" ..."}));
//   QVERIFY(answers.allUsed());
class ModalAnswerer : public QObject
{
    Q_OBJECT
public:
    explicit ModalAnswerer(QObject *parent = nullptr);

    void enterText(const QString &text);
    // Rejects the next dialog: Cancel in an input dialog, a message box closed unanswered.
    void cancel();
    void press(QMessageBox::StandardButton button);

    // Every dialog met, in order: "<title> | <label> | <initial text>" for an input dialog,
    // "<title> | <text>" for a message box.
    QStringList seen() const { return m_seen; }
    bool allUsed() const { return m_answers.isEmpty(); }

private:
    enum class Kind { Text, Cancel, Button };
    struct Answer
    {
        Kind kind;
        QString text;
        QMessageBox::StandardButton button = QMessageBox::NoButton;
    };

    void poll();
    bool apply(QWidget *dialog, const Answer &answer);

    QTimer m_timer;
    QList<Answer> m_answers;
    QList<QPointer<QWidget>> m_answered;
    QStringList m_seen;
};
