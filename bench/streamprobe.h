#pragma once

#include "framemarker.h"
#include "streamresult.h"

#include <QElapsedTimer>

#include <vector>

// Records what a stream client sees during its measuring window: the frame numbers it
// consumes, how old each change is when it is handed over and when it is painted, and
// the process's CPU time. Runs on one thread; the clients call it as frames come.
class StreamProbe
{
public:
    StreamProbe(const QString &client, const QString &mode);

    void startWindow();
    void endWindow();
    bool measuring() const { return m_measuring; }

    // A frame handed over (a handled update, or a frameReady): reads its marker.
    void frameSeen(const quint32 *pixels, int width, int height, int stride);
    // The frame last seen has just been painted.
    void framePainted();

    StreamResult result() const;

private:
    static double percentile(std::vector<double> values, double p);

    StreamResult m_result;
    bool m_measuring = false;
    bool m_hasFrame = false;
    FrameMarker::Stamp m_current;
    quint32 m_lastTimedFrame = 0xffffffffu;
    quint32 m_lastPaintedFrame = 0xffffffffu;
    quint32 m_frameAtStart = 0;
    int m_delivered = 0;
    int m_painted = 0;
    double m_cpuAtStart = 0;
    QElapsedTimer m_window;
    std::vector<double> m_frameLatencies;
    std::vector<double> m_paintLatencies;
};

// How a client process of the stream benchmark is run.
struct StreamClientOptions
{
    QString mode;
    quint16 port = 0;
    QByteArray password;
    int warmupMs = 2000;
    int measureMs = 10000;
};
