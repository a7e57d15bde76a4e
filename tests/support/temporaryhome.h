#pragma once

#include <QTemporaryDir>
#include <QtTest>

#include "testenv.h"

namespace TestEnv {

// Points HOME and the XDG folders at a fresh temporary folder for the whole process, so
// QStandardPaths (log file, settings, ~/.ssh) never reaches the real user's files.
// Call before the application object is made; keep the result alive for the run.
inline QTemporaryDir *useTemporaryHome()
{
    auto *home = new QTemporaryDir;
    const QByteArray path = home->path().toLocal8Bit();
    qputenv("HOME", path);
    qputenv("XDG_DATA_HOME", path + "/.local/share");
    qputenv("XDG_CONFIG_HOME", path + "/.config");
    qputenv("XDG_CACHE_HOME", path + "/.cache");
    return home;
}

} // namespace TestEnv

// QTEST_GUILESS_MAIN with a temporary HOME set before anything reads it.
#define MORVIX_GUILESS_MAIN_WITH_TEMPORARY_HOME(TestObject)                            \
    int main(int argc, char *argv[])                                                    \
    {                                                                                   \
        QScopedPointer<QTemporaryDir> home(TestEnv::useTemporaryHome());                \
        QCoreApplication app(argc, argv);                                               \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                        \
        TestObject tc;                                                                  \
        QTEST_SET_MAIN_SOURCE_PATH                                                      \
        return QTest::qExec(&tc, argc, argv);                                           \
    }
