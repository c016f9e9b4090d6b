// Chat line I/O: every stream failure becomes chatError/reason/quit.
#include "chat/chat_io.h"

#include "util/msg.h"

namespace vorn {

int message_get(VSTRING* buf, VSTREAM* stream, long count) {
    int ch;
    int last = -1;
    if (count < 1) count = 1;
    VSTRING_RESET(buf);
    for (long n = 0; n < count && (ch = VSTREAM_GETC(stream)) != VSTREAM_EOF; n++) {
        VSTRING_ADDCH(buf, ch);
        last = ch;
    }
    VSTRING_TERMINATE(buf);
    return last;
}

int message_get_to(VSTRING* buf, VSTREAM* stream, int delimiter) {
    int ch;
    int last = -1;
    VSTRING_RESET(buf);
    while ((ch = VSTREAM_GETC(stream)) != VSTREAM_EOF) {
        VSTRING_ADDCH(buf, ch);
        last = ch;
        if (ch == delimiter) break;
    }
    VSTRING_TERMINATE(buf);
    return last;
}

int message_get_bound(VSTRING* buf, VSTREAM* stream, int delimiter, int bound) {
    int ch;
    int last = -1;
    if (bound < 1) msg_panic("message_get_bound: invalid bound %d", bound);
    VSTRING_RESET(buf);
    for (int n = 0; n < bound && (ch = VSTREAM_GETC(stream)) != VSTREAM_EOF; n++) {
        VSTRING_ADDCH(buf, ch);
        last = ch;
        if (ch == delimiter) break;
    }
    VSTRING_TERMINATE(buf);
    return last;
}

void chat_timeout_setup(VSTREAM* stream, int seconds) {
    vstream_control(stream, VSTREAM_CTL_DOUBLE, VSTREAM_CTL_TIMEOUT, seconds, VSTREAM_CTL_EXCEPT,
                    VSTREAM_CTL_END);
}

void chat_timeout_reset(VSTREAM* stream) { vstream_clearerr(stream); }

void chat_timeout_detect(ChatState* state, VSTREAM* stream) {
    if (vstream_ftimeout(stream)) {
        state->chatError = CHAT_ERR_TIMEOUT;
        state->reason.set("timeout");
        state->quit = 1;
    }
}

// A timed-out stream also carries the error flag; the timeout, already
// reported by chat_timeout_detect, is the more precise reason and stays.
static void chat_lost(ChatState* state, VSTREAM* stream, const char* what) {
    if (vstream_ftimeout(stream)) return;
    if (msg_verbose) msg_info("%s: EOF", what);
    state->chatError = CHAT_ERR_LOST;
    state->reason.set("lost connection");
    state->quit = 1;
}

int chat_get(ChatState* state, VSTREAM* stream, VSTRING* buf, int delimiter, int bound) {
    if (state->contentLimited && state->contentLeft < 1) return -1;
    chat_timeout_reset(stream);
    int ret = (bound >= 1) ? message_get_bound(buf, stream, delimiter, bound)
                           : message_get_to(buf, stream, delimiter);
    chat_timeout_detect(state, stream);
    if (state->contentLimited) state->contentLeft -= VSTRING_LEN(buf);
    if (vstream_feof(stream) || vstream_ferror(stream)) chat_lost(state, stream, "chat_get");
    return ret;
}

int chat_fgets(ChatState* state, VSTREAM* stream, VSTRING* buf, long count) {
    if (state->contentLimited && state->contentLeft < 1) return -1;
    chat_timeout_reset(stream);
    int ret = message_get(buf, stream, count);
    chat_timeout_detect(state, stream);
    if (state->contentLimited) state->contentLeft -= VSTRING_LEN(buf);
    if (vstream_feof(stream) || vstream_ferror(stream)) chat_lost(state, stream, "chat_fgets");
    return ret;
}

int chat_fputs(ChatState* state, const char* data, int length, VSTREAM* stream) {
    if (length < 0) msg_panic("chat_fputs: negative todo %d", length);
    chat_timeout_reset(stream);
    int n = vbuf_write(&stream->vbuf, data, length);
    chat_timeout_detect(state, stream);
    if (n < length)
        chat_lost(state, stream, "xps_fputs");
    else
        state->responded = 1;
    return n;
}

}  // namespace vorn
