#pragma once

#include <QString>
#include <QStringList>
#include <QtTest>

class QLabel;
class QProcess;

namespace TestEnv {

// CI=true: a peer that cannot be started is a failure, not a skip.
bool inCi();

// A port of 127.0.0.1 on which nothing listens (bound once, then released).
quint16 closedPort();

// The sockets that a program started now would inherit from this process, as the
// program itself sees them in /proc/self/fd ("socket:[inode]"); "<no child>" when it did
// not run.
QStringList socketsInheritedByChild();

// Whether the label shows its text as it stands, character for character, as a label
// made for plain text shows the same text (rich text would take tags for markup).
bool showsTextLiterally(QLabel *label);

// Ends a started program: terminate, then kill when it has not ended within waitMs.
void endProcess(QProcess &process, int waitMs = 5000);

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 where there is none.
qint64 memoryKiB(const QByteArray &field);
// Starts VmHWM afresh, so that it shows the peak of what follows.
void resetPeakMemory();
// Bytes the process's heap has handed out and not taken back, with or without the
// sanitizer's allocator (whose freed blocks wait in quarantine and still count as resident).
qint64 heapBytesInUse();

} // namespace TestEnv

// Use inside a test function when a real peer (server, daemon, display) is missing.
#define MORVIX_REQUIRE_PEER(ok, what)                                                   \
    do {                                                                                \
        if (!(ok)) {                                                                    \
            const QByteArray morvixMsg = QStringLiteral("peer unavailable: %1").arg(what).toUtf8(); \
            if (TestEnv::inCi())                                                        \
                QFAIL(morvixMsg.constData());                                           \
            QSKIP(morvixMsg.constData());                                               \
        }                                                                               \
    } while (false)
