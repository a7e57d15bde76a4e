#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QList>

#include <functional>

// Bytes in memory read as a device, a piece at a time, where no further piece is handed
// out once stopped() holds. A decoder that reads from it cannot be interrupted, but can be
// starved: it then meets the end of its data and finishes soon. A piece ends at each of
// the given offsets (where the work that a few bytes may cost begins, as a JPEG's scans)
// and is never longer than a few hundred KB.
//
// A QBuffer, so that Qt's JPEG reader takes each piece in place, however large: from any
// other device it copies 4 KB at a time, too little for libjpeg-turbo's fast Huffman path.
class StoppableBuffer : public QBuffer
{
public:
    StoppableBuffer(const QByteArray &bytes, QList<int> pieceEnds, std::function<bool()> stopped,
                    QObject *parent = nullptr);

    bool seek(qint64 pos) override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    bool handOutNextPiece();

    QByteArray bytes;
    QList<int> pieceEnds;
    qsizetype nextPieceEnd = 0;
    std::function<bool()> stopped;
};
