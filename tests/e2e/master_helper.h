// Test support for the end-to-end tests of the master: a temporary
// installation (configuration directory, service program links, log file)
// with a master started in a process group of its own, and small socket and
// process helpers. Every process it starts is stopped by its destructor.
#ifndef VORN_TESTS_E2E_MASTER_HELPER_H
#define VORN_TESTS_E2E_MASTER_HELPER_H

#include <functional>
#include <string>
#include <vector>

#include "common/loopback.h"

namespace vorn_e2e {

// Polls done() every 20 ms for at most timeout_ms; true once it held.
bool wait_until(const std::function<bool()>& done, int timeout_ms);

using vorn_test::connect_tcp;  // to 127.0.0.1; -1 on failure
using vorn_test::free_port;    // an unused loopback TCP port
int connect_unix(const std::string& path);
// Reads until want appears, the peer closes, or timeout_ms pass.
std::string read_until(int fd, const std::string& want, int timeout_ms);
bool send_all(int fd, const std::string& text);
bool process_alive(int pid);              // exists and is not a zombie
std::vector<int> child_pids(int parent);  // live children of parent
bool is_root();
int process_uid(int pid);  // real user id, or -1

class Installation {
  public:
    Installation();
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    void write_file(const std::string& name, const std::string& text);
    // write_file through a new file renamed into place, so that a master
    // reading it meanwhile sees the old text or the new, never a part.
    void replace_file(const std::string& name, const std::string& text);
    // Open descriptors of a process (-1 when unknown).
    static int open_fds(int pid);
    // main.conf for loopback with the accounts daemon/nobody/mail, plus extra.
    void set_main_conf(const std::string& extra);
    void set_master_conf(const std::string& text);
    std::string log() const;
    int count_in_log(const std::string& text) const;

    // Forks and execs the master with "-c dir" and args; returns its pid.
    int run_master(const std::vector<std::string>& args, bool new_group);
    // Starts the master and waits for its start-up notice.
    bool start(const std::vector<std::string>& args = {});
    // Waits for the master to end; its wait status, or -1.
    int wait_master(int timeout_ms);
    void stop();
    std::vector<int> children() const { return child_pids(master_pid); }

    std::string dir;  // configuration and working directory
    std::string bin;  // daemon_directory
    int master_pid = -1;
};

}  // namespace vorn_e2e

#endif
