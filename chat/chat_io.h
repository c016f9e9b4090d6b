// Chat line I/O: reads and writes the stream of a ChatState and turns every
// stream failure into state changes (chatError, reason, quit) instead of an
// error return the caller must inspect; nothing here raises. Also the plain
// character readers message_get* and the timeout set-up of a chat stream.
// Used by the service loop, the chat streams and the protocol families.
#ifndef VORN_CHAT_CHAT_IO_H
#define VORN_CHAT_CHAT_IO_H

#include "chat/chat_state.h"
#include "util/vstream.h"
#include "util/vstring.h"

namespace vorn {

// Reads through the delimiter (stored), or at most bound characters when
// bound >= 1. With contentLimited set and contentLeft < 1 nothing is read
// and -1 returned; otherwise contentLeft is charged with what was read.
// End of input or an error: chatError 1, reason "lost connection", quit 1;
// a timeout: chatError 2, reason "timeout", quit 1. Once chatError is set
// the request is over: nothing more is read (buf emptied) until resetChat.
// Returns the last character read, or -1.
int chat_get(ChatState* state, VSTREAM* stream, VSTRING* buf, int delimiter, int bound);
// The same for up to count characters (at least one) without a delimiter.
int chat_fgets(ChatState* state, VSTREAM* stream, VSTRING* buf, long count);
// Writes length bytes into the stream buffer (negative length: panic). A
// short write: chatError 1, reason "lost connection", quit 1 (a timeout is
// reported as such); a complete one sets responded. Returns the bytes written.
int chat_fputs(ChatState* state, const char* data, int length, VSTREAM* stream);

// Plain readers: empty buf, store characters, terminate. Return the last
// character stored (0..255) or -1 when nothing was stored. None strips the
// delimiter or a carriage return. What the stream already holds is moved in
// one copy per buffered run (the delimiter found with memchr), so a field
// or piece costs about the same whatever its length; the stream is refilled
// only when its buffer is empty, as by VSTREAM_GETC. Same for chat_get and
// chat_fgets above, which use them.
// Up to count characters (a count below 1 reads at most one).
int message_get(VSTRING* buf, VSTREAM* stream, long count);
// Through the delimiter or end of input.
int message_get_to(VSTRING* buf, VSTREAM* stream, int delimiter);
// Through the delimiter, at most bound characters (bound < 1: panic).
int message_get_bound(VSTRING* buf, VSTREAM* stream, int delimiter, int bound);

// Double buffering, an I/O timeout of seconds and an exception buffer.
void chat_timeout_setup(VSTREAM* stream, int seconds);
// After chat_timeout_setup: a stream on one connected stream socket waits
// through the socket's own time limits, kept equal to the stream's timeout
// (a changed timeout is applied at the next transfer), so that each
// transfer is one system call rather than a select and the transfer. Timeouts,
// errors and end of input look the same as with the timed I/O. 0 when
// switched; -1 (the stream unchanged) for anything but one stream socket.
int chat_socket_timeouts(VSTREAM* stream);
// Clears the stream's error, end-of-file and timeout flags.
void chat_timeout_reset(VSTREAM* stream);
// A timed-out stream: chatError 2, reason "timeout", quit 1.
void chat_timeout_detect(ChatState* state, VSTREAM* stream);

}  // namespace vorn

#endif
