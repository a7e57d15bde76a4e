#!/usr/bin/python3
# An SFTP server, protocol version 3, that sshd runs as its sftp subsystem on stdin and
# stdout. Folders below /endless answer every READDIR with new names and never with the
# end; below /slow-endless the same, a few names every 50 ms, and the first answer
# creates the file "reading" in the folder given as the first argument. Below /flood a
# READDIR is answered only by replies to requests never made, as fast as the line takes
# them; below /slow-flood one such reply every 20 ms (and the marker as above); either
# for at most 120 s. Every other folder holds the one file a.txt. Nothing on disk is
# read or written besides.
import os
import signal
import struct
import sys
import time

sys.dont_write_bytecode = True  # the test account may not write beside the script
from sftpwire import *  # noqa: E402,F403

marker_dir = sys.argv[1] if len(sys.argv) > 1 else ""


def flood(req, pause):
    # STATUS replies with ids that no request of the client has.
    junk = b"".join(struct.pack(">IBII", 17, FXP_STATUS, (req + 1000 + i) & 0xffffffff, FX_OK)
                    + string(b"") + string(b"") for i in range(1 if pause else 3000))
    end = time.monotonic() + 120
    while time.monotonic() < end:
        stdout.write(junk)
        stdout.flush()
        if pause:
            time.sleep(pause)
    sys.exit(0)


def names(req, first, count):
    body = b""
    for i in range(first, first + count):
        name = b"f%08d.txt" % i
        body += string(name) + string(name) + struct.pack(">IQI", ATTR_SIZE | ATTR_PERMISSIONS, i, 0o100644)
    send(FXP_NAME, struct.pack(">II", req, count) + body)


handles = {}  # handle -> [path, names sent]
signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # the client gone: end quietly
for kind, req, body in requests():
    if kind == FXP_OPENDIR:
        (size,) = struct.unpack(">I", body[4:8])
        handle = b"%d" % len(handles)
        handles[handle] = [body[8:8 + size].decode(), 0]
        send(FXP_HANDLE, struct.pack(">I", req) + string(handle))
    elif kind == FXP_READDIR:
        (size,) = struct.unpack(">I", body[4:8])
        state = handles.get(body[8:8 + size])
        path, sent = state
        if path.startswith("/flood"):
            flood(req, 0)
        elif path.startswith("/slow-flood"):
            if marker_dir:
                open(os.path.join(marker_dir, "reading"), "w").close()
            flood(req, 0.02)
        elif path.startswith("/slow-endless"):
            if sent == 0 and marker_dir:
                open(os.path.join(marker_dir, "reading"), "w").close()
            time.sleep(0.05)
            names(req, sent, 10)
            state[1] += 10
        elif path.startswith("/endless"):
            names(req, sent, 500)
            state[1] += 500
        elif sent == 0:
            send(FXP_NAME, struct.pack(">II", req, 1) + string(b"a.txt") + string(b"a.txt")
                 + struct.pack(">IQI", ATTR_SIZE | ATTR_PERMISSIONS, 5, 0o100644))
            state[1] = 1
        else:
            status(req, FX_EOF)
    elif kind == FXP_CLOSE:
        status(req, FX_OK)
    else:
        status(req, FX_OP_UNSUPPORTED)
