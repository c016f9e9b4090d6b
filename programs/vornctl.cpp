// vornctl: the operator's control program of an installation. It shows the
// state of the running master (through the master's status socket),
// reloads and stops the master (found through its lock file), checks
// main.conf and master.conf without starting anything, and serves the
// master's metrics over HTTP on a loopback port for a metrics collector.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "config/mail_conf.h"
#include "config/mail_conf_file.h"
#include "config/mail_params.h"
#include "process/master_ctl.h"
#include "process/master_ent.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/readlline.h"
#include "util/stringops.h"
#include "util/vstream.h"
#include "util/vstring.h"

using namespace vorn;

namespace {

// Runs one operator command per process: main settles the configuration directory and the master's
// name in these globals, then picks a function from the commands table. Status, reload, stop and
// exporter call load_config before they look for the master, because the paths of its socket and
// lock file are built from var_pid_dir. Checking tries the configuration in forked children, so
// that a fatal error ends only the child and the search for further errors can go on. Failures
// exit with status 1, command lines that are not understood with status 2.
std::string config_dir;              // -c, else MAIL_CONFIG, else DEF_CONFIG_DIR
std::string master_name = "master";  // -n: the master program's name
int wait_seconds = 30;               // -w of reload and stop

const char main_usage[] =
    "usage: vornctl [-c config_dir] [-n master_name] command [options]\n"
    "\n"
    "vornctl - inspects, checks, reloads and stops a running master\n"
    "\n"
    "commands:\n"
    "  status [--json|--metrics]   show the state of the running master\n"
    "  reload [-w seconds]         check the configuration, make the master re-read it\n"
    "                              and wait until the reload shows in its status\n"
    "  stop [-w seconds]           stop the master and wait until it is gone\n"
    "  check                       check main.conf and master.conf; every error with\n"
    "                              file and line; exit 0 when there is none, else 1\n"
    "  exporter [-l address:port]  serve the master's metrics over HTTP (GET /metrics)\n"
    "                              on a loopback address (default 127.0.0.1:9190)\n"
    "\n"
    "options:\n"
    "  -c config_dir   the installation's configuration directory (default:\n"
    "                  $MAIL_CONFIG, else " DEF_CONFIG_DIR
    ")\n"
    "  -n master_name  the name the master runs under (default: master)\n"
    "  --help          print this text and exit\n"
    "'vornctl command --help' describes one command.\n";

void die(const char* fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
// Ends the program with status 1, for requests that were understood but could not be carried out.
// It does not return, so callers need no code after it to leave their own function.
void die(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("vornctl: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    exit(1);
}

// A command line vornctl does not understand: exit status 2.
void usage_error(const char* fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
void usage_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("vornctl: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    fputs(main_usage, stderr);
    exit(2);
}

// --help (or -h) anywhere in a command's arguments.
bool wants_help(int argc, char** argv) {
    // Starts at 1 because argv[0] is the command's own name. The commands call this before they
    // parse anything, so help wins even in an otherwise wrong command line such as "reload -w
    // --help".
    for (int n = 1; n < argc; n++)
        if (strcmp(argv[n], "--help") == 0 || strcmp(argv[n], "-h") == 0) return true;
    return false;
}

// Accepts whole seconds from 1 to 86400 (one day). The entire text must be the number: "30" gives
// 30, while "30s" stops at the "s" and is refused, as are an empty text and a value too large for
// strtol.
int parse_seconds(const char* text) {
    char* end;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (*text == 0 || *end != 0 || errno != 0 || value < 1 || value > 86400)
        die("bad number of seconds: %s", text);
    return static_cast<int>(value);
}

// ---- the installation ----------------------------------------------------

void load_config() {
    // The directory goes into the environment first, because that is how a choice made with -c
    // reaches the configuration code; mail_conf_read comes after it. The path functions below use
    // var_pid_dir and so need this call before them.
    if (setenv(CONF_ENV_PATH, config_dir.c_str(), 1) < 0) die("out of memory");
    mail_conf_read();
}

// Relative directories in main.conf are taken relative to the configuration
// directory: vornctl does not know the directory the master runs in.
std::string installation_path(const char* path) {
    if (path[0] == '/') return path;
    return config_dir + "/" + path;
}

// Must agree with the path the master itself uses, hence the shared master_ctl_path. Both the pid
// directory and the name given with -n go into it, so a master running under another name is found
// only with the same -n.
std::string status_socket_path() {
    return master_ctl_path(installation_path(var_pid_dir).c_str(), master_name.c_str());
}

std::string lock_file_path() { return installation_path(var_pid_dir) + "/" + master_name + ".pid"; }

// The pid in the master's lock file, or -1.
int lock_file_pid() {
    // A missing file, text that is no number and a number too large for a long all fail the
    // extraction and give -1. Zero and negative values are refused because kill would take them as
    // process groups, and the upper bound keeps the cast to int exact.
    std::ifstream in(lock_file_path());
    long pid = -1;
    if (!(in >> pid) || pid <= 0 || pid > 0x7fffffff) return -1;
    return static_cast<int>(pid);
}

bool process_gone(int pid) {
    // Only ESRCH proves that the process does not exist. Other failures, such as EPERM for a
    // process of another user, mean that it is there, so the check goes on to its state in /proc.
    if (kill(pid, 0) < 0 && errno == ESRCH) return true;
    // A zombie is gone for our purpose; its parent has not reaped it yet.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // The stat file can vanish between the kill above and this read when the process ends just
    // then, so an unreadable file counts as gone.
    if (!std::getline(stat, text)) return true;
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain spaces or a ")". Searching from the right finds the real end of the name: in "1234
    // (master) Z 1" the last ")" is followed by a space and then the "Z" two places on.
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Sends one request to the status socket and reads the answer. Returns 0,
// or -1 with the reason in *why.
int query_master(const char* request, std::string* answer, std::string* why) {
    // One connection carries one request line, and the answer ends when the master closes its
    // side. Each failure path after the socket is opened closes it before returning, which matters
    // to the exporter, since it calls this again and again in one process.
    std::string path = status_socket_path();
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    // The path must fit together with its terminating NUL, so a path exactly as long as the array
    // is refused too. The copy below relies on this when it takes size() + 1 bytes.
    if (path.size() >= sizeof(sun.sun_path)) {
        *why = "status socket path too long: " + path;
        return -1;
    }
    memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("socket: ") + strerror(errno);
        return -1;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sun), sizeof(sun)) < 0) {
        // Saved at once, because close and the lock file and process checks below may change errno
        // before the message is put together.
        int err = errno;
        close(fd);
        // The lock file only helps to word the reason. No socket and no live process means that no
        // master runs; no socket but a live pid means that a master is there without offering its
        // status, and the operator is sent to its log.
        int pid = lock_file_pid();
        if ((err == ENOENT || err == ECONNREFUSED) && (pid < 0 || process_gone(pid)))
            *why = "no master is running (" + path + ": " + strerror(err) + ")";
        else if (err == ENOENT || err == ECONNREFUSED)
            *why = "the master (pid " + std::to_string(pid) + " in " + lock_file_path() +
                   ") offers no status socket: " + path + ": " + strerror(err) +
                   " (see the master's log)";
        else
            *why = path + ": " + strerror(err);
        return -1;
    }
    std::string line = std::string(request) + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        *why = std::string("write status request: ") + strerror(errno);
        close(fd);
        return -1;
    }
    answer->clear();
    // The 30 seconds cover the whole answer, not each read. If 12 seconds have passed, the next
    // poll waits at most 18000 ms, so a peer that sends a byte now and then cannot hold the
    // command forever.
    time_t deadline = time(nullptr) + 30;
    for (;;) {
        int left = static_cast<int>(deadline - time(nullptr));
        struct pollfd pfd = {fd, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, left * 1000) <= 0) {
            *why = "no answer from the master's status socket";
            close(fd);
            return -1;
        }
        char buf[8192];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::string("read status: ") + strerror(errno);
            close(fd);
            return -1;
        }
        if (n == 0) break;
        answer->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // The master reports its own failures as text that starts with "error:", and these are passed
    // on as the reason. An empty answer is also a failure, so callers that get 0 have at least one
    // byte to work with.
    if (answer->empty() || answer->compare(0, 6, "error:") == 0) {
        *why = answer->empty() ? "empty answer from the master" : *answer;
        return -1;
    }
    return 0;
}

