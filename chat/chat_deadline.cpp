// Request deadlines: a read function that waits no longer than the current
// phase allows, and the phase changes the service loop and protocols make.
#include "chat/chat_deadline.h"

#include <time.h>

#include <cerrno>

namespace vorn {

namespace {

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

long long limit_end(int seconds) { return seconds > 0 ? now_ms() + seconds * 1000LL : 0; }

void start_head(ChatDeadline* d) {
    d->phase = CHAT_PHASE_HEAD;
    d->until_ms = limit_end(var_chat_request_timeout);
}

// The body's end moves out by one second for every min_rate bytes received.
void extend_body(ChatDeadline* d) {
    if (var_chat_body_timeout <= 0) return;
    long long extra =
        var_chat_body_min_rate > 0 ? d->body_bytes * 1000 / var_chat_body_min_rate : 0;
    d->until_ms = d->body_start_ms + var_chat_body_timeout * 1000LL + extra;
}

// Writes with the stream's own write function and its own context.
int deadline_write(int fd, void* buf, unsigned len, int timeout, void* context) {
    ChatDeadline* d = static_cast<ChatDeadline*>(context);
    return d->saved_write_fn(fd, buf, len, timeout, d->saved_context);
}

// Reads with the stream's own read function, its wait cut to what is left
// of the phase (in whole seconds, rounded up) when that is less than the
// per-read timeout, so the read stays one call of that function. Expiry is
// -1 with ETIMEDOUT, as the stream expects of a timed read.
int deadline_read(int fd, void* buf, unsigned len, int timeout, void* context) {
    ChatDeadline* d = static_cast<ChatDeadline*>(context);
    int wait = timeout;
    bool by_phase = false;
    if (d->until_ms > 0) {
        const long long left = d->until_ms - now_ms();
        if (left <= 0) {
            d->expired = d->phase;
            errno = ETIMEDOUT;
            return -1;
        }
        const long long secs = (left + 999) / 1000;
        if (timeout <= 0 || secs < timeout) {
            wait = (int)secs;
            by_phase = true;
        }
    }
    int got = d->saved_read_fn(fd, buf, len, wait, d->saved_context);
    if (got < 0 && errno == ETIMEDOUT && by_phase) {
        d->expired = d->phase;
    } else if (got > 0) {
        if (d->phase == CHAT_PHASE_IDLE) {
            start_head(d);
        } else if (d->phase == CHAT_PHASE_BODY) {
            d->body_bytes += got;
            extend_body(d);
        }
    }
    return got;
}

}  // namespace

void chat_deadline_install(ChatState& state, ChatDeadline& deadline) {
    VSTREAM* stream = state.stream;
    deadline = ChatDeadline();
    if (stream == nullptr || stream->read_fn == nullptr) return;
    deadline.saved_read_fn = stream->read_fn;
    deadline.saved_write_fn = stream->write_fn;
    deadline.saved_context = stream->context;
    stream->read_fn = deadline_read;
    // The stream hands its one context to both functions: writes must get
    // back the context their function was given.
    if (stream->write_fn) stream->write_fn = deadline_write;
    stream->context = &deadline;
    state.deadline = &deadline;
}

void chat_deadline_remove(ChatState& state) {
    ChatDeadline* d = state.deadline;
    if (d == nullptr) return;
    if (state.stream && state.stream->read_fn == deadline_read) {
        state.stream->read_fn = d->saved_read_fn;
        if (state.stream->write_fn == deadline_write) state.stream->write_fn = d->saved_write_fn;
        state.stream->context = d->saved_context;
    }
    state.deadline = nullptr;
}

void chat_request_begin(ChatState* state) {
    ChatDeadline* d = state ? state->deadline : nullptr;
    if (d == nullptr) return;
    d->expired = CHAT_PHASE_NONE;
    d->body_bytes = 0;
    // Input already buffered means the request has started.
    if (state->stream && vstream_peek(state->stream) > 0) {
        start_head(d);
    } else {
        d->phase = CHAT_PHASE_IDLE;
        d->until_ms = limit_end(var_chat_idle_timeout);
    }
}

void chat_body_begin(ChatState* state) {
    ChatDeadline* d = state ? state->deadline : nullptr;
    if (d == nullptr) return;
    d->phase = CHAT_PHASE_BODY;
    d->body_start_ms = now_ms();
    d->body_bytes = 0;
    d->until_ms = 0;
    extend_body(d);
}

void chat_request_end(ChatState* state) {
    ChatDeadline* d = state ? state->deadline : nullptr;
    if (d == nullptr) return;
    d->phase = CHAT_PHASE_NONE;
    d->until_ms = 0;
}

const char* chat_deadline_expired(const ChatState* state) {
    const ChatDeadline* d = state ? state->deadline : nullptr;
    if (d == nullptr) return nullptr;
    switch (d->expired) {
        case CHAT_PHASE_IDLE:
            return "idle";
        case CHAT_PHASE_HEAD:
            return "request";
        case CHAT_PHASE_BODY:
            return "body";
        default:
            return nullptr;
    }
}

}  // namespace vorn
