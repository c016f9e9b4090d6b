/*
 * Sends table lookups to the proxymap service over one stream that all proxy tables share, and
 * turns each reply status into a result and a dict_errno value. The first open creates the stream;
 * each open then asks the server for the table and merges the flags it returns. A lookup names the
 * table and its open flags again, so it does not depend on an earlier connection. Open and lookup
 * both loop until a reply settles the request: a failed exchange recovers the stream and sleeps,
 * an unknown status only sleeps. A call can therefore block for as long as the server stays away.
 */
#include "config/dict_proxy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/dict_open.h"
#include "config/mail_params.h"
#include "util/attr.h"
#include "config/clnt_stream.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/stringops.h"
#include "util/vstring.h"

namespace vorn {

// Also the pause after a well-formed reply with an unknown status.
int dict_proxy_retry_delay = 1;

namespace {

// The DICT comes first because lookup and close cast the DICT* they are given back to this type.
struct DICT_PROXY {
    DICT dict;
    int in_flags;     // flags given at open, sent with every request
    VSTRING* result;  // value of the last lookup
};

// Created by the first proxied open and kept when a table closes, since other tables may still be
// using it.
CLNT_STREAM* proxy_stream;

const char* stream_name(VSTREAM* fp) { return fp && fp->path ? fp->path : "unknown_stream"; }

// A missing endpoint or a dropped connection is expected while the server
// (re)starts: say so only in verbose mode.
void proxy_comm_failure(const char* myname, VSTREAM* stream) {
    // errno must still hold the cause of the failed exchange here: it selects whether to warn and
    // is printed by %m.
    if (msg_verbose || (errno != EPIPE && errno != ENOENT))
        msg_warn("%s: service %s: %m", myname, stream_name(stream));
    // Comes after the warning, which still reads the stream's path. Callers must fetch the stream
    // again afterwards, as both loops do on their next pass.
    clnt_stream_recover(proxy_stream);
    sleep(dict_proxy_retry_delay);
}

const char* dict_proxy_lookup(DICT* dict, const char* key) {
    static const char myname[] = "dict_proxy_lookup";
    DICT_PROXY* dp = (DICT_PROXY*)dict;

    // Each table has one result buffer, so the text returned by the previous lookup on this table
    // is lost here. A caller that needs it longer must copy it first.
    VSTRING_RESET(dp->result);
    VSTRING_TERMINATE(dp->result);
    for (;;) {
        VSTREAM* stream = clnt_stream_access(proxy_stream);
        unsigned status = 0;
        // Cleared so that a failure which sets no errno, such as an incomplete reply, can be
        // recognised below and is not reported with a stale cause.
        errno = 0;
        // The steps run in order and stop at the first failure. The flush must come before the
        // scan, or the request could sit in the buffer while this side waits for an answer. The
        // scan must yield 2 attributes, status and value; a reply with only one counts as a
        // communication failure.
        if (attr_print0(stream, ATTR_FLAG_NONE, ATTR_TYPE_STR, MAIL_ATTR_REQ, PROXY_REQ_LOOKUP,
                        ATTR_TYPE_STR, MAIL_ATTR_TABLE, dict->name, ATTR_TYPE_NUM,
                        MAIL_ATTR_FLAGS, (unsigned)dp->in_flags, ATTR_TYPE_STR, MAIL_ATTR_KEY,
                        key, ATTR_TYPE_END) != 0 ||
            vstream_fflush(stream) != 0 ||
            attr_scan0(stream, ATTR_FLAG_STRICT, ATTR_TYPE_NUM, MAIL_ATTR_STATUS, &status,
                       ATTR_TYPE_STR, MAIL_ATTR_VALUE, dp->result, ATTR_TYPE_END) != 2) {
            // EPIPE makes an incomplete reply look like a dropped connection, which is logged only
            // in verbose mode.
            if (errno == 0) errno = EPIPE;
            proxy_comm_failure(myname, stream);
            continue;
        }
        if (msg_verbose)
            msg_info("%s: table=%s flags=0%o key=%s -> status=%u result=%s", myname, dict->name,
                     (unsigned)dp->in_flags, key, status, vstring_str(dp->result));
        // A null return has two meanings, told apart by dict_errno: 0 for no such key, 1 for try
        // again later. A found key with an empty value returns an empty string, not null.
        switch (status) {
            case PROXY_STAT_OK:
                dict_errno = 0;
                return vstring_str(dp->result);
            case PROXY_STAT_NOKEY:
                dict_errno = 0;
                return nullptr;
            case PROXY_STAT_RETRY:
                dict_errno = 1;
                return nullptr;
            case PROXY_STAT_BAD:
                msg_fatal("%s lookup failed for table \"%s\" key \"%s\": invalid request",
                          PROXYMAP_SERVICE, dict->name, key);
            case PROXY_STAT_DENY:
                msg_fatal("%s service is not configured for table \"%s\"", PROXYMAP_SERVICE,
                          dict->name);
            default:
                msg_warn("%s lookup failed for table \"%s\" key \"%s\": unexpected reply "
                         "status %u",
                         PROXYMAP_SERVICE, dict->name, key, status);
                // The exchange itself worked, so the stream is kept and the same request is sent
                // again after the pause.
                sleep(dict_proxy_retry_delay);
                continue;
        }
    }
}

void dict_proxy_close(DICT* dict) {
    vstring_free(((DICT_PROXY*)dict)->result);
    dict_free(dict);
}

}  // namespace

DICT* dict_proxy_open(const char* map, int open_flags, int dict_flags) {
    static const char myname[] = "dict_proxy_open";

    // Only the access mode is compared: O_RDONLY | O_CREAT passes, while O_RDWR is fatal.
    if ((open_flags & O_ACCMODE) != O_RDONLY)
        msg_fatal("%s: %s map open requires O_RDONLY access mode", map, DICT_TYPE_PROXY);
    // The caller gets the table that dict_open returns, and neither the shared stream nor the
    // server is involved.
    if (dict_flags & DICT_FLAG_NO_PROXY) return dict_open(map, open_flags, dict_flags);

    DICT_PROXY* dp = (DICT_PROXY*)dict_alloc(DICT_TYPE_PROXY, map, sizeof(*dp));
    dp->dict.lookup = dict_proxy_lookup;
    dp->dict.close = dict_proxy_close;
    // Holds the caller's flags without those added by the server, so lookups send the same flags
    // as the open request.
    dp->in_flags = dict_flags;
    dp->result = vstring_alloc(10);

    if (proxy_stream == nullptr) {
        struct stat st;
        const char* private_path = "private/" PROXYMAP_SERVICE;
        // The path is relative, so it is found when the process runs in the queue directory; the
        // endpoint is then addressed as "private". Otherwise the queue directory is put in front,
        // for example "/queue" gives "/queue/private". The choice is made once, when the stream is
        // created.
        const bool here = stat(private_path, &st) == 0;
        // queue_directory has a value only once the parameter set is read.
        if (!here && var_queue_dir == nullptr)
            msg_panic(
                "%s: queue_directory is not set (the parameter set is not read: call "
                "mail_params_init first)",
                myname);
        char* sock_class =
            here ? mystrdup("private") : concatenate(var_queue_dir, "/", "private", (char*)0);
        proxy_stream = clnt_stream_create(sock_class, PROXYMAP_SERVICE, var_ipc_idle_limit,
                                          var_ipc_ttl_limit);
        myfree(sock_class);
    }

    for (;;) {
        VSTREAM* stream = clnt_stream_access(proxy_stream);
        unsigned status = 0;
        unsigned server_flags = 0;
        errno = 0;
        if (attr_print0(stream, ATTR_FLAG_NONE, ATTR_TYPE_STR, MAIL_ATTR_REQ, PROXY_REQ_OPEN,
                        ATTR_TYPE_STR, MAIL_ATTR_TABLE, map, ATTR_TYPE_NUM, MAIL_ATTR_FLAGS,
                        (unsigned)dict_flags, ATTR_TYPE_END) != 0 ||
            vstream_fflush(stream) != 0 ||
            attr_scan0(stream, ATTR_FLAG_STRICT, ATTR_TYPE_NUM, MAIL_ATTR_STATUS, &status,
                       ATTR_TYPE_NUM, MAIL_ATTR_FLAGS, &server_flags, ATTR_TYPE_END) != 2) {
            // As in the lookup: a failure without an errno is treated as a lost connection.
            if (errno == 0) errno = EPIPE;
            proxy_comm_failure(myname, stream);
            continue;
        }
        if (msg_verbose)
            msg_info("%s: connect to map=%s status=%u server_flags=0%o", myname, map, status,
                     server_flags);
        switch (status) {
            case PROXY_STAT_OK:
                // The caller sees the union of the server's flags for the table and its own; a
                // flag set on either side stays set.
                dp->dict.flags = (int)server_flags | dict_flags;
                return &dp->dict;
            case PROXY_STAT_BAD:
                msg_fatal("%s open failed for table \"%s\": invalid request", PROXYMAP_SERVICE,
                          map);
            case PROXY_STAT_DENY:
                msg_fatal("%s service is not configured for table \"%s\"", PROXYMAP_SERVICE, map);
            default:
                msg_warn("%s open failed for table \"%s\": unexpected status %u",
                         PROXYMAP_SERVICE, map, status);
                sleep(dict_proxy_retry_delay);
                continue;
        }
    }
}

}  // namespace vorn
