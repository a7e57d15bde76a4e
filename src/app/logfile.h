#pragma once

class QString;

// Opens (once per process) the append-only log file and writes the session header.
void openLogFile();

// Appends one time-stamped line; callable from any thread. Dropped while no file is open.
void logLine(const QString &msg);
