/*
 * Serves a LibVNCServer screen over a pixel buffer the object owns, changing that buffer according
 * to the mode. The constructor fills the buffer, and for FullChange a gradient too. listen creates
 * the screen and points it at the buffer. run then loops on the calling thread, serving events and
 * painting changes. Each change stamps a FrameMarker and marks its rectangle modified so the
 * library sends it. run uses m_screen, so listen must have succeeded first.
 */
#include "streamserver.h"

#include "framemarker.h"
#include "loopbackrfbscreen.h"

#include <rfb/rfb.h>
// The region header declares its functions without C linkage.
extern "C" {
#include <rfb/rfbregion.h>
}

#include <chrono>
#include <cstdio>

namespace {

constexpr quint32 Background = 0x00606060u;
constexpr int SquareStep = 24;

// Byte-wise sum of two pixels, each channel wrapping on its own.
quint32 addChannels(quint32 a, quint32 b)
{
    // Masking off each byte's top bit lets the low seven bits add with no carry into the next
    // byte; the xor restores the top bits' sum modulo 2. One byte: 0xf0 + 0x20 gives 0x70 + 0x20 =
    // 0x90, then 0x90 ^ 0x80 = 0x10, which is 0x110 wrapped.
    return ((a & 0x7f7f7f7fu) + (b & 0x7f7f7f7fu)) ^ ((a ^ b) & 0x80808080u);
}

} // namespace

StreamServer::StreamServer(Mode mode, int width, int height, int changesPerSecond)
    : m_mode(mode),
      m_width(width),
      m_height(height),
      m_changesPerSecond(changesPerSecond > 0 ? changesPerSecond : 30),
      m_frameBuffer(size_t(width) * size_t(height), Background)
{
    if (mode != Mode::FullChange)
        return;
    // A smooth picture, which a real full-screen change (video, scrolling) resembles.
    m_gradient.resize(m_frameBuffer.size());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Each channel scales its coordinate to 0..254: with width 1920, x = 960 gives red
            // 127. Red takes the low byte, green the next, blue the third.
            const quint32 r = quint32(x * 255 / width);
            const quint32 g = quint32(y * 255 / height);
            const quint32 b = quint32((x + y) * 255 / (width + height));
            m_gradient[size_t(y) * size_t(width) + size_t(x)] = r | (g << 8) | (b << 16);
        }
    }
    paintFullFrame();
}

StreamServer::~StreamServer()
{
    if (!m_screen)
        return;
    rfbShutdownServer(m_screen, TRUE);
    rfbScreenCleanup(m_screen);
}

bool StreamServer::parseMode(const QString &name, Mode *mode)
{
    if (name == QLatin1String("full"))
        *mode = Mode::FullChange;
    else if (name == QLatin1String("square"))
        *mode = Mode::MovingSquare;
    else if (name == QLatin1String("idle"))
        *mode = Mode::Idle;
    else
        return false;
    return true;
}

bool StreamServer::listen(const QByteArray &password)
{
    rfbLogEnable(0);
    rfbSocket sock = LoopbackRfbScreen::listen(&m_port);
    if (sock == RFB_INVALID_SOCKET)
        return false;
    int argc = 1;
    char name[] = "morvix_bench";
    char *argv[] = {name, nullptr};
    m_screen = rfbGetScreen(&argc, argv, m_width, m_height, 8, 3, 4);
    if (!m_screen || m_port == 0) {
        rfbCloseSocket(sock);
        return false;
    }
    // The screen reads the vector's storage directly, so the buffer must never be resized while
    // the screen exists.
    m_screen->frameBuffer = reinterpret_cast<char *>(m_frameBuffer.data());
    m_screen->desktopName = "Morvix bench";
    LoopbackRfbScreen::configure(m_screen);
    if (!password.isEmpty()) {
        m_password = password;
        LoopbackRfbScreen::requirePassword(m_screen, m_passwords, m_password.data());
    }
    rfbInitServer(m_screen);
    LoopbackRfbScreen::adopt(m_screen, sock);
    return true;
}

