// master: the supervisor of a service installation (see process/master.h).

#include "process/master.h"

#include "config/install_dirs.h"
#include "programs/program_help.h"

namespace {

// Hands the command line to master_main unless it is a lone --help, which is answered with the
// text below. The two directory defaults in the text are string literals joined in when the
// program is built, so the help shows the installation's own paths.
const char help_text[] =
    "usage: master [-c config_dir] [-e exit_time] [-D] [-t] [-v]\n"
    "\n"
    "master - the supervisor of a vornserver installation. It reads master.conf,\n"
    "listens on every service's endpoints and starts the service programs of\n"
    "daemon_directory (default: " VORN_INSTALL_DAEMON_DIR
    ") on demand. It runs in\n"
    "the foreground; SIGHUP makes it re-read its configuration, SIGTERM stops it\n"
    "and every process it started. Its lock file master.pid is created in the\n"
    "directory it runs in.\n"
    "\n"
    "options:\n"
    "  -c config_dir    the configuration directory (default: $MAIL_CONFIG, else\n"
    "                   " VORN_INSTALL_CONFIG_DIR
    ")\n"
    "  -e exit_time     exit after that many seconds, leaving the services running\n"
    "  -D               accepted, no effect\n"
    "  -t               test: exit 1 if a master runs (holds the lock file), else 0\n"
    "  -v               more verbose logging (repeatable)\n"
    "  --help           print this text and exit\n";

}  // namespace

int main(int argc, char** argv) {
    // Has to run before master_main: with --help as the only argument it prints and exits here.
    // Other command lines return unchanged, "master -v --help" among them.
    vorn::program_help(argc, argv, help_text);
    vorn::master_main(argc, argv);
}
