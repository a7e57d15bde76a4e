// morvix_bench: the remote-screen stream and SFTP benchmarks.
//
//   morvix_bench [--report FILE] [--no-stream] [--no-sftp] [--sftp-listing-only] [--measure MS] ...
//       runs everything and prints the figures (scripts/bench does this under Xvfb);
//   morvix_bench serve --mode full|square|idle [--rate N] [--password P]
//       the RFB server role: prints "PORT n", serves until its standard input closes;
//   morvix_bench stream-client --client bare|facade --mode M --port N [--password P]
//                              [--warmup MS] [--measure MS]
//       one client role: prints "RESULT {json}".
#include "bareclientbench.h"
#include "benchrunner.h"
#include "facadeclientbench.h"
#include "streamserver.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QJsonDocument>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

// The option takes one argument, shown as "value"; fallback is its default, so args.value returns
// it when the option is absent, and an empty fallback makes toInt() yield 0.
QCommandLineOption valueOption(const char *name, const char *description, const char *fallback = "")
{
    return QCommandLineOption(QLatin1String(name), QLatin1String(description), QStringLiteral("value"),
                              QLatin1String(fallback));
}

int serve(const QCommandLineParser &args)
{
    StreamServer::Mode mode;
    // A mode it cannot parse is a usage error and exits with 2; a failure to listen exits with 1.
    if (!StreamServer::parseMode(args.value(QStringLiteral("mode")), &mode)) {
        fprintf(stderr, "serve: unknown --mode\n");
        return 2;
    }
    // The server screen is always 1920 x 1080; the rate comes from --rate, whose default is 30.
    StreamServer server(mode, 1920, 1080, args.value(QStringLiteral("rate")).toInt());
    if (!server.listen(args.value(QStringLiteral("password")).toUtf8())) {
        fprintf(stderr, "serve: cannot listen on 127.0.0.1\n");
        return 1;
    }
    // The runner reads this line from a pipe to learn where to connect, so it is flushed at once
    // rather than left in stdout's buffer.
    printf("PORT %u\n", unsigned(server.port()));
    fflush(stdout);
    // The runner asks for figures with a line "STATS" and ends the server by closing its
    // standard input.
    std::atomic_bool stop(false);
    std::atomic_bool statsWanted(false);
    // The watcher blocks on standard input so that server.run can keep this thread. Only lines
    // beginning with STATS raise the flag, and any other line is ignored. End of input, or a read
    // error, ends the loop and sets stop.
    std::thread watcher([&stop, &statsWanted] {
        char line[64];
        // A line longer than 63 characters arrives in several pieces; each piece that begins with
        // STATS counts as a request.
        while (fgets(line, sizeof line, stdin)) {
            if (qstrncmp(line, "STATS", 5) == 0)
                statsWanted = true;
        }
        stop = true;
    });
    server.run(stop, statsWanted);
    // join returns only once standard input has closed, because only then does the watcher's loop
    // end.
    watcher.join();
    return 0;
}

int streamClient(const QCommandLineParser &args)
{
    StreamClientOptions options;
    options.mode = args.value(QStringLiteral("mode"));
    // toUInt is cut to 16 bits: 70000 becomes 4464, and a missing --port gives 0.
    options.port = quint16(args.value(QStringLiteral("port")).toUInt());
    options.password = args.value(QStringLiteral("password")).toUtf8();
    options.warmupMs = args.value(QStringLiteral("warmup")).toInt();
    options.measureMs = args.value(QStringLiteral("measure")).toInt();
    // Any other --client value, including none, runs the bare client.
    const bool facade = args.value(QStringLiteral("client")) == QLatin1String("facade");
    const StreamResult result = facade ? FacadeClientBench::run(options) : BareClientBench::run(options);
    // The result goes out as one compact JSON line after "RESULT ", so the reader can take it line
    // by line.
    printf("RESULT %s\n", QJsonDocument(result.toJson()).toJson(QJsonDocument::Compact).constData());
    fflush(stdout);
    // The result is printed even when it is not ok; only the exit code tells the two apart.
    return result.ok ? 0 : 1;
}

