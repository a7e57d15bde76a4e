/*
 * Gives the process a throwaway HOME: the constructor points HOME at a new temporary folder with a
 * Downloads subfolder and unsets the XDG base variables, and the destructor puts the previous HOME
 * back.
 */
#include "testhome.h"

#include <QDir>
#include <QFile>

namespace {
const char *const xdgHomeVariables[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                        "XDG_STATE_HOME"};
}

TestHome::TestHome()
    : m_dir(QDir::tempPath() + QStringLiteral("/morvix-home-XXXXXX"))
    , m_oldHome(qgetenv("HOME"))
{
    if (!m_dir.isValid())
        return;
    qputenv("HOME", QFile::encodeName(m_dir.path()));
    for (const char *name : xdgHomeVariables)
        qunsetenv(name);
    QDir(m_dir.path()).mkpath(QStringLiteral("Downloads"));
}

TestHome::~TestHome()
{
    qputenv("HOME", m_oldHome);
}

QString TestHome::downloads() const
{
    return m_dir.path() + QStringLiteral("/Downloads");
}
