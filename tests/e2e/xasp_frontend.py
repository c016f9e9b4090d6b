#!/usr/bin/python3
"""A minimal XASP front end written from the packet table alone (no project
code): relays scripted HTTP requests to a running xasd over plain sockets and
checks the response packets byte for byte.

Usage: xasp_frontend.py HOST PORT SCENARIO
Prints "ok" and exits 0 when every check of the scenario held; otherwise
prints each failed check and exits 1."""
import socket
import struct
import sys

host, port, scenario = sys.argv[1], int(sys.argv[2]), sys.argv[3]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def packet(code, payload=b""):
    if isinstance(payload, str):
        payload = payload.encode()
    n = len(payload)
    return code.encode() + bytes([(n >> 16) & 255, (n >> 8) & 255, n & 255]) + payload


def head(method, uri, query=None, headers=(), protocol="HTTP/1.1", body_type=None,
         body_length=None):
    out = packet("d", method) + packet("o", uri)
    if query is not None:
        out += packet("e", query)
    out += packet("c", protocol) + packet("f", "www.example.test") + packet("g", "8080")
    out += packet("h", "client.test") + packet("i", "127.0.0.1")
    for name, value in headers:
        out += packet("H", name) + packet("V", value)
    if body_length is not None:
        out += packet("p", str(body_length))
    if body_type is not None:
        out += packet("q", body_type)
    return out


