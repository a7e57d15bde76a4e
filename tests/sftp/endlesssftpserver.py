#!/usr/bin/python3
# An SFTP server, protocol version 3, that sshd runs as its sftp subsystem on stdin and
# stdout. Folders below /endless answer every READDIR with new names and never with the
# end; below /slow-endless the same, a few names every 50 ms, and the first answer
# creates the file "reading" in the folder given as the first argument. Below /flood a
# READDIR is answered only by replies to requests never made, as fast as the line takes
# them; below /slow-flood one such reply every 20 ms (and the marker as above); either
# for at most 120 s. Folders below /links hold symbolic links l0000, l0001 ... (of 7
# bytes each): below /links-flood 20 of them, whose STAT is answered only by replies to
# requests never made; below /links-slow 200, each STAT answered after 50 ms (the first
# creates the marker); below /links-shuffled 30, whose STATs are answered two at a time,
# the later one first: l0000, l0003 ... are folders, l0001, l0004 ... files of as many
# bytes as their number, l0002, l0005 ... dangling. Every other folder holds the one file
# a.txt. Nothing on disk is read or written besides.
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


LINKS = {"/links-flood": 20, "/links-slow": 200, "/links-shuffled": 30}


def link_folder(path):
    return next((f for f in LINKS if path == f or path.startswith(f + "/")), None)


def link_names(req, folder):
    body = b""
    for i in range(LINKS[folder]):
        name = b"l%04d" % i
        body += string(name) + string(name) + struct.pack(">IQI", ATTR_SIZE | ATTR_PERMISSIONS, 7, 0o120777)
    send(FXP_NAME, struct.pack(">II", req, LINKS[folder]) + body)


def target_reply(req, path):
    i = int(path.rsplit("/", 1)[1][1:])
    if i % 3 == 0:
        return FXP_ATTRS, struct.pack(">IIQI", req, ATTR_SIZE | ATTR_PERMISSIONS, 4096, 0o40755)
    if i % 3 == 1:
        return FXP_ATTRS, struct.pack(">IIQI", req, ATTR_SIZE | ATTR_PERMISSIONS, i, 0o100644)
    return FXP_STATUS, struct.pack(">II", req, FX_NO_SUCH_FILE) + string(b"") + string(b"")


held = []  # replies to STATs below /links-shuffled not sent yet
stats_seen = 0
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
        folder = link_folder(path)
        if folder:
            if sent == 0:
                link_names(req, folder)
                state[1] = 1
            else:
                status(req, FX_EOF)
        elif path.startswith("/flood"):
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
    elif kind == FXP_STAT:
        path = take_string(body, 4)[0].decode()
        folder = link_folder(path)
        stats_seen += 1
        if folder == "/links-flood":
            flood(req, 0)
        elif folder == "/links-slow":
            if stats_seen == 1 and marker_dir:
                open(os.path.join(marker_dir, "reading"), "w").close()
            time.sleep(0.05)
            send(*target_reply(req, path))
        elif folder == "/links-shuffled":
            held.append(target_reply(req, path))
            if len(held) == 2 or stats_seen == LINKS[folder]:
                for reply in reversed(held):
                    send(*reply)
                held.clear()
        else:
            status(req, FX_NO_SUCH_FILE)
    else:
        status(req, FX_OP_UNSUPPORTED)
