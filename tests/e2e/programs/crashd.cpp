// crashd: a test service for the churn tests. It greets, echoes lines, ends
// on "QUIT" and dies by SIGABRT on "CRASH", in the middle of a conversation,
// as a service with a fault would.

#include <stdlib.h>
#include <string.h>

#include "chat/chat_io.h"
#include "chat/chat_protocol.h"
#include "chat/chat_request.h"
#include "chat/chat_response.h"
#include "chat/chat_state.h"
#include "process/single_server.h"
#include "util/vstring.h"

namespace {

using namespace vorn;

// Runs one line-based conversation per call of crash_service. That function builds a LineState on
// its stack, ties it to the stream, and gives it with a CrashProtocol to do_service. The protocol
// keeps no data of its own: input, errors and the quit flag all pass through the shared state.
class LineState : public ChatState {
  public:
    LineState() : request(this), response(this) {}
    void initState(VSTREAM* st, const char* serviceName) override {
        // Makes a repeated call harmless: the base set-up runs only until the status is marked
        // done.
        if (initStatus == CHAT_INIT_DONE) return;
        ChatState::initState(st, serviceName);
        initStatus = CHAT_INIT_DONE;
    }
    ChatRequest* getRequest() override { return &request; }
    ChatResponse* getResponse() override { return &response; }

  private:
    ChatRequest request;
    ChatResponse response;
};

class CrashProtocol : public ChatProtocol {
  public:
    explicit CrashProtocol(ChatState* st) : ChatProtocol(st) {}
    void replyWelcomeBanner() override { put("+OK ready\r\n"); }
    void replyTimeoutError() override { put("-ERR timeout\r\n"); }
    void dispatchRequest() override {
        if (chat_get(state, state->stream, state->buffer, '\n', 1024) < 0 || state->chatError)
            return;
        const char* line = vstring_str(state->buffer);
        // Compares a prefix, so "CRASH\n" and "CRASHED" both match. abort() runs no destructors,
        // so the client gets no reply.
        if (strncmp(line, "CRASH", 5) == 0) abort();
        if (strncmp(line, "QUIT", 4) == 0) {
            put("+OK bye\r\n");
            state->quit = 1;
            return;
        }
        // The line end read with the input is still in the buffer, so "ping\n" goes back unchanged
        // and nothing is appended.
        put(line);
    }

  private:
    // The length comes from strlen, so an echoed line stops at its first NUL byte.
    void put(const char* text) {
        chat_fputs(state, text, static_cast<int>(strlen(text)), state->stream);
    }
};

void crash_service(VSTREAM* stream, char* service, char**) {
    LineState state;
    state.initState(stream, service);
    CrashProtocol protocol(&state);
    do_service(state, protocol);
}

}  // namespace

int main(int argc, char** argv) {
    vorn::single_server_main(argc, argv, crash_service, vorn::MAIL_SERVER_END);
}
