/*
 * Every request takes its number from one counter under one mutex. The worker's count of taken
 * requests, compared with the latest ending disconnect, tells whether its work is cancelled.
 * Shutting the kept socket ends any wait on the server.
 */
#include "sessionrequests.h"

#include <QMutexLocker>

quint64 SessionRequests::addConnect()
{
    QMutexLocker lock(&mutex);
    return ++requestsMade;
}

quint64 SessionRequests::addDisconnect()
{
    QMutexLocker lock(&mutex);
    // Connect 1 then disconnect 2 sets endsBefore to 2: with one request taken, cancelled() holds
    // until takeNext brings it to 2.
    endsBefore = ++requestsMade;
    return endsBefore;
}

quint64 SessionRequests::addFinalDisconnect()
{
    QMutexLocker lock(&mutex);
    return ++requestsMade;
}

void SessionRequests::cutUnlessTaken(quint64 disconnect)
{
    QMutexLocker lock(&mutex);
    if (requestsTaken < disconnect)
        SocketLayer::shutdown(socket);
}

void SessionRequests::abandon()
{
    QMutexLocker lock(&mutex);
    abandoned = true;
    SocketLayer::shutdown(socket);
}

void SessionRequests::takeNext()
{
    QMutexLocker lock(&mutex);
    ++requestsTaken;
}

bool SessionRequests::cancelled() const
{
    QMutexLocker lock(&mutex);
    return requestsTaken < endsBefore;
}

bool SessionRequests::endRequested() const
{
    QMutexLocker lock(&mutex);
    return abandoned || requestsTaken < endsBefore;
}

bool SessionRequests::keepSocket(SocketLayer::Handle kept)
{
    QMutexLocker lock(&mutex);
    // Clearing with InvalidHandle always succeeds.
    if (kept != SocketLayer::InvalidHandle && (abandoned || requestsTaken < endsBefore))
        return false;
    socket = kept;
    return true;
}
