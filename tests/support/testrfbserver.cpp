/*
 * Runs an in-process libvncserver VNC server for tests, with one loop thread that owns the screen.
 * That thread serves clients, paints an optional changing area and runs closures that the public
 * methods post through run(); each caller waits until its closure has run. Input from clients
 * arrives in library callbacks on that thread and is recorded under eventMutex, where getters and
 * waitFor methods read it from any thread. start() must come first; after stop() the drawing
 * methods do nothing and return defaults.
 */
#include "testrfbserver.h"
#include "loopbackrfbscreen.h"
#include "waituntil.h"

#include <rfb/rfb.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// State shared by the test thread and the loop thread: the task queue and its counters under
// taskMutex, recorded input under eventMutex, and the frame buffer and changing area, which only
// the loop thread touches once the server has started.
struct TestRfbServer::Private
{
    rfbScreenInfoPtr screen = nullptr;
    char *frameBuffer = nullptr;
    QByteArray password;
    // password is a member so that the bytes handed to requirePassword outlive start().
    char *passwordList[2] = {nullptr, nullptr};
    quint16 port = 0;

    std::thread loopThread;
    bool stopping = false; // guarded by taskMutex

    std::mutex taskMutex;
    std::condition_variable taskDone;
    std::deque<std::function<void()>> tasks;
    // Tickets for run(): the nth posted task is done once tasksDone reaches n, since the loop runs
    // tasks in posting order.
    quint64 tasksPosted = 0;
    quint64 tasksDone = 0;

    mutable std::mutex eventMutex;
    QList<PointerEvent> pointers;
    QList<KeyEvent> keys;
    QList<QByteArray> cutTexts;
    // clients counts connections open now; totalClients counts every connection since construction
    // and is not reset by stop().
    int clients = 0;
    int totalClients = 0;

    // Loop thread only.
    QRect changingArea;
    quint32 changes = 0;

