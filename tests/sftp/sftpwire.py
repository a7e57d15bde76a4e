# The packet layer of the tests' fake SFTP servers (protocol version 3), which sshd runs
# as its sftp subsystem on stdin and stdout.
import struct
import sys

FXP_INIT, FXP_VERSION = 1, 2
FXP_OPEN, FXP_CLOSE, FXP_READ, FXP_WRITE, FXP_LSTAT, FXP_FSTAT = 3, 4, 5, 6, 7, 8
FXP_SETSTAT, FXP_FSETSTAT, FXP_OPENDIR, FXP_READDIR, FXP_REMOVE = 9, 10, 11, 12, 13
FXP_REALPATH, FXP_STAT, FXP_RENAME = 16, 17, 18
FXP_STATUS, FXP_HANDLE, FXP_DATA, FXP_NAME, FXP_ATTRS = 101, 102, 103, 104, 105
FX_OK, FX_EOF, FX_NO_SUCH_FILE, FX_OP_UNSUPPORTED = 0, 1, 2, 8
ATTR_SIZE, ATTR_PERMISSIONS = 0x1, 0x4

stdin = sys.stdin.buffer
stdout = sys.stdout.buffer


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = stdin.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def read_packet():
    """The next request as (kind, body); the client's end of the channel ends the server."""
    length, kind = struct.unpack(">IB", read_exact(5))
    return kind, read_exact(length - 1)


def string(b):
    return struct.pack(">I", len(b)) + b


def take_string(body, at):
    """The string at offset at of a packet body, and the offset after it."""
    (size,) = struct.unpack(">I", body[at:at + 4])
    return body[at + 4:at + 4 + size], at + 4 + size


def send(kind, payload):
    stdout.write(struct.pack(">IB", len(payload) + 1, kind) + payload)
    stdout.flush()


def status(req, code):
    send(FXP_STATUS, struct.pack(">II", req, code) + string(b"") + string(b""))


def requests():
    """Answers INIT, then yields every request as (kind, request id, body)."""
    while True:
        kind, body = read_packet()
        if kind == FXP_INIT:
            send(FXP_VERSION, struct.pack(">I", 3))
            continue
        (req,) = struct.unpack(">I", body[:4])
        yield kind, req, body
