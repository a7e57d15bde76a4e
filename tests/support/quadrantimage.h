#pragma once

#include <QImage>
#include <QPainter>
#include <QRect>

namespace TestEnv {

// Colours of quadrantImage's quarters: top-left, top-right, bottom-left, bottom-right.
inline const QRgb QuadrantColours[4] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(255, 255, 255)};

// Four solid quarters: scaled and placed, each stays recognisable and tells orientation.
inline QImage quadrantImage(const QSize &size)
{
    QImage image(size, QImage::Format_ARGB32);
    QPainter painter(&image);
    const int w = size.width() / 2;
    const int h = size.height() / 2;
    painter.fillRect(0, 0, w, h, QColor(QuadrantColours[0]));
    painter.fillRect(w, 0, size.width() - w, h, QColor(QuadrantColours[1]));
    painter.fillRect(0, h, w, size.height() - h, QColor(QuadrantColours[2]));
    painter.fillRect(w, h, size.width() - w, size.height() - h, QColor(QuadrantColours[3]));
    return image;
}

// Points well inside each quarter of `rect` where quadrantImage drawn into it shows
// QuadrantColours[i] unblended.
inline QList<QPoint> quadrantSamples(const QRect &rect)
{
    const int dx = rect.width() / 4;
    const int dy = rect.height() / 4;
    return {QPoint(rect.left() + dx, rect.top() + dy), QPoint(rect.right() - dx, rect.top() + dy),
            QPoint(rect.left() + dx, rect.bottom() - dy), QPoint(rect.right() - dx, rect.bottom() - dy)};
}

} // namespace TestEnv
