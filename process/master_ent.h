#ifndef VORN_PROCESS_MASTER_ENT_H
#define VORN_PROCESS_MASTER_ENT_H

// The master's service table: reads master.conf one logical line at a time
// into MASTER_SERV records, builds each service program's argument vector,
// prints and frees records, and reads the master's own parameters.
// Owns the reader state (path, open stream, line count). Master process only;
// every syntax error ends the process with a message naming file and line.

#include "util/argv.h"
#include "util/inet_addr_list.h"

namespace vorn {

// Transport types.
enum {
    MASTER_SERV_UNIX = 1,
    MASTER_SERV_INET = 2,
    MASTER_SERV_FIFO = 3,
};

// Flag bits of MASTER_SERV::flags.
enum {
    MASTER_SERV_THROTTLED = 0x1,    // no process starts until the throttle timer ends
    MASTER_SERV_MARKED = 0x2,       // set on every service while the table is reloaded
    MASTER_SERV_COND_WAKEUP = 0x4,  // wakeup timer waits for the first process
    MASTER_SERV_HOST_LIST = 0x8,    // addresses belongs to this record
};

struct MASTER_PROC;

// One service of master.conf. The port and addresses fields exist only for
// inet services.
struct MASTER_SERV {
    int flags;
    char* name;      // inet: endpoint text; unix: "private/x" or "public/x"
    int type;        // MASTER_SERV_UNIX, _INET or _FIFO
    int wakeup;      // seconds, 0 for none
    int* listen_fd;  // listen_fd_count descriptors, -1 while closed
    int listen_fd_count;
    char* port;                 // inet only: heap copy of the port text
    INET_ADDR_LIST* addresses;  // inet only; null means one wildcard socket
    int max_proc;               // 0 means no limit
    char* path;                 // daemon_directory + "/" + command
    ARGV* args;                 // the program's argument vector
    int avail_proc;             // processes that reported themselves available
    int total_proc;             // processes running
    int throttle_delay;         // seconds, from service_throttle_time
    int status_fd[2];           // status channel (read, write), -1 while closed
    MASTER_PROC* children;      // always null: processes live in the master's table
    MASTER_SERV* next;
};

// The master's parameters, read by master_vars_init.
extern int var_proc_limit;     // default_process_limit
extern int var_throttle_time;  // service_throttle_time, seconds

// Reads the main configuration and the shared parameter set, then the two
// master parameters, and points the reader at config_directory/master.conf.
// Called at start-up and at every reload; configuration errors are fatal.
void master_vars_init();

// Replaces the stored path of the service table with a copy of path.
void fset_master_ent(const char* path);

// Opens the stored path read-only and resets the line count. Panics when a
// file is still open or no path was set; an open failure is fatal.
void set_master_ent();

// Returns the next service entry (the caller owns it, see free_master_ent),
// or null at end of file. Panics when no file is open; any error in the entry
// is fatal with "path: line N: ...". fifo services are refused here.
MASTER_SERV* get_master_ent();

// Reads and drops logical lines until the line count reaches line, so that
// a check of the file can go on after the entry that ended an earlier
// reader. Panics when no file is open.
void skip_master_ent(int line);

// Closes the file opened by set_master_ent (panic when none is open).
void end_master_ent();

// Logs every field of serv at informational level.
void print_master_ent(MASTER_SERV* serv);

// Frees serv and everything it owns.
void free_master_ent(MASTER_SERV* serv);

// Field readers over the cursor *bufp into the current line. Each takes the
// next word; a missing word, a "-" without default or a bad value is fatal.
char* get_str_ent(char** bufp, const char* name, const char* def_val);
int get_bool_ent(char** bufp, const char* name, const char* def_val);
int get_int_ent(char** bufp, const char* name, const char* def_val, int min_val);

// End the process with "path: line N: text"; panic without a stored path.
[[noreturn]] void fatal_with_context(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatal_invalid_field(const char* name, const char* value);

// For tests: forget the inet_interfaces value remembered at the first inet
// entry, so that the next entry remembers the current one again.
void master_ent_reset_for_testing();

}  // namespace vorn

#endif
