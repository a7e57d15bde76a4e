#pragma once

#include "socketlayer.h"

#include <QMutex>
#include <QtGlobal>

// The connect and disconnect requests that a facade queues to its worker, numbered in the
// order they are made, which is the order the worker runs them in: one request generation
// shared by both threads. A disconnect request ends every request before it. The socket
// that the worker waits on (the one it is connecting, then the session's own) is kept
// here too, so that the facade can shut it down and end any wait on the server at once.
class SessionRequests
{
public:
    // Facade side. Each returns the new request's number.
    quint64 addConnect();
    quint64 addDisconnect();
    // The disconnect request of a facade that goes: ends nothing by itself, see abandon().
    quint64 addFinalDisconnect();
    // Shuts the socket down unless the worker has taken the request numbered `disconnect`
    // by now: it is then stuck on the server, inside a message or a write.
    void cutUnlessTaken(quint64 disconnect);
    // The facade goes: shuts the socket down at once, and lets no socket be kept from now on.
    void abandon();

    // Worker side: a connect request begins, or a disconnect request is done.
    void takeNext();
    // A disconnect request has come after the request the worker runs: it is to end as
    // the user asked, without a failure of its own.
    bool cancelled() const;
    // cancelled(), or the facade has gone: whatever the worker does for it is wasted.
    bool endRequested() const;
    // Keeps socket as the one to shut down (InvalidHandle: none any more). False, and
    // nothing kept, when the request is cancelled or abandoned: the socket is not to be used.
    bool keepSocket(SocketLayer::Handle socket);

private:
    mutable QMutex mutex;
    quint64 requestsMade = 0;
    // The number of the latest disconnect request that ends those before it.
    quint64 endsBefore = 0;
    // Requests the worker has taken: the connect it runs, or the disconnect it has done.
    quint64 requestsTaken = 0;
    bool abandoned = false;
    SocketLayer::Handle socket = SocketLayer::InvalidHandle;
};
