"""A temporary installation of the real master with xasd (and the example
application formapp at /form) on a free loopback port, for the front-end
tests and the HTTP benchmark. The master runs in a session of its own; stop()
ends it and every process left in its group, bounded in time."""
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

import harness

BIN = os.environ.get("VORN_BIN_DIR", "")
BUILD = os.environ.get("VORN_BINARY_DIR", os.path.dirname(BIN))


def missing():
    """What an installation cannot do without, as a list of texts."""
    out = []
    if os.geteuid() != 0:
        out.append("root (the master switches to the mail owner)")
    for prog in ("master", "xasd"):
        if not BIN or not os.access(os.path.join(BIN, prog), os.X_OK):
            out.append(os.path.join(BIN or "<bin>", prog))
    if not os.path.exists(os.path.join(BUILD, "lib", "formapp.so")):
        out.append(os.path.join(BUILD, "lib", "formapp.so"))
    return out


class Installation:
    def __init__(self, processes=2, extra="", port=None, cpus=None, buffered_log=False):
        self.dir = tempfile.mkdtemp(prefix="vorn-xasd-")
        os.chmod(self.dir, 0o755)
        self.port = port or harness.free_port()
        d = self.dir
        os.mkdir(os.path.join(d, "bin"), 0o755)
        os.symlink(os.path.join(BIN, "xasd"), os.path.join(d, "bin", "xasd"))
        owner = pwd.getpwnam("daemon")
        for sub in ("private", "public"):
            os.mkdir(os.path.join(d, sub), 0o755)
            os.chown(os.path.join(d, sub), owner.pw_uid, owner.pw_gid)
        # Tests read the log as it is written; a benchmark may buffer it as
        # the demo does (no system call per notice).
        buffered = ("log4j.appender.file.BufferedIO=true\nlog4j.appender.file.BufferSize=8192\n"
                    if buffered_log else "")
        self.write("vornlog.properties", f"""log4j.rootLogger=INFO, file
log4j.appender.file=org.apache.log4j.FileAppender
log4j.appender.file.File={d}/vorn.log
log4j.appender.file.Append=true
{buffered}log4j.appender.file.layout=org.apache.log4j.PatternLayout
log4j.appender.file.layout.ConversionPattern=%d %-5p %m%n
""")
        self.write("main.conf", f"""mail_owner = daemon
default_privs = nobody
setgid_group = mail
daemon_directory = {d}/bin
process_id_directory = {d}
queue_directory = {d}
myhostname = localhost.localdomain
inet_interfaces = 127.0.0.1
mynetworks = 127.0.0.0/8
client_restrictions = permit_mynetworks, reject
service_throttle_time = 2s
chat_timeout = 30s
xasd_client_restrictions = permit_mynetworks, reject
xasd_servlet_modules = {BUILD}/lib/formapp.so
xasd_servlet_mappings = /form = formapp
{extra}""")
        self.write("master.conf", f"127.0.0.1:{self.port} inet n - n - {processes} xasd -n xasd\n")
        cmd = [os.path.join(BIN, "master"), "-c", d]
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        self.proc = subprocess.Popen(cmd, cwd=d, start_new_session=True,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not harness.wait_port(self.port):
            self.stop()
            raise RuntimeError("the master did not listen on port %d:\n%s" % (self.port, self.log()))

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        # The configuration reader waits for a file changed in the last
        # second to settle; an older time stamp spares that wait.
        t = time.time() - 60
        os.utime(path, (t, t))

    def log(self):
        try:
            with open(os.path.join(self.dir, "vorn.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def accepted(self):
        """Connections the service accepted so far (one notice each)."""
        return sum(1 for line in self.log().splitlines() if " connect from " in line)

    def services(self):
        """Process ids of the service processes (children of the master)."""
        out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(self.proc.pid)],
                             capture_output=True, text=True).stdout
        return [int(p) for p in out.split()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        # Service processes of this installation's own group, if any are left.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
