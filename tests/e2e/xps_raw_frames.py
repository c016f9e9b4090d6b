#!/usr/bin/env python3
"""Speaks XPS to a running xpsd with plain sockets, independently of the
project's reader and writer: sends raw frames and compares the replies byte
for byte. Usage: xps_raw_frames.py HOST PORT VERSION TABLE"""
import base64
import socket
import sys
import urllib.parse

host, port, version, table = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]


def exchange(data, expect_close=False):
    with socket.create_connection((host, port), timeout=5) as s:
        s.sendall(data)
        if not expect_close:
            s.shutdown(socket.SHUT_WR)
        got = b""
        s.settimeout(5)
        while True:
            try:
                chunk = s.recv(4096)
            except socket.timeout:
                break
            if not chunk:
                break
            got += chunk
        return got


def frame(lead, messages, letter=b"A", charset=b"GB2312", content=b""):
    out = lead + b"|" + charset + b"." + letter + b"|"
    out += b"%d.%d|" % (len(messages), len(content))
    for m in messages:
        out += m + b"|"
    return out + content


failures = []


def check(name, got, want):
    if got != want:
        failures.append("%s: got %r, want %r" % (name, got, want))


check("xcmp", exchange(b"XCMPQUIT"), b"+OK+OK")
check("xver", exchange(b"XVERQUIT"), frame(b"+OK", [version.encode()]) + b"+OK")
b64 = base64.b64encode(b"hello|world").decode().encode()
check("echo base64 with content",
      exchange(b"ECHO|UTF-8.b|1.3|" + b64 + b"|xyzQUIT"),
      frame(b"+OK", [b64], b"B", b"UTF-8", b"xyz") + b"+OK")
# A message with '|' written with letter A comes back URL-encoded with L.
quoted = urllib.parse.quote_plus("a|b").encode()
check("echo switches to L",
      exchange(b"ECHO|L|1|" + quoted + b"|QUIT"),
      frame(b"+OK", [quoted], b"L") + b"+OK")
check("lookup",
      exchange(b"LOOKUP|A|2|" + table.encode() + b"|alpha|QUIT"),
      frame(b"+OK", [b"one"]) + b"+OK")
check("unknown", exchange(b"NOSUCH|A|0|QUIT"), frame(b"-7004", [b"unknown command"]) + b"+OK")
check("malformed", exchange(b"LIST|A|x|QUIT"), frame(b"-7003", [b"error protocol"]))

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all frames as expected")