    template<typename T>
    T locked(const T &value) const
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        return value;
    }

    // start() sets screenData to this Private, which lets the static callbacks reach it.
    static Private *of(rfbClientPtr cl) { return static_cast<Private *>(cl->screen->screenData); }

    static void onPointer(int mask, int x, int y, rfbClientPtr cl)
    {
        Private *d = of(cl);
        std::lock_guard<std::mutex> lock(d->eventMutex);
        d->pointers.append({x, y, mask});
    }

    static void onKey(rfbBool down, rfbKeySym keysym, rfbClientPtr cl)
    {
        Private *d = of(cl);
        std::lock_guard<std::mutex> lock(d->eventMutex);
        d->keys.append({quint32(keysym), bool(down)});
    }

    static void onCutText(char *text, int len, rfbClientPtr cl)
    {
        Private *d = of(cl);
        std::lock_guard<std::mutex> lock(d->eventMutex);
        d->cutTexts.append(QByteArray(text, len));
    }

    static void onClientGone(rfbClientPtr cl)
    {
        Private *d = of(cl);
        std::lock_guard<std::mutex> lock(d->eventMutex);
        --d->clients;
    }

    // Before every update: no JPEG, so that clients receive the pixels exactly.
    static void onDisplay(rfbClientPtr cl)
    {
        cl->tightQualityLevel = -1;
        cl->turboQualityLevel = -1;
    }

    // Installs the per-client gone hook so that clients drops again when this client leaves.
    static rfbNewClientAction onNewClient(rfbClientPtr cl)
    {
        Private *d = of(cl);
        cl->clientGoneHook = onClientGone;
        std::lock_guard<std::mutex> lock(d->eventMutex);
        ++d->clients;
        ++d->totalClients;
        return RFB_CLIENT_ACCEPT;
    }

    // Each pass paints the next change if an area is animating, serves sockets for up to 1000
    // microseconds, then drains the task queue and wakes the waiters in run(). stopping is checked
    // only after the drain, so tasks posted before stop() still run.
    void loop()
    {
        for (;;) {
            if (!changingArea.isNull())
                paintNextChange();
            rfbProcessEvents(screen, 1000);
            std::unique_lock<std::mutex> lock(taskMutex);
            while (!tasks.empty()) {
                std::function<void()> task = std::move(tasks.front());
                tasks.pop_front();
                // The lock is released while the task runs so other threads can post meanwhile;
                // tasksDone rises only after the task returns.
                lock.unlock();
                task();
                lock.lock();
                ++tasksDone;
            }
            taskDone.notify_all();
            if (stopping)
                return;
        }
    }

    // Runs task on the loop thread and waits for it (bounded: the loop never blocks long).
    void run(std::function<void()> task)
    {
        std::unique_lock<std::mutex> lock(taskMutex);
        // When the server is not running the task is dropped and the caller's result keeps its
        // default: size() gives an invalid QSize and stopChanging() gives 0.
        if (!screen || stopping)
            return;
        tasks.push_back(std::move(task));
        const quint64 ticket = ++tasksPosted;
        // With two callers holding tickets 1 and 2, tasksDone is 1 after the first task, so only
        // the first wait ends.
        taskDone.wait_for(lock, std::chrono::seconds(30), [&] { return tasksDone >= ticket; });
    }

    quint32 toServer(QRgb c) const
    {
        const rfbPixelFormat &f = screen->serverFormat;
        return (quint32(qRed(c)) << f.redShift) | (quint32(qGreen(c)) << f.greenShift)
            | (quint32(qBlue(c)) << f.blueShift);
    }

    // Each channel is masked with its max, so other bits of the pixel are ignored; qRgb makes the
    // result opaque.
    QRgb fromServer(quint32 v) const
    {
        const rfbPixelFormat &f = screen->serverFormat;
        return qRgb((v >> f.redShift) & f.redMax, (v >> f.greenShift) & f.greenMax,
                    (v >> f.blueShift) & f.blueMax);
    }

    // Spreads n over the red, green and blue bytes: n = 1 gives (1, 0, 0) and n = 256 gives (0, 1,
    // 0). Colours repeat only after 2^24 changes.
    static QRgb changeColour(quint32 n) { return qRgb(n & 0xFF, (n >> 8) & 0xFF, (n >> 16) & 0xFF); }

    void paintNextChange()
    {
        const QRgb colour = changeColour(++changes);
        paint(changingArea, [colour](int, int) { return colour; });
    }

    quint32 *pixels() const { return reinterpret_cast<quint32 *>(frameBuffer); }

    // Loop thread only. Writes one pixel per point of rect (clipped) and marks it modified.
    template<typename PixelAt>
    void paint(QRect rect, PixelAt pixelAt)
    {
        // Clipping lets fill() pass a 65536-pixel square and setImage() place images partly off
        // screen; on a 640x480 screen fill paints from 0,0 to 639,479.
        rect &= QRect(0, 0, screen->width, screen->height);
        if (rect.isEmpty())
            return;
        for (int y = rect.top(); y <= rect.bottom(); ++y) {
            quint32 *row = pixels() + qsizetype(y) * screen->width;
            for (int x = rect.left(); x <= rect.right(); ++x)
                row[x] = toServer(pixelAt(x, y));
        }
        // The library takes exclusive end corners while QRect's right() and bottom() are
        // inclusive, so a 1x1 rect at (10, 10) marks 10 to 11.
        rfbMarkRectAsModified(screen, rect.left(), rect.top(), rect.right() + 1, rect.bottom() + 1);
    }

    static char *allocFrameBuffer(int width, int height)
    {
        // The buffer is zeroed, so a new or resized screen starts black; 4 bytes per pixel match
        // the format passed to rfbGetScreen.
        return static_cast<char *>(calloc(size_t(width) * size_t(height), 4));
    }
};

TestRfbServer::TestRfbServer()
    : d(new Private)
{
}

TestRfbServer::~TestRfbServer()
{
    stop();
}

