// The body filter of one XAS exchange.
#include "xas/runner_filter.h"

#include "util/msg.h"
#include "util/vstream.h"
#include "xas/runner_request.h"

namespace vorn {

RunnerFilter::RunnerFilter(XASState* st, RunnerRequest* req, ChatReader* rd, ChatWriter* wr)
    : state(st), request(req), reader(rd), writer(wr) {}

// Closing here can still read and write, so reader, writer and state must outlive the filter
// unless close has already run.
RunnerFilter::~RunnerFilter() { close(); }

void RunnerFilter::openBody(int length) {
    // A length of 0 or less leaves remaining at 0 with the body open, which makes the first read
    // fetch the next packet header.
    remaining = length > 0 ? length : 0;
    bodyOpen = 1;
}

void RunnerFilter::abandonBody() {
    remaining = 0;
    bodyOpen = 0;
}

void RunnerFilter::sendCode(char code) {
    xasp_put_header(packetHeader, code, 0);
    if (writer) writer->write(packetHeader, 0, XASP_HEADER_SIZE);
}

void RunnerFilter::nextChunk() {
    const int fd = state ? state->logFd() : -1;
    for (;;) {
        if (!skipAck) {
            sendCode(XASP_ACK);
            if (msg_verbose) msg_info("[%d] > XASP_ACK", fd);
        }
        // Cleared on the first pass, even when that packet is an empty chunk, so the next turn of
        // the loop does acknowledge.
        skipAck = 0;
        int code = 0, length = 0;
        // Without a request or reader, got is 0 and the body ends just as after a failed header
        // read.
        const int got = request && reader ? request->readCodeLength(*reader, code, length) : 0;
        if (got == XASP_HEADER_SIZE && code == XASP_DATA) {
            if (msg_verbose) msg_info("[%d] < XASP_DATA D %d", fd, length);
            remaining = length;
            if (length != 0) return;
            continue;
        }
        // No further chunk follows. remaining is already 0 here, since callers come only with the
        // current chunk used up, so the next read returns -1.
        bodyOpen = 0;
        if (got == XASP_HEADER_SIZE && code == XASP_END) {
            if (msg_verbose) msg_info("[%d] < XASP_END Z", fd);
            return;
        }
        if (got == XASP_HEADER_SIZE && code == XASP_CLOSE && msg_verbose)
            msg_info("[%d] < XASP_CLOSE X", fd);
        // Only XASP_END leaves the connection at a known packet boundary; after anything else it
        // must not carry another exchange.
        if (request) request->keepAlive = 0;
        return;
    }
}

int RunnerFilter::read(char* buffer, int offset, int length) {
    if (!buffer || offset < 0 || length < 1 || !reader) return -1;
    // An empty first chunk: what follows it is read on the first demand.
    if (remaining < 1 && bodyOpen) nextChunk();
    if (remaining < 1) return -1;
    if (msg_verbose) msg_info("[%d] < XASP_DATA D %d", state ? state->logFd() : -1, remaining);
    // Capped at the chunk so the next packet header is never taken for body bytes. With remaining
    // 100 and length 256, want is 100; if 60 arrive, 40 remain.
    const int want = length < remaining ? length : remaining;
    const int got = reader->read(buffer, offset, want);
    if (got < 1) {
        // The connection failed (the chat layer has set quit and reason).
        remaining = 0;
        bodyOpen = 0;
        if (request) request->keepAlive = 0;
        return -1;
    }
    remaining -= got;
    // The next header is read before these bytes are returned, so a body that ends here shows up
    // as -1 on the following call.
    if (remaining == 0) nextChunk();
    return got;
}

void RunnerFilter::write(char* buffer, int offset, int length, int /*extra*/) {
    if (closed || !buffer || offset < 0 || length < XASP_HEADER_SIZE || !writer) return;
    // length includes the header space the caller reserved at the front: 104 bytes go out as a
    // 4-byte header announcing 100.
    const int payload = length - XASP_HEADER_SIZE;
    if (payload > XASP_MAX_LENGTH) return;
    if (msg_verbose) msg_info("[%d] > XASP_DATA d %d", state ? state->logFd() : -1, payload);
    xasp_put_header(buffer + offset, XASP_DATA, payload);
    writer->write(buffer, offset, length);
}

void RunnerFilter::flush() {
    if (closed) return;
    sendFlush();
    pushOut();
}

void RunnerFilter::sendFlush() {
    if (closed) return;
    if (msg_verbose) msg_info("[%d] > XASP_FLUSH F flush", state ? state->logFd() : -1);
    sendCode(XASP_FLUSH);
}

void RunnerFilter::close() {
    if (closed) return;
    // Set before draining so that a later call, such as the destructor's, returns at once. read
    // does not test closed, so the drain below still works.
    closed = 1;
    // Body bytes left unread would be taken for the start of the next exchange. The loop ends when
    // the body does, or on a failed read, which also ends the body.
    while (bodyPending() && read(scratch, 0, sizeof(scratch)) > 0) {
    }
    if (!skipEnd) {
        if (msg_verbose) msg_info("[%d] > XASP_END Z", state ? state->logFd() : -1);
        sendCode(XASP_END);
    }
    pushOut();
}

// The chat writer leaves bytes in the stream buffer until the next read; a
// flush must reach the front end now, so the stream is flushed as well.
void RunnerFilter::pushOut() {
    if (writer) writer->flush();
    if (state && state->stream) vstream_fflush(state->stream);
}

}  // namespace vorn
