/*
 * Hands one frame from the VNC thread to the GUI thread under a mutex; told makes only the first
 * offer after a take ask for the GUI to be told.
 */
#include "framehandover.h"

#include <QMutexLocker>

bool FrameHandOver::offer(const QImage &frame, const QRegion &changed)
{
    QMutexLocker lock(&mutex);
    this->frame = frame;
    this->changed += changed;
    const bool tell = !told;
    told = true;
    return tell;
}

void FrameHandOver::reclaim()
{
    QMutexLocker lock(&mutex);
    frame = QImage();
}

QImage FrameHandOver::take(QRegion *changed)
{
    QMutexLocker lock(&mutex);
    told = false;
    QImage taken = std::move(frame);
    frame = QImage();
    // A take that finds no frame leaves the changed area in place for the next frame.
    if (taken.isNull())
        return taken;
    *changed = std::move(this->changed);
    this->changed = QRegion();
    return taken;
}

void FrameHandOver::clear()
{
    QMutexLocker lock(&mutex);
    frame = QImage();
    changed = QRegion();
}
