#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QRect>
#include <QSize>

#include <memory>

// A real RFB server (LibVNCServer) on 127.0.0.1, driven by a test on the GUI thread.
//
//   TestRfbServer server;
//   MORVIX_REQUIRE_PEER(server.start(64, 48, "secret"), "RFB test server");
//   client.connectToHost("127.0.0.1", server.port(), "secret", 0);
//   server.fillRect(QRect(0, 0, 8, 8), qRgb(255, 0, 0));   // sent with the next update
//   QVERIFY(server.waitForPointerEvents(1));
//
// The server runs its own loop thread (rfbProcessEvents). Every method here runs its work
// on that thread and returns when it is done, so the calls are ordered and thread-safe.
// The wait* methods keep the calling thread's event loop running (QTest::qWait), so
// queued signals of the code under test still arrive while a test waits.
// Pixels are given and returned as QRgb / ARGB32; the server ignores alpha.
class TestRfbServer
{
public:
    struct PointerEvent
    {
        int x;
        int y;
        int mask;
    };
    struct KeyEvent
    {
        quint32 keysym;
        bool down;
    };

    TestRfbServer();
    ~TestRfbServer(); // stop()
    TestRfbServer(const TestRfbServer &) = delete;
    TestRfbServer &operator=(const TestRfbServer &) = delete;

    // Listens on a free port of 127.0.0.1 only. The framebuffer starts black. With a
    // password the server asks for VNC authentication, without one it asks for none.
    bool start(int width, int height, const QByteArray &password = QByteArray());
    // Closes every client and the listening socket, joins the loop thread. Idempotent.
    void stop();
    bool isRunning() const;
    quint16 port() const;
    QSize size() const;

    // Framebuffer changes; each marks its area modified, so clients get it as an update.
    void fill(QRgb color);
    void fillRect(const QRect &rect, QRgb color); // clipped to the framebuffer
    void setPixel(int x, int y, QRgb color);
    void setImage(const QImage &image, const QPoint &topLeft = QPoint(0, 0)); // clipped
    // The server's framebuffer as ARGB32, alpha 0xFF (what a client should show).
    QImage image() const;
    // New black framebuffer of that size; clients get a desktop-size change.
    void resize(int width, int height);

    // From now on the server paints area in a new colour before every serving round, as
    // fast as it serves: a screen that never rests. Stopping returns the last colour.
    void startChanging(const QRect &area);
    QRgb stopChanging();

    // Update requests received from and updates sent to the clients connected now.
    struct UpdateCounts
    {
        int requestsReceived;
        int updatesSent;
    };
    UpdateCounts updateCounts() const;

    // count Bell messages to every client.
    void sendBells(int count);
    // Server cut text to every client, bytes as given (RFB says Latin-1).
    void sendCutText(const QByteArray &bytes);
    // The server closes every client connection; it keeps listening.
    void disconnectClients();

    // Clients connected now / connected ever (a client counts from its TCP accept on).
    int clientCount() const;
    int totalClients() const;
    bool waitForClients(int count, int timeoutMs = 5000) const;
    bool waitForNoClients(int timeoutMs = 5000) const;

    // Everything clients sent, in arrival order; cleared by clearEvents().
    QList<PointerEvent> pointerEvents() const;
    QList<KeyEvent> keyEvents() const;
    QList<QByteArray> cutTexts() const;
    bool waitForPointerEvents(int count, int timeoutMs = 5000) const;
    bool waitForKeyEvents(int count, int timeoutMs = 5000) const;
    bool waitForCutTexts(int count, int timeoutMs = 5000) const;
    void clearEvents();

    struct Private;

private:
    std::unique_ptr<Private> d;
};
