#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

// How fast a line takes a transfer, from its running byte count: the bytes of the last
// one to two seconds over their time.
class LineRate
{
public:
    LineRate();

    // The count of bytes the line has taken so far, at this moment.
    void note(qint64 total);
    // What the line takes in ms at the rate seen lately, within [least, most]; least
    // while nothing has been seen.
    qint64 bytesWithin(qint64 ms, qint64 least, qint64 most) const;

private:
    struct Mark
    {
        qint64 ms = 0;
        qint64 total = 0;
    };

    QElapsedTimer m_clock;
    Mark m_from;   // the rate is measured from here: 1 to 2 s back, or the start
    Mark m_recent; // becomes m_from once it is a second old
    Mark m_now;
};
