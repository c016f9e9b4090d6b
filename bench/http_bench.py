#!/usr/bin/python3
"""HTTP benchmark of the relay (run through bench/http_bench.sh, never by
ctest). One nginx serves the same page three ways, measured with wrk in
interleaved rounds: (1) a static file, the limit; (2) xasp_pass to xasd
through a keep-alive pool, as many service processes as backend cores;
(3) FastCGI to php-fpm with as many children, the page inlined in a PHP file.
Prints per case the request rate (median and range), latency percentiles and
CPU time per request of nginx and of the backend, and the ratios ours/baseline
per round: (2)/(1) and (2)/(3)."""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "frontend"))
import harness  # noqa: E402
import installation  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpus_of(cpu_list):
    out = []
    for part in cpu_list.split(","):
        a, _, b = part.partition("-")
        out += list(range(int(a), int(b or a) + 1))
    return out


def cpu_seconds(pids):
    """User and system CPU seconds of the processes, summed."""
    user = system = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            user += int(fields[11])  # utime
            system += int(fields[12])  # stime
        except (OSError, IndexError, ValueError):
            pass
    return user / TICK, system / TICK


def children(pid):
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


def fetch(port, path):
    """The body nginx answers to exactly the request wrk sends."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("%s answered %r" % (path, head[:200]))
    return body


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0}


def wrk(cpus, url, seconds, connections, threads):
    out = subprocess.run(["taskset", "-c", cpus, "wrk", "-t%d" % threads, "-c%d" % connections,
                          "-d%ds" % seconds, "--latency", url],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    lat = {}
    for pct, value, unit in re.findall(r"^\s+(50|75|90|99)%\s+([\d.]+)(us|ms|s)\s*$", out, re.M):
        lat[pct] = float(value) * UNITS[unit]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors or "Socket errors" in out:
        raise RuntimeError("wrk saw errors for %s:\n%s" % (url, out))
    return rps, total, lat


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--connections", type=int, default=0, help="wrk connections (default: backend processes)")
    # One nginx worker by default: pools are per worker, and with several a
    # busy worker can need more service connections than its share while
    # another worker's pool holds idle ones (each holding a process), which
    # shows as stalls in the latency tail of both backends.
    ap.add_argument("--nginx-cpus", default="0")
    ap.add_argument("--backend-cpus", default="2-5")
    ap.add_argument("--wrk-cpus", default="6-7")
    ap.add_argument("--processes", type=int, default=0,
                    help="backend processes of each kind (default: one per backend cpu)")
    ap.add_argument("--xasp-buffering", choices=("on", "off"), default="on",
                    help="xasp_buffering of case (2)")
    ap.add_argument("--unbuffered-log", action="store_true",
                    help="xasd writes each log line at once (default: an 8 KB buffer, as in the demo)")
    ap.add_argument("--baseline-module", metavar="SO",
                    help="another build of the module: adds case (2b), the same relay through a "
                         "second nginx loading it (its own xasd installation, same placement), "
                         "and the ratio (2)/(2b)")
    args = ap.parse_args()

    workers = len(cpus_of(args.nginx_cpus))
    processes = args.processes or len(cpus_of(args.backend_cpus))
    connections = args.connections or processes
    # Each pooled connection holds a service process: the pools of all
    # workers together hold at most one per process.
    pool = max(1, processes // workers)
    fpm = shutil.which("php-fpm8.2") or shutil.which("php-fpm")
    if not fpm:
        sys.exit("http_bench: php-fpm is not installed")

    work = tempfile.mkdtemp(prefix="vorn-httpbench-")
    os.chmod(work, 0o755)
    inst = nginx = php = inst_b = nginx_b = None
    try:
        inst = installation.Installation(processes=processes, cpus=args.backend_cpus,
                                         extra="max_idle = 600s\nmax_use = 1000000\n",
                                         buffered_log=not args.unbuffered_log)
        php_port = harness.free_port()
        with open(os.path.join(work, "php-fpm.conf"), "w") as f:
            f.write(f"""[global]
pid = {work}/php-fpm.pid
error_log = {work}/php-fpm.log
daemonize = no
[bench]
user = nobody
group = nogroup
listen = 127.0.0.1:{php_port}
pm = static
pm.max_children = {processes}
pm.max_requests = 0
""")
        php = subprocess.Popen(["taskset", "-c", args.backend_cpus, fpm, "-F", "-R", "-y",
                                os.path.join(work, "php-fpm.conf")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        if not harness.wait_port(php_port):
            raise RuntimeError("php-fpm did not start")

        http = f"""
    access_log off;
    upstream xasd {{ server 127.0.0.1:{inst.port}; keepalive {pool}; }}
    upstream php {{ server 127.0.0.1:{php_port}; keepalive {pool}; }}
    server {{
        listen 127.0.0.1:@PORT@ backlog=4096;
        location = /static.html {{ root {work}; default_type "text/html; charset=GB2312"; }}
        location /xasp/ {{ xasp_buffering {args.xasp_buffering}; xasp_pass xasd; }}
        location = /hello.php {{
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME {work}/hello.php;
            fastcgi_keep_conn on;
            fastcgi_pass php;
        }}
    }}
