// RunnerFilter: the packet layer under both body streams of one XAS exchange.
// It hands the request body to the servlet's input stream chunk by chunk
// (acknowledging every chunk after the first with XASP_ACK), frames the
// response body into XASP_DATA packets, sends XASP_FLUSH, and on close drains
// the unread body in fixed 256-byte pieces and sends the final XASP_END.
// Owned by the RunnerRequest of the exchange; one thread.
#ifndef VORN_XAS_RUNNER_FILTER_H
#define VORN_XAS_RUNNER_FILTER_H

#include "chat/chat_request.h"
#include "chat/chat_response.h"
#include "xas/xas_state.h"

namespace vorn {

class RunnerRequest;

class RunnerFilter {
  public:
    XASState* state;         // not owned; gives the descriptor for logs
    RunnerRequest* request;  // the owner; its keepAlive is cleared here
    ChatReader* reader;      // not owned
    ChatWriter* writer;      // not owned
    char packetHeader[4];
    char scratch[256];  // drained body bytes
    int remaining = 0;  // bytes of the current request chunk not yet read
    int skipAck = 1;    // 1: the next chunk boundary sends no XASP_ACK
    int closed = 0;     // 1 once close has run
    int skipEnd = 0;    // 1: close sends no XASP_END (never set here)
    // 1 while the packet that ends the body has not been read. It keeps a
    // body whose first chunk is empty (an XASP_DATA of length 0 ending the
    // header phase) open, so that what follows it is still read or drained
    // instead of being left on the connection for the next exchange.
    int bodyOpen = 0;

    RunnerFilter(XASState* st, RunnerRequest* req, ChatReader* rd, ChatWriter* wr);
    // close().
    virtual ~RunnerFilter();
    RunnerFilter(const RunnerFilter&) = delete;
    RunnerFilter& operator=(const RunnerFilter&) = delete;

    // Opens the body whose first chunk has length bytes (the XASP_DATA that
    // ended the header phase).
    void openBody(int length);
    // Ends the body without reading more of it (a body past its size
    // limit): later reads give -1 and close drains nothing.
    void abandonBody();
    // 1 while body bytes or chunk packets are still to be read.
    int bodyPending() const { return remaining > 0 || bodyOpen; }

    // Up to length body bytes into buffer + offset, straight from the
    // connection. After the last byte of a chunk the next packet header is
    // read (XASP_ACK sent first except after the first chunk; empty chunks
    // are passed over): XASP_DATA opens the next chunk, XASP_END ends the
    // body, anything else (XASP_CLOSE, another code, a failed read) ends it
    // and clears the request's keepAlive without reading a payload. Returns
    // the bytes read; -1 once the body has ended, on a failed read (which
    // ends the body) or for bad arguments.
    int read(char* buffer, int offset, int length);
    // Sends buffer[offset .. offset+length) as one XASP_DATA packet whose
    // header is written into its first 4 bytes (payload length - 4, at
    // most 16,777,215). extra is not read. Nothing once closed or for
    // length < 4.
    void write(char* buffer, int offset, int length, int extra);
    // Sends XASP_FLUSH and pushes everything written so far out of the
    // stream buffer to the front end; nothing once closed.
    void flush();
    // Sends XASP_FLUSH only; the output goes out with the next push (close
    // pushes). For the end of a body, which close follows at once: one
    // system call per exchange instead of two.
    void sendFlush();
    // Once: drains the unread body (acknowledgements included), sends
    // XASP_END unless skipEnd, pushes the output out as flush does.
    void close();

  private:
    void sendCode(char code);
    void nextChunk();
    void pushOut();
};

}  // namespace vorn

#endif
