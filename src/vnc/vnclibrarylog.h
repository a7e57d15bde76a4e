#pragma once

// Sends libvncclient's own messages (why a connect failed, what the server offered) to the
// log file, where a desktop user can read them, instead of standard error. The library
// keeps one pair of hooks for the whole process: installed once, safe from any thread.
void routeVncLibraryLog();

// How many messages the library has logged from the calling thread so far: whether it said
// why a call on that thread failed.
int vncLibraryMessagesOnThisThread();
