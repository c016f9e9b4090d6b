"""Shared pieces of the front-end tests: Debian's nginx run with the relay
module from a configuration in a temporary directory (loopback port, its own
pid, logs and temporary paths), curl, and process memory readings. Every
process started here is stopped by its fixture, bounded in time."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

MODULE = os.environ.get("VORN_XASP_MODULE", "")
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
CURL = shutil.which("curl") or "/usr/bin/curl"
SKIP = 77


def skip_unless_ready(extra=()):
    """Exits with ctest's skip code when the module or a tool is missing."""
    missing = []
    if not MODULE or not os.path.exists(MODULE):
        missing.append("the nginx module (configure with VORN_BUILD_FRONTEND=ON and nginx-dev installed)")
    for tool in (NGINX, CURL) + tuple(extra):
        if not os.path.exists(tool):
            missing.append(tool)
    if missing:
        print("SKIPPED: missing " + ", ".join(missing))
        sys.exit(SKIP)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Nginx:
    """nginx -p DIR -c DIR/nginx.conf in the foreground (daemon off), so the
    test owns the master process. `http` is the text inside http { }."""

    def __init__(self, http, workers=1, directory=None, cpus=None, files=None, module=None):
        self.dir = directory or tempfile.mkdtemp(prefix="vorn-nginx-")
        for name, text in (files or {}).items():
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        # Workers run as nobody when the master is root: they must reach
        # the directory (static files, temporary paths).
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        user = "user nobody nogroup;\n" if os.geteuid() == 0 else ""
        d = self.dir
        conf = f"""load_module {module or MODULE};
{user}worker_processes {workers};
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log info;
events {{ worker_connections 1024; }}
http {{
    access_log {d}/access.log;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    xasp_temp_path {d}/xasp;
    default_type application/octet-stream;
{http.replace("@PORT@", str(self.port)).replace("@DIR@", d)}
}}
"""
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(conf)
        cmd = [NGINX, "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"]
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if not wait_port(self.port):
            err = self.stop()
            raise RuntimeError("nginx did not start: " + err)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "error.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def logged(self):
        """Requests in the access log: nginx writes a line once a request
        is over, upstream included."""
        try:
            with open(os.path.join(self.dir, "access.log"), "rb") as f:
                return f.read().count(b"\n")
        except OSError:
            return 0

    def wait_logged(self, n, timeout=10.0):
        end = time.time() + timeout
        while self.logged() < n and time.time() < end:
            time.sleep(0.01)
        return self.logged() >= n

    def workers(self):
        """Process ids of the worker processes."""
        out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(self.proc.pid)],
                             capture_output=True, text=True).stdout
        return [int(p) for p in out.split()]

    def stop(self):
        err = ""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        if self.proc.stderr:
            err = self.proc.stderr.read().decode(errors="replace")
            self.proc.stderr.close()
        return err + self.error_log()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def curl(*args, timeout=20):
    """Runs curl; returns (exit status, status code, body bytes, headers)."""
    with tempfile.TemporaryDirectory() as t:
        hdr = os.path.join(t, "h")
        out = os.path.join(t, "b")
        p = subprocess.run([CURL, "-sS", "--max-time", str(timeout), "-D", hdr, "-o", out,
                            "-w", "%{http_code}"] + list(args),
                           capture_output=True, timeout=timeout + 10)
        code = int(p.stdout.decode() or 0)
        body = headers = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                body = f.read()
        if os.path.exists(hdr):
            with open(hdr, "rb") as f:
                headers = f.read()
        headers = headers.decode("latin-1")
        return p.returncode, code, body, headers


def header_values(headers, name):
    """Values of a response header in the last response of a -D dump."""
    block = headers.replace("\r\n", "\n").strip().split("\n\n")[-1]
    out = []
    for line in block.split("\n")[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            if k.strip().lower() == name.lower():
                out.append(v.strip())
    return out


def memory_kb(pid, field="VmHWM"):
    """A figure of /proc/PID/status: memory in kB (VmHWM: peak resident)
    or a count (voluntary_ctxt_switches)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0