int runAll(const QCommandLineParser &args)
{
    BenchRunner::Options options;
    options.reportPath = args.value(QStringLiteral("report"));
    // The three skip flags are inverted here, so a flag that is set turns its part off.
    options.stream = !args.isSet(QStringLiteral("no-stream"));
    options.sftp = !args.isSet(QStringLiteral("no-sftp"));
    options.sftpTransfers = !args.isSet(QStringLiteral("sftp-listing-only"));
    options.listingNames = args.value(QStringLiteral("listing-names")).toInt();
    options.listingDelayMs = args.value(QStringLiteral("listing-delay")).toInt();
    options.warmupMs = args.value(QStringLiteral("warmup")).toInt();
    options.measureMs = args.value(QStringLiteral("measure")).toInt();
    options.squareRate = args.value(QStringLiteral("rate")).toInt();
    // The MiB count is widened to qint64 before the shift so that large sizes do not overflow int:
    // the default 256 gives 268435456 bytes.
    options.sftpBytes = qint64(args.value(QStringLiteral("sftp-mib")).toInt()) << 20;
    options.sftpRounds = args.value(QStringLiteral("sftp-rounds")).toInt();
    return BenchRunner(options).run();
}

} // namespace

int main(int argc, char *argv[])
{
    // The role is argv[1] only when it does not start with '-'; "morvix_bench --report x" has an
    // empty role and runs everything.
    const QString role = argc > 1 && argv[1][0] != '-' ? QString::fromLocal8Bit(argv[1]) : QString();
    bool gui = false;
    // The raw arguments are scanned before any application object exists, because the choice
    // between QApplication and QCoreApplication has to be made first. The scan looks for the word
    // pair "--client facade".
    for (int i = 1; i + 1 < argc; ++i)
        gui = gui || (qstrcmp(argv[i], "--client") == 0 && qstrcmp(argv[i + 1], "facade") == 0);
    // Only the facade client gets a QApplication, which widgets need; every other role runs on
    // QCoreApplication.
    std::unique_ptr<QCoreApplication> app(gui ? new QApplication(argc, argv)
                                              : new QCoreApplication(argc, argv));

    QCommandLineParser args;
    args.addHelpOption();
    args.addPositionalArgument(QStringLiteral("role"), QStringLiteral("serve, stream-client or nothing (run all)"));
    args.addOptions({
        valueOption("mode", "Stream mode: full, square or idle."),
        valueOption("rate", "Changes per second of the moving square.", "30"),
        valueOption("password", "VNC password of the bench server.", "bench"),
        valueOption("client", "Stream client: bare or facade."),
        valueOption("port", "Port of the bench server."),
        valueOption("warmup", "Milliseconds before the measuring window.", "2000"),
        valueOption("measure", "Milliseconds of the measuring window.", "10000"),
        valueOption("report", "Also write the report (Markdown) to this file."),
        valueOption("sftp-mib", "Size of the SFTP file in MiB.", "256"),
        valueOption("sftp-rounds", "Rounds of SFTP transfers and listings.", "3"),
        valueOption("listing-names", "Files, and links, in each folder listed.", "200"),
        valueOption("listing-delay", "Milliseconds each way on the line of the listings.", "50"),
        QCommandLineOption(QStringLiteral("no-stream"), QStringLiteral("Skip the stream benchmarks.")),
        QCommandLineOption(QStringLiteral("no-sftp"), QStringLiteral("Skip the SFTP benchmarks.")),
        QCommandLineOption(QStringLiteral("sftp-listing-only"), QStringLiteral("Of SFTP, run the listings only.")),
    });
    // process prints help, or reports an unknown option, and exits the program before any role
    // runs.
    args.process(*app);

    if (role == QLatin1String("serve"))
        return serve(args);
    if (role == QLatin1String("stream-client"))
        return streamClient(args);
    // A role word other than serve or stream-client exits with 2.
    if (!role.isEmpty()) {
        fprintf(stderr, "unknown role %s\n", qPrintable(role));
        return 2;
    }
    return runAll(args);
}
