#pragma once

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

// A real Secret Service for the tests: a private D-Bus session bus and gnome-keyring-daemon
// on it, both run from a temporary folder that is their HOME and XDG folders, so no keyring
// of the machine or of the user is touched. The "login" collection is created and unlocked
// with a test password and is the default collection that QtKeychain writes to.
//
//   int main(int argc, char **argv)
//   {
//       TestHome home;
//       SecretServiceFixture keyring;          // before anything in the process uses D-Bus
//       QString why;
//       const bool up = keyring.start(&why);   // exports DBUS_SESSION_BUS_ADDRESS
//       QApplication app(argc, argv);
//       ...                                    // MORVIX_REQUIRE_PEER(up, why) in the tests
//   }
//
// One fixture per test process, started before the first credential job: the library
// keeps its first bus connection for the life of the process. The bus loads no service
// files, so nothing is started on demand and a call to a missing name fails at once.
// start() and stop() need no application object; flushJobs() runs the event loop.
class SecretServiceFixture
{
public:
    SecretServiceFixture();
    ~SecretServiceFixture();

    SecretServiceFixture(const SecretServiceFixture &) = delete;
    SecretServiceFixture &operator=(const SecretServiceFixture &) = delete;

    // Starts the bus and the keyring daemon, waits (bounded) until a test entry can be
    // stored and read back, and points this process's DBUS_SESSION_BUS_ADDRESS at the bus.
    // Returns false with the reason on failure (for MORVIX_REQUIRE_PEER).
    bool start(QString *error = nullptr);
    // TERM to both daemons, KILL after a bounded wait; restores DBUS_SESSION_BUS_ADDRESS.
    // Also run by the destructor.
    void stop();
    bool isRunning() const;

    QString busAddress() const { return m_address; }
    // The daemons' HOME; the keyrings lie in its .local/share/keyrings.
    QString dir() const { return m_dir.path(); }

    // Entries as QtKeychain keeps them (service and key), read and written with secret-tool,
    // apart from the code under test. lookup() gives nullopt when there is no such entry.
    std::optional<QString> lookup(const QString &service, const QString &key) const;
    bool store(const QString &service, const QString &key, const QString &secret) const;
    bool remove(const QString &service, const QString &key) const;
    // Every entry of the service, key to secret; nullopt when the search itself failed.
    std::optional<QMap<QString, QString>> entries(const QString &service) const;

    // QtKeychain runs its jobs one at a time in the order they were started: this starts
    // one more (a read of an entry that does not exist) and waits, bounded, for it to
    // report, so that every job started before has reported and its handler has run.
    static bool flushJobs(int timeoutMs = 10000);

private:
    bool startBus(QString *error);
    bool startKeyring(QString *error);
    bool waitUntilUsable(QString *error);
    // Runs secret-tool with the arguments (and stdin), bounded; false unless it exits 0.
    bool secretTool(const QStringList &args, const QByteArray &input = QByteArray(),
                    QByteArray *output = nullptr,
                    QProcess::ProcessChannelMode mode = QProcess::SeparateChannels) const;
    QProcessEnvironment daemonEnvironment() const;

    QTemporaryDir m_dir;
    QProcess m_bus;
    QProcess m_keyring;
    QString m_address;
    QByteArray m_oldAddress;
    bool m_hadAddress = false;
    bool m_exported = false;
};
