// A running master with a temporary configuration directory, for the
// end-to-end tests.

#include "master_helper.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vorn_e2e {

namespace {

// The monotonic clock keeps deadlines right when the wall clock is changed during a test.
long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a timeout of 0. It
// is not called again after it held, which lets callers pass a waitpid that can succeed only once.
bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    long end = now_ms() + timeout_ms;
    for (;;) {
        if (done()) return true;
        if (now_ms() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The caller must close the returned descriptor. Close-on-exec keeps it out of a master started
// later.
int connect_unix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sun), sizeof(sun)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Returns whatever arrived, also when want did not, so callers compare the result themselves.
// Asking for a text that never comes collects everything up to the close. A read may bring bytes
// beyond want, and these are returned too.
std::string read_until(int fd, const std::string& want, int timeout_ms) {
    std::string got;
    long end = now_ms() + timeout_ms;
    while (got.find(want) == std::string::npos) {
        // The time left is computed anew for each round, so a peer sending in small pieces cannot
        // stretch the total wait.
        long left = end - now_ms();
        if (left <= 0) break;
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// A single write decides the result: if fewer bytes were taken than given, the answer is false.
bool send_all(int fd, const std::string& text) {
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool process_alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The program name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one in the line ends it. The state letter follows after one space,
    // hence the + 2.
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

std::vector<int> child_pids(int parent) {
    std::vector<int> out;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return out;
    while (struct dirent* ent = readdir(dir)) {
        // Entries of /proc that are not processes have names without leading digits; atoi turns
        // these into 0 and they are skipped.
        int pid = atoi(ent->d_name);
        if (pid <= 0) continue;
        std::ifstream stat(std::string("/proc/") + ent->d_name + "/stat");
        std::string line;
        // A process can end between the directory read and this open, in which case it is simply
        // left out.
        if (!std::getline(stat, line)) continue;
        size_t paren = line.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream rest(line.substr(paren + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z') out.push_back(pid);
    }
    closedir(dir);
    return out;
}

// The Uid line lists the real id first, and atoi skips the tab before it and stops after that
// number. The result is -1 when the process is gone.
int process_uid(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 4, "Uid:") == 0) return atoi(line.c_str() + 4);
    return -1;
}

bool is_root() { return geteuid() == 0; }

Installation::Installation() {
    // Orphans of a killed master come back to us, so that they can be reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/vorn_e2e_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir = tmpl;
    // mkdtemp creates the directory with mode 0700; service processes running as the mail owner
    // must be able to enter it.
    chmod(dir.c_str(), 0755);
    bin = dir + "/bin";
    mkdir(bin.c_str(), 0755);
    // The programs are linked into a directory of this installation, which main.conf names as
    // daemon_directory, so a test can put its own scripts beside them.
    for (const char* prog : {"echod", "proxymap", "test_crashd"})
        symlink((std::string(VORN_BIN_DIR) + "/" + prog).c_str(), (bin + "/" + prog).c_str());
    // Unix-domain sockets are made by the mail owner.
    struct passwd* pw = getpwnam("daemon");
    for (const char* sub : {"private", "public"}) {
        std::string path = dir + "/" + sub;
        mkdir(path.c_str(), 0755);
        if (pw != nullptr) chown(path.c_str(), pw->pw_uid, pw->pw_gid);
    }
    write_file("vornlog.properties",
               "log4j.rootLogger=INFO, file\n"
               "log4j.appender.file=org.apache.log4j.FileAppender\n"
               "log4j.appender.file.File=" +
                   dir +
                   "/vorn.log\n"
                   "log4j.appender.file.Append=true\n"
                   "log4j.appender.file.layout=org.apache.log4j.PatternLayout\n"
                   "log4j.appender.file.layout.ConversionPattern=%d %-5p %m%n\n");
    set_main_conf("");
}

// The processes are stopped first, so that they no longer write into the directory while it is
// removed.
Installation::~Installation() {
    stop();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
}

void Installation::write_file(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    // The temporary stream is closed at the end of this statement. The text is thus on file before
    // the time stamp is set; a later flush would make the file look new again.
    std::ofstream(path) << text;
    // The configuration reader waits for a file modified in the last second
    // to settle; a minute-old time stamp spares every process that wait.
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    utimes(path.c_str(), times);
}

// Uses bin and dir, so the constructor calls it after both are set. A call replaces the whole
// file, including the extra lines of an earlier call.
void Installation::set_main_conf(const std::string& extra) {
    write_file("main.conf",
               "mail_owner = daemon\n"
               "default_privs = nobody\n"
               "setgid_group = mail\n"
               "daemon_directory = " +
                   bin +
                   "\n"
                   "process_id_directory = " +
                   dir +
                   "\n"
                   "queue_directory = " +
                   dir +
                   "\n"
                   "myhostname = localhost.localdomain\n"
                   "inet_interfaces = 127.0.0.1\n"
                   "mynetworks = 127.0.0.0/8\n"
                   "client_restrictions = permit_mynetworks, reject\n"
                   "service_throttle_time = 2s\n" +
                   extra);
}

void Installation::set_master_conf(const std::string& text) { write_file("master.conf", text); }

// The new file lies in the same directory, which lets rename swap it in as one step. The older
// time stamp set by write_file moves along with it.
void Installation::replace_file(const std::string& name, const std::string& text) {
    write_file(name + ".new", text);
    rename((dir + "/" + name + ".new").c_str(), (dir + "/" + name).c_str());
}

int Installation::open_fds(int pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// Reads the whole file at each call, so a polling caller sees new lines. Before the file exists
// the result is empty.
std::string Installation::log() const {
    std::ifstream in(dir + "/vorn.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The search goes on one character after a match, so overlapping matches count too: aa is found
// twice in aaa.
int Installation::count_in_log(const std::string& text) const {
    std::string all = log();
    int count = 0;
    for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1))
        count++;
    return count;
}

int Installation::run_master(const std::vector<std::string>& args, bool new_group) {
    int pid = fork();
    if (pid == 0) {
        // The master takes its whole process group down on a fatal signal:
        // give it a group of its own.
        if (new_group) setpgid(0, 0);
        // Status 127 marks a failure before the master runs. The child leaves through _exit so
        // that it does not run the exit handlers or flush the buffers it inherited from the test.
        if (chdir(dir.c_str()) < 0) _exit(127);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        std::vector<char*> argv;
        std::string prog = std::string(VORN_BIN_DIR) + "/master";
        argv.push_back(const_cast<char*>("master"));
        std::vector<std::string> all = {"-c", dir};
        all.insert(all.end(), args.begin(), args.end());
        // The pointers refer to the strings in all, so that vector must not change between here
        // and execv.
        for (std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

bool Installation::start(const std::vector<std::string>& args) {
    // The log is appended to, so notices of earlier starts remain in it. Counting before the fork
    // makes a restart wait for a new one.
    int before = count_in_log("daemon started");
    master_pid = run_master(args, true);
    return wait_until([&] { return count_in_log("daemon started") > before; }, 10000);
}

// The result is a raw wait status for WIFEXITED and the like, and stays -1 on a timeout.
// master_pid is left as it was, though the process may be reaped by now.
int Installation::wait_master(int timeout_ms) {
    int status = -1;
    if (master_pid <= 0) return -1;
    wait_until([&] { return waitpid(master_pid, &status, WNOHANG) == master_pid; }, timeout_ms);
    return status;
}

// Asks with SIGTERM first and uses SIGKILL after ten seconds. The group is killed afterwards
// because service processes can outlive their master.
void Installation::stop() {
    if (master_pid > 0) {
        int status;
        // Zero means the master still runs. If it has been reaped already, waitpid gives -1 and
        // the signals to the master itself are skipped.
        if (waitpid(master_pid, &status, WNOHANG) == 0) {
            kill(master_pid, SIGTERM);
            if (!wait_until([&] { return waitpid(master_pid, &status, WNOHANG) == master_pid; },
                            10000)) {
                kill(master_pid, SIGKILL);
                waitpid(master_pid, &status, 0);
            }
        }
        // Whatever is left of the group.
        kill(-master_pid, SIGKILL);
        // Makes a second call, such as the destructor's after a test has stopped the master, skip
        // the signals.
        master_pid = -1;
    }
    // Reap orphans that came back to us.
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        ;
}

}  // namespace vorn_e2e
