#pragma once

#include <QApplication>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

// A temporary home folder for the whole test process. Create it before the application
// object, so that QStandardPaths, QSettings and the SSH code never reach the real home:
// HOME points at it and the XDG base folders are unset (they then fall back below HOME).
//
//   int main(int argc, char **argv)
//   {
//       TestHome home;
//       QApplication app(argc, argv);
//       ...
//   }
//
// MORVIX_TEST_MAIN_WITH_HOME(TestClass) is that main for a Qt Test class.
class TestHome
{
public:
    TestHome();
    ~TestHome();
    TestHome(const TestHome &) = delete;
    TestHome &operator=(const TestHome &) = delete;

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    // path() + "/Downloads", created by the constructor.
    QString downloads() const;

private:
    QTemporaryDir m_dir;
    QByteArray m_oldHome;
};

#define MORVIX_TEST_MAIN_WITH_HOME(TestObject)                                          \
    int main(int argc, char *argv[])                                                    \
    {                                                                                   \
        TestHome home;                                                                  \
        QApplication app(argc, argv);                                                   \
        QTEST_SET_MAIN_SOURCE_PATH                                                      \
        TestObject tc;                                                                  \
        return QTest::qExec(&tc, argc, argv);                                           \
    }
