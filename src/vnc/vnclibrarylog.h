#pragma once

#include <QString>

#include <functional>

// Sends libvncclient's own messages (why a connect failed, what the server offered) to the
// log file, where a desktop user can read them, instead of standard error. The library
// keeps one pair of hooks for the whole process: installed once, safe from any thread.
void routeVncLibraryLog();

// How many messages the library has logged from the calling thread so far: whether it said
// why a call on that thread failed.
int vncLibraryMessagesOnThisThread();

// The library's last message logged from the calling thread (empty before the first).
QString vncLibraryLastMessageOnThisThread();

// While quiet() holds, the library's messages on the calling thread are not logged nor
// counted: what it says of a connection that we cut ourselves ("VNC server closed
// connection", "write") would not be so.
void setVncLibraryQuietOnThisThread(std::function<bool()> quiet);
