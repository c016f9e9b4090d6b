// proxymap: the table server of the proxy lookup client. It answers "open"
// and "lookup" requests over the attribute protocol on a UNIX-domain socket.
// Only the tables listed in proxymap_tables (empty by default) are opened
// and served; a client that names any other table gets status 4, so that a
// client cannot make this server read files of its choosing.

#include <fcntl.h>
#include <string.h>

#include "config/dict.h"
#include "config/dict_open.h"
#include "config/dict_proxy.h"
#include "config/mail_conf.h"
#include "process/single_server.h"
#include "programs/program_help.h"
#include "util/attr.h"
#include "util/htable.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/stringops.h"
#include "util/vstream.h"
#include "util/vstring.h"

namespace {

using namespace vorn;

char* var_proxymap_tables;
const CONFIG_STR_TABLE str_table[] = {
    {"proxymap_tables", "", &var_proxymap_tables, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

HTABLE* proxy_tables;  // "type:name" -> opened DICT*

DICT* allowed_table(const char* name) {
    return reinterpret_cast<DICT*>(htable_find(proxy_tables, name));
}

void reply_open(VSTREAM* stream, int status, int flags) {
    attr_print0(stream, ATTR_FLAG_NONE, ATTR_TYPE_NUM, MAIL_ATTR_STATUS,
                static_cast<unsigned>(status), ATTR_TYPE_NUM, MAIL_ATTR_FLAGS,
                static_cast<unsigned>(flags), ATTR_TYPE_END);
}

void reply_lookup(VSTREAM* stream, int status, const char* value) {
    attr_print0(stream, ATTR_FLAG_NONE, ATTR_TYPE_NUM, MAIL_ATTR_STATUS,
                static_cast<unsigned>(status), ATTR_TYPE_STR, MAIL_ATTR_VALUE, value,
                ATTR_TYPE_END);
}

// Serves one request; -1 when the conversation is over.
int proxymap_request(VSTREAM* stream, VSTRING* request, VSTRING* table, VSTRING* key) {
    // A client that closes between requests is the normal end.
    int ch = VSTREAM_GETC(stream);
    if (ch == VSTREAM_EOF) return -1;
    vstream_ungetc(stream, ch);

    if (attr_scan0(stream, ATTR_FLAG_STRICT | ATTR_FLAG_MORE, ATTR_TYPE_STR, MAIL_ATTR_REQ, request,
                   ATTR_TYPE_END) != 1)
        return -1;
    unsigned flags = 0;
    if (strcmp(vstring_str(request), PROXY_REQ_OPEN) == 0) {
        if (attr_scan0(stream, ATTR_FLAG_STRICT, ATTR_TYPE_STR, MAIL_ATTR_TABLE, table,
                       ATTR_TYPE_NUM, MAIL_ATTR_FLAGS, &flags, ATTR_TYPE_END) != 2) {
            if (stream->vbuf.flags & (VBUF_FLAG_ERR | VBUF_FLAG_EOF)) return -1;
            reply_open(stream, PROXY_STAT_BAD, 0);
        } else if (DICT* dict = allowed_table(vstring_str(table))) {
            reply_open(stream, PROXY_STAT_OK, dict->flags);
        } else {
            msg_warn("request for unapproved table: \"%s\"", vstring_str(table));
            reply_open(stream, PROXY_STAT_DENY, 0);
        }
    } else if (strcmp(vstring_str(request), PROXY_REQ_LOOKUP) == 0) {
        if (attr_scan0(stream, ATTR_FLAG_STRICT, ATTR_TYPE_STR, MAIL_ATTR_TABLE, table,
                       ATTR_TYPE_NUM, MAIL_ATTR_FLAGS, &flags, ATTR_TYPE_STR, MAIL_ATTR_KEY, key,
                       ATTR_TYPE_END) != 3) {
            if (stream->vbuf.flags & (VBUF_FLAG_ERR | VBUF_FLAG_EOF)) return -1;
            reply_lookup(stream, PROXY_STAT_BAD, "");
        } else if (DICT* dict = allowed_table(vstring_str(table))) {
            dict_errno = 0;
            const char* value = dict->lookup(dict, vstring_str(key));
            if (value != nullptr)
                reply_lookup(stream, PROXY_STAT_OK, value);
            else
                reply_lookup(stream, dict_errno ? PROXY_STAT_RETRY : PROXY_STAT_NOKEY, "");
            if (msg_verbose)
                msg_info("lookup %s key %s: %s", vstring_str(table), vstring_str(key),
                         value ? value : "(none)");
        } else {
            msg_warn("request for unapproved table: \"%s\"", vstring_str(table));
            reply_lookup(stream, PROXY_STAT_DENY, "");
        }
    } else {
        // Skip the rest of an unknown request, then refuse it.
        if (attr_scan0(stream, ATTR_FLAG_NONE, ATTR_TYPE_END) < 0) return -1;
        msg_warn("unrecognized request: \"%.100s\"", vstring_str(request));
        attr_print0(stream, ATTR_FLAG_NONE, ATTR_TYPE_NUM, MAIL_ATTR_STATUS,
                    static_cast<unsigned>(PROXY_STAT_BAD), ATTR_TYPE_END);
    }
    return vstream_fflush(stream) == 0 ? 0 : -1;
}

void proxymap_service(VSTREAM* stream, char*, char**) {
    VSTRING* request = vstring_alloc(10);
    VSTRING* table = vstring_alloc(10);
    VSTRING* key = vstring_alloc(10);
    while (proxymap_request(stream, request, table, key) == 0) /* next request */
        ;
    vstring_free(request);
    vstring_free(table);
    vstring_free(key);
}

// Opens the approved tables while the process still has its privileges
// (an unprivileged service gives them up after this hook).
void proxymap_pre_init(char*, char**) {
    proxy_tables = htable_create(13);
    char* copy = mystrdup(var_proxymap_tables);
    char* bufp = copy;
    const char* name;
    while ((name = mystrtok(&bufp, ", \t\r\n")) != nullptr) {
        if (htable_find(proxy_tables, name) != nullptr) continue;
        DICT* dict = dict_open(name, O_RDONLY, DICT_FLAG_LOCK);
        htable_enter(proxy_tables, name, reinterpret_cast<char*>(dict));
    }
    myfree(copy);
}

}  // namespace

const char help_text[] =
    "usage: proxymap [service options]\n"
    "\n"
    "proxymap - the table server of the proxy lookup client: it answers \"open\"\n"
    "and \"lookup\" requests on a UNIX-domain socket for the tables listed in\n"
    "proxymap_tables (main.conf) and for no other. The master starts it.\n"
    "\n" VORN_SERVICE_OPTIONS_HELP;

int main(int argc, char** argv) {
    vorn::program_help(argc, argv, help_text);
    vorn::single_server_main(argc, argv, proxymap_service, vorn::MAIL_SERVER_STR_TABLE, str_table,
                             vorn::MAIL_SERVER_PRE_INIT, proxymap_pre_init, vorn::MAIL_SERVER_END);
}
