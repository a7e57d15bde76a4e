#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <vector>

struct _rfbScreenInfo;

// An RFB server (LibVNCServer) on 127.0.0.1 that pushes a screen in one of three modes:
//  - FullChange: every pixel changes in every frame, and the next frame is painted as
//    soon as the previous one has gone out, so the client's pace is the only limit;
//  - MovingSquare: a 64 x 64 square moves over a flat background at a fixed rate;
//  - Idle: nothing changes.
// Every change carries a FrameMarker (frame number and time of the change): at (0, 0)
// in FullChange, as the square itself in MovingSquare.
class StreamServer
{
public:
    enum class Mode { FullChange, MovingSquare, Idle };

    StreamServer(Mode mode, int width, int height, int changesPerSecond);
    ~StreamServer();
    StreamServer(const StreamServer &) = delete;
    StreamServer &operator=(const StreamServer &) = delete;

    // Listens on a free port of 127.0.0.1; VNC authentication when a password is given.
    bool listen(const QByteArray &password);
    quint16 port() const { return m_port; }
    // Serves on the calling thread until stop is set. Whenever statsWanted is set, it
    // clears it and prints "STATS <updates sent> <update requests received>", summed
    // over the clients connected, as one line on standard output.
    void run(const std::atomic_bool &stop, std::atomic_bool &statsWanted);

    static bool parseMode(const QString &name, Mode *mode);

private:
    bool clientsCaughtUp() const;
    void printStats() const;
    void paintFullFrame();
    void moveSquare();
    void stampAt(int x, int y);
    quint32 *pixels() { return m_frameBuffer.data(); }

    Mode m_mode;
    int m_width;
    int m_height;
    int m_changesPerSecond;
    _rfbScreenInfo *m_screen = nullptr;
    quint16 m_port = 0;
    QByteArray m_password;
    char *m_passwords[2] = {nullptr, nullptr};
    std::vector<quint32> m_frameBuffer;
    std::vector<quint32> m_gradient;
    quint32 m_frame = 0;
    int m_squareX = -1;
    int m_squareY = -1;
};
