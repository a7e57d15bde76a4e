/*
 * Measures the program's own client path inside this process. VncClient's frameReady goes both to
 * the view, which reports every paint to the probe, and to the probe, which reads the marker in
 * each frame. The warm-up and window timers start only on connected. The event loop quits at the
 * window's end, on a disconnect before the probe's result is ok, or when no session comes within
 * 15 s. Every lambda captures run's locals by reference, which holds because QApplication::exec
 * runs inside run.
 */
#include "facadeclientbench.h"

#include "painttimedview.h"
#include "vncclient.h"

#include <QApplication>
#include <QTimer>

StreamResult FacadeClientBench::run(const StreamClientOptions &options)
{
    StreamProbe probe(QStringLiteral("facade"), options.mode);
    QString error;
    bool connected = false;

    VncClient client;
    PaintTimedView view([&probe] { probe.framePainted(); });
    view.setClient(&client);
    view.resize(1000, 700);
    view.show();

    QObject::connect(&client, &VncClient::frameReady, &view, &VncView::setFrame);
    // Null frames are skipped. bytesPerLine / 4 gives the stride in 32-bit pixels, which may
    // exceed the width.
    QObject::connect(&client, &VncClient::frameReady, &view, [&probe](const QImage &frame) {
        if (!frame.isNull())
            probe.frameSeen(reinterpret_cast<const quint32 *>(frame.constBits()), frame.width(),
                            frame.height(), int(frame.bytesPerLine() / 4));
    });
    QObject::connect(&client, &VncClient::connected, &view, [&] {
        connected = true;
        QTimer::singleShot(options.warmupMs, &view, [&] { probe.startWindow(); });
        QTimer::singleShot(options.warmupMs + options.measureMs, &view, [&] {
            probe.endWindow();
            QApplication::quit();
        });
    });
    QObject::connect(&client, &VncClient::disconnected, &view, [&] {
        // A disconnect counts as an error only while the probe's result is not yet ok.
        if (!probe.result().ok) {
            error = QStringLiteral("session ended before the window closed");
            QApplication::quit();
        }
    });
    QTimer::singleShot(15000, &view, [&] {
        if (!connected) {
            error = QStringLiteral("no session within 15 s");
            QApplication::quit();
        }
    });
    client.connectToHost(QStringLiteral("127.0.0.1"), options.port,
                         QString::fromUtf8(options.password), 0);
    QApplication::exec();

    StreamResult result = probe.result();
    result.viewSize = QStringLiteral("%1x%2").arg(view.width()).arg(view.height());
    // The recorded error is kept only when the probe's result is not ok.
    if (!result.ok)
        result.error = error;
    return result;
}
