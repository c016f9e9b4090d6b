#ifndef VORN_PROCESS_SINGLE_SERVER_H
#define VORN_PROCESS_SINGLE_SERVER_H

// The skeleton of every service program: reads the configuration, takes the
// listening sockets and pipes from the fixed descriptors the master hands
// down, and serves one connection at a time with the program's service
// function, reporting busy/available to the master. Owns the connected
// stream while the service function runs. Called once from a program's main.

#include "util/vstream.h"

namespace vorn {

// The service function: the connected stream (closed by the skeleton after
// the call), the service name and the arguments left after the options.
typedef void (*SINGLE_SERVER_FN)(VSTREAM* stream, char* service_name, char** argv);

// Hooks given in the (type, value) list.
typedef void (*MAIL_SERVER_INIT_FN)(char* service_name, char** argv);
typedef int (*MAIL_SERVER_LOOP_FN)(char* service_name, char** argv);
typedef void (*MAIL_SERVER_EXIT_FN)(char* service_name, char** argv);
typedef void (*MAIL_SERVER_ACCEPT_FN)(char* service_name, char** argv);

// Types of the (type, value) list after the service function; the list ends
// with type 0 (MAIL_SERVER_END).
enum {
    MAIL_SERVER_END = 0,
    MAIL_SERVER_INT_TABLE = 1,       // CONFIG_INT_TABLE*
    MAIL_SERVER_STR_TABLE = 2,       // CONFIG_STR_TABLE*
    MAIL_SERVER_BOOL_TABLE = 3,      // CONFIG_BOOL_TABLE*
    MAIL_SERVER_TIME_TABLE = 4,      // CONFIG_TIME_TABLE*
    MAIL_SERVER_PRE_INIT = 10,       // MAIL_SERVER_INIT_FN, replaces pre_jail_init
    MAIL_SERVER_POST_INIT = 11,      // MAIL_SERVER_INIT_FN
    MAIL_SERVER_LOOP = 12,           // MAIL_SERVER_LOOP_FN: wait time of each pass
    MAIL_SERVER_EXIT = 13,           // MAIL_SERVER_EXIT_FN
    MAIL_SERVER_PRE_ACCEPT = 14,     // MAIL_SERVER_ACCEPT_FN
    MAIL_SERVER_SOLITARY = 15,       // no value: the service needs -l
    MAIL_SERVER_UNLIMITED = 16,      // no value: the service needs -z
    MAIL_SERVER_IN_FLOW_DELAY = 20,  // no value: take a flow token per connection
};

// Runs the service process; never returns. Options: "+cDi:lm:n:o:s:St:uvz".
// With -u (and when started as root) the process switches to the mail
// owner's user and group after the pre-init hook, before the post-init hook;
// -c and -D are accepted and have no effect.
// Configuration and option errors are fatal; the process exits 0 after
// max_use connections, after max_idle idle seconds, or when the master goes.
[[noreturn]] void single_server_main(int argc, char** argv, SINGLE_SERVER_FN service, ...);

}  // namespace vorn

#endif
