#pragma once

#include <QDeadlineTimer>
#include <QtTest>

namespace TestEnv {

// Keeps the calling thread's event loop running until pred() holds or timeoutMs pass;
// returns whether it held. For fixtures whose waits must not freeze queued signals.
template<typename Pred>
bool waitUntil(Pred pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(5);
    }
    return true;
}

} // namespace TestEnv
