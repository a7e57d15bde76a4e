/*
 * Gathers one stream client's figures. frameSeen reads the marker of each frame handed over and
 * records how old its change is. framePainted records that age again when the last seen frame is
 * painted. startWindow and endWindow bound the counted span and fold the counts into m_result.
 * Frames before the window still update m_current, so the window starts from the newest frame
 * number. result can be called at any time and adds peak memory.
 */
#include "streamprobe.h"

#include "processusage.h"

#include <algorithm>
#include <cmath>

StreamProbe::StreamProbe(const QString &client, const QString &mode)
{
    m_result.client = client;
    m_result.mode = mode;
    // Room for 65536 samples is reserved so that the vectors do not reallocate while measuring;
    // more samples still fit by growing.
    m_frameLatencies.reserve(1 << 16);
    m_paintLatencies.reserve(1 << 16);
}

void StreamProbe::startWindow()
{
    // Updates are counted from the server's frame numbers, so changes the client never saw still
    // count.
    m_frameAtStart = m_current.frame;
    m_cpuAtStart = ProcessUsage::cpuSeconds();
    m_window.start();
    m_measuring = true;
}

void StreamProbe::endWindow()
{
    // A second call, or a call without startWindow, changes nothing.
    if (!m_measuring)
        return;
    m_measuring = false;
    StreamResult &r = m_result;
    r.windowSeconds = double(m_window.nsecsElapsed()) / 1e9;
    r.cpuSeconds = ProcessUsage::cpuSeconds() - m_cpuAtStart;
    // The frame numbers are subtracted as quint32 before conversion: from frame 100 to frame 400
    // in a 10 s window gives 30 updates per second.
    const double updates = double(m_current.frame - m_frameAtStart);
    r.updatesPerSecond = updates / r.windowSeconds;
    r.framesDeliveredPerSecond = m_delivered / r.windowSeconds;
    r.framesPaintedPerSecond = m_painted / r.windowSeconds;
    r.frameLatencyP50Ms = percentile(m_frameLatencies, 0.50);
    r.frameLatencyP95Ms = percentile(m_frameLatencies, 0.95);
    r.paintLatencyP50Ms = percentile(m_paintLatencies, 0.50);
    r.paintLatencyP95Ms = percentile(m_paintLatencies, 0.95);
    r.latencySamples = int(m_frameLatencies.size());
    r.paintSamples = int(m_paintLatencies.size());
    // For example, 0.6 CPU seconds over 300 updates gives 0.2 s per 100 updates.
    r.cpuPer100Updates = updates > 0 ? r.cpuSeconds / updates * 100.0 : 0;
    r.cpuPercentOfCore = r.cpuSeconds / r.windowSeconds * 100.0;
    r.ok = true;
}

void StreamProbe::frameSeen(const quint32 *pixels, int width, int height, int stride)
{
    const quint32 now = FrameMarker::nowUs();
    FrameMarker::Stamp stamp;
    if (!FrameMarker::find(pixels, width, height, stride, &stamp)) {
        // Frames whose marker cannot be read are counted only inside the window and leave
        // m_current unchanged.
        if (m_measuring)
            ++m_result.unreadFrames;
        return;
    }
    m_current = stamp;
    m_hasFrame = true;
    if (!m_measuring)
        return;
    ++m_delivered;
    // A frame handed over again counts as delivered, but its age is recorded once, at its first
    // sighting.
    if (stamp.frame != m_lastTimedFrame) {
        m_lastTimedFrame = stamp.frame;
        m_frameLatencies.push_back(FrameMarker::ageMs(stamp.timeUs, now));
    }
}

void StreamProbe::framePainted()
{
    const quint32 now = FrameMarker::nowUs();
    // Repeated paints of the same frame are ignored; the starting value 0xffffffff can never equal
    // a 24-bit frame number.
    if (!m_hasFrame || m_current.frame == m_lastPaintedFrame)
        return;
    m_lastPaintedFrame = m_current.frame;
    if (!m_measuring)
        return;
    ++m_painted;
    m_paintLatencies.push_back(FrameMarker::ageMs(m_current.timeUs, now));
}

StreamResult StreamProbe::result() const
{
    StreamResult r = m_result;
    r.peakRssMiB = double(ProcessUsage::peakRssKiB()) / 1024.0;
    return r;
}

// Nearest rank; 0 without samples.
double StreamProbe::percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // The vector is a copy, so sorting leaves the members untouched. With 10 values, p 0.95 gives
    // rank ceil(9.5) = 10, which is index 9, and p 0.5 gives rank 5, which is index 4.
    const size_t rank = size_t(std::ceil(p * double(values.size())));
    return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}