void StreamServer::run(const std::atomic_bool &stop, std::atomic_bool &statsWanted)
{
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds(1000000 / m_changesPerSecond);
    auto nextChange = Clock::now();
    while (!stop.load()) {
        rfbProcessEvents(m_screen, 1000);
        if (statsWanted.exchange(false))
            printStats();
        if (m_mode == Mode::FullChange) {
            // A new frame is painted only once every client in session has taken the last one.
            // With no client in session nothing is painted. Idle mode never paints.
            if (clientsCaughtUp())
                paintFullFrame();
        } else if (m_mode == Mode::MovingSquare) {
            const auto now = Clock::now();
            if (now >= nextChange) {
                moveSquare();
                // Advancing by the period keeps a fixed rate, e.g. 33333 µs at 30 per second. When
                // the loop falls more than a period behind, the schedule restarts from now, so the
                // square is not moved several times in a row to catch up.
                nextChange += period;
                if (nextChange < now)
                    nextChange = now + period;
            }
        }
    }
}

// Every client in session has been sent everything painted so far.
bool StreamServer::clientsCaughtUp() const
{
    bool any = false;
    rfbClientIteratorPtr it = rfbGetClientIterator(m_screen);
    bool caughtUp = true;
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        if (cl->state != rfbClientRec::RFB_NORMAL)
            continue;
        any = true;
        if (!sraRgnEmpty(cl->modifiedRegion))
            caughtUp = false;
    }
    rfbReleaseClientIterator(it);
    return any && caughtUp;
}

void StreamServer::printStats() const
{
    long updates = 0;
    long requests = 0;
    rfbClientIteratorPtr it = rfbGetClientIterator(m_screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        updates += rfbStatGetMessageCountSent(cl, rfbFramebufferUpdate);
        requests += rfbStatGetMessageCountRcvd(cl, rfbFramebufferUpdateRequest);
    }
    rfbReleaseClientIterator(it);
    printf("STATS %ld %ld\n", updates, requests);
    fflush(stdout);
}

void StreamServer::paintFullFrame()
{
    ++m_frame;
    // Each channel steps by its own amount per frame (3, 5, 7), wrapping at 256: frame 2 gives
    // 0x0e0a06.
    const quint32 offset = ((m_frame * 3) & 0xff) | (((m_frame * 5) & 0xff) << 8)
                           | (((m_frame * 7) & 0xff) << 16);
    quint32 *dst = pixels();
    const quint32 *src = m_gradient.data();
    const size_t count = m_frameBuffer.size();
    for (size_t i = 0; i < count; ++i)
        dst[i] = addChannels(src[i], offset);
    stampAt(0, 0);
    if (m_screen)
        rfbMarkRectAsModified(m_screen, 0, 0, m_width, m_height);
}

void StreamServer::moveSquare()
{
    ++m_frame;
    const int span = m_width - FrameMarker::Size;
    const int rows = (m_height - FrameMarker::Size) / FrameMarker::Size;
    // x wraps at span, and each wrap moves the square down one Size, wrapping at rows. With width
    // 1024 and Size 64, span is 960; frame 50 gives travelled 1200, so x 240 and y 64.
    const int travelled = int(m_frame) * SquareStep;
    const int x = travelled % span;
    const int y = ((travelled / span) % rows) * FrameMarker::Size;
    // -1 means no square yet. The old square is cleared before the new one is stamped, so where
    // they overlap the new one stays.
    if (m_squareX >= 0) {
        for (int r = 0; r < FrameMarker::Size; ++r) {
            quint32 *row = pixels() + size_t(m_squareY + r) * size_t(m_width) + size_t(m_squareX);
            std::fill(row, row + FrameMarker::Size, Background);
        }
        rfbMarkRectAsModified(m_screen, m_squareX, m_squareY, m_squareX + FrameMarker::Size,
                              m_squareY + FrameMarker::Size);
    }
    m_squareX = x;
    m_squareY = y;
    stampAt(x, y);
    rfbMarkRectAsModified(m_screen, x, y, x + FrameMarker::Size, y + FrameMarker::Size);
}

void StreamServer::stampAt(int x, int y)
{
    // Only the frame number's low 24 bits go into the marker, together with the current time.
    FrameMarker::paint(pixels() + size_t(y) * size_t(m_width) + size_t(x), m_width,
                       {m_frame & 0xffffff, FrameMarker::nowUs()});
}
