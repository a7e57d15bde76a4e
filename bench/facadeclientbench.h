#pragma once

#include "streamprobe.h"

// The program's own path: the VncClient facade and its worker thread on a Qt event loop,
// with a 1000 x 700 VncView painting every frame it is given, wired as the main window
// wires them. Needs a QApplication.
class FacadeClientBench
{
public:
    static StreamResult run(const StreamClientOptions &options);
};
