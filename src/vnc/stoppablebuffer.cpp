#include "stoppablebuffer.h"

namespace {

// The longest piece: a few milliseconds of decoding, while the decoder's fast path falls
// back only within the last few KB of each piece.
constexpr qint64 maxPieceBytes = 256 * 1024;

} // namespace

StoppableBuffer::StoppableBuffer(const QByteArray &bytes, QList<int> pieceEnds,
                                 std::function<bool()> stopped, QObject *parent)
    : QBuffer(parent),
      bytes(bytes),
      pieceEnds(std::move(pieceEnds)),
      stopped(std::move(stopped))
{
    handOutNextPiece();
}

// Qt's JPEG reader takes what the buffer holds from the position on and then seeks to its
// end: that is when the next piece is due.
bool StoppableBuffer::seek(qint64 pos)
{
    if (!QBuffer::seek(pos))
        return false;
    if (pos >= buffer().size())
        handOutNextPiece();
    return true;
}

qint64 StoppableBuffer::readData(char *data, qint64 maxSize)
{
    if (pos() >= buffer().size() && !handOutNextPiece())
        return 0;
    return QBuffer::readData(data, maxSize);
}

// Makes the buffer one piece longer, without a copy, unless it holds everything or the
// reader is to be stopped.
bool StoppableBuffer::handOutNextPiece()
{
    const qint64 from = buffer().size();
    if (from >= bytes.size() || stopped())
        return false;
    while (nextPieceEnd < pieceEnds.size() && pieceEnds.at(nextPieceEnd) <= from)
        ++nextPieceEnd;
    qint64 to = qMin(from + maxPieceBytes, qint64(bytes.size()));
    if (nextPieceEnd < pieceEnds.size())
        to = qMin(to, qint64(pieceEnds.at(nextPieceEnd)));
    buffer() = QByteArray::fromRawData(bytes.constData(), to);
    return true;
}
