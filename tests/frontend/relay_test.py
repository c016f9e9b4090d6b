#!/usr/bin/python3
"""The relay module in Debian's nginx against the scripted service: what a
request turns into on the wire, how answers (good, broken, late, missing)
reach the client, keep-alive pooling and failover."""
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from xasp_backend import BAD_BODIES, BAD_HEADS, Backend  # noqa: E402

harness.skip_unless_ready()

HTTP = """
upstream be { server 127.0.0.1:@BE@; keepalive 8; }
upstream failover { server 127.0.0.1:@DEAD@; server 127.0.0.1:@BE@; keepalive 8; }
server {
    listen 127.0.0.1:@PORT@;
    client_max_body_size 100m;
    xasp_connect_timeout 2s;
    xasp_send_timeout 5s;
    xasp_read_timeout 5s;
    location / { xasp_pass be; }
    location /_silent/ { xasp_read_timeout 1s; xasp_pass be; }
    location /_stream/ { xasp_request_buffering off; xasp_pass be; }
    location /_nobuf/ { xasp_buffering off; xasp_request_buffering off; xasp_pass be; }
    location /_failover/ { xasp_pass failover; }
    location /_hidden/ { xasp_hide_header X-One; xasp_pass_header Server; xasp_pass be; }
    location /_intercept/ { xasp_intercept_errors on; error_page 404 /intercepted; xasp_pass be; }
    location = /intercepted { internal; return 200 "intercepted by nginx"; }
    location /_auth/ { auth_basic "relay"; auth_basic_user_file @DIR@/users; xasp_pass be; }
    location /_noheaders/ { xasp_pass_request_headers off; xasp_pass be; }
    # A client that has its whole answer may hang up while the service
    # still drains the body; these locations let the drain finish.
    location /_patient/ { xasp_ignore_client_abort on; xasp_pass be; }
    location /_patientstream/ { xasp_ignore_client_abort on; xasp_request_buffering off; xasp_pass be; }
    location /_patientnobuf/ {
        xasp_ignore_client_abort on; xasp_buffering off; xasp_request_buffering off; xasp_pass be;
    }
}
server {
    listen 127.0.0.1:@TLS@ ssl http2;
    ssl_certificate @TMP@/crt;
    ssl_certificate_key @TMP@/key;
    client_max_body_size 10m;
    location / { xasp_pass be; }
    location /_stream/ { xasp_request_buffering off; xasp_pass be; }
}
"""


def raw_get(port, path, until, timeout=5):
    """Sends a GET by hand and returns what arrived once `until` was seen."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        got = b""
        end = time.time() + timeout
        while until not in got and time.time() < end:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        return got


def raw_post(port, path, body, timeout=30):
    """Sends a POST by hand, the whole body even when the answer comes first
    (curl may stop uploading once it has a complete answer, which would cut
    the body the service drains); returns the status and the answer's body."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {len(body)}\r\n"
                  "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n".encode() + body)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    head, _, rest = got.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    return status, rest


class RelayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vorn-relay-")
        # A certificate of its own for the https server (and HTTP/2).
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                        "-days", "1", "-keyout", cls.tmp + "/key", "-out", cls.tmp + "/crt"],
                       check=True, capture_output=True, timeout=60)
        cls.be = Backend()
        dead = harness.free_port()  # nobody listens there: refused
        cls.tls = harness.free_port()
        http = (HTTP.replace("@BE@", str(cls.be.port)).replace("@DEAD@", str(dead))
                .replace("@TLS@", str(cls.tls)).replace("@TMP@", cls.tmp))
        cls.nginx = harness.Nginx(http, files={"users": "alice:{PLAIN}secret\n"})

    @classmethod
    def tearDownClass(cls):
        cls.nginx.cleanup()
        cls.be.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        # An exchange still held by the last test would be recorded late,
        # in the middle of this one.
        self.settle()
        self.be.release.clear()

    def count(self):
        with self.be.lock:
            return len(self.be.exchanges)

    def settle(self):
        """Waits until the service has recorded every exchange it started
        (it records one after its answer, which the client may see first)."""
        end = time.time() + 5
        while time.time() < end and self.be.busy():
            time.sleep(0.01)

    def last(self):
        self.settle()
        with self.be.lock:
            return self.be.exchanges[-1]

    def seen(self, since):
        self.settle()
        with self.be.lock:
            return [(e["uri"], e["connection"]) for e in self.be.exchanges[since:]]

    def echo(self, path, *args):
        rc, code, body, headers = harness.curl(self.nginx.url(path), *args)
        self.assertEqual((rc, code), (0, 200), body[:300])
        return json.loads(body), headers

    def big_file(self, size):
        path = os.path.join(self.tmp, f"body{size}")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                block = bytes(range(256)) * 4096
                for _ in range(size // len(block)):
                    f.write(block)
                f.write(block[:size % len(block)])
        return path

    def test_get_carries_the_request_facts_in_order(self):
        facts, headers = self.echo("/echo/a%20b?x=1&y=2", "-H", "X-First: 1", "-H", "X-Second: 2",
                                   "-H", "X-First: 3")
        self.assertEqual(facts["method"], "GET")
        self.assertEqual(facts["uri"], "/echo/a%20b")
        self.assertEqual(facts["query"], "x=1&y=2")
        self.assertEqual(facts["protocol"], "HTTP/1.1")
        self.assertEqual(facts["server_name"], "127.0.0.1")
        self.assertEqual(facts["server_port"], str(self.nginx.port))
        self.assertEqual(facts["remote_addr"], "127.0.0.1")
        self.assertEqual(facts["remote_host"], "127.0.0.1")
        self.assertNotIn("remote_user", facts)
        self.assertNotIn("secure", facts)
        self.assertNotIn("content_length", facts)
        names = [n for n, _ in facts["headers"]]
        self.assertEqual(names[0], "Host")
        self.assertEqual([h for h in facts["headers"] if h[0].startswith("X-")],
                         [["X-First", "1"], ["X-Second", "2"], ["X-First", "3"]])
        # Head packets first, then Z: no body.
        self.assertEqual(facts["codes"][:2], ["d", "o"])
        self.assertEqual(facts["codes"][-1], "Z")
        self.assertEqual(harness.header_values(headers, "Content-Type"), ["application/json"])

    def test_head_sends_the_head_only(self):
        rc, code, body, headers = harness.curl("-I", self.nginx.url("/big?n=5000"))
        self.assertEqual((rc, code), (0, 200))
        # curl -I writes the head as the output: nothing follows it.
        self.assertTrue(body.endswith(b"\r\n\r\n") and body.count(b"\r\n\r\n") == 1, body)
        self.assertEqual(harness.header_values(headers, "Content-Length"), ["5000"])
        self.assertEqual(self.last()["method"], "HEAD")

    def test_head_answer_leaves_the_connection_pooled(self):
        # nginx ends a HEAD exchange with the head; the rest of the answer
        # (body, Z) that has already arrived is read so the next request can
        # use the same service connection. A body past what is worth reading
        # costs the connection. The pool hands out the connection it got
        # back last, so reuse shows as one connection for both requests.
        h2 = ("-k", "--http2", f"https://127.0.0.1:{self.tls}")
        plain = ((), self.nginx.url(""))
        cases = [(plain, "/echo", True), (plain, "/_nobuf/echo", True), (plain, "/big?n=5000", True),
                 (plain, "/_nobuf/big?n=5000", True), (plain, "/bodiless", True), (plain, "/nolength", True),
                 ((h2[:2], h2[2]), "/big?n=5000", True), (plain, "/big?n=300000", False)]
        logged = len(self.nginx.error_log())
        for (args, base), path, reused in cases:
            with self.subTest(base=base, path=path):
                start = self.count()
                rc, code, body, headers = harness.curl("-I", *args, base + path)
                self.assertEqual((rc, code), (0, 200))
                self.assertTrue(body.endswith(b"\r\n\r\n") and body.count(b"\r\n\r\n") == 1, body)
                if path.endswith("n=5000") or path == "/bodiless":
                    self.assertEqual(harness.header_values(headers, "Content-Length"), ["5000"])
                rc, code, _, _ = harness.curl(self.nginx.url("/echo"))
                self.assertEqual((rc, code), (0, 200))
                seen = self.seen(start)
                self.assertEqual([u for u, _ in seen], [path.split("?")[0], "/echo"])
                self.assertEqual(seen[0][1] == seen[1][1], reused, seen)
        # Reading past the head logs nothing of its own.
        self.assertNotIn("upstream", self.nginx.error_log()[logged:])

    def test_form_post_reaches_the_service(self):
        for prefix in ("", "/_stream", "/_nobuf"):
            with self.subTest(prefix=prefix):
                rc, code, body, headers = harness.curl(self.nginx.url(prefix + "/form"),
                                                       "--data", "name=Li+Lei&city=Bei%20jing")
                self.assertEqual((rc, code, body), (0, 200, b"name=Li+Lei&city=Bei%20jing"))
                facts = self.last()
                self.assertEqual(facts["method"], "POST")
                self.assertEqual(facts["content_type"], "application/x-www-form-urlencoded")
                self.assertEqual(facts["content_length"], "27")
                self.assertNotIn("Content-Length", [n for n, _ in facts["headers"]])

    def test_large_bodies_stream_with_bounded_memory(self):
        size = 50 * 1024 * 1024
        path = self.big_file(size)
        with open(path, "rb") as f:
            want = hashlib.sha256(f.read()).hexdigest()
        worker = self.nginx.workers()[0]
        for prefix, extra in (("", []), ("/_stream", []), ("/_nobuf", []),
                              ("/_stream", ["-H", "Transfer-Encoding: chunked"])):
            with self.subTest(prefix=prefix, extra=extra):
                facts, _ = self.echo(prefix + "/echo", "--data-binary", "@" + path, *extra)
                self.assertEqual(facts["body_length"], size)
                self.assertEqual(facts["body_sha256"], want)
                self.assertGreater(facts["chunks"], 1)
                # One A for each chunk after the first.
                self.assertEqual(facts["acks"], facts["chunks"] - 1)
        peak = harness.memory_kb(worker)
        print("nginx worker peak resident kB", peak, file=sys.stderr)
        self.assertLess(peak, 16 * 1024, "nginx worker peak resident memory (kB)")

    def test_chunked_request_body(self):
        data = b"chunk-" * 5000
        path = os.path.join(self.tmp, "chunked")
        with open(path, "wb") as f:
            f.write(data)
        # nginx reads a body that arrived with the head whole, and then
        # knows its length; a streamed one has none.
        for prefix, lengths in (("", (str(len(data)),)), ("/_stream", (None, str(len(data)))),
                                ("/_nobuf", (None, str(len(data))))):
            with self.subTest(prefix=prefix):
                facts, _ = self.echo(prefix + "/echo", "-H", "Transfer-Encoding: chunked",
                                     "--data-binary", "@" + path)
                self.assertEqual(facts["body_length"], len(data))
                self.assertIn(facts.get("content_length"), lengths)
                self.assertNotIn("Transfer-Encoding", [n for n, _ in facts["headers"]])

    def connections(self, since):
        return [c for _, c in self.seen(since)]

    def test_keepalive_reuses_one_backend_connection(self):
        start = self.count()
        for i in range(20):
            path = ["/echo", "/_nobuf/echo", "/empty", "/big?n=10000"][i % 4]
            args = ["--data", "a=%d" % i] if i % 3 == 0 else []
            rc, code, _, _ = harness.curl(self.nginx.url(path), *args)
            self.assertEqual((rc, code), (0, 200))
        used = self.connections(start)
        self.assertEqual(len(used), 20)
        self.assertEqual(len(set(used)), 1, used)

    def test_body_drained_after_the_response(self):
        path = self.big_file(3 * 1024 * 1024)
        start = self.count()
        for prefix in ("/_patient", "/_patientstream", "/_patientnobuf"):
            with self.subTest(prefix=prefix):
                logged = self.nginx.logged()
                errors = len(self.nginx.error_log())
                with open(path, "rb") as f:
                    code, body = raw_post(self.nginx.port, prefix + "/drain", f.read())
                self.assertEqual((code, body), (200, b"answered before the body"))
                self.assertEqual(self.last()["body_length"], 3 * 1024 * 1024,
                                 self.nginx.error_log()[errors:])
                # The client has its answer before the drain ends: wait for
                # nginx to finish the request before sending the next one.
                self.assertTrue(self.nginx.wait_logged(logged + 1))
        self.assertEqual(len(set(self.connections(start))), 1)

    def test_body_sent_after_the_answer_still_reaches_the_service(self):
        # A client may go on sending its body after it has the whole answer;
        # with a streamed request body nginx must keep reading it then.
        answer = b"answered before the body"
        size = 1024 * 1024
        first = 16 * 1024
        for prefix in ("/_patientstream", "/_patientnobuf"):
            with self.subTest(prefix=prefix):
                errors = len(self.nginx.error_log())
                with socket.create_connection(("127.0.0.1", self.nginx.port), timeout=30) as s:
                    s.sendall(f"POST {prefix}/drain HTTP/1.1\r\nHost: localhost\r\n"
                              f"Content-Length: {size}\r\nConnection: close\r\n\r\n".encode() +
                              b"x" * first)
                    got = b""
                    while not got.endswith(answer):
                        chunk = s.recv(65536)
                        self.assertTrue(chunk, got)
                        got += chunk
                    s.sendall(b"y" * (size - first))
                    while s.recv(65536):
                        pass
                self.assertEqual(self.last()["body_length"], size, self.nginx.error_log()[errors:])

    def test_empty_answer_is_an_empty_page(self):
        rc, code, body, headers = harness.curl(self.nginx.url("/empty"))
        self.assertEqual((rc, code, body), (0, 200, b""))
        self.assertEqual(harness.header_values(headers, "Content-Length"), ["0"])

    def test_large_answers_in_both_buffering_modes(self):
        n = 1000000
        want = bytes(i % 251 for i in range(n))
        for prefix in ("", "/_nobuf"):
            with self.subTest(prefix=prefix):
                rc, code, body, _ = harness.curl(self.nginx.url(prefix + f"/big?n={n}"))
                self.assertEqual((rc, code), (0, 200))
                self.assertEqual(body, want)

    def test_head_without_length_goes_out_chunked(self):
        for prefix in ("", "/_nobuf"):
            with self.subTest(prefix=prefix):
                rc, code, body, headers = harness.curl(self.nginx.url(prefix + "/nolength"))
                self.assertEqual((rc, code, body), (0, 200, b"part one, part two"))
                self.assertEqual(harness.header_values(headers, "Transfer-Encoding"), ["chunked"])

    def test_flush_reaches_the_client_at_once(self):
        for prefix in ("", "/_nobuf"):
            with self.subTest(prefix=prefix):
                self.be.release.clear()
                got = raw_get(self.nginx.port, prefix + "/flush", b"first|")
                self.be.release.set()
                self.assertIn(b"first|", got)
                self.assertNotIn(b"second", got)
                self.settle()

    def test_response_headers(self):
        rc, code, body, headers = harness.curl(self.nginx.url("/headers"))
        self.assertEqual((rc, code, body), (0, 200, b"h"))
        self.assertEqual(harness.header_values(headers, "Set-Cookie"), ["a=1", "b=2"])
        self.assertEqual(harness.header_values(headers, "X-One"), ["1"])
        # The last length wins; nginx names itself; hop-by-hop headers stay.
        self.assertEqual(harness.header_values(headers, "Content-Length"), ["1"])
        self.assertEqual(harness.header_values(headers, "Server")[0].split("/")[0], "nginx")
        self.assertNotIn("close", harness.header_values(headers, "Connection"))
        # Names are matched in any case; values pass as they are.
        self.assertEqual(harness.header_values(headers, "Keep-Alive"), [])
        self.assertEqual(harness.header_values(headers, "X-Eight"), ["8 bytes!"])
        self.assertEqual(harness.header_values(headers, "X-Long"), ["a value of twenty-six bytes"])
        self.assertEqual(harness.header_values(headers, "X-Tab"), ["a\tb"])
        rc, code, body, headers = harness.curl(self.nginx.url("/_hidden/headers"))
        self.assertEqual((rc, code), (0, 200))
        self.assertEqual(harness.header_values(headers, "X-One"), [])
        self.assertEqual(harness.header_values(headers, "Server"), ["scripted"])

    def test_status_codes_and_intercepted_errors(self):
        for path, want_code, want_body in (("/status/404", 404, b"status 404"),
                                           ("/status/503", 503, b"status 503"),
                                           ("/status/201", 201, b"status 201"),
                                           ("/_intercept/status/404", 404, b"intercepted by nginx"),
                                           ("/_intercept/status/201", 201, b"status 201")):
            with self.subTest(path=path):
                rc, code, body, headers = harness.curl(self.nginx.url(path))
                self.assertEqual((rc, code, body), (0, want_code, want_body))

    def test_remote_user_only_after_authentication(self):
        facts, _ = self.echo("/_auth/echo", "-u", "alice:secret")
        self.assertEqual(facts["remote_user"], "alice")
        rc, code, _, _ = harness.curl(self.nginx.url("/_auth/echo"), "-u", "alice:wrong")
        self.assertEqual(code, 401)
        facts, _ = self.echo("/echo", "-u", "mallory:anything")
        self.assertNotIn("remote_user", facts)

    def test_https_and_http2(self):
        base = f"https://127.0.0.1:{self.tls}"
        for version, protocol in (("--http1.1", "HTTP/1.1"), ("--http2", "HTTP/2.0")):
            for prefix in ("", "/_stream"):
                with self.subTest(version=version, prefix=prefix):
                    rc, code, body, _ = harness.curl("-k", version, base + prefix + "/echo?a=1")
                    self.assertEqual((rc, code), (0, 200), body[:200])
                    facts = json.loads(body)
                    self.assertEqual((facts["secure"], facts["protocol"], facts["query"]), ("on", protocol, "a=1"))
                    rc, code, body, _ = harness.curl("-k", version, base + prefix + "/form", "--data", "x=1&y=2")
                    self.assertEqual((rc, code, body), (0, 200, b"x=1&y=2"))
        facts, _ = self.echo("/echo")
        self.assertNotIn("secure", facts)

    def test_request_headers_can_be_withheld(self):
        facts, _ = self.echo("/_noheaders/echo", "-H", "X-Secret: 1", "--data", "a=1")
        self.assertEqual(facts["headers"], [])
        self.assertEqual(facts["content_length"], "3")

    def test_malformed_heads_are_502_and_never_pooled(self):
        for kind in BAD_HEADS:
            with self.subTest(kind=kind):
                start = self.count()
                rc, code, body, _ = harness.curl(self.nginx.url("/bad/head/" + kind))
                self.assertEqual((rc, code), (0, 502))
                rc, code, _, _ = harness.curl(self.nginx.url("/echo"))
                self.assertEqual((rc, code), (0, 200))
                # The broken connection was closed: the next request took a new one.
                seen = self.seen(start)
                self.assertEqual(len(seen), 2, seen)
                self.assertNotEqual(seen[0][1], seen[1][1], seen)
        self.assertIn("upstream sent a malformed packet", self.nginx.error_log())

    def test_malformed_bodies_cut_the_response(self):
        for prefix in ("", "/_nobuf"):
            for kind in BAD_BODIES:
                with self.subTest(prefix=prefix, kind=kind):
                    start = self.count()
                    rc, code, body, _ = harness.curl(self.nginx.url(prefix + "/bad/body/" + kind))
                    if kind == "afterend":
                        # The answer itself was whole; what followed it is not.
                        self.assertEqual((rc, code, body), (0, 200, b"ok"))
                    else:
                        # The head may or may not have gone out; the client
                        # never takes the answer for a whole one.
                        self.assertIn(code, (0, 200))
                        self.assertIn(rc, (18, 52, 56), "curl must see the response cut")
                    rc, code, _, _ = harness.curl(self.nginx.url("/echo"))
                    self.assertEqual((rc, code), (0, 200))
                    seen = self.seen(start)
                    self.assertEqual(len(seen), 2, seen)
                    self.assertNotEqual(seen[0][1], seen[1][1], seen)

    def test_backend_dying_mid_response_never_hangs(self):
        for prefix in ("", "/_nobuf"):
            with self.subTest(prefix=prefix):
                t0 = time.time()
                rc, code, body, _ = harness.curl(self.nginx.url(prefix + "/die"), timeout=15)
                # curl's 28 would be its own time limit: the client was left waiting.
                self.assertNotEqual(rc, 28)
                self.assertTrue(code == 502 or (code == 200 and rc == 18 and len(body) < 100000),
                                (rc, code, len(body)))
                self.assertLess(time.time() - t0, 10)

    def test_silent_backend_gives_504_after_the_read_timeout(self):
        t0 = time.time()
        rc, code, _, _ = harness.curl(self.nginx.url("/_silent/silent"), timeout=15)
        self.be.release.set()
        self.assertEqual((rc, code), (0, 504))
        self.assertIn("upstream timed out", self.nginx.error_log())
        self.assertLess(time.time() - t0, 8)

    def test_failover_to_the_live_backend(self):
        for i in range(10):
            args = ["--data", "k=%d" % i] if i % 2 else []
            facts, _ = self.echo("/_failover/echo", *args)
            self.assertEqual(facts["method"], "POST" if i % 2 else "GET")
        self.assertIn("connect() failed (111: Connection refused)", self.nginx.error_log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
