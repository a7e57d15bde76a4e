#pragma once

#include <QImage>
#include <QMutex>
#include <QRegion>

// Where a frame waits between the VNC thread and the GUI thread. It holds at most one
// frame: a newer one takes the place of a frame that the GUI has not taken yet, so a
// GUI thread that is busy or blocked never piles frames up.
class FrameHandOver
{
public:
    // Leaves frame for the GUI together with the area in which it differs from the frame
    // that the GUI took before. True when the GUI has to be told: nothing was waiting.
    bool offer(const QImage &frame, const QRegion &changed);
    // Takes back a frame that still waits, so that the VNC thread may bring it up to date
    // and offer it again; its changed area stays.
    void reclaim();
    // The waiting frame (null when none waits) and the area in which it differs from the
    // frame taken before.
    QImage take(QRegion *changed);
    // Drops what waits; the next frame starts afresh.
    void clear();

private:
    QMutex mutex;
    QImage frame;
    QRegion changed;
    bool told = false;
};
