#pragma once

class QString;

// Opens (once per process) the append-only log file and writes the session header.
void openLogFile();

// Appends one time-stamped entry; callable from any thread. Dropped while no file is open.
// Every line break of msg (\n, \r, \r\n and the like) continues the entry on a line that
// begins with "            | " in place of a time stamp.
void logLine(const QString &msg);
