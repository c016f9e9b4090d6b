"""A scripted XAS service for the relay tests, written from the packet table
alone (no project code): it reads each exchange the way the service does
(no A after the first body chunk, one A after each later one) and answers
according to the request path, including the broken answers the relay must
survive. Runs in threads of the test process; counts its connections."""
import hashlib
import json
import socket
import threading
import time

# Request packets that carry one fact each.
FACTS = {
    "d": "method",
    "o": "uri",
    "e": "query",
    "c": "protocol",
    "f": "server_name",
    "g": "server_port",
    "h": "remote_host",
    "i": "remote_addr",
    "m": "remote_user",
    "r": "secure",
    "p": "content_length",
    "q": "content_type",
}


def packet(code, payload=b""):
    if isinstance(payload, str):
        payload = payload.encode()
    n = len(payload)
    return code.encode() + bytes([n >> 16 & 255, n >> 8 & 255, n & 255]) + payload


class Closed(Exception):
    pass


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.number = 0

    def read(self, n):
        out = bytearray()
        while len(out) < n:
            got = self.sock.recv(min(n - len(out), 1 << 20))
            if not got:
                raise Closed()
            out += got
        return bytes(out)

    def header(self):
        h = self.read(4)
        return chr(h[0]), h[1] << 16 | h[2] << 8 | h[3]

    def send(self, data):
        self.sock.sendall(data)


class Exchange:
    """One request as the service saw it; the body is read on demand."""

    def __init__(self, conn):
        self.conn = conn
        self.facts = {"headers": [], "codes": []}
        self.rest = 0  # bytes left of the current chunk
        self.first = True
        self.body_done = False
        self.chunks = 0
        self.acks = 0
        self.body_len = 0
        self.digest = hashlib.sha256()
        self.close = False
        self.read_head()

    def read_head(self):
        c = self.conn
        while True:
            code, n = c.header()
            self.facts["codes"].append(code)
            if code == "D":
                self.rest = n
                self.chunks = 1
                return
            if code in "ZX":
                self.close = code == "X"
                self.body_done = True
                return
            payload = c.read(n)
            if code == "H":
                vcode, vn = c.header()
                if vcode != "V":
                    raise Closed()
                self.facts["headers"].append([payload.decode("latin-1"), c.read(vn).decode("latin-1")])
            elif code in FACTS:
                self.facts[FACTS[code]] = payload.decode("latin-1")

    def read_body(self, keep=False):
        """Reads the whole body; returns it when keep is set."""
        c = self.conn
        kept = bytearray()
        while not self.body_done:
            while self.rest:
                got = c.sock.recv(min(self.rest, 1 << 20))
                if not got:
                    raise Closed()
                self.rest -= len(got)
                self.body_len += len(got)
                self.digest.update(got)
                if keep:
                    kept += got
            if not self.first:
                c.send(packet("A"))
                self.acks += 1
            self.first = False
            code, n = c.header()
            if code == "D":
                self.rest = n
                self.chunks += 1
            else:
                self.close = code != "Z"
                self.body_done = True
        return bytes(kept)

    def summary(self):
        f = dict(self.facts)
        f["body_length"] = self.body_len
        f["body_sha256"] = self.digest.hexdigest()
        f["chunks"] = self.chunks
        f["acks"] = self.acks
        f["connection"] = self.conn.number
        return f


def head(status="200 OK", headers=(), length=None):
    out = packet("S", "HTTP/1.1 " + status)
    for name, value in headers:
        out += packet("H", name) + packet("V", value)
    if length is not None:
        out += packet("H", "Content-Length") + packet("V", str(length))
    return out + packet("G")


def body(data, size=4092):
    out = b"".join(packet("D", data[i:i + size]) for i in range(0, len(data), size))
    return out + packet("F")


def page(data, status="200 OK", ctype="text/plain"):
    return head(status, [("Content-Type", ctype)], len(data)) + body(data)


# Broken answers: each must reach the client as a 502, and the connection
# must not go back to the pool.
BAD_HEADS = {
    "code": packet("S", "HTTP/1.1 200 OK") + packet("Q", "xx") + packet("G"),
    "novalue": packet("S", "HTTP/1.1 200 OK") + packet("H", "X-A") + packet("G"),
    "status": packet("S", "HTTP/1.1 2x0 OK") + packet("G"),
    "nostatus": packet("H", "X-A") + packet("V", "1") + packet("G"),
    "crlf": packet("S", "HTTP/1.1 200 OK") + packet("H", "X-A") + packet("V", "1\r\nSet-Cookie: a=b") + packet("G"),
    "name": packet("S", "HTTP/1.1 200 OK") + packet("H", "X A") + packet("V", "1") + packet("G"),
    "informational": packet("S", "HTTP/1.1 100 Continue") + packet("G"),
    "dataearly": packet("S", "HTTP/1.1 200 OK") + packet("D", "x") + packet("G"),
    "length": packet("S", "HTTP/1.1 200 OK") + packet("H", "Content-Length") + packet("V", "12x") + packet("G"),
    "payloadack": packet("A", "x") + page(b"never"),
    # A CR, LF or NUL anywhere in a value; a name byte outside the tokens.
    "cr7": packet("S", "HTTP/1.1 200 OK") + packet("H", "X-A") + packet("V", "abcdefg\r") + packet("G"),
    "lf9": packet("S", "HTTP/1.1 200 OK") + packet("H", "X-A") + packet("V", "abcdefghi\nj") + packet("G"),
    "nul17": packet("S", "HTTP/1.1 200 OK") + packet("H", "X-A") + packet("V", "a" * 17 + "\0") + packet("G"),
    "lfonly": packet("S", "HTTP/1.1 200 OK") + packet("H", "X-A") + packet("V", "\n") + packet("G"),
    "colon": packet("S", "HTTP/1.1 200 OK") + packet("H", "X:A") + packet("V", "1") + packet("G"),
    "highname": packet("S", "HTTP/1.1 200 OK") + packet("H", "X-\u00e9") + packet("V", "1") + packet("G"),
    "emptyname": packet("S", "HTTP/1.1 200 OK") + packet("H", "") + packet("V", "1") + packet("G"),
}

