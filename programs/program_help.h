// --help of the installation programs: a manual-style text (synopsis, name
// and purpose, options) on standard output and exit status 0, checked before
// a program reads any configuration. Each program's main calls it first.
#ifndef VORN_PROGRAMS_PROGRAM_HELP_H
#define VORN_PROGRAMS_PROGRAM_HELP_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace vorn {

// The options every service program takes from the master's command line
// (master.conf builds them); a service's own text ends with these.
#define VORN_SERVICE_OPTIONS_HELP                                                 \
    "options (the master passes them; see master.conf):\n"                        \
    "  -n name          the service name (default: the program's base name)\n"    \
    "  -t inet|unix     the transport of the listening sockets (default: inet)\n" \
    "  -s count         the number of listening sockets, from descriptor 6 on\n"  \
    "  -i seconds       exit after that long without a connection (max_idle)\n"   \
    "  -m count         exit after that many connections (max_use)\n"             \
    "  -o name=value    set any main.conf parameter\n"                            \
    "  -l               the only process of its service: no accept lock\n"        \
    "  -z               the service has no process limit\n"                       \
    "  -S               serve one conversation on standard input and output\n"    \
    "  -v               more verbose logging (repeatable)\n"                      \
    "  -c, -D, -u       accepted, no effect\n"                                    \
    "  --help           print this text and exit\n"                               \
    "\n"                                                                          \
    "environment: MAIL_CONFIG (configuration directory), MAIL_VERBOSE\n"

// When the only argument is "--help": prints text and exits with status 0
// (1 when standard output cannot be written). Returns otherwise.
inline void program_help(int argc, char** argv, const char* text) {
    if (argc != 2 || strcmp(argv[1], "--help") != 0) return;
    fputs(text, stdout);
    exit(fflush(stdout) == 0 ? 0 : 1);
}

}  // namespace vorn

#endif
