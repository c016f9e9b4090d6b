// Request deadlines of a server conversation. chat_timeout limits each single
// read, so a client that drips a byte per interval, or idles between
// requests, would hold its process for ever; these limits bound whole phases:
// the idle time before a request starts, the time for a request head to
// arrive, and the rate of a body. The service loop installs them on its
// stream and starts each request; protocols mark where a head ends.
#ifndef VORN_CHAT_CHAT_DEADLINE_H
#define VORN_CHAT_CHAT_DEADLINE_H

#include "chat/chat_state.h"
#include "config/mail_params.h"
#include "util/vstream.h"

namespace vorn {

// The limits are the parameters chat_idle_timeout, chat_request_timeout,
// chat_body_timeout and chat_body_min_rate (config/mail_params.h).

enum ChatPhase { CHAT_PHASE_NONE, CHAT_PHASE_IDLE, CHAT_PHASE_HEAD, CHAT_PHASE_BODY };

// The deadline of one conversation; lives as long as it is installed.
struct ChatDeadline {
    ChatPhase phase = CHAT_PHASE_NONE;
    long long until_ms = 0;               // monotonic end of the phase; 0: none
    long long body_start_ms = 0;          // when the body phase began
    long long body_bytes = 0;             // bytes read in the body phase
    ChatPhase expired = CHAT_PHASE_NONE;  // the phase whose limit ended a read
    VSTREAM_FN saved_read_fn = nullptr;
    VSTREAM_FN saved_write_fn = nullptr;  // wrapped too: it shares the context
    void* saved_context = nullptr;
};

// Makes the stream's reads honour the deadline and points state.deadline at
// it. The stream keeps its chat_timeout for each single read.
void chat_deadline_install(ChatState& state, ChatDeadline& deadline);
// Puts the stream's own read function back and clears state.deadline.
void chat_deadline_remove(ChatState& state);

// The calls below do nothing on a state without a deadline (the client side).
// A new request is awaited: the idle limit runs until its first byte (at
// once the head limit when input is already buffered).
void chat_request_begin(ChatState* state);
// The head is complete and a body follows: the body limits apply from now.
void chat_body_begin(ChatState* state);
// The request has been read: only chat_timeout limits reads until the next
// chat_request_begin.
void chat_request_end(ChatState* state);

// Text of the phase whose limit cut a read off ("idle", "request", "body"),
// or null when none did since the last chat_request_begin.
const char* chat_deadline_expired(const ChatState* state);

}  // namespace vorn

#endif
