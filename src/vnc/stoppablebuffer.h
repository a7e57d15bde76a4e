#pragma once

#include <QByteArray>
#include <QIODevice>

#include <functional>

// Bytes in memory read as a device, a small piece at a time, that reads as ended as soon
// as stopped() holds. A decoder that reads from it cannot be interrupted, but can be
// starved: it then meets the end of its data and finishes soon.
class StoppableBuffer : public QIODevice
{
public:
    StoppableBuffer(const QByteArray &bytes, std::function<bool()> stopped, QObject *parent = nullptr);

    qint64 size() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    QByteArray bytes;
    std::function<bool()> stopped;
};
