/*
 * Reads the program's log file back for tests. It splits the file into lines and keeps only what
 * follows the last start header. It strips each line's time stamp and folds continuation lines
 * into the message before them. The prefix overload filters that list.
 */
#include "logfilereader.h"

#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>

namespace TestEnv {

QString logFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
        + QStringLiteral("/Morvix.log");
}

QStringList logMessages()
{
    QFile file(logFilePath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast(); // after the last line's end
    // A stamp is two-digit hours, minutes and seconds with milliseconds, then two spaces, so
    // "12:03:07.250  WORKER up" yields "WORKER up". Lines matching neither a stamp nor the
    // continuation prefix are dropped, and so is a continuation before any message.
    static const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d  "));
    const QString continuation = QStringLiteral("            | ");
    QStringList messages;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("==== START ")))
            messages.clear();
        else if (const auto m = stamp.match(line); m.hasMatch())
            messages.append(line.mid(m.capturedLength()));
        else if (line.startsWith(continuation) && !messages.isEmpty())
            messages.last() += QLatin1Char('\n') + line.mid(continuation.size()); // a message that holds line breaks
    }
    return messages;
}

QStringList logMessages(const QString &prefix)
{
    QStringList result;
    for (const QString &message : logMessages()) {
        if (message.startsWith(prefix))
            result.append(message);
    }
    return result;
}

} // namespace TestEnv
