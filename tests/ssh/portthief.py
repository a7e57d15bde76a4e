#!/usr/bin/env python3
"""Another local program that wants the tunnel's port: it watches the process list for an
ssh with a local forward, started by the same parent as this script (the test), and listens
on the forward's local port as soon as the command line shows it. Every client it accepts
gets "stolen\n".

    portthief.py ADDRESS      (127.0.0.1, 0.0.0.0)

Lines on standard output: "watching", then "took PORT" or "missed PORT: REASON" per port,
and "client PORT" per accepted connection.
"""
import os
import select
import socket
import sys


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def forward_ports(parent):
    """The local ports of the -L arguments of the parent's other children."""
    ports = set()
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                stat = f.read()
            if int(stat[stat.rindex(b")") + 2:].split()[1]) != parent:
                continue
            with open("/proc/%s/cmdline" % name, "rb") as f:
                args = f.read().split(b"\0")
        except (OSError, ValueError):
            continue
        for i, arg in enumerate(args[:-1]):
            if arg == b"-L":
                fields = args[i + 1].split(b":")
                if len(fields) >= 3 and fields[-3].isdigit():
                    ports.add(int(fields[-3]))
    return ports


def main():
    address = sys.argv[1]
    parent = os.getppid()
    listeners = {}
    tried = set()
    say("watching")
    while True:
        for port in forward_ports(parent) - tried:
            tried.add(port)
            server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                server.bind((address, port))
                server.listen(8)
            except OSError as e:
                server.close()
                say("missed %d: %s" % (port, e))
                continue
            listeners[server] = port
            say("took %d" % port)
        ready, _, _ = select.select(list(listeners), [], [], 0.005)
        for server in ready:
            client, _ = server.accept()
            say("client %d" % listeners[server])
            client.sendall(b"stolen\n")
            client.close()
        if os.getppid() != parent:
            return


main()
