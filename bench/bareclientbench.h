#pragma once

#include "streamprobe.h"

// The library's own limit: libvncclient in a tight WaitForMessage / HandleRFBServerMessage
// loop whose update callbacks only count, with the program's pixel format and defaults.
class BareClientBench
{
public:
    static StreamResult run(const StreamClientOptions &options);
};