// A number after "key": in the master's JSON, or -1.
long json_number(const std::string& json, const char* key) {
    // A plain text search, not a JSON parser: the first place where the quoted key is directly
    // followed by a colon is used. For the key "pid", the text {"pid":412} gives 412. Callers
    // depend on the wanted key coming before any nested one of the same name.
    std::string pattern = std::string("\"") + key + "\":";
    size_t pos = json.find(pattern);
    if (pos == std::string::npos) return -1;
    return strtol(json.c_str() + pos + pattern.size(), nullptr, 10);
}

// The running master's pid, agreed on by the lock file and the status
// socket, so that a stale lock file never has another process signalled.
int find_master(std::string* json) {
    std::string why;
    if (query_master(MASTER_CTL_REQ_JSON, json, &why) < 0) die("%s", why.c_str());
    long pid = json_number(*json, "pid");
    // Read only after the socket has answered, so both numbers describe the same moment as nearly
    // as possible. The lock file's pid is positive here, so a reply without a pid, which
    // json_number turns into -1, can never match it.
    int lock_pid = lock_file_pid();
    if (lock_pid < 0) die("cannot read the master's pid from %s", lock_file_path().c_str());
    if (pid != lock_pid)
        die("lock file %s names pid %d, but the status socket answers for pid %ld",
            lock_file_path().c_str(), lock_pid, pid);
    return lock_pid;
}

