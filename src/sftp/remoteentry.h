#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// One entry of a remote directory as the listing worker reports it.
struct RemoteEntry
{
    QString name;       // as the server sent it, decoded as UTF-8; never "." or ".."
    // Of a symbolic link, what its target's attributes say; of a dangling one, the link's.
    bool isDir = false; // permissions present and their type bits say directory
    quint64 size = 0;   // the size attribute when present, for folders too
};
