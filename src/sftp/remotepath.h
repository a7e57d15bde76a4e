#pragma once

#include <QString>

// A name inside a remote folder; the server's paths always use "/".
inline QString joinRemotePath(const QString &dir, const QString &name)
{
    return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
}
