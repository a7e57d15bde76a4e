#pragma once

#include <QtGlobal>

// A 64 x 64 block of 8 x 8 flat cells, each black or white, that carries a frame number
// and the moment of the change it belongs to. Flat cells read at their centre survive
// the lossy (JPEG) rectangles of tight encoding. Pixels are 32-bit words of either
// channel order: only the green byte, which both orders keep in bits 8-15, is read.
class FrameMarker
{
public:
    static constexpr int Cells = 8;
    static constexpr int CellSize = 8;
    static constexpr int Size = Cells * CellSize;

    struct Stamp
    {
        quint32 frame = 0;  // 24 bits
        quint32 timeUs = 0; // nowUs() when the server made the change
    };

    // Paints the block with its top-left corner at pixels; stride in words.
    static void paint(quint32 *pixels, int stride, Stamp stamp);
    // Reads the block at pixels; false when its check byte does not match.
    static bool read(const quint32 *pixels, int stride, Stamp *stamp);
    // Finds the block on a whole screen: at (0, 0), or anywhere on a background that
    // holds no black or white pixels (the moving square).
    static bool find(const quint32 *pixels, int width, int height, int stride, Stamp *stamp);

    // Monotonic clock shared by all processes of the machine, in microseconds; wraps
    // every 71 minutes, so differences are taken modulo 2^32.
    static quint32 nowUs();
    static double ageMs(quint32 timeUs, quint32 nowUs);
};
