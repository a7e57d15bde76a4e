#pragma once

#include "testhome.h"

#include <QCoreApplication>
#include <QtTest>

// MORVIX_TEST_MAIN_WITH_HOME for tests that need no display: a temporary HOME set before
// anything reads it, and a QCoreApplication.
#define MORVIX_GUILESS_MAIN_WITH_HOME(TestObject)                                       \
    int main(int argc, char *argv[])                                                    \
    {                                                                                   \
        TestHome home;                                                                  \
        QCoreApplication app(argc, argv);                                               \
        QTEST_SET_MAIN_SOURCE_PATH                                                      \
        TestObject tc;                                                                  \
        return QTest::qExec(&tc, argc, argv);                                           \
    }
