/*
 * Answers modal dialogs from a timer that ticks every 10 ms. On each tick, poll() takes the active
 * modal widget and, if it is a new visible dialog, applies the first queued answer to it through
 * apply(). When no answer is queued or the answer's kind does not fit the dialog, dismiss()
 * rejects the dialog instead. Each dialog met is added to the seen list, prefixed "unexpected: "
 * when dismissed.
 */
#include "modalanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QInputDialog>

namespace {

// Cancel in an input dialog, a closed message box: neither counts as an accepting answer.
void dismiss(QWidget *dialog)
{
    if (auto *box = qobject_cast<QMessageBox *>(dialog))
        box->done(QMessageBox::Cancel);
    else if (auto *plain = qobject_cast<QDialog *>(dialog))
        plain->reject();
    else
        dialog->close();
}

} // namespace

ModalAnswerer::ModalAnswerer(QObject *parent)
    : QObject(parent)
{
    // Runs inside the dialogs' own event loops.
    connect(&m_timer, &QTimer::timeout, this, &ModalAnswerer::poll);
    m_timer.start(10);
}

void ModalAnswerer::enterText(const QString &text)
{
    m_answers.append({Kind::Text, text});
}

void ModalAnswerer::cancel()
{
    m_answers.append({Kind::Cancel, QString()});
}

void ModalAnswerer::press(QMessageBox::StandardButton button)
{
    m_answers.append({Kind::Button, QString(), button});
}

void ModalAnswerer::poll()
{
    QWidget *dialog = QApplication::activeModalWidget();
    // Each dialog is handled at most once, because later ticks may still see it while it closes.
    // The QPointer entries turn null when a dialog is destroyed, so a new dialog at a reused
    // address is not taken for an old one.
    if (!dialog || !dialog->isVisible() || m_answered.contains(dialog))
        return;
    m_answered.append(dialog);

    QString caption = dialog->windowTitle() + QStringLiteral(" | ");
    if (auto *input = qobject_cast<QInputDialog *>(dialog))
        caption += input->labelText() + QStringLiteral(" | ") + input->textValue();
    else if (auto *box = qobject_cast<QMessageBox *>(dialog))
        caption += box->text();

    // An answer leaves the queue only when it fits, so a mismatched answer stays first and is
    // offered to the next dialog.
    if (m_answers.isEmpty() || !apply(dialog, m_answers.first())) {
        m_seen.append(QStringLiteral("unexpected: ") + caption);
        dismiss(dialog);
        return;
    }
    m_answers.removeFirst();
    m_seen.append(caption);
}

bool ModalAnswerer::apply(QWidget *dialog, const Answer &answer)
{
    auto *input = qobject_cast<QInputDialog *>(dialog);
    auto *box = qobject_cast<QMessageBox *>(dialog);
    switch (answer.kind) {
    case Kind::Text:
        if (!input)
            return false;
        input->setTextValue(answer.text);
        input->accept();
        return true;
    case Kind::Cancel:
        if (!box && !input)
            return false;
        dismiss(dialog);
        return true;
    case Kind::Button:
        if (!box || !box->button(answer.button))
            return false;
        box->button(answer.button)->click();
        return true;
    }
    return false;
}
