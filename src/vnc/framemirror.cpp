#include "framemirror.h"

#include <atomic>
#include <cstring>

namespace {

// One image for the GUI to show, one to write the next frame into.
constexpr size_t maxBuffers = 2;

// Copies count pixels, setting their alpha: the library leaves the top byte unset, and
// frames are opaque. In blocks through a local buffer, which the compiler vectorises.
void copyOpaque(const uchar *src, uchar *dst, int count)
{
    constexpr int block = 8;
    quint32 pixels[block];
    int done = 0;
    for (; done + block <= count; done += block) {
        memcpy(pixels, src + done * 4, sizeof pixels);
        for (quint32 &pixel : pixels)
            pixel |= 0xFF000000u;
        memcpy(dst + done * 4, pixels, sizeof pixels);
    }
    for (; done < count; ++done) {
        memcpy(pixels, src + done * 4, 4);
        pixels[0] |= 0xFF000000u;
        memcpy(dst + done * 4, pixels, 4);
    }
}

} // namespace

QSize FrameMirror::size() const
{
    return buffers.empty() ? QSize() : buffers.front().image.size();
}

bool FrameMirror::reset(int w, int h)
{
    clear();
    QImage fresh(w, h, QImage::Format_ARGB32);
    if (fresh.isNull())
        return false;
    fresh.fill(Qt::black);
    buffers.push_back({fresh, QRegion()});
    return true;
}

void FrameMirror::clear()
{
    buffers.clear();
    newest = 0;
    sinceLastFrame = QRegion();
}

void FrameMirror::markChanged(const QRect &rect)
{
    for (Buffer &buffer : buffers)
        buffer.stale += rect;
    sinceLastFrame += rect;
}

QImage FrameMirror::frame(const uchar *source, QRegion *changed)
{
    Buffer *buffer = writableBuffer();
    if (!buffer)
        return QImage();
    copyStale(buffer, source);
    newest = size_t(buffer - buffers.data());
    *changed = std::move(sinceLastFrame);
    sinceLastFrame = QRegion();
    return buffer->image;
}

// The newest image if nobody else holds it, else another one nobody holds, else a new
// copy of the newest (the GUI shows one image; a caller that keeps old frames keeps
// theirs).
FrameMirror::Buffer *FrameMirror::writableBuffer()
{
    if (buffers.empty())
        return nullptr;
    Buffer *found = nullptr;
    if (buffers[newest].image.isDetached()) {
        found = &buffers[newest];
    } else {
        for (Buffer &buffer : buffers) {
            if (buffer.image.isDetached())
                found = &buffer;
        }
    }
    if (found) {
        // The GUI thread's last reads of it come before its release of the image.
        std::atomic_thread_fence(std::memory_order_acquire);
        return found;
    }

    Buffer copy{buffers[newest].image.copy(), buffers[newest].stale};
    if (copy.image.isNull())
        return nullptr;
    if (buffers.size() < maxBuffers) {
        buffers.push_back(std::move(copy));
        return &buffers.back();
    }
    const size_t older = newest == 0 ? 1 : 0;
    buffers[older] = std::move(copy);
    return &buffers[older];
}

void FrameMirror::copyStale(Buffer *buffer, const uchar *source)
{
    QImage &image = buffer->image;
    const qsizetype sourceStride = qsizetype(image.width()) * 4;
    const qsizetype stride = image.bytesPerLine();
    uchar *bits = image.bits();
    for (const QRect &rect : buffer->stale) {
        const qsizetype offset = qsizetype(rect.left()) * 4;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            copyOpaque(source + y * sourceStride + offset, bits + y * stride + offset, rect.width());
    }
    buffer->stale = QRegion();
}