"""
        os.makedirs(os.path.join(work, "nginx"))
        nginx = harness.Nginx(http, workers=workers, directory=os.path.join(work, "nginx"),
                              cpus=args.nginx_cpus)
        if args.baseline_module:
            inst_b = installation.Installation(processes=processes, cpus=args.backend_cpus,
                                               extra="max_idle = 600s\nmax_use = 1000000\n",
                                         buffered_log=not args.unbuffered_log)
            os.makedirs(os.path.join(work, "nginx-b"))
            nginx_b = harness.Nginx(http.replace(f":{inst.port};", f":{inst_b.port};"), workers=workers,
                                    directory=os.path.join(work, "nginx-b"), cpus=args.nginx_cpus,
                                    module=os.path.abspath(args.baseline_module))
        page = fetch(nginx.port, "/xasp/")
        with open(os.path.join(work, "static.html"), "wb") as f:
            f.write(page)
        if b"<?" in page:
            raise RuntimeError("the page cannot be inlined in PHP")
        with open(os.path.join(work, "hello.php"), "wb") as f:
            f.write(b'<?php header("Content-Type: text/html; charset=GB2312"); ?>' + page)
        sizes = {name: len(fetch(nginx.port, path)) for name, path in
                 (("static", "/static.html"), ("xasp", "/xasp/"), ("fastcgi", "/hello.php"))}

        cases = [("(1) static", nginx, "/static.html", lambda: []),
                 ("(2) xasp_pass -> xasd", nginx, "/xasp/", lambda: [inst.proc.pid] + inst.services())]
        if nginx_b:
            # The page shows the time of the request: the lengths must agree.
            if len(fetch(nginx_b.port, "/xasp/")) != len(page):
                raise RuntimeError("the baseline module answers another page")
            cases.append(("(2b) same, baseline module", nginx_b, "/xasp/",
                          lambda: [inst_b.proc.pid] + inst_b.services()))
        cases.append(("(3) fastcgi -> php-fpm", nginx, "/hello.php", lambda: [php.pid] + children(php.pid)))
        print(f"page: {sizes} bytes; nginx {workers} workers on cpus {args.nginx_cpus}; "
              f"backends {processes} processes on cpus {args.backend_cpus} (pool {pool} per worker); "
              f"wrk {connections} connections on cpus {args.wrk_cpus}; "
              f"xasd log {'unbuffered' if args.unbuffered_log else 'buffered'}; "
              f"{args.rounds} interleaved rounds of {args.seconds} s", flush=True)

        threads = min(connections, len(cpus_of(args.wrk_cpus)))
        for _, server, path, _ in cases:  # warm-up, not counted
            wrk(args.wrk_cpus, server.url(path), 1, connections, threads)
        results = {name: [] for name, _, _, _ in cases}
        for r in range(args.rounds):
            for name, server, path, backend in cases:
                ng = [server.proc.pid] + server.workers()
                be = backend()
                c0, b0 = cpu_seconds(ng), cpu_seconds(be)
                rps, total, lat = wrk(args.wrk_cpus, server.url(path), args.seconds, connections, threads)
                be = set(be) | set(backend())
                c1, b1 = cpu_seconds(ng), cpu_seconds(be)
                per = 1e6 / total
                results[name].append({"rps": rps, "lat": lat,
                                      "nginx_user": (c1[0] - c0[0]) * per, "nginx_sys": (c1[1] - c0[1]) * per,
                                      "backend_user": (b1[0] - b0[0]) * per,
                                      "backend_sys": (b1[1] - b0[1]) * per})
                print(f"round {r + 1} {name:24s} {rps:10.0f} req/s  p50 {lat.get('50', 0):.3f} ms  "
                      f"p99 {lat.get('99', 0):.3f} ms", flush=True)

        def med(xs):
            return statistics.median(xs), min(xs), max(xs)

        print("\ncase                       req/s median [min..max]      latency ms p50 / p90 / p99 (median)"
              "   CPU us/request user+sys: nginx | backend (median)")
        for name, _, _, _ in cases:
            rs = results[name]
            m, lo, hi = med([x["rps"] for x in rs])
            lat = {p: statistics.median(x["lat"].get(p, 0) for x in rs) for p in ("50", "90", "99")}
            cpu = {k: statistics.median(x[k] for x in rs)
                   for k in ("nginx_user", "nginx_sys", "backend_user", "backend_sys")}
            print(f"{name:26s} {m:8.0f} [{lo:.0f}..{hi:.0f}]   {lat['50']:.3f} / {lat['90']:.3f} / "
                  f"{lat['99']:.3f}      {cpu['nginx_user']:.1f}+{cpu['nginx_sys']:.1f} | "
                  f"{cpu['backend_user']:.1f}+{cpu['backend_sys']:.1f}")
        static, xasp, fastcgi = cases[0][0], cases[1][0], cases[-1][0]
        pairs = [(xasp, static, "(target >= 0.5)"), (xasp, fastcgi, "(target >= 1.5)")]
        if nginx_b:
            pairs.append((xasp, cases[2][0], ""))
        for ours, base, target in pairs:
            ratios = [a["rps"] / b["rps"] for a, b in zip(results[ours], results[base])]
            m, lo, hi = med(ratios)
            print(f"ratio {ours} / {base}: median {m:.2f} [{lo:.2f}..{hi:.2f}]  {target}")
        if nginx_b:
            # The module only changes what nginx spends: its CPU per request,
            # round by round, ours / baseline (below 1 is better).
            for part in ("nginx_user", "nginx_sys"):
                ratios = [a[part] / b[part] for a, b in zip(results[xasp], results[cases[2][0]]) if b[part]]
                if ratios:
                    m, lo, hi = med(ratios)
                    print(f"ratio of {part} CPU per request (2) / (2b): median {m:.3f} [{lo:.3f}..{hi:.3f}]")
    finally:
        for server in (nginx, nginx_b):
            if server:
                server.stop()
        if php and php.poll() is None:
            php.send_signal(signal.SIGTERM)
            try:
                php.wait(10)
            except subprocess.TimeoutExpired:
                php.kill()
        for i in (inst, inst_b):
            if i:
                i.cleanup()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