void sleep_ms(int ms) {
    // Splits the time because nanosleep refuses a nanosecond part of a full second or more: 1500
    // ms becomes 1 s and 500000000 ns. A signal may end the sleep early, which is harmless to the
    // callers, as they test their condition again.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// ---- check -----------------------------------------------------------------

struct ConfError {
    // One finding of the check, printed by print_errors. The line is that of the entry's first
    // line, which may be earlier than the line the reader had reached when it noticed the error.
    std::string file;
    int line;  // 0 when the error has no line
    std::string text;
};

// One well-formed entry of main.conf in file order. A name may occur several times; the order is
// kept so that later values replace earlier ones when they are applied.
struct Param {
    std::string name;
    std::string value;
    int line;
};

// Runs fn in a child whose diagnostics are collected; returns the last
// diagnostic line (without its time stamp) and whether fn returned.
bool run_checked(const std::function<void()>& fn, std::string* last) {
    int fds[2];
    if (pipe(fds) < 0) die("pipe: %s", strerror(errno));
    // Buffered output is written out before the fork; otherwise the child would hold a copy of it
    // and the same text could appear twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) die("fork: %s", strerror(errno));
    if (pid == 0) {
        close(fds[0]);
        // Sends the child's diagnostics into the pipe. If fn returns, _exit(0) ends the child
        // without running the exit handlers and stream flushing inherited from the parent.
        // Whatever fn changed in memory is lost with the child, so each round starts from the
        // parent's untouched state.
        msg_log_fd = fds[1];
        msg_exit_delay = 0;
        fn();
        _exit(0);
    }
    // The parent must drop its own write end, or the read loop would never see the end of the
    // pipe. Reading comes before waitpid, since a child with much to say would block on a full
    // pipe and never exit.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Only the last line counts, as a fatal message is the last thing written before the exit. The
    // text up to the first ": " is taken as the stamp and cut off, so "stamp: bad value: x"
    // becomes "bad value: x".
    size_t nl = out.rfind('\n');
    std::string line = nl == std::string::npos ? out : out.substr(nl + 1);
    size_t colon = line.find(": ");
    *last = colon == std::string::npos ? line : line.substr(colon + 2);
    if (WIFSIGNALED(status) && last->empty())
        *last = "checker killed by signal " + std::to_string(WTERMSIG(status));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The parameters in force for a check: those of main.conf minus the ones
// found bad, read as the master reads them.
void setup_params(const std::vector<Param>& params, const std::set<std::string>& bad) {
    // Order matters: the built-in settings first, then the values of the file, and only then the
    // calls that convert and check them. Values are applied in file order, so the last of several
    // lines with one name wins. A name in bad is left out on all of its lines and falls back to
    // its default.
    mail_conf_var_init();
    for (const Param& p : params)
        if (bad.count(p.name) == 0) mail_conf_update(p.name.c_str(), p.value.c_str());
    mail_params_init();
    static const CONFIG_INT_TABLE int_table[] = {
        {"default_process_limit", 100, &var_proc_limit, 1, 0},
        {nullptr, 0, nullptr, 0, 0},
    };
    static const CONFIG_TIME_TABLE time_table[] = {
        {"service_throttle_time", "60s", &var_throttle_time, 1, 0},
        {VAR_MASTER_CTL_TIMEOUT, DEF_MASTER_CTL_TIMEOUT, &master_ctl_timeout, 1, 0},
        {nullptr, nullptr, nullptr, 0, 0},
    };
    get_mail_conf_int_table(int_table);
    get_mail_conf_time_table(time_table);
}

// Where each logical line of a configuration file starts. The line reader
// counts the comment lines it reads past the end of a logical line, so its
// count may lie beyond the entry; errors are reported at the entry's first
// line instead.
std::vector<int> logical_starts(const std::string& path) {
    std::vector<int> starts;
    std::ifstream in(path);
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        size_t text = line.find_first_not_of(" \t\r\n\f\v");
        if (text == std::string::npos || line[text] == '#') continue;
        if (text == 0 || starts.empty()) starts.push_back(n);
    }
    return starts;
}

int entry_start(const std::vector<int>& starts, int count) {
    // Picks the last start that is not beyond count, relying on the ascending order of starts.
    // With starts 2 and 5, a count of 4 gives 2; a count of 1 has no start before it and is
    // returned as it is.
    int start = count;
    for (int s : starts)
        if (s <= count) start = s;
    return start;
}

// The parameter a diagnostic is about: the longest name of the file that
// appears in the text as a word of its own; of several lines with that name,
// the last (its value is the one in force).
const Param* param_named_in(const std::string& text, const std::vector<Param>& params,
                            const std::set<std::string>& bad) {
    // Walks backwards and replaces a match only by a strictly longer name, which is how the last
    // line of a repeated name wins. The result points into params and stays valid only while that
    // vector is unchanged.
    const Param* best = nullptr;
    auto word_char = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (auto it = params.rbegin(); it != params.rend(); ++it) {
        const Param& p = *it;
        if (bad.count(p.name) || (best && best->name.size() >= p.name.size())) continue;
        for (size_t pos = text.find(p.name); pos != std::string::npos;
             pos = text.find(p.name, pos + 1)) {
            // The neighbours on both sides must not be letters, digits or underscores. In "bad
            // max_idle_time" the name max_idle is followed by "_" and so does not match, while
            // max_idle_time does. A failed place is not final: the search goes on from the next
            // character.
            size_t end = pos + p.name.size();
            if ((pos == 0 || !word_char(text[pos - 1])) &&
                (end == text.size() || !word_char(text[end]))) {
                best = &p;
                break;
            }
        }
    }
    return best;
}

// Works in three stages: the syntax of main.conf, its values, then master.conf. A main.conf that
// cannot be opened, or values that cannot be made to load, end the check early, since the later
// stages need the parameters. An empty result means that no error was found.
std::vector<ConfError> check_configuration() {
    std::vector<ConfError> errors;
    if (setenv(CONF_ENV_PATH, config_dir.c_str(), 1) < 0) die("out of memory");
    mail_conf_var_init();
    std::string main_path = std::string(var_config_dir) + "/" + var_main_conf_file;
    std::string master_path = std::string(var_config_dir) + "/" + var_master_conf_file;

    // Syntax of main.conf, line by line: every bad line is reported.
    std::vector<int> main_starts = logical_starts(main_path);
    std::vector<int> master_starts = logical_starts(master_path);
    std::vector<Param> params;
    VSTREAM* fp = vstream_fopen(main_path.c_str(), O_RDONLY, 0);
    if (fp == nullptr) {
        errors.push_back({main_path, 0, std::string("cannot open: ") + strerror(errno)});
        return errors;
    }
    VSTRING* buf = vstring_alloc(100);
    int lineno = 0;
    while (readlline(buf, fp, &lineno) != nullptr) {
        // Splitting is done on a copy, so that the message below can still quote the whole line
        // from buf. The name and value are copied into strings before the copy is freed.
        char* line = mystrdup(vstring_str(buf));
        char* name;
        char* value;
        const char* err = split_nameval(line, &name, &value);
        int start = entry_start(main_starts, lineno);
        if (err != nullptr)
            errors.push_back(
                {main_path, start, std::string(err) + ": \"" + vstring_str(buf) + "\""});
        else
            params.push_back({name, value, start});
        myfree(line);
    }
    if (vstream_ferror(fp)) errors.push_back({main_path, lineno, "read error"});
    vstream_fclose(fp);
    vstring_free(buf);

    // Parameter values: each round ends at the first bad value, which is
    // then left out, so that the next round finds the next one.
    std::set<std::string> bad;
    bool params_ok = false;
    // With two bad values, round one reports the first and excludes it, round two does the same
    // with the second, and round three succeeds. Since param_named_in skips names already in bad,
    // each further round removes a new one. A diagnostic that names no parameter ends the loop, as
    // nothing could be left out to get further.
    for (int round = 0; round < 100; round++) {
        std::string last;
        if (run_checked([&] { setup_params(params, bad); }, &last)) {
            params_ok = true;
            break;
        }
        const Param* p = param_named_in(last, params, bad);
        if (p == nullptr) {
            errors.push_back({main_path, 0, last});
            break;
        }
        errors.push_back({main_path, p->line, last});
        bad.insert(p->name);
    }
    if (!params_ok) {
        errors.push_back({master_path, 0, "not checked: main.conf has errors that hide it"});
        return errors;
    }

    // master.conf, entry by entry: a round ends at the first bad entry (the
    // reader's message names file and line), the next one goes on after it.
    std::string prefix = master_path + ": line ";
    // The reader's line count of the last bad entry. It is kept apart from the line shown to the
    // user, which entry_start moves back to the start of the entry.
    int resume = 0;
    for (int round = 0; round < 1000; round++) {
        std::string last;
        bool ok = run_checked(
            [&] {
                // Each child starts afresh and must set the parameters again before it reads
                // entries. Those found bad stay at their defaults, so master.conf can be checked
                // even though main.conf has errors.
                setup_params(params, bad);
                fset_master_ent(master_path.c_str());
                set_master_ent();
                skip_master_ent(resume);
                // The master would only find a missing program when a
                // connection comes, and then throttle the service.
                while (MASTER_SERV* serv = get_master_ent()) {
                    if (access(serv->path, X_OK) < 0)
                        fatal_with_context("command %s: %m", serv->path);
                    free_master_ent(serv);
                }
                end_master_ent();
            },
            &last);
        if (ok) break;
        if (last.compare(0, prefix.size(), prefix) != 0) {
            errors.push_back({master_path, 0, last});
            break;
        }
        int line = atoi(last.c_str() + prefix.size());
        size_t sep = last.find(": ", prefix.size());
        errors.push_back({master_path, entry_start(master_starts, line),
                          sep == std::string::npos ? last : last.substr(sep + 2)});
        if (line <= resume) break;  // no progress: do not loop
        resume = line;
    }
    return errors;
}

void print_errors(const std::vector<ConfError>& errors) {
    for (const ConfError& e : errors) {
        if (e.line > 0)
            fprintf(stderr, "vornctl: %s: line %d: %s\n", e.file.c_str(), e.line, e.text.c_str());
        else
            fprintf(stderr, "vornctl: %s: %s\n", e.file.c_str(), e.text.c_str());
    }
}

int cmd_check(int argc, char** argv) {
    if (wants_help(argc, argv)) {
        printf(
            "usage: vornctl [-c config_dir] check\n"
            "Reads main.conf and master.conf of the configuration directory as the master\n"
            "would, starting nothing, checks that every service's program is executable,\n"
            "and prints every error with its file and line.\n"
            "Exit status 0 when there is none, 1 otherwise.\n");
        return 0;
    }
    if (argc > 1)
        usage_error("check: unexpected argument: %s (try 'vornctl check --help')", argv[1]);
    // Needs no running master and does not call load_config. The exit status tells scripts the
    // outcome: 0 with a line on standard output, 1 with the errors on standard error.
    std::vector<ConfError> errors = check_configuration();
    print_errors(errors);
    if (!errors.empty()) {
        fprintf(stderr, "vornctl: configuration in %s has %d error%s\n", config_dir.c_str(),
                static_cast<int>(errors.size()), errors.size() == 1 ? "" : "s");
        return 1;
    }
    printf("vornctl: configuration in %s is ok\n", config_dir.c_str());
    return 0;
}

// ---- status, reload, stop ----------------------------------------------------

int cmd_status(int argc, char** argv) {
    if (wants_help(argc, argv)) {
        printf(
            "usage: vornctl [-c config_dir] status [--json|--metrics]\n"
            "Shows the running master's state: start time, configuration generation, and\n"
            "per service its transport and endpoint, process limit, processes running and\n"
            "available, throttle, processes started and reaped, abnormal exits and\n"
            "connections, with one line per process. --json and --metrics print the raw\n"
            "JSON or OpenMetrics text instead of the table.\n");
        return 0;
    }
    // The three forms differ only in the request sent; the master does the formatting and its
    // answer is printed as received. If several options are given, the last one counts.
    const char* request = MASTER_CTL_REQ_TEXT;
    for (int n = 1; n < argc; n++) {
        if (strcmp(argv[n], "--json") == 0)
            request = MASTER_CTL_REQ_JSON;
        else if (strcmp(argv[n], "--metrics") == 0)
            request = MASTER_CTL_REQ_METRICS;
        else
            usage_error("status: unknown option: %s (try 'vornctl status --help')", argv[n]);
    }
    load_config();
    std::string answer, why;
    if (query_master(request, &answer, &why) < 0) die("%s", why.c_str());
    fwrite(answer.data(), 1, answer.size(), stdout);
    return 0;
}

int parse_wait_option(int argc, char** argv, const char* command) {
    // Sets the global wait_seconds that the wait loops read; without -w it keeps its 30. A -w at
    // the end of the line has no value and is reported as an unknown argument.
    for (int n = 1; n < argc; n++) {
        if (strcmp(argv[n], "-w") == 0 && n + 1 < argc)
            wait_seconds = parse_seconds(argv[++n]);
        else
            usage_error("%s: unknown argument: %s (try 'vornctl %s --help')", command, argv[n],
                        command);
    }
    return 0;
}

int cmd_reload(int argc, char** argv) {
    if (wants_help(argc, argv)) {
        printf(
            "usage: vornctl [-c config_dir] reload [-w seconds]\n"
            "Checks the configuration (as 'vornctl check' does) and refuses to go on when it\n"
            "has errors; otherwise sends SIGHUP to the master named in its lock file and waits\n"
            "(at most -w seconds, default 30) until its status shows the next generation.\n");
        return 0;
    }
    parse_wait_option(argc, argv, "reload");
    // A master that reads a broken file ends; keep it running instead.
    std::vector<ConfError> errors = check_configuration();
    if (!errors.empty()) {
        print_errors(errors);
        die("configuration in %s has errors: master not reloaded", config_dir.c_str());
    }
    load_config();
    std::string json;
    int pid = find_master(&json);
    // The generation must be read before the signal is sent. If it were 4 and the master reloaded
    // before the reading, the loop would start from 5 and wait for a 6 that never comes.
    long before = json_number(json, "generation");
    if (kill(pid, SIGHUP) < 0) die("kill -HUP %d: %s", pid, strerror(errno));
    time_t deadline = time(nullptr) + wait_seconds;
    for (;;) {
        std::string why;
        // A query may fail while the master is busy with its reload, so a failure alone only leads
        // to another try. The command gives up at once when the process is gone, and otherwise at
        // the deadline.
        if (query_master(MASTER_CTL_REQ_JSON, &json, &why) < 0) {
            if (process_gone(pid)) die("master pid %d ended during the reload (see its log)", pid);
        } else if (json_number(json, "generation") > before) {
            printf("master pid %d reloaded: generation %ld\n", pid,
                   json_number(json, "generation"));
            return 0;
        }
        if (time(nullptr) >= deadline)
            die("master pid %d: reload not visible after %d seconds", pid, wait_seconds);
        sleep_ms(50);
    }
}

int cmd_stop(int argc, char** argv) {
    if (wants_help(argc, argv)) {
        printf(
            "usage: vornctl [-c config_dir] stop [-w seconds]\n"
            "Sends SIGTERM to the master named in its lock file (the master takes its service\n"
            "processes with it) and waits at most -w seconds (default 30) until it is gone.\n");
        return 0;
    }
    parse_wait_option(argc, argv, "stop");
    load_config();
    std::string json;
    // The pid is settled once, while the status socket still answers. The loop below watches only
    // the process, since the socket is of no use for telling when a stopping master has really
    // ended.
    int pid = find_master(&json);
    if (kill(pid, SIGTERM) < 0) die("kill -TERM %d: %s", pid, strerror(errno));
    time_t deadline = time(nullptr) + wait_seconds;
    while (!process_gone(pid)) {
        if (time(nullptr) >= deadline)
            die("master pid %d still running after %d seconds", pid, wait_seconds);
        sleep_ms(50);
    }
    printf("master pid %d stopped\n", pid);
    return 0;
}

// ---- exporter ----------------------------------------------------------------

void http_reply(int fd, const char* status, const char* type, const std::string& body) {
    std::string head = std::string("HTTP/1.0 ") + status + "\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    std::string all = head + body;
    size_t off = 0;
    // A write may take only part of the data, so the rest is sent from the new offset. On an error
    // or a send timeout the answer is dropped; the caller closes the connection in either case.
    while (off < all.size()) {
        ssize_t n = write(fd, all.data() + off, all.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

void exporter_serve(int fd) {
    // A client gets a few seconds for its request and for our answer.
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    // Reads up to the blank line that ends the headers, with CRLF or bare LF line ends. The size
    // is tested before each read of at most 2048 bytes, so req holds no more than 8192 + 2048 =
    // 10240 bytes. A client that closes or stays silent too long gets no answer.
    std::string req;
    char buf[2048];
    while (req.find("\r\n\r\n") == std::string::npos && req.find("\n\n") == std::string::npos) {
        if (req.size() > 8192) {
            http_reply(fd, "431 Request Header Fields Too Large", "text/plain", "too large\n");
            return;
        }
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) return;
        req.append(buf, static_cast<size_t>(n));
    }
    std::string line = req.substr(0, req.find_first_of("\r\n"));
    if (line.compare(0, 4, "GET ") != 0) {
        http_reply(fd, "405 Method Not Allowed", "text/plain", "only GET\n");
        return;
    }
    // Takes the text between the first two spaces: in "GET /metrics HTTP/1.0" the second space is
    // at 12, so 8 characters from position 4 give "/metrics". Without a second space the rest of
    // the line is taken. The match is exact, so a query string leads to 404.
    std::string target = line.substr(4, line.find(' ', 4) - 4);
    if (target != "/metrics") {
        http_reply(fd, "404 Not Found", "text/plain", "try /metrics\n");
        return;
    }
    // Asks the master anew for each request, so nothing is cached. When no master answers, the
    // client gets 503 with the reason and the exporter keeps running, ready for a master that
    // starts later.
    std::string answer, why;
    if (query_master(MASTER_CTL_REQ_METRICS, &answer, &why) < 0) {
        http_reply(fd, "503 Service Unavailable", "text/plain", why + "\n");
        return;
    }
    http_reply(fd, "200 OK", "application/openmetrics-text; version=1.0.0; charset=utf-8", answer);
}

int cmd_exporter(int argc, char** argv) {
    if (wants_help(argc, argv)) {
        printf(
            "usage: vornctl [-c config_dir] exporter [-l address:port]\n"
            "Serves the master's metrics in the OpenMetrics text format over HTTP: GET /metrics.\n"
            "The address must be a loopback address (default 127.0.0.1:9190); the master\n"
            "itself opens no TCP port for this. Runs until it is killed.\n");
        return 0;
    }
    std::string listen_at = "127.0.0.1:9190";
    for (int n = 1; n < argc; n++) {
        if (strcmp(argv[n], "-l") == 0 && n + 1 < argc)
            listen_at = argv[++n];
        else
            usage_error("exporter: unknown argument: %s (try 'vornctl exporter --help')", argv[n]);
    }
    size_t colon = listen_at.rfind(':');
    if (colon == std::string::npos)
        die("exporter: expected address:port, not %s", listen_at.c_str());
    std::string host = listen_at.substr(0, colon);
    std::string port_text = listen_at.substr(colon + 1);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    char* end;
    long port = strtol(port_text.c_str(), &end, 10);
    if (port_text.empty() || *end != 0 || port < 1 || port > 65535)
        die("exporter: bad port: %s", port_text.c_str());
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &sin.sin_addr) != 1)
        die("exporter: not a numeric IPv4 address: %s", host.c_str());
    // The metrics name every service and process: they stay on this host.
    if ((ntohl(sin.sin_addr.s_addr) >> 24) != 127)
        die("exporter: %s is not a loopback address", host.c_str());
    load_config();
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (lfd < 0) die("socket: %s", strerror(errno));
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(lfd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) < 0 || listen(lfd, 16) < 0)
        die("exporter: listen on %s: %s", listen_at.c_str(), strerror(errno));
    // Printed only once the socket listens, and flushed because output to a pipe or file is
    // buffered while the loop below never ends. Whoever started the exporter can take this line as
    // the sign that it accepts connections.
    printf("vornctl: serving metrics on http://%s/metrics\n", listen_at.c_str());
    fflush(stdout);
    for (;;) {
        // Clients are served one after another, so a slow one holds up the rest; the timeouts set
        // in exporter_serve limit each wait. An interrupted call or a client that left before
        // being accepted is no reason to stop.
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            die("exporter: accept: %s", strerror(errno));
        }
        exporter_serve(fd);
        close(fd);
    }
}

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
};

