#pragma once

#include <QStringList>

namespace TestEnv {

// The messages that this process wrote to the log file (openLogFile / logLine), time
// stamps cut off, in file order: everything after the last "==== START" header. A message
// that holds line breaks comes back whole.
// Empty when the file does not exist.
QStringList logMessages();

// The same, restricted to messages starting with prefix (e.g. "WORKER").
QStringList logMessages(const QString &prefix);

// Path of the log file as the program computes it.
QString logFilePath();

} // namespace TestEnv
