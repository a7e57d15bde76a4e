#pragma once

#include <QString>
#include <QtTest>

namespace TestEnv {

// CI=true: a peer that cannot be started is a failure, not a skip.
bool inCi();

// A port of 127.0.0.1 on which nothing listens (bound once, then released).
quint16 closedPort();

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 where there is none.
qint64 memoryKiB(const QByteArray &field);
// Starts VmHWM afresh, so that it shows the peak of what follows.
void resetPeakMemory();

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
