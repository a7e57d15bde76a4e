#pragma once

#include <QString>

// The key path as every SSH user of it reads the SSH bar's text: trimmed, and a leading
// "~" or "~/" standing for the home folder, as a shell would read it. Other text, "~user"
// included, stays as it is.
QString expandKeyPath(const QString &typed);
