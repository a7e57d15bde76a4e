#pragma once

#include <QString>
#include <QtTest>

namespace TestEnv {

// CI=true: a peer that cannot be started is a failure, not a skip.
bool inCi();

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
