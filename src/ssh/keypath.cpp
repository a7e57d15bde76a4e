/*
 * Trims a typed key path and turns a leading "~" or "~/" into the home folder.
 */
#include "keypath.h"

#include <QDir>

QString expandKeyPath(const QString &typed)
{
    const QString path = typed.trimmed();
    if (path == QLatin1String("~"))
        return QDir::homePath();
    // mid(1) keeps the slash: "~/.ssh/id" gives the home folder plus "/.ssh/id".
    if (path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}
