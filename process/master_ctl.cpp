// The master's status endpoint.

#include "process/master_ctl.h"

#include <errno.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "config/mail_conf.h"
#include "config/mail_params.h"
#include "process/master_proto.h"
#include "process/master_stats.h"
#include "util/events.h"
#include "util/msg.h"

namespace vorn {

// Answers status requests over a UNIX-domain socket, driven by callbacks of the event loop.
// ctl_accept creates a client record, ctl_read collects bytes up to a newline, ctl_answer builds
// the whole reply and ctl_write sends it in as many pieces as the socket needs. Each path ends in
// ctl_close, which frees the record, so the record's address serves as callback context only until
// then. The client counter is raised on accept and lowered on close.
int master_ctl_timeout = 10;

namespace {

struct CtlClient {
    int fd;
    std::string in;   // request bytes so far
    std::string out;  // the answer
    size_t sent = 0;
};

int ctl_listen_fd = -1;
int ctl_clients;

void ctl_timeout(int, char* context);

void ctl_close(CtlClient* client) {
    event_disable_readwrite(client->fd);
    // The timer holds the client's address, so it has to go before the delete; left pending, it
    // would later run on freed memory.
    event_cancel_timer(ctl_timeout, reinterpret_cast<char*>(client));
    (void)close(client->fd);
    ctl_clients--;
    delete client;
}

void ctl_timeout(int, char* context) {
    if (msg_verbose) msg_info("status client: timeout");
    ctl_close(reinterpret_cast<CtlClient*>(context));
}

// Writes what the socket takes now; the rest when it is writable again.
void ctl_write(int, char* context) {
    CtlClient* client = reinterpret_cast<CtlClient*>(context);
    while (client->sent < client->out.size()) {
        ssize_t n =
            write(client->fd, client->out.data() + client->sent, client->out.size() - client->sent);
        if (n < 0) {
            // The write event stays enabled, so the loop calls again and sending resumes at
            // client->sent. Other errors, such as EPIPE from a client that hung up, leave the loop
            // and close the client.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            break;
        }
        client->sent += static_cast<size_t>(n);
    }
    ctl_close(client);
}

void ctl_answer(CtlClient* client, const std::string& line) {
    if (line == MASTER_CTL_REQ_JSON)
        client->out = master_stats_json(time(nullptr));
    else if (line == MASTER_CTL_REQ_METRICS)
        client->out = master_stats_openmetrics(time(nullptr));
    else if (line == MASTER_CTL_REQ_TEXT)
        client->out = master_stats_text(time(nullptr));
    else
        client->out = "error: unknown request\n";
    // Reading stops here: one request is answered per connection, and later input is ignored.
    event_disable_readwrite(client->fd);
    event_enable_write(client->fd, ctl_write, reinterpret_cast<char*>(client));
    // Tries to send at once without waiting for the event. A short answer is usually gone in this
    // call, which then deletes the client, so callers must not touch it after ctl_answer returns.
    ctl_write(EVENT_WRITE, reinterpret_cast<char*>(client));
}

void ctl_read(int, char* context) {
    CtlClient* client = reinterpret_cast<CtlClient*>(context);
    char buf[MASTER_CTL_LINE_MAX + 1];
    // Without a newline at most 64 bytes are ever kept between calls, so there is room for at
    // least one more of the 65 and the size passed to read is never 0. A result of 0 therefore
    // means that the client closed its side.
    ssize_t n = read(client->fd, buf, sizeof(buf) - client->in.size());
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        ctl_close(client);
        return;
    }
    client->in.append(buf, static_cast<size_t>(n));
    size_t eol = client->in.find('\n');
    if (eol == std::string::npos) {
        // Only the 65th byte without a newline gets here: 64 characters followed by a newline
        // still count as a line. The empty request matches no keyword and so yields the error
        // answer.
        if (client->in.size() > static_cast<size_t>(MASTER_CTL_LINE_MAX)) {
            client->in.clear();
            ctl_answer(client, "");
        }
        return;
    }
    std::string line = client->in.substr(0, eol);
    // Accepts lines ending in CR LF too: "json\r\n" is cut to "json\r" at the newline and then to
    // "json". Bytes after the newline are dropped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ctl_answer(client, line);
}

void ctl_accept(int, char*) {
    struct ucred cred;
    socklen_t len = sizeof(cred);
    int fd = accept4(ctl_listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
            msg_warn("status socket: accept: %m");
        return;
    }
    // The directory already keeps other users out; the peer's credentials
    // are checked as well, so that a loosened directory mode opens nothing.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 ||
        (cred.uid != 0 && cred.uid != geteuid())) {
        msg_warn("status socket: refused a client of uid %ld",
                 len == sizeof(cred) ? static_cast<long>(cred.uid) : -1L);
        (void)close(fd);
        return;
    }
    // An fd_set has no room for descriptors from FD_SETSIZE upwards, so such a connection is
    // closed like one beyond the client limit.
    if (ctl_clients >= MASTER_CTL_CLIENTS_MAX || fd >= FD_SETSIZE) {
        if (msg_verbose) msg_info("status socket: too many clients");
        (void)close(fd);
        return;
    }
    CtlClient* client = new CtlClient;
    client->fd = fd;
    ctl_clients++;
    event_enable_read(fd, ctl_read, reinterpret_cast<char*>(client));
    // Set once and not renewed by later reads or writes, so the limit covers the whole exchange
    // and a client cannot stretch it by sending one byte at a time.
    event_request_timer(ctl_timeout, reinterpret_cast<char*>(client), master_ctl_timeout);
}

}  // namespace

