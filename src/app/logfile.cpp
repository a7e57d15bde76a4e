#include "logfile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QTextStream>
#include <QTime>

#include <algorithm>

namespace {
// One mutex for the whole process: the GUI thread and the VNC thread both write lines.
QMutex logMutex;
// Created once, never closed: every line is flushed when it is written.
QFile *logFile = nullptr;

// Messages carry texts from outside (ssh's standard error with a server's banner, file
// and server names, a desktop's name): each of their line breaks starts a line marked as
// the entry's continuation, so that no such text can pass for an entry of its own, and
// every other control character is written escaped, so that reading the log in a
// terminal runs none of a server's escape sequences.
const char continuationMarker[] = "            | ";

bool isLineBreak(QChar c)
{
    switch (c.unicode()) {
    case '\n':
    case '\r':
    case '\v':
    case '\f':
    case 0x0085: // next line
    case 0x2028: // line separator
    case 0x2029: // paragraph separator
        return true;
    default:
        return false;
    }
}

// C0 but tab, DEL and C1; the line breaks among them are taken first.
bool isEscaped(QChar c)
{
    const char16_t u = c.unicode();
    return (u < 0x20 && u != '\t') || (u >= 0x7f && u <= 0x9f);
}

bool needsRewriting(QChar c)
{
    return isLineBreak(c) || isEscaped(c);
}

QString readableText(const QString &msg)
{
    if (std::none_of(msg.cbegin(), msg.cend(), needsRewriting))
        return msg;
    QString text;
    text.reserve(msg.size() + 32);
    for (qsizetype i = 0; i < msg.size(); ++i) {
        const QChar c = msg.at(i);
        if (isLineBreak(c)) {
            if (c == QLatin1Char('\r') && i + 1 < msg.size() && msg.at(i + 1) == QLatin1Char('\n'))
                ++i; // one break
            text += QLatin1Char('\n');
            text += QLatin1String(continuationMarker);
        } else if (isEscaped(c)) {
            text += QStringLiteral("\\x%1").arg(uint(c.unicode()), 2, 16, QLatin1Char('0'));
        } else {
            text += c;
        }
    }
    return text;
}

} // namespace

void openLogFile()
{
    QMutexLocker lock(&logMutex);
    if (logFile)
        return;

    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QDir().mkpath(dir);
    logFile = new QFile(dir + QStringLiteral("/Morvix.log"));
    logFile->open(QIODevice::Append | QIODevice::Text);

    QTextStream out(logFile);
    out << "\n==== START " << QDateTime::currentDateTime().toString(Qt::ISODate) << " ====\n";
    out.flush();
    logFile->flush();
}

void logLine(const QString &msg)
{
    QMutexLocker lock(&logMutex);
    if (!logFile || !logFile->isOpen())
        return;

    QTextStream out(logFile);
    out << QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")) << "  " << readableText(msg)
        << "\n";
    out.flush();
    logFile->flush();
}