// A new command needs only an entry here and its text in main_usage. The function's result becomes
// the exit status.
const Command commands[] = {
    {"status", cmd_status}, {"reload", cmd_reload},     {"stop", cmd_stop},
    {"check", cmd_check},   {"exporter", cmd_exporter},
};

}  // namespace

int main(int argc, char** argv) {
    // Without this, writing to a client or master that has already closed its end would kill the
    // process. Ignored, the write fails with EPIPE and is handled where it happens.
    signal(SIGPIPE, SIG_IGN);
    const char* env_dir = getenv(CONF_ENV_PATH);
    config_dir = env_dir != nullptr && *env_dir ? env_dir : DEF_CONFIG_DIR;
    int n = 1;
    // Global options come before the command; the loop stops at the first argument without a
    // leading "-". An empty environment variable counts as unset, and -c overrides it. A -c or -n
    // without a value ends up as an unknown option.
    for (; n < argc && argv[n][0] == '-'; n++) {
        if (strcmp(argv[n], "--help") == 0 || strcmp(argv[n], "-h") == 0) {
            fputs(main_usage, stdout);
            return 0;
        } else if (strcmp(argv[n], "-c") == 0 && n + 1 < argc) {
            config_dir = argv[++n];
        } else if (strcmp(argv[n], "-n") == 0 && n + 1 < argc) {
            master_name = argv[++n];
        } else {
            fprintf(stderr, "vornctl: unknown option: %s\n%s", argv[n], main_usage);
            return 2;
        }
    }
    if (n >= argc) {
        fputs(main_usage, stderr);
        return 2;
    }
    // The command gets the rest of the line with its own name as argv[0], which is why the
    // commands start their parsing at 1.
    for (const Command& cmd : commands)
        if (strcmp(argv[n], cmd.name) == 0) return cmd.run(argc - n, argv + n);
    fprintf(stderr, "vornctl: unknown command: %s\n%s", argv[n], main_usage);
    return 2;
}
