#pragma once

#include <QtGlobal>

// Who listens for connections to 127.0.0.1 at a port, read from the system's own table of
// sockets. Reading the table binds and connects nothing, so it can neither take the port
// from the program about to listen on it nor reach whatever listens there.
enum class LoopbackListener {
    None,    // nothing listens there
    Process, // the given process listens there, and nobody else
    Other,   // another process listens there, alone or beside the given one
    Unknown, // the system could not be asked
};

// A listener on the wildcard address counts too: it takes 127.0.0.1's connections when
// nothing more specific is there. pid 0 names no process, so every listener is Other.
LoopbackListener loopbackListenerOf(quint16 port, qint64 pid);
