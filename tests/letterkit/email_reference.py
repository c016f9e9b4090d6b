#!/usr/bin/env python3
"""Independent reading of stored messages with Python's email package.

For each path on the command line prints one line: the path, then the
subject, the sender's address, the sender's display name and the plain-text
body (get_body(('plain',)), decoded), each as hex of its UTF-8 bytes, all
separated by tabs; an empty field is an empty string. A message Python
cannot read prints the path and "ERROR". Used by the letterkit tests.
"""
import sys
from email import message_from_bytes, policy


def read(path):
    with open(path, "rb") as f:
        msg = message_from_bytes(f.read(), policy=policy.default)
    subject = msg["subject"]
    sender = msg["from"]
    addr = name = ""
    if sender is not None and sender.addresses:
        addr = sender.addresses[0].addr_spec
        name = sender.addresses[0].display_name
    body = msg.get_body(("plain",))
    text = body.get_content() if body is not None else ""
    return [str(subject) if subject is not None else "", addr, name, text]


for p in sys.argv[1:]:
    try:
        fields = read(p)
    except Exception:  # the test only compares messages Python reads
        print(p + "\tERROR")
        continue
    print("\t".join([p] + [s.encode("utf-8", "surrogateescape").hex() for s in fields]))
