#pragma once

#include <QByteArray>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QRgb>

#include <memory>

// An RFB 3.8 server on 127.0.0.1 that plays raw bytes from a script, for the peers a real
// server will not imitate: impossible sizes, rectangles out of bounds, lying length
// fields, a connection cut or stalled at any byte.
//
//   ScriptedRfbServer server(32, 32);                 // the size ServerInit announces
//   server.send(ScriptedRfbServer::update({ScriptedRfbServer::rawRect(QRect(0, 0, 8, 8), red)}));
//   server.closeAt(server.handshakeLength() + 10);    // cut inside that update
//   MORVIX_REQUIRE_PEER(server.start(), "scripted RFB server");
//
// It serves one connection, on a thread of its own: the version exchange, the single
// security type None, ServerInit, then it waits for the client's first update request
// and plays the script. Once the script has been played it goes silent and keeps
// reading until the client closes or stop() is called. Everything the client sends is
// read throughout, so that a close is a clean end of stream and never a reset.
// Set the script and the hooks before start().
class ScriptedRfbServer
{
public:
    explicit ScriptedRfbServer(int width = 32, int height = 32);
    ~ScriptedRfbServer(); // stop()
    ScriptedRfbServer(const ScriptedRfbServer &) = delete;
    ScriptedRfbServer &operator=(const ScriptedRfbServer &) = delete;

    // Script steps, played in order after the handshake.
    void send(const QByteArray &bytes);
    void waitForUpdateRequest(); // until the client has asked for one more update
    void pause(int ms);

    // Hooks. Offsets count every byte the server sends, the greeting's first one being 0.
    void closeAt(qint64 offset);  // sends bytes [0, offset), then closes
    void silentAt(qint64 offset); // sends bytes [0, offset), then sends nothing more
    void resetAt(qint64 offset);  // sends bytes [0, offset), then at once resets the connection
    // Sends bytes [0, offset), then nothing but one TCP urgent byte per interval, which
    // the client's stream skips.
    void urgentAt(qint64 offset, int intervalMs);
    // From there on, bytesPerStep bytes per interval: a crawling server, or a slow link.
    void trickle(int intervalMs, qint64 fromOffset = 0, qint64 bytesPerStep = 1);
    // The name ServerInit gives the desktop, bytes as they go on the wire.
    void setDesktopName(const QByteArray &name);

    bool start(); // listens on a free port of 127.0.0.1
    void stop();  // closes the connection and the listener, joins the thread; idempotent
    quint16 port() const;

    qint64 handshakeLength() const; // the greeting to the end of ServerInit
    qint64 length() const;          // the handshake and every byte of the script

    qint64 bytesSent() const;
    int updateRequests() const;  // FramebufferUpdateRequests received so far
    // The connection is over: the client closed it, or the server reset it.
    bool connectionEnded() const;
    bool waitForConnectionEnded(int timeoutMs = 10000) const;

    // Server messages, bytes as they go on the wire. Pixels are 32-bit little-endian
    // 0x00RRGGBB words, the format that ServerInit announces and the client asks for.
    static QByteArray update(const QList<QByteArray> &rects);
    static QByteArray rawRect(const QRect &rect, QRgb colour);
    static QByteArray copyRect(const QRect &target, const QPoint &source);
    static QByteArray desktopSize(int width, int height);         // pseudo-encoding -223
    static QByteArray extendedDesktopSize(int width, int height); // -308, one screen
    static QByteArray cutText(const QByteArray &text);
    static QByteArray cutTextHeader(quint32 announcedLength); // header only, no text
    static QByteArray rectHeader(int x, int y, int w, int h, qint32 encoding);
    // Tight (7) with JPEG compression: the JPEG's bytes as they are, whatever its size.
    static QByteArray tightJpegRect(const QRect &rect, const QByteArray &jpeg);
    // Tight (7) basic compression with the gradient filter, the filtered pixel bytes sent
    // as they are: the library reads fewer than 12 of them uncompressed, none for a
    // rectangle of no width.
    static QByteArray tightGradientRect(const QRect &rect, const QByteArray &filtered = QByteArray());
    // Zlib (6): one zlib stream of the given bytes, whatever the rectangle's size.
    static QByteArray zlibRect(const QRect &rect, const QByteArray &uncompressed);
    // UltraZip (0xFFFF0009): x counts the subrectangles, height 0; payload as given, nominally LZO.
    static QByteArray ultraZipRect(int subrects, int width, const QByteArray &payload);
    // RichCursor (-239): a w x h shape in one colour, every pixel visible.
    static QByteArray richCursor(int width, int height, QRgb colour);

    struct Private;

private:
    std::unique_ptr<Private> d;
};
