#ifndef VORN_PROCESS_MASTER_CTL_H
#define VORN_PROCESS_MASTER_CTL_H

// The master's status endpoint: a UNIX-domain socket in a directory that
// only the master's user can enter. A client sends one request line ("json"
// or "metrics") and reads the answer until the master closes. Served from
// the master's event loop without ever blocking it: a client that sends
// nothing, or reads nothing, is dropped after a time limit, and the number
// of clients at once is bounded. The path helpers serve vornctl as well.

#include <string>

namespace vorn {

// Request lines understood by the endpoint.
#define MASTER_CTL_REQ_JSON "json"
#define MASTER_CTL_REQ_METRICS "metrics"
#define MASTER_CTL_REQ_TEXT "text"

// Longest request line, and at most this many clients at once (more are
// closed at once, unanswered).
constexpr int MASTER_CTL_LINE_MAX = 64;
constexpr int MASTER_CTL_CLIENTS_MAX = 16;

// Seconds a client may take for its whole exchange: the main.conf
// parameter master_status_timeout, read by master_ctl_init.
#define VAR_MASTER_CTL_TIMEOUT "master_status_timeout"
#define DEF_MASTER_CTL_TIMEOUT "10s"
extern int master_ctl_timeout;

// The directory and socket for a master named procname whose lock files
// live in pid_dir: pid_dir/status/procname.sock.
std::string master_ctl_dir(const char* pid_dir);
std::string master_ctl_path(const char* pid_dir, const char* procname);

// Opens the endpoint for the running master (var_pid_dir, var_procname).
// The directory is created mode 0700; an existing one must be a real
// directory owned by the master's user (its mode is tightened to 0700).
// Returns 0, or -1 with a warning when the endpoint cannot be offered; the
// master runs on without it.
int master_ctl_init();

}  // namespace vorn

#endif