# Broken bodies after a good head: the client gets a cut response.
BAD_BODIES = {
    "long": head(length=5) + packet("D", "0123456789") + packet("F") + packet("Z"),
    "short": head(length=10) + packet("D", "01234") + packet("F") + packet("Z"),
    "afterend": head(length=2) + packet("D", "ok") + packet("Z") + packet("D", "more"),
    "code": head(length=4) + packet("D", "ab") + packet("S", "x") + packet("D", "cd") + packet("Z"),
}


class Backend:
    def __init__(self):
        self.lsock = socket.socket()
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(64)
        self.port = self.lsock.getsockname()[1]
        self.lock = threading.Lock()
        self.accepted = 0
        self.exchanges = []
        self.active = 0
        self.release = threading.Event()
        self.stopping = False
        self.socks = set()
        self.thread = threading.Thread(target=self.accept_loop, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping = True
        self.release.set()
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
        except OSError:
            pass
        self.lsock.close()
        with self.lock:
            for s in list(self.socks):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        self.thread.join(5)

    def accept_loop(self):
        while not self.stopping:
            try:
                s, _ = self.lsock.accept()
            except OSError:
                return
            if self.stopping:
                s.close()
                return
            with self.lock:
                self.accepted += 1
                self.socks.add(s)
                number = self.accepted
            threading.Thread(target=self.serve, args=(s, number), daemon=True).start()

    def busy(self):
        """Whether an exchange has started and not been recorded yet."""
        with self.lock:
            return self.active > 0

    def serve(self, s, number):
        s.settimeout(20)
        conn = Conn(s)
        conn.number = number
        try:
            while not self.stopping:
                ex = Exchange(conn)
                with self.lock:
                    self.active += 1
                try:
                    keep = self.answer(conn, ex)
                finally:
                    with self.lock:
                        self.active -= 1
                        self.exchanges.append(ex.summary())
                if not keep or ex.close:
                    break
        except (Closed, OSError):
            pass
        finally:
            with self.lock:
                self.socks.discard(s)
            s.close()

    def answer(self, c, ex):
        """Answers one exchange; returns whether the connection goes on."""
        path = ex.facts.get("uri", "")
        # /_name/... selects an nginx location; the rest is the script.
        if path.startswith("/_"):
            path = "/" + path[2:].partition("/")[2]
        parts = path.strip("/").split("/")
        if path.startswith("/drain"):
            # Answer first, then drain the unread body: its A packets follow
            # the response.
            c.send(page(b"answered before the body"))
            ex.read_body()
            c.send(packet("Z"))
            return True
        if path.startswith("/form"):
            data = ex.read_body(keep=True)
            c.send(page(data, ctype="text/plain; charset=UTF-8") + packet("Z"))
            return True
        ex.read_body()
        if path.startswith("/empty"):
            c.send(packet("Z"))
        elif path.startswith("/big"):
            n = int(ex.facts.get("query", "n=0").split("=")[1])
            c.send(page(bytes(i % 251 for i in range(n))) + packet("Z"))
        elif path.startswith("/bodiless"):
            # A head that announces a length, then the end: what a service
            # may answer to HEAD.
            c.send(head(headers=[("Content-Type", "text/plain")], length=5000) + packet("Z"))
        elif path.startswith("/nolength"):
            c.send(head(headers=[("Content-Type", "text/plain")]) + packet("D", "part one,") +
                   packet("F") + packet("D", " part two") + packet("F") + packet("Z"))
        elif path.startswith("/flush"):
            # The first part is flushed, the rest waits for the test.
            c.send(head(headers=[("Content-Type", "text/plain")]) + packet("D", "first|") + packet("F"))
            self.release.wait(10)
            c.send(packet("D", "second") + packet("F") + packet("Z"))
        elif path.startswith("/status/"):
            code = parts[1]
            c.send(page(("status " + code).encode(), status=code + " Whatever") + packet("Z"))
        elif path.startswith("/headers"):
            data = b"h"
            c.send(head(headers=[("Content-Type", "text/plain"), ("X-One", "1"), ("Set-Cookie", "a=1"),
                                 ("Set-Cookie", "b=2"), ("Server", "scripted"), ("Connection", "close"),
                                 ("Content-Length", "999"), ("content-LENGTH", "998"), ("KEEP-alive", "5"),
                                 ("X-Eight", "8 bytes!"), ("X-Long", "a value of twenty-six bytes"),
                                 ("X-Tab", "a\tb")], length=len(data)) + body(data) + packet("Z"))
        elif path.startswith("/die"):
            c.send(head(length=100000) + packet("D", b"x" * 4092))
            time.sleep(0.2)
            return False
        elif path.startswith("/silent"):
            self.release.wait(10)
            return False
        elif path.startswith("/bad/head/"):
            c.send(BAD_HEADS[parts[2]] + packet("Z"))
        elif path.startswith("/bad/body/"):
            c.send(BAD_BODIES[parts[2]])
            time.sleep(0.2)
        else:
            data = json.dumps(ex.summary()).encode()
            c.send(page(data, ctype="application/json") + packet("Z"))
        return True
