#include "config/clnt_stream.h"

#include "util/events.h"
#include "util/iostuff.h"
#include "config/mail_connect.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/timed_io.h"

namespace vorn {

static void clnt_stream_close(CLNT_STREAM* cs);

// Server disconnect, idle timer or age timer: drop the connection.
static void clnt_stream_event(int, char* context) {
    CLNT_STREAM* cs = (CLNT_STREAM*)context;
    if (cs->vstream == nullptr) msg_panic("clnt_stream_event: stream is closed");
    clnt_stream_close(cs);
}

// The age timer has its own callback so that re-arming the idle timer (same
// context, other function) leaves it alone.
static void clnt_stream_ttl_event(int event, char* context) { clnt_stream_event(event, context); }

static void clnt_stream_open(CLNT_STREAM* cs) {
    if (cs->vstream) msg_panic("clnt_stream_open: stream is open");
    cs->vstream = mail_connect_wait(cs->sock_class, cs->service);
    close_on_exec(vstream_fileno(cs->vstream), 1);
    event_enable_read(vstream_fileno(cs->vstream), clnt_stream_event, (char*)cs);
    event_request_timer(clnt_stream_event, (char*)cs, cs->timeout);
    event_request_timer(clnt_stream_ttl_event, (char*)cs, cs->ttl);
}

static void clnt_stream_close(CLNT_STREAM* cs) {
    if (cs->vstream == nullptr) msg_panic("clnt_stream_close: stream is closed");
    if (msg_verbose) msg_info("%s stream disconnect", cs->service);
    event_disable_readwrite(vstream_fileno(cs->vstream));
    event_cancel_timer(clnt_stream_event, (char*)cs);
    event_cancel_timer(clnt_stream_ttl_event, (char*)cs);
    (void)vstream_fclose(cs->vstream);
    cs->vstream = nullptr;
}

CLNT_STREAM* clnt_stream_create(const char* sock_class, const char* service, int timeout,
                                int ttl) {
    CLNT_STREAM* cs = (CLNT_STREAM*)mymalloc(sizeof(*cs));
    cs->vstream = nullptr;
    cs->timeout = timeout;
    cs->ttl = ttl;
    cs->sock_class = mystrdup(sock_class);
    cs->service = mystrdup(service);
    return cs;
}

VSTREAM* clnt_stream_access(CLNT_STREAM* cs) {
    if (cs->vstream != nullptr) {
        // Readable without a request pending: the server hung up (or talks
        // out of turn); either way the connection is not usable.
        if (readable(vstream_fileno(cs->vstream))) {
            clnt_stream_close(cs);
        } else {
            event_request_timer(clnt_stream_event, (char*)cs, cs->timeout);
            return cs->vstream;
        }
    }
    clnt_stream_open(cs);
    return cs->vstream;
}

void clnt_stream_recover(CLNT_STREAM* cs) {
    if (cs->vstream) clnt_stream_close(cs);
}

void clnt_stream_free(CLNT_STREAM* cs) {
    if (cs->vstream) clnt_stream_close(cs);
    myfree(cs->sock_class);
    myfree(cs->service);
    myfree((char*)cs);
}

}  // namespace vorn