class Conn:
    def __init__(self):
        self.s = socket.create_connection((host, port), timeout=5)
        self.buf = b""

    def send(self, data):
        self.s.sendall(data)

    def read_exact(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError("connection closed after %d of %d bytes" % (len(self.buf), n))
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_packet(self):
        h = self.read_exact(4)
        n = (h[1] << 16) | (h[2] << 8) | h[3]
        return chr(h[0]), self.read_exact(n)

    def closed_by_peer(self):
        """True when the server ends the connection with nothing more to say."""
        try:
            self.s.settimeout(3)
            return self.s.recv(1) == b"" and self.buf == b""
        except socket.timeout:
            return False

    def close(self):
        self.s.close()


class Response:
    def __init__(self):
        self.codes = ""
        self.status = None
        self.headers = []
        self.chunks = []
        self.acks = 0

    @property
    def body(self):
        return b"".join(self.chunks)

    def header(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]


def read_response(conn, expect_acks=0):
    """Reads packets up to Z, A packets included (they may come before, or
    while the server drains the body, after the head)."""
    r = Response()
    name = None
    while True:
        code, payload = conn.read_packet()
        r.codes += code
        if code == "A":
            r.acks += 1
        elif code == "S":
            r.status = payload.decode("latin-1")
        elif code == "H":
            name = payload.decode("latin-1")
        elif code == "V":
            check(name is not None, "V without H")
            r.headers.append((name, payload.decode("latin-1")))
            name = None
        elif code == "D":
            check(len(payload) <= 4092, "data packet of %d bytes" % len(payload))
            r.chunks.append(payload)
        elif code == "Z":
            break
    return r


def check_head(r, status, content_type):
    check(r.status == status, "status %r, expected %r" % (r.status, status))
    check(r.header("Content-Type") == [content_type],
          "content type %r" % r.header("Content-Type"))
    lengths = r.header("Content-Length")
    check(lengths == [str(len(r.body))],
          "Content-Length %r for a body of %d bytes" % (lengths, len(r.body)))
    # The packet order of a complete response: S, H/V pairs, G, D..., F, Z.
    core = r.codes.replace("A", "")
    pairs = (len(core) - 4 - len(r.chunks)) // 2
    check(core == "S" + "HV" * pairs + "G" + "D" * len(r.chunks) + "FZ",
          "packet order %r" % r.codes)


def default_page():
    c = Conn()
    c.send(head("GET", "/some/where", query="x=1&q=<script>alert(1)</script>",
                headers=[("Accept", "text/html"), ("Accept-Language", "en-us, fr;q=0.5")]) +
           packet("Z"))
    r = read_response(c)
    check_head(r, "HTTP/1.1 200 OK", "text/html; charset=GB2312")
    names = [n for n, _ in r.headers]
    for wanted in ("nowtime", "abc1", "ABC2", "fdaf"):
        check(wanted in names, "header %s missing from %r" % (wanted, names))
    check("abc" not in names and "ABC" not in names, "abc/ABC left in %r" % names)
    check(r.header("fdaf") == ["3223432"], "fdaf %r" % r.header("fdaf"))
    check(r.header("abc1") == ["aaaaaaaaaaaaaaa"], "abc1 %r" % r.header("abc1"))
    check(r.header("ABC2") == ["aafdafaaaaaaaaaaaaa"], "ABC2 %r" % r.header("ABC2"))
    body = r.body
    for line in (b"<h1>Hello World!</h1>\r\n",
                 b"Request URI is <b>/some/where</b> <br>\r\n",
                 b"Request protocol is HTTP/1.1 <br>\r\n",
                 b"Request ServerName is www.example.test <br>\r\n",
                 b"Request ServerPort is 8080 <br>\r\n",
                 b"Request locale is en-us, fr;q=0.5, <br>\r\n",
                 b"aaa = aaaaaaaaaa<br>\r\n",
                 b"Accept = text/html<br>\r\n",
                 b"x = 1<br>\r\n",
                 b"q = &lt;script&gt;alert(1)&lt;/script&gt;<br>\r\n",
                 "\u5e74".encode("gb2312")):  # the year word of the time line
        check(line in body, "page lacks %r" % line)
    check(b"<script" not in body, "unescaped script in the page")
    # One connection serves the next exchange too.
    c.send(head("GET", "/second") + packet("Z"))
    r2 = read_response(c)
    check(r2.status == "HTTP/1.1 200 OK", "second exchange status %r" % r2.status)
    check(b"Request URI is <b>/second</b>" in r2.body, "second exchange page")
    check(b"x = 1" not in r2.body, "parameters of the first exchange in the second")
    c.send(head("GET", "/third", protocol="HTTP/1.0") + packet("X"))
    r3 = read_response(c)
    check(r3.status == "HTTP/1.0 200 OK", "third exchange status %r" % r3.status)
    check(c.closed_by_peer(), "connection still open after XASP_CLOSE")
    c.close()


def form_get():
    c = Conn()
    c.send(head("GET", "/form") + packet("Z"))
    r = read_response(c)
    check_head(r, "HTTP/1.1 200 OK", "text/html; charset=UTF-8")
    check(b'<form method="post" action="/form" accept-charset="UTF-8">' in r.body,
          "no form in %r" % r.body[:400])
    c.close()


def form_post():
    """A form body in three chunks, paced on acknowledgements: the first two
    go unprompted, the third after one A; then Z after the next A."""
    fields = "name=%3Cb%3EZo%C3%AB%3C%2Fb%3E&colour=red&colour=a%26b&comment=" + "x" * 5000
    body = fields.encode()
    parts = [body[:10], body[10:3000], body[3000:]]
    c = Conn()
    c.send(head("POST", "/form", headers=[("Accept", "*/*")],
                body_type="application/x-www-form-urlencoded", body_length=len(body)) +
           packet("D", parts[0]) + packet("D", parts[1]))
    code, _ = c.read_packet()
    check(code == "A", "expected A after the second chunk, got %r" % code)
    c.send(packet("D", parts[2]))
    code, _ = c.read_packet()
    check(code == "A", "expected A after the third chunk, got %r" % code)
    c.send(packet("Z"))
    r = read_response(c)
    check(r.acks == 0, "%d acknowledgements after the body" % r.acks)
    check_head(r, "HTTP/1.1 200 OK", "text/html; charset=UTF-8")
    rows = (b"<tr><th>colour</th><td>red</td></tr>\r\n"
            b"<tr><th>colour</th><td>a&amp;b</td></tr>\r\n"
            b"<tr><th>comment</th><td>" + b"x" * 5000 + b"</td></tr>\r\n"
            b"<tr><th>name</th><td>&lt;b&gt;Zo\xc3\xab&lt;/b&gt;</td></tr>\r\n")
    check(rows in r.body, "fields missing from %r" % r.body[:600])
    check(len(r.chunks) >= 2, "a body over 4092 bytes came in %d packets" % len(r.chunks))
    c.close()


def unread_body():
    """The default servlet never reads a body it was not asked for: it is
    drained after the response, each further chunk acknowledged, and the
    connection carries on."""
    c = Conn()
    c.send(head("PUT", "/upload", body_type="application/octet-stream", body_length=30) +
           packet("D", b"a" * 10) + packet("D", b"b" * 10))
    # The response may come first; the drain acknowledges the second chunk.
    got_a = False
    r = Response()
    while True:
        code, payload = c.read_packet()
        r.codes += code
        if code == "A" and not got_a:
            got_a = True
            c.send(packet("D", b"c" * 10) + packet("Z"))
        elif code == "S":
            r.status = payload.decode()
        if code == "Z":
            break
    check(r.status == "HTTP/1.1 200 OK", "status %r" % r.status)
    check(r.codes.count("A") == 2, "acknowledgements in %r" % r.codes)
    c.send(head("GET", "/after") + packet("Z"))
    r2 = read_response(c)
    check(b"Request URI is <b>/after</b>" in r2.body, "exchange after the drained body")
    c.close()


def broken_head():
    """H without its V: the failure is logged, the servlet still answers,
    the exchange ends with Z and the connection is closed after it."""
    c = Conn()
    c.send(packet("d", "GET") + packet("o", "/broken") + packet("H", "Accept") + packet("Z"))
    r = read_response(c)
    check(r.codes.endswith("FZ"), "packets %r" % r.codes)
    check(b"Request URI is <b>/broken</b>" in r.body, "page for the broken request")
    check(c.closed_by_peer(), "connection still open after a broken header phase")
    c.close()


scenarios = {
    "default_page": default_page,
    "form_get": form_get,
    "form_post": form_post,
    "unread_body": unread_body,
    "broken_head": broken_head,
}
try:
    scenarios[scenario]()
except (OSError, EOFError) as e:
    failures.append("connection: %s" % e)
if failures:
    for f in failures:
        print("FAIL:", f)
    sys.exit(1)
print("ok")
