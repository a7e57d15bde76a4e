/*
 * Writes a frame number and a microsecond timestamp into a frame as a square grid of black and
 * white cells, and reads them back from received pixels to measure latency. The 64 bits hold 24
 * bits of frame, 32 bits of time and an 8-bit check. Reading samples each cell's centre and
 * accepts only near-black or near-white pixels. find searches the whole image when the block is
 * not at the top left.
 */
#include "framemarker.h"

#include <chrono>

namespace {

constexpr quint32 White = 0x00ffffffu;
constexpr quint32 Black = 0x00000000u;
// The step is half the block size, so a scan on this grid lands inside any block that lies fully
// in the image.
constexpr int ScanStep = FrameMarker::Size / 2;

quint8 checkByte(quint64 payload)
{
    // XOR of the 7 payload bytes, seeded with 0x5a. An all-black block (payload 0) therefore
    // fails, because its check byte would have to be 0x5a and not 0.
    quint8 check = 0x5a;
    for (int i = 0; i < 7; ++i)
        check ^= quint8(payload >> (8 * i));
    return check;
}

int green(quint32 pixel)
{
    return int((pixel >> 8) & 0xff);
}

// A cell pixel: near black or near white in every channel.
bool isCellPixel(quint32 pixel)
{
    const int r = int(pixel & 0xff);
    const int g = green(pixel);
    const int b = int((pixel >> 16) & 0xff);
    // The thresholds tolerate some colour drift, but a mid-grey pixel rejects the whole block.
    const bool dark = r < 0x30 && g < 0x30 && b < 0x30;
    const bool light = r > 0xd0 && g > 0xd0 && b > 0xd0;
    return dark || light;
}

} // namespace

void FrameMarker::paint(quint32 *pixels, int stride, Stamp stamp)
{
    // Frame numbers wrap at 2^24; for example, 0x1234567 is stored as 0x234567.
    const quint64 payload = (quint64(stamp.frame & 0xffffff)) | (quint64(stamp.timeUs) << 24);
    const quint64 bits = payload | (quint64(checkByte(payload)) << 56);
    for (int y = 0; y < Size; ++y) {
        quint32 *row = pixels + qsizetype(y) * stride;
        for (int x = 0; x < Size; ++x) {
            // Bits fill the cells row by row: the cell at row r, column c carries bit r * Cells +
            // c.
            const int bit = (y / CellSize) * Cells + x / CellSize;
            row[x] = (bits >> bit) & 1 ? White : Black;
        }
    }
}

bool FrameMarker::read(const quint32 *pixels, int stride, Stamp *stamp)
{
    quint64 bits = 0;
    for (int bit = 0; bit < Cells * Cells; ++bit) {
        const int x = (bit % Cells) * CellSize + CellSize / 2;
        const int y = (bit / Cells) * CellSize + CellSize / 2;
        const quint32 pixel = pixels[qsizetype(y) * stride + x];
        if (!isCellPixel(pixel))
            return false;
        // Only green decides a bit, at the midpoint 0x80.
        if (green(pixel) >= 0x80)
            bits |= quint64(1) << bit;
    }
    const quint64 payload = bits & ((quint64(1) << 56) - 1);
    if (checkByte(payload) != quint8(bits >> 56))
        return false;
    stamp->frame = quint32(payload & 0xffffff);
    stamp->timeUs = quint32(payload >> 24);
    return true;
}

bool FrameMarker::find(const quint32 *pixels, int width, int height, int stride, Stamp *stamp)
{
    if (width < Size || height < Size)
        return false;
    // The fast path tries a block at the image's top-left corner first.
    if (read(pixels, stride, stamp))
        return true;
    // A grid finer than the block hits it somewhere; walk from there to its corner.
    for (int y = 0; y < height; y += ScanStep) {
        const quint32 *row = pixels + qsizetype(y) * stride;
        for (int x = 0; x < width; x += ScanStep) {
            if (!isCellPixel(row[x]))
                continue;
            int left = x;
            // The walk goes left along the row and then up the block's left column, stopping at
            // the first non-cell pixel.
            while (left > 0 && isCellPixel(row[left - 1]))
                --left;
            int top = y;
            while (top > 0 && isCellPixel(pixels[qsizetype(top - 1) * stride + left]))
                --top;
            // The corner found must leave room for a whole block inside the image before read
            // samples it.
            if (left + Size <= width && top + Size <= height
                && read(pixels + qsizetype(top) * stride + left, stride, stamp))
                return true;
        }
    }
    return false;
}

quint32 FrameMarker::nowUs()
{
    using namespace std::chrono;
    // Truncated to 32 bits, the value wraps every 2^32 µs, about 71.6 minutes.
    return quint32(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

double FrameMarker::ageMs(quint32 timeUs, quint32 nowUs)
{
    // Unsigned subtraction survives the wrap. For example, time 0xFFFFFF00 and now 0x100 give
    // 0x200, which is 512 µs or 0.512 ms.
    return double(quint32(nowUs - timeUs)) / 1000.0;
}