bool TestRfbServer::start(int width, int height, const QByteArray &password)
{
    // A second start() while running fails, as does a non-positive size.
    if (d->screen || width <= 0 || height <= 0)
        return false;

    rfbLogEnable(0);
    rfbSocket listenSock = LoopbackRfbScreen::listen(&d->port);
    if (listenSock == RFB_INVALID_SOCKET)
        return false;

    int argc = 1;
    char name[] = "testrfbserver";
    char *argv[] = {name, nullptr};
    rfbScreenInfoPtr screen = rfbGetScreen(&argc, argv, width, height, 8, 3, 4);
    d->frameBuffer = Private::allocFrameBuffer(width, height);
    if (!screen || !d->frameBuffer || d->port == 0) {
        rfbCloseSocket(listenSock);
        if (screen)
            rfbScreenCleanup(screen);
        free(d->frameBuffer);
        d->frameBuffer = nullptr;
        return false;
    }

    screen->frameBuffer = d->frameBuffer;
    screen->screenData = d.get();
    screen->desktopName = "Morvix test server";
    LoopbackRfbScreen::configure(screen);
    screen->ptrAddEvent = Private::onPointer;
    screen->kbdAddEvent = Private::onKey;
    screen->setXCutText = Private::onCutText;
    screen->newClientHook = Private::onNewClient;
    screen->displayHook = Private::onDisplay;
    if (!password.isEmpty()) {
        d->password = password;
        LoopbackRfbScreen::requirePassword(screen, d->passwordList, d->password.data());
    }
    rfbInitServer(screen);
    LoopbackRfbScreen::adopt(screen, listenSock);

    // screen and stopping are set before the thread starts because loop() reads both; resetting
    // stopping lets a stopped server start again.
    d->screen = screen;
    d->stopping = false;
    d->loopThread = std::thread([this] { d->loop(); });
    return true;
}

void TestRfbServer::stop()
{
    if (!d->screen)
        return;
    {
        std::lock_guard<std::mutex> lock(d->taskMutex);
        // Set under taskMutex because loop() reads it there; the loop ends after its current pass
        // and queue drain.
        d->stopping = true;
    }
    // The thread is joined before shutdown so the library is never used from two threads at once.
    d->loopThread.join();
    rfbShutdownServer(d->screen, TRUE);
    rfbScreenCleanup(d->screen);
    d->screen = nullptr;
    free(d->frameBuffer);
    d->frameBuffer = nullptr;
    d->port = 0;
    std::lock_guard<std::mutex> lock(d->eventMutex);
    d->clients = 0;
}

bool TestRfbServer::isRunning() const
{
    return d->screen != nullptr;
}

quint16 TestRfbServer::port() const
{
    return d->port;
}

QSize TestRfbServer::size() const
{
    QSize result;
    d->run([&] { result = QSize(d->screen->width, d->screen->height); });
    return result;
}

void TestRfbServer::fill(QRgb color)
{
    fillRect(QRect(0, 0, 0x10000, 0x10000), color);
}

void TestRfbServer::fillRect(const QRect &rect, QRgb color)
{
    d->run([&] { d->paint(rect, [color](int, int) { return color; }); });
}

void TestRfbServer::setPixel(int x, int y, QRgb color)
{
    fillRect(QRect(x, y, 1, 1), color);
}

void TestRfbServer::setImage(const QImage &image, const QPoint &topLeft)
{
    // The image is converted on the caller's thread so that pixel() yields QRgb values; the
    // clipping in paint() keeps x - topLeft.x() inside the image.
    const QImage src = image.convertToFormat(QImage::Format_ARGB32);
    d->run([&] {
        d->paint(QRect(topLeft, src.size()),
                 [&](int x, int y) { return src.pixel(x - topLeft.x(), y - topLeft.y()); });
    });
}

QImage TestRfbServer::image() const
{
    QImage result;
    d->run([&] {
        const int w = d->screen->width;
        const int h = d->screen->height;
        result = QImage(w, h, QImage::Format_ARGB32);
        for (int y = 0; y < h; ++y) {
            const quint32 *src = d->pixels() + qsizetype(y) * w;
            QRgb *dst = reinterpret_cast<QRgb *>(result.scanLine(y));
            for (int x = 0; x < w; ++x)
                dst[x] = d->fromServer(src[x]);
        }
    });
    return result;
}

