// The master.conf reader (get_master_ent) on an arbitrary file, entry after
// entry. A bad entry ends the input as the fatal error it is; every entry
// returned must be complete: a known transport, at least one listener, a
// program path under the daemon directory and an argument vector that
// starts with the command. Host names are never looked up (see
// fuzz_support.cpp); numeric addresses are.
// Input: the file's text.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/mail_params.h"
#include "fuzz_support.h"
#include "process/master_ent.h"
#include "util/mymalloc.h"

using namespace vorn;

namespace {

const std::string& table_path() { return vorn_fuzz::scratch_file("master"); }

void check_entry(const MASTER_SERV* serv) {
    FUZZ_CHECK(serv->type == MASTER_SERV_UNIX || serv->type == MASTER_SERV_INET,
               std::to_string(serv->type));
    FUZZ_CHECK(serv->name != nullptr && serv->listen_fd_count >= 1, "listeners");
    for (int i = 0; i < serv->listen_fd_count; ++i) FUZZ_CHECK(serv->listen_fd[i] == -1, "fd");
    if (serv->type == MASTER_SERV_INET) FUZZ_CHECK(serv->port != nullptr, serv->name);
    FUZZ_CHECK(serv->wakeup >= 0 && serv->max_proc >= 0, serv->name);
    const std::string dir = std::string(var_daemon_dir) + "/";
    FUZZ_CHECK(strncmp(serv->path, dir.c_str(), dir.size()) == 0, serv->path);
    FUZZ_CHECK(serv->args != nullptr && serv->args->argc >= 1, serv->name);
    FUZZ_CHECK(strcmp(serv->args->argv[0], serv->path + dir.size()) == 0, serv->path);
    FUZZ_CHECK(serv->args->argv[serv->args->argc] == nullptr, serv->name);
}

struct ReadAll {
    void operator()() {
        for (int n = 0; n < 256; ++n) {
            MASTER_SERV* serv = get_master_ent();
            if (serv == nullptr) break;
            check_entry(serv);
            free_master_ent(serv);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorn_fuzz::init_quiet();
    static bool ready = false;
    if (!ready) {
        ready = true;
        // The parameters the reader consults, as a main.conf would set them;
        // "all" interfaces keeps the local address list out of it.
        var_daemon_dir = mystrdup("/usr/libexec/vorn");
        var_queue_dir = mystrdup("/var/spool/vorn");
        var_inet_interfaces = mystrdup("all");
        var_proc_limit = 100;
        var_throttle_time = 60;
        fset_master_ent(table_path().c_str());
    }
    FILE* f = fopen(table_path().c_str(), "wb");
    if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0)
        vorn_fuzz::fail("cannot write", table_path());
    set_master_ent();
    ReadAll read;
    vorn_fuzz::run_guarded(read);
    end_master_ent();
    return 0;
}
