#pragma once

#include <QImage>
#include <QRegion>

#include <vector>

// The session's mirror of the library's framebuffer, kept in up to two images so that a
// frame reaches the GUI without a copy of the whole screen: the frame is an image that
// the worker no longer writes, and the next frame is made in an image that nobody else
// holds any more, by copying only the area changed since that image was shown last.
class FrameMirror
{
public:
    bool isNull() const { return buffers.empty(); }
    QSize size() const;

    // Starts over with one black w x h image; false when it cannot be had.
    bool reset(int w, int h);
    void clear();

    // A rectangle of the library's framebuffer has changed (already clipped to it).
    void markChanged(const QRect &rect);

    // Brings an image that nobody else holds up to date from the library's framebuffer
    // (size() pixels, 32-bit words, rows without padding; opaque alpha set here) and
    // returns it, with the area that changed since the previous frame. Null when no image
    // can be had.
    QImage frame(const uchar *source, QRegion *changed);

private:
    struct Buffer
    {
        QImage image;
        QRegion stale; // where image differs from the library's framebuffer
    };

    Buffer *writableBuffer();
    static void copyStale(Buffer *buffer, const uchar *source);

    std::vector<Buffer> buffers;
    size_t newest = 0;
    QRegion sinceLastFrame;
};
