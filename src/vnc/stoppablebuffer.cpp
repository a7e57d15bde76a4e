#include "stoppablebuffer.h"

#include <cstring>

namespace {

// How much a reader gets between two looks at stopped(). A JPEG scan can cost a pass over
// the whole picture for a few dozen bytes.
constexpr qint64 pieceBytes = 1024;

} // namespace

StoppableBuffer::StoppableBuffer(const QByteArray &bytes, std::function<bool()> stopped, QObject *parent)
    : QIODevice(parent),
      bytes(bytes),
      stopped(std::move(stopped))
{
}

qint64 StoppableBuffer::size() const
{
    return bytes.size();
}

qint64 StoppableBuffer::readData(char *data, qint64 maxSize)
{
    if (stopped())
        return 0;
    const qint64 n = qMin(qMin(maxSize, pieceBytes), bytes.size() - pos());
    if (n <= 0)
        return 0;
    memcpy(data, bytes.constData() + pos(), size_t(n));
    return n;
}

qint64 StoppableBuffer::writeData(const char *, qint64)
{
    return -1;
}
