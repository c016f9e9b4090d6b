#ifndef VORN_PROCESS_MASTER_PROTO_H
#define VORN_PROCESS_MASTER_PROTO_H

// The channels between the master and its service processes: the fixed
// descriptor numbers a service process inherits, the 8-byte status record it
// writes to the master, and master_notify, the writer of that record.
// master_notify is for service processes; the constants are shared by both.

namespace vorn {

// Descriptors of a service process at program start.
enum {
    MASTER_FLOW_READ = 3,   // flow-control pipe, read end
    MASTER_FLOW_WRITE = 4,  // flow-control pipe, write end
    MASTER_STATUS_FD = 5,   // status pipe to the master
    MASTER_LISTEN_FD = 6,   // first listening socket; socket i is 6 + i
};

// Status values of the record.
enum {
    MASTER_STAT_TAKEN = 0,  // a connection is being served
    MASTER_STAT_AVAIL = 1,  // ready for the next connection
};

// The status record: two native 32-bit ints, written in one piece.
struct MASTER_STATUS {
    int pid;
    int avail;
};

// Base name of the running program (master or service), set by the process
// mains at start-up; also stored as the parameter process_name.
extern char* var_procname;

// Writes {pid, status} to MASTER_STATUS_FD. Returns 0, or -1 after a short
// or failed write (the master has gone away).
int master_notify(int pid, int status);

}  // namespace vorn

#endif
