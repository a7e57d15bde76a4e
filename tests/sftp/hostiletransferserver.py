#!/usr/bin/python3
# An SFTP server, protocol version 3, that sshd runs as its sftp subsystem on stdin and
# stdout, for transfers that meet a hostile or odd server. Nothing on disk is read or
# written besides the two files in the folder given as the first argument:
#   requests.log  one line per OPEN ("OPEN <path> <pflags>"), REMOVE and RENAME
#   reading       made by the first READDIR of /endless
#   flooding      made when a flood (below) begins
# Paths:
#   /endless/target.bin   an existing file in a folder whose listing never ends
#   /plain/<name>         existing files whose entries carry the long names of LONG_NAMES
#   /overrun.bin          states 1 MiB at open, then sends data without end
#   /overrun-nosize.bin   states no size, then sends data without end
#   /huge-2-63.bin        states 2^63 bytes, then sends data without end
#   /huge-2-64-1.bin      states 2^64 - 1 bytes, the largest size there is, the same
#   /flood/<kind>/        a folder where down.bin is 1 MiB long and nothing else exists;
#                         the first READ or WRITE of a file here is answered only by replies
#                         to requests never made, as fast as the line takes them, for at
#                         most 120 s: STATUS replies (<kind> "status"), DATA replies of
#                         32 KiB ("data"), one STATUS reply every 20 ms ("slow")
# Writes, closes, renames, removes and attribute changes all succeed and keep nothing.
import os
import signal
import struct
import sys
import time

sys.dont_write_bytecode = True  # the test account may not write beside the script
from sftpwire import *  # noqa: E402,F403

REGULAR = 0o100644

LONG_NAMES = {
    b"report 3 x": b"report 3 x",
    b"linked": b"-rw-r--r--    2 morvix   morvix         10 Dec 15 12:00 linked",
    b"single": b"-rw-r--r--    1 morvix   morvix         10 Dec 15 12:00 single",
    b"words 7 long": b"a list of 7 words: words 7 long",
}
SIZES = {b"/endless/target.bin": 10, b"/overrun.bin": 1024 * 1024, b"/overrun-nosize.bin": None,
         b"/huge-2-63.bin": 2 ** 63, b"/huge-2-64-1.bin": 2 ** 64 - 1}
for plain in LONG_NAMES:
    SIZES[b"/plain/" + plain] = 10
for flooding in (b"status", b"data", b"slow"):
    SIZES[b"/flood/%s/down.bin" % flooding] = 1024 * 1024

marker_dir = sys.argv[1].encode() if len(sys.argv) > 1 else b"."


def note(line):
    with open(os.path.join(marker_dir, b"requests.log"), "ab") as log:
        log.write(line + b"\n")


def attrs(size):
    if size is None:
        return struct.pack(">II", ATTR_PERMISSIONS, REGULAR)
    return struct.pack(">IQI", ATTR_SIZE | ATTR_PERMISSIONS, size, REGULAR)


def flood(path):
    open(os.path.join(marker_dir, b"flooding"), "w").close()
    kind = path.split(b"/")[2]
    # Ids far above any the client's requests reach.
    if kind == b"data":
        payload = b"x" * 32768
        junk = b"".join(struct.pack(">IBI", 9 + len(payload), FXP_DATA, 0x80000000 + i)
                        + string(payload) for i in range(8))
    else:
        junk = b"".join(struct.pack(">IBII", 17, FXP_STATUS, 0x80000000 + i, FX_OK)
                        + string(b"") + string(b"") for i in range(1 if kind == b"slow" else 3000))
    end = time.monotonic() + 120
    while time.monotonic() < end:
        stdout.write(junk)
        stdout.flush()
        if kind == b"slow":
            time.sleep(0.02)
    sys.exit(0)


def names(req, entries):
    body = b"".join(string(n) + string(l) + attrs(10) for n, l in entries)
    send(FXP_NAME, struct.pack(">II", req, len(entries)) + body)


handles = {}  # handle -> [path, entries sent]
signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # the client gone: end quietly
for kind, req, body in requests():
    first, after = take_string(body, 4)
    if kind in (FXP_READ, FXP_WRITE) and handles[first][0].startswith(b"/flood/"):
        flood(handles[first][0])
    if kind in (FXP_STAT, FXP_LSTAT):
        if first in SIZES:
            send(FXP_ATTRS, struct.pack(">I", req) + attrs(SIZES[first]))
        else:
            status(req, FX_NO_SUCH_FILE)
    elif kind in (FXP_OPEN, FXP_OPENDIR):
        if kind == FXP_OPEN:
            (pflags,) = struct.unpack(">I", body[after:after + 4])
            note(b"OPEN %s %d" % (first, pflags))
        handle = b"%d" % len(handles)
        handles[handle] = [first, 0]
        send(FXP_HANDLE, struct.pack(">I", req) + string(handle))
    elif kind == FXP_READ:
        (offset, size) = struct.unpack(">QI", body[after:after + 12])
        send(FXP_DATA, struct.pack(">I", req) + string(b"x" * size))
    elif kind == FXP_FSTAT:
        send(FXP_ATTRS, struct.pack(">I", req) + attrs(SIZES.get(handles[first][0], 0)))
    elif kind == FXP_READDIR:
        state = handles[first]
        path, sent = state
        if path == b"/endless":
            if sent == 0:
                open(os.path.join(marker_dir, b"reading"), "w").close()
            names(req, [(b"f%08d.txt" % i,) * 2 for i in range(sent, sent + 500)])
            state[1] += 500
        elif path == b"/plain" and sent == 0:
            names(req, list(LONG_NAMES.items()))
            state[1] = len(LONG_NAMES)
        else:
            status(req, FX_EOF)
    elif kind == FXP_REALPATH:
        names(req, [(first, first)])
    elif kind == FXP_REMOVE:
        note(b"REMOVE %s" % first)
        status(req, FX_OK)
    elif kind == FXP_RENAME:
        second, _ = take_string(body, after)
        note(b"RENAME %s %s" % (first, second))
        status(req, FX_OK)
    elif kind in (FXP_CLOSE, FXP_WRITE, FXP_SETSTAT, FXP_FSETSTAT):
        status(req, FX_OK)
    else:
        status(req, FX_OP_UNSUPPORTED)
