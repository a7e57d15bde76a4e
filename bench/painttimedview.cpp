/*
 * Forwards each paint to VncView first, then calls the callback, so the callback runs only after
 * the view's own painting has ended.
 */
#include "painttimedview.h"

PaintTimedView::PaintTimedView(std::function<void()> painted, QWidget *parent)
    : VncView(parent), m_painted(std::move(painted))
{
}

void PaintTimedView::paintEvent(QPaintEvent *event)
{
    VncView::paintEvent(event);
    m_painted();
}
