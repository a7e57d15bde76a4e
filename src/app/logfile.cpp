#include "logfile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QTextStream>
#include <QTime>

namespace {
// One mutex for the whole process: the GUI thread and the VNC thread both write lines.
QMutex logMutex;
// Created once, never closed: every line is flushed when it is written.
QFile *logFile = nullptr;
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
    out << QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")) << "  " << msg << "\n";
    out.flush();
    logFile->flush();
}
