#!/usr/bin/python3
"""The relay in Debian's nginx in front of the real master and xasd: the
default page and the example form through curl, large and chunked bodies,
keep-alive reuse counted by the service, failover when one installation
stops, and a service process killed in the middle of an exchange."""
import hashlib
import html
import os
import re
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import installation  # noqa: E402

harness.skip_unless_ready()
if installation.missing():
    print("SKIPPED: missing " + ", ".join(installation.missing()))
    sys.exit(harness.SKIP)

HTTP = """
# Each pooled connection holds one service process: the pools stay below
# the process limits of the installations.
upstream xasd { server 127.0.0.1:@XASD@; keepalive 2; }
upstream pair { server 127.0.0.1:@A@; server 127.0.0.1:@B@; keepalive 2; }
server {
    listen 127.0.0.1:@PORT@;
    client_max_body_size 100m;
    xasp_read_timeout 10s;
    location / { xasp_pass xasd; }
    location /stream/ { rewrite ^/stream(/.*)$ $1 break; xasp_request_buffering off; xasp_pass xasd; }
    location /pair/ { rewrite ^/pair(/.*)$ $1 break; xasp_pass pair; }
}
"""

# The default page's fixed texts, sent in GB2312.
DATE_WORDS = "年月日时分秒"


def answer_fields(page):
    """(name, value) rows of formapp's answer page."""
    rows = re.findall(r"<tr><th>(.*?)</th><td>(.*?)</td></tr>", page, re.S)
    return [(html.unescape(n), html.unescape(v)) for n, v in rows]


class XasdRelayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = installation.Installation(processes=4)
        cls.a = installation.Installation(processes=2)
        cls.b = installation.Installation(processes=2)
        http = (HTTP.replace("@XASD@", str(cls.inst.port)).replace("@A@", str(cls.a.port))
                .replace("@B@", str(cls.b.port)))
        cls.nginx = harness.Nginx(http)
        cls.tmp = tempfile.mkdtemp(prefix="vorn-e2e-")

    @classmethod
    def tearDownClass(cls):
        cls.nginx.cleanup()
        for inst in (cls.inst, cls.a, cls.b):
            inst.cleanup()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def get(self, path, *args):
        return harness.curl(self.nginx.url(path), *args)

    def test_default_page_in_gb2312(self):
        rc, code, body, headers = self.get("/?q=1")
        self.assertEqual((rc, code), (0, 200))
        ctype = harness.header_values(headers, "Content-Type")
        self.assertEqual(ctype, ["text/html; charset=GB2312"])
        text = body.decode("gb2312")
        for ch in DATE_WORDS:
            self.assertIn(ch, text)
        self.assertIn("Request URI is <b>/</b>", text)
        self.assertEqual(harness.header_values(headers, "Content-Length"), [str(len(body))])

    def test_head(self):
        rc, code, body, headers = self.get("/", "-I")
        self.assertEqual((rc, code), (0, 200))
        self.assertTrue(body.endswith(b"\r\n\r\n") and body.count(b"\r\n\r\n") == 1)
        self.assertEqual(harness.header_values(headers, "Content-Type"), ["text/html; charset=GB2312"])

    def test_form_get_and_post(self):
        rc, code, body, _ = self.get("/form")
        self.assertEqual((rc, code), (0, 200))
        self.assertIn(b'<form method="post" action="/form"', body)
        sent = [("name", "Li Lei <李雷>"), ("colour", "green"), ("comment", "a&b=c")]
        for prefix, extra in (("", []), ("/stream", []), ("/stream", ["-H", "Transfer-Encoding: chunked"])):
            with self.subTest(prefix=prefix, extra=extra):
                args = []
                for name, value in sent:
                    args += ["--data-urlencode", f"{name}={value}"]
                rc, code, body, _ = self.get(prefix + "/form", *args, *extra)
                self.assertEqual((rc, code), (0, 200))
                self.assertEqual(answer_fields(body.decode("utf-8")), sorted(sent))

    def peaks(self):
        return {"nginx worker": max(harness.memory_kb(p) for p in self.nginx.workers()),
                "xasd": max(harness.memory_kb(p) for p in self.inst.services())}

    def test_large_body_keeps_memory_bounded(self):
        size = 50 * 1024 * 1024
        path = os.path.join(self.tmp, "body")
        with open(path, "wb") as f:
            block = hashlib.sha256(b"x").digest() * 4096
            for _ in range(size // len(block)):
                f.write(block)
            f.write(block[:size % len(block)])
        # Peak resident memory after small exchanges, then after the large
        # bodies: the growth must stay far below the body's size (a build
        # with sanitizers starts higher, so only the growth is compared).
        for _ in range(4):
            self.assertEqual(self.get("/small", "--data", "a=1")[:2], (0, 200))
        before = self.peaks()
        for prefix in ("", "/stream"):
            with self.subTest(prefix=prefix):
                rc, code, body, _ = self.get(prefix + "/upload", "--data-binary", "@" + path,
                                             "-H", "Content-Type: application/octet-stream")
                self.assertEqual((rc, code), (0, 200))
                self.assertIn(b"Request URI is <b>/upload</b>", body)
        after = self.peaks()
        print("peak resident kB before and after:", before, after, file=sys.stderr)
        for who in before:
            self.assertLess(after[who] - before[who], 16 * 1024, who)

    def test_keepalive_reuses_service_connections(self):
        before = self.inst.accepted()
        for i in range(20):
            rc, code, _, _ = self.get(["/", "/form"][i % 2], *(["--data", "k=%d" % i] if i % 3 == 0 else []))
            self.assertEqual((rc, code), (0, 200))
        # One nginx worker, one request at a time: one pooled connection.
        self.assertLessEqual(self.inst.accepted() - before, 1)

    def test_head_leaves_the_service_connection_pooled(self):
        self.assertEqual(self.get("/")[:2], (0, 200))  # a pooled connection to start from
        before = self.inst.accepted()
        for i in range(10):
            rc, code, _, _ = self.get(["/", "/form"][i % 2], "-I")
            self.assertEqual((rc, code), (0, 200))
            rc, code, _, _ = self.get("/")
            self.assertEqual((rc, code), (0, 200))
        self.assertEqual(self.inst.accepted() - before, 0)

    def test_failover_when_one_installation_stops(self):
        def round_trip(n):
            for i in range(n):
                if i % 2:
                    rc, code, body, _ = self.get("/pair/form", "--data", "k=%d" % i)
                    self.assertEqual((rc, code), (0, 200))
                    self.assertEqual(answer_fields(body.decode()), [("k", str(i))])
                else:
                    rc, code, body, _ = self.get("/pair/")
                    self.assertEqual((rc, code), (0, 200))
        round_trip(6)
        self.assertGreater(self.a.accepted(), 0)
        self.assertGreater(self.b.accepted(), 0)
        self.a.stop()
        # nginx drops its idle connections to the stopped service as their
        # close arrives; then every request goes to the other one.
        time.sleep(0.5)
        served = self.b.accepted()
        round_trip(10)
        self.assertIn("Connection refused", self.nginx.error_log())
        self.assertGreaterEqual(self.b.accepted(), served)

    def test_service_killed_mid_exchange_never_leaves_the_client_waiting(self):
        # A form body is read whole before the servlet answers: at 500 kB/s
        # this one keeps the service reading for three seconds.
        path = os.path.join(self.tmp, "slow")
        with open(path, "wb") as f:
            f.write(b"a=" + b"z" * (1500 * 1024))
        result = {}

        def send():
            result["r"] = harness.curl(self.nginx.url("/stream/form"), "--data-binary", "@" + path,
                                       "--limit-rate", "500K", timeout=30)

        t0 = time.time()
        th = threading.Thread(target=send)
        th.start()
        # Once a service process is taking in the body (it wakes up for each
        # piece, or is busy parsing it: its context switches grow), kill
        # every service process.
        start = {p: self.wakeups(p) for p in self.inst.services()}
        end = time.time() + 10
        reading = False
        while not reading and time.time() < end:
            time.sleep(0.1)
            reading = any(self.wakeups(p) - start.get(p, 0) > 5 for p in self.inst.services())
        self.assertTrue(reading, "no service process read the body")
        for p in self.inst.services():
            os.kill(p, signal.SIGKILL)
        th.join(30)
        rc, code, _, _ = result["r"]
        self.assertNotEqual(rc, 28, "the client was left waiting")
        self.assertEqual(code, 502)
        self.assertLess(time.time() - t0, 15)


    @staticmethod
    def wakeups(pid):
        """Times the process was switched out so far (waiting or preempted)."""
        try:
            return (harness.memory_kb(pid, "voluntary_ctxt_switches") +
                    harness.memory_kb(pid, "nonvoluntary_ctxt_switches"))
        except OSError:
            return 0


if __name__ == "__main__":
    unittest.main(verbosity=2)