std::string master_ctl_dir(const char* pid_dir) { return std::string(pid_dir) + "/status"; }

std::string master_ctl_path(const char* pid_dir, const char* procname) {
    return master_ctl_dir(pid_dir) + "/" + procname + ".sock";
}

int master_ctl_init() {
    master_ctl_timeout = get_mail_conf_time(VAR_MASTER_CTL_TIMEOUT, DEF_MASTER_CTL_TIMEOUT, 1, 0);
    std::string dir = master_ctl_dir(var_pid_dir);
    std::string path = master_ctl_path(var_pid_dir, var_procname);
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    // The path needs room for its final null byte: with a sun_path of 108 bytes, 107 characters
    // fit and 108 are refused.
    if (path.size() >= sizeof(sun.sun_path)) {
        msg_warn("status socket %s: path too long -- no status endpoint", path.c_str());
        return -1;
    }
    memcpy(sun.sun_path, path.c_str(), path.size() + 1);

    if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) {
        msg_warn("status directory %s: %m -- no status endpoint", dir.c_str());
        return -1;
    }
    // Never follow a link or use a directory that someone else controls.
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link fails the S_ISDIR test below even when
    // it leads to a directory.
    if (lstat(dir.c_str(), &st) < 0) {
        msg_warn("status directory %s: %m -- no status endpoint", dir.c_str());
        return -1;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        msg_warn("status directory %s: not a directory owned by uid %ld -- no status endpoint",
                 dir.c_str(), static_cast<long>(geteuid()));
        return -1;
    }
    // The mask 07777 also covers the set-id and sticky bits, so a directory with one of them set
    // is brought back to plain 0700.
    if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) < 0) {
        msg_warn("status directory %s: chmod: %m -- no status endpoint", dir.c_str());
        return -1;
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        msg_warn("status socket: %m -- no status endpoint");
        return -1;
    }
    // We hold the master's lock: a socket left here belongs to a dead master.
    (void)unlink(path.c_str());
    // The order matters: the file mode is set before listen, and until listen is called connection
    // attempts are refused. A failure at any of the three steps closes the descriptor, and
    // ctl_listen_fd keeps its value of -1.
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sun), sizeof(sun)) < 0 ||
        chmod(path.c_str(), 0600) < 0 || listen(fd, MASTER_CTL_CLIENTS_MAX) < 0) {
        msg_warn("status socket %s: %m -- no status endpoint", path.c_str());
        (void)close(fd);
        return -1;
    }
    ctl_listen_fd = fd;
    event_enable_read(ctl_listen_fd, ctl_accept, nullptr);
    return 0;
}

}  // namespace vorn
