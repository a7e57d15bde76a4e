// A program with a tunnelled session that a test can kill: starts one tunnel from its main
// thread, as the window does from the GUI thread, prints "up PORT" and runs until killed.
//
//   tunneldriver SSH_HOST SSH_PORT SSH_USER KEY_PATH REMOTE_PORT
#include "sshtunnel.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 6) {
        std::fprintf(stderr, "usage: tunneldriver SSH_HOST SSH_PORT SSH_USER KEY_PATH REMOTE_PORT\n");
        return 2;
    }
    SshTunnel tunnel;
    int localPort = 0;
    QString error;
    if (!tunnel.start(args[1], args[2].toInt(), args[3], args[4], QStringLiteral("127.0.0.1"), args[5].toInt(),
                      &localPort, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::printf("up %d\n", localPort);
    std::fflush(stdout);
    return app.exec();
}
