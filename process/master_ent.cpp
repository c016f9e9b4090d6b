// Reader of the master's service table (master.conf).

#include "process/master_ent.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "config/mail_conf.h"
#include "config/mail_conf_file.h"
#include "config/mail_params.h"
#include "config/own_inet_addr.h"
#include "util/inet_util.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/readlline.h"
#include "util/stringops.h"
#include "util/vstream.h"
#include "util/vstring.h"

namespace vorn {

// Turns the service table into MASTER_SERV records. master_vars_init loads the parameters and
// stores the path, set_master_ent opens the file, repeated get_master_ent calls return records
// until null, and end_master_ent closes it. Path, stream and line count are shared statics, so one
// table is read at a time and errors can name the current place. Fields are consumed left to right
// through a cursor that the field readers advance, so the order of those calls is the file format.
int var_proc_limit;
int var_throttle_time;

namespace {

char* master_path;             // path of master.conf
VSTREAM* master_fp;            // open while the table is read
int master_line;               // logical line count
char* master_inet_interfaces;  // inet_interfaces at the first inet entry

// The carriage return counts as a blank, so a line ending in CR LF leaves no stray character in
// its last field.
const char master_blanks[] = " \t\r\n";

}  // namespace

// The message is formatted first and then passed on through %s, so percent signs in text taken
// from the table are not read as directives. Text beyond 1023 bytes is cut.
void fatal_with_context(const char* format, ...) {
    const char* myname = "fatal_with_context";
    if (master_path == nullptr) msg_panic("%s: no configuration file specified", myname);
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    msg_fatal("%s: line %d: %s", master_path, master_line, text);
}

void fatal_invalid_field(const char* name, const char* value) {
    fatal_with_context("field \"%s\": bad value: \"%s\"", name, value);
}

// The result points either into the line buffer or at def_val, so it must not be freed, and a
// caller that keeps it past the current line must copy it.
char* get_str_ent(char** bufp, const char* name, const char* def_val) {
    char* value = mystrtok(bufp, master_blanks);
    if (value == nullptr) fatal_with_context("missing \"%s\" field", name);
    if (strcmp(value, "-") == 0) {
        if (def_val == nullptr) fatal_with_context("field \"%s\" has no default value", name);
        // The caller only reads the value; the default outlives the line.
        return const_cast<char*>(def_val);
    }
    return value;
}

int get_bool_ent(char** bufp, const char* name, const char* def_val) {
    const char* value = get_str_ent(bufp, name, def_val);
    if (strcmp("y", value) == 0) return 1;
    if (strcmp("n", value) == 0) return 0;
    fatal_invalid_field(name, value);
}

int get_int_ent(char** bufp, const char* name, const char* def_val, int min_val) {
    const char* value = get_str_ent(bufp, name, def_val);
    // Checking the first character rejects "-5", "+5" and "?" before the loop, which would
    // otherwise read them as 0.
    if (!isdigit(static_cast<unsigned char>(*value))) fatal_invalid_field(name, value);
    // The value is the leading decimal number, so "60?" reads as 60. Clamp
    // absurdly long digit strings instead of overflowing (64 bits: a long
    // has only 32 on i386, where n * 10 would overflow before the check).
    int64_t n = 0;
    for (const char* cp = value; isdigit(static_cast<unsigned char>(*cp)); cp++) {
        n = n * 10 + (*cp - '0');
        // Tested after each digit, so n is at most 2147483647 before the next step and n * 10 + 9
        // is at most 21474836479, well inside 64 bits. The input 2147483648 is fatal here.
        if (n > INT32_MAX) fatal_invalid_field(name, value);
    }
    if (n < min_val) fatal_invalid_field(name, value);
    return static_cast<int>(n);
}

void fset_master_ent(const char* path) {
    // The old copy is freed before the new one is made, so path must not be the stored pointer
    // itself.
    if (master_path != nullptr) myfree(master_path);
    master_path = mystrdup(path);
}

void set_master_ent() {
    const char* myname = "set_master_ent";
    if (master_fp != nullptr) msg_panic("%s: configuration file still open", myname);
    if (master_path == nullptr) msg_panic("%s: no configuration file specified", myname);
    if ((master_fp = vstream_fopen(master_path, O_RDONLY, 0)) == nullptr)
        msg_fatal("open %s: %m", master_path);
    master_line = 0;
}

void end_master_ent() {
    const char* myname = "end_master_ent";
    if (master_fp == nullptr) msg_panic("%s: configuration file not open", myname);
    if (vstream_fclose(master_fp) != 0) msg_fatal("%s: close configuration file: %m", myname);
    master_fp = nullptr;
}

void skip_master_ent(int line) {
    if (master_fp == nullptr) msg_panic("%s: config file not open", "skip_master_ent");
    // A separate buffer leaves the one inside get_master_ent untouched. End of file also stops the
    // loop and is no error here.
    VSTRING* buf = vstring_alloc(100);
    while (master_line < line && readlline(buf, master_fp, &master_line) != nullptr) /* void */;
    vstring_free(buf);
}

void master_ent_reset_for_testing() {
    if (master_inet_interfaces != nullptr) myfree(master_inet_interfaces);
    master_inet_interfaces = nullptr;
}

MASTER_SERV* get_master_ent() {
    // Reused by later calls, so the words of this entry are valid only until the next call.
    static VSTRING* buf;
    const char* myname = "get_master_ent";

    if (master_fp == nullptr) msg_panic("%s: config file not open", myname);
    if (buf == nullptr) buf = vstring_alloc(100);
    // Copied on the first call and kept across reloads; the endpoint choice below uses this copy,
    // not the current parameter.
    if (master_inet_interfaces == nullptr) master_inet_interfaces = mystrdup(var_inet_interfaces);

    // Skip logical lines without any field.
    char* name;
    char* bufp;
    for (;;) {
        if (readlline(buf, master_fp, &master_line) == nullptr) return nullptr;
        bufp = vstring_str(buf);
        if ((name = mystrtok(&bufp, master_blanks)) != nullptr) break;
    }

    MASTER_SERV* serv =
        reinterpret_cast<MASTER_SERV*>(mymalloc(static_cast<int>(sizeof(MASTER_SERV))));
    memset(serv, 0, sizeof(*serv));
    serv->flags = 0;
    serv->next = nullptr;

    // Transport type and endpoints.
    const char* transport = get_str_ent(&bufp, "transport type", nullptr);
    if (strcmp(transport, "inet") == 0) {
        serv->type = MASTER_SERV_INET;
        // The listening addresses of a running master never follow a
        // changed inet_interfaces: its sockets were opened at start-up.
        if (strcmp(master_inet_interfaces, var_inet_interfaces) != 0) {
            msg_warn("service %s: ignoring %s change", name, "inet_interfaces");
            msg_warn("to change %s, stop and start Tessary", "inet_interfaces");
        }
        char* host;
        char* port;
        char* copy = inet_parse(name, &host, &port);
        if (*host == 0) {
            if (strcasecmp(master_inet_interfaces, "all") == 0) {
                // Without a list, master_listen_init opens one socket on the port alone.
                serv->addresses = nullptr;
                serv->listen_fd_count = 1;
            } else {
                serv->addresses = own_inet_addr_list();
                // Duplicates go before the count is taken: three addresses with one repeated give
                // two sockets. The list is not flagged as the record's own, so free_master_ent
                // leaves it alone.
                inet_addr_list_uniq(serv->addresses);
                serv->listen_fd_count = serv->addresses->used;
            }
        } else {
            serv->flags |= MASTER_SERV_HOST_LIST;
            serv->addresses = reinterpret_cast<INET_ADDR_LIST*>(
                mymalloc(static_cast<int>(sizeof(INET_ADDR_LIST))));
            inet_addr_list_init(serv->addresses);
            if (inet_addr_host(serv->addresses, host) == 0)
                msg_fatal("%s: line %d: bad hostname or network address: %s",
                          master_path ? master_path : "unknown_stream", master_line, host);
            inet_addr_list_uniq(serv->addresses);
            serv->listen_fd_count = serv->addresses->used;
        }
        // Copied because port comes from the parse result held by copy, which is freed next.
        serv->port = mystrdup(port);
        myfree(copy);
    } else if (strcmp(transport, "unix") == 0) {
        serv->type = MASTER_SERV_UNIX;
        serv->listen_fd_count = 1;
    } else if (strcmp(transport, "fifo") == 0) {
        // The master has neither a listener nor a trigger for a fifo, so a
        // fifo service is refused here rather than failing when it starts.
        fatal_with_context("fifo services are not supported");
    } else {
        fatal_with_context("bad transport type: %s", transport);
    }

    // Service class.
    int private_val = get_bool_ent(&bufp, "private", "y");
    if (serv->type == MASTER_SERV_INET) {
        // The default is "y", so an inet entry has to say "n" in this field; "-" is fatal here
        // too.
        if (private_val) fatal_with_context("inet service cannot be private");
        serv->name = mystrdup(name);
    } else {
        serv->name = mail_pathname(private_val ? "private" : "public", name);
    }

    // Sized by listen_fd_count, so the transport must be handled first. The -1 marks let
    // master_listen_cleanup skip sockets that were not opened.
    serv->listen_fd =
        reinterpret_cast<int*>(mymalloc(static_cast<int>(sizeof(int)) * serv->listen_fd_count));
    for (int n = 0; n < serv->listen_fd_count; n++) serv->listen_fd[n] = -1;

    int unprivileged = get_bool_ent(&bufp, "unprivileged", "y");
    int chroot = get_bool_ent(&bufp, "chroot", "y");

    // Wakeup timer; "60?" waits for the first process.
    // Look at the word before it is consumed, for the optional "?".
    const char* wake_word = bufp + strspn(bufp, master_blanks);
    size_t wake_len = strcspn(wake_word, master_blanks);
    // The length test avoids reading before the word when the line has ended; get_int_ent then
    // reports the missing field. For "60?" wake_len is 3 and wake_word[2] is "?", so the wakeup
    // becomes 60 with the flag set, while "0?" sets no flag.
    int wake_cond = wake_len > 0 && wake_word[wake_len - 1] == '?';
    serv->wakeup = get_int_ent(&bufp, "wakeup_time", "0", 0);
    if (serv->wakeup > 0 && wake_cond) serv->flags |= MASTER_SERV_COND_WAKEUP;

    // The default is passed as text because it goes through the same parser as a written value:
    // with a limit of 100, "-" is read as "100" and yields 100.
    char proc_limit[32];
    snprintf(proc_limit, sizeof(proc_limit), "%d", var_proc_limit);
    serv->max_proc = get_int_ent(&bufp, "max_proc", proc_limit, 0);

    const char* command = get_str_ent(&bufp, "command", nullptr);
    serv->path = concatenate(var_daemon_dir, "/", command, (char*)0);

    serv->avail_proc = 0;
    serv->total_proc = 0;
    serv->throttle_delay = var_throttle_time;
    serv->status_fd[0] = serv->status_fd[1] = -1;
    serv->children = nullptr;

    // Argument vector, in the order that the single-server skeleton expects.
    serv->args = argv_alloc(1);
    argv_add(serv->args, command, (char*)0);
    if (serv->max_proc == 1) argv_add(serv->args, "-l", (char*)0);
    if (serv->max_proc == 0) argv_add(serv->args, "-z", (char*)0);
    // A program that serves under another name is told so: command "smtpd" in entry "smtp" gets
    // "-n smtp".
    if (strcmp(basename(command), name) != 0) argv_add(serv->args, "-n", name, (char*)0);
    argv_add(serv->args, "-t", transport, (char*)0);
    if (msg_verbose) argv_add(serv->args, "-v", (char*)0);
    if (unprivileged) argv_add(serv->args, "-u", (char*)0);
    if (chroot) argv_add(serv->args, "-c", (char*)0);
    // One socket needs no option. With three, "-s 3" tells the program how many descriptors it
    // finds from MASTER_LISTEN_FD upward.
    if (serv->listen_fd_count > 1) {
        char count[32];
        snprintf(count, sizeof(count), "%d", serv->listen_fd_count);
        argv_add(serv->args, "-s", count, (char*)0);
    }
    char* word;
    while ((word = mystrtok(&bufp, master_blanks)) != nullptr) argv_add(serv->args, word, (char*)0);
    argv_terminate(serv->args);
    return serv;
}

void print_master_ent(MASTER_SERV* serv) {
    const char* type = serv->type == MASTER_SERV_UNIX   ? "unix"
                       : serv->type == MASTER_SERV_FIFO ? "fifo"
                       : serv->type == MASTER_SERV_INET ? "inet"
                                                        : "unknown transport type";
    msg_info("====start service entry");
    msg_info("flags: %d", serv->flags);
    msg_info("name: %s", serv->name);
    msg_info("type: %s", type);
    msg_info("listen_fd_count: %d", serv->listen_fd_count);
    msg_info("wakeup: %d", serv->wakeup);
    msg_info("max_proc: %d", serv->max_proc);
    msg_info("path: %s", serv->path);
    for (int n = 0; n < serv->args->argc; n++) msg_info("arg[%d]: %s", n, serv->args->argv[n]);
    msg_info("avail_proc: %d", serv->avail_proc);
    msg_info("total_proc: %d", serv->total_proc);
    msg_info("throttle_delay: %d", serv->throttle_delay);
    msg_info("status_fd %d %d", serv->status_fd[0], serv->status_fd[1]);
    msg_info("children: 0x%lx", (unsigned long)(uintptr_t)serv->children);
    msg_info("next: 0x%lx", (unsigned long)(uintptr_t)serv->next);
    msg_info("====end service entry");
}

// Sockets are not closed here, so run master_listen_cleanup first or their numbers are lost with
// the array. A pending throttle timer also points to serv and has to be cancelled before this
// call.
void free_master_ent(MASTER_SERV* serv) {
    if (serv->flags & MASTER_SERV_HOST_LIST) {
        inet_addr_list_free(serv->addresses);
        myfree(reinterpret_cast<char*>(serv->addresses));
    }
    if (serv->type == MASTER_SERV_INET) myfree(serv->port);
    myfree(serv->name);
    myfree(serv->path);
    argv_free(serv->args);
    myfree(reinterpret_cast<char*>(serv->listen_fd));
    myfree(reinterpret_cast<char*>(serv));
}

void master_vars_init() {
    static const CONFIG_INT_TABLE int_table[] = {
        {"default_process_limit", 100, &var_proc_limit, 1, 0},
        {nullptr, 0, nullptr, 0, 0},
    };
    static const CONFIG_TIME_TABLE time_table[] = {
        {"service_throttle_time", "60s", &var_throttle_time, 1, 0},
        {nullptr, nullptr, nullptr, 0, 0},
    };
    // The parameters are read before the path is built, since it is made from two of them.
    mail_conf_read();
    get_mail_conf_int_table(int_table);
    get_mail_conf_time_table(time_table);
    char* path = concatenate(var_config_dir, "/", var_master_conf_file, (char*)0);
    fset_master_ent(path);
    myfree(path);
}

}  // namespace vorn