void TestRfbServer::resize(int width, int height)
{
    d->run([&] {
        // The new buffer is handed to the library before the old one is freed, so the loop never
        // reads freed memory; if allocation fails the old size stays.
        char *fresh = Private::allocFrameBuffer(width, height);
        if (!fresh)
            return;
        rfbNewFramebuffer(d->screen, fresh, width, height, 8, 3, 4);
        free(d->frameBuffer);
        d->frameBuffer = fresh;
    });
}

void TestRfbServer::startChanging(const QRect &area)
{
    d->run([&] { d->changingArea = area & QRect(0, 0, d->screen->width, d->screen->height); });
}

QRgb TestRfbServer::stopChanging()
{
    QRgb last = 0;
    d->run([&] {
        // Before any change, changes is 0 and the result is opaque black, qRgb(0, 0, 0).
        d->changingArea = QRect();
        last = Private::changeColour(d->changes);
    });
    return last;
}

TestRfbServer::UpdateCounts TestRfbServer::updateCounts() const
{
    UpdateCounts counts{0, 0};
    d->run([&] {
        // Sums the library's per-client message counts over the clients connected now; counts of
        // clients that have left are not included.
        rfbClientIteratorPtr it = rfbGetClientIterator(d->screen);
        while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
            counts.requestsReceived += rfbStatGetMessageCountRcvd(cl, rfbFramebufferUpdateRequest);
            counts.updatesSent += rfbStatGetMessageCountSent(cl, rfbFramebufferUpdate);
        }
        rfbReleaseClientIterator(it);
    });
    return counts;
}

void TestRfbServer::sendBells(int count)
{
    d->run([&] {
        for (int i = 0; i < count; ++i)
            rfbSendBell(d->screen);
    });
}

void TestRfbServer::sendCutText(const QByteArray &bytes)
{
    QByteArray copy = bytes; // the library takes a non-const buffer
    d->run([&] { rfbSendServerCutText(d->screen, copy.data(), int(copy.size())); });
}

void TestRfbServer::disconnectClients()
{
    d->run([&] {
        rfbClientIteratorPtr it = rfbGetClientIterator(d->screen);
        // clientCount() falls only when onClientGone runs, so tests wait with waitForNoClients().
        while (rfbClientPtr cl = rfbClientIteratorNext(it))
            rfbCloseClient(cl);
        rfbReleaseClientIterator(it);
    });
}

int TestRfbServer::clientCount() const
{
    // Read under eventMutex rather than through run(), so it answers even while the loop thread is
    // busy.
    return d->locked(d->clients);
}

int TestRfbServer::totalClients() const
{
    return d->locked(d->totalClients);
}

bool TestRfbServer::waitForClients(int count, int timeoutMs) const
{
    return TestEnv::waitUntil([&] { return clientCount() >= count; }, timeoutMs);
}

bool TestRfbServer::waitForNoClients(int timeoutMs) const
{
    return TestEnv::waitUntil([&] { return clientCount() == 0; }, timeoutMs);
}

QList<TestRfbServer::PointerEvent> TestRfbServer::pointerEvents() const
{
    return d->locked(d->pointers);
}

QList<TestRfbServer::KeyEvent> TestRfbServer::keyEvents() const
{
    return d->locked(d->keys);
}

QList<QByteArray> TestRfbServer::cutTexts() const
{
    return d->locked(d->cutTexts);
}

bool TestRfbServer::waitForPointerEvents(int count, int timeoutMs) const
{
    return TestEnv::waitUntil([&] { return pointerEvents().size() >= count; }, timeoutMs);
}

bool TestRfbServer::waitForKeyEvents(int count, int timeoutMs) const
{
    return TestEnv::waitUntil([&] { return keyEvents().size() >= count; }, timeoutMs);
}

bool TestRfbServer::waitForCutTexts(int count, int timeoutMs) const
{
    return TestEnv::waitUntil([&] { return cutTexts().size() >= count; }, timeoutMs);
}

void TestRfbServer::clearEvents()
{
    // Only the recorded input is cleared; client counts and update statistics stay.
    std::lock_guard<std::mutex> lock(d->eventMutex);
    d->pointers.clear();
    d->keys.clear();
    d->cutTexts.clear();
}
