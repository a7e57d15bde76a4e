/*
 * Tracks a running byte count against a clock, keeping a start mark one to two seconds old so
 * bytesWithin can scale the recent rate to any span.
 */
#include "linerate.h"

namespace {

constexpr qint64 MarkAgeMs = 1000;

} // namespace

LineRate::LineRate()
{
    m_clock.start();
}

void LineRate::note(qint64 total)
{
    m_now = {m_clock.elapsed(), total};
    if (m_now.ms - m_recent.ms >= MarkAgeMs) {
        m_from = m_recent;
        m_recent = m_now;
    }
}

qint64 LineRate::bytesWithin(qint64 ms, qint64 least, qint64 most) const
{
    const qint64 spanMs = m_now.ms - m_from.ms;
    if (spanMs <= 0 || m_now.total <= m_from.total)
        return least;
    // For example, 300000 bytes over 1500 ms, asked for 1000 ms, gives 200000 before the bounds
    // are applied.
    return qBound(least, (m_now.total - m_from.total) * ms / spanMs, most);
}
