#pragma once

#include "vncview.h"

#include <functional>

// The program's view, telling when a paint has ended.
class PaintTimedView : public VncView
{
public:
    explicit PaintTimedView(std::function<void()> painted, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::function<void()> m_painted;
};
