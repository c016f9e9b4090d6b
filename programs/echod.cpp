// echod: a minimal chat service. It greets, echoes every line it receives
// and ends the conversation on "QUIT". A wakeup from the master ("W" and a
// NUL byte) is logged and answered by closing the connection.

#include <string.h>
#include <strings.h>

#include <string>

#include "chat/chat_io.h"
#include "chat/chat_protocol.h"
#include "chat/chat_request.h"
#include "chat/chat_response.h"
#include "chat/chat_state.h"
#include "config/mail_params.h"
#include "process/single_server.h"
#include "programs/program_help.h"
#include "util/msg.h"
#include "util/vstring.h"

namespace {

using namespace vorn;

class EchoState : public ChatState {
  public:
    EchoState() : request(this), response(this) {}
    void initState(VSTREAM* st, const char* serviceName) override {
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

class EchoProtocol : public ChatProtocol {
  public:
    explicit EchoProtocol(ChatState* st) : ChatProtocol(st) {}

    void replyWelcomeBanner() override { put("+OK " + std::string(state->service) + " ready\r\n"); }
    void replyAccessDenied() override { put("-ERR access denied\r\n"); }
    void replyTooManyErrors() override { put("-ERR too many errors\r\n"); }
    void replyTimeoutError() override { put("-ERR timeout\r\n"); }

    void dispatchRequest() override {
        // Look at the first two bytes on their own: the master's wakeup is
        // "W" and a NUL without a line end, and its sender waits for us to
        // close rather than ending the line.
        std::string line;
        if (!get_byte(line)) return;
        if (line == "W") {
            if (!get_byte(line)) return;
            if (line == std::string("W\0", 2)) {
                msg_info("%s: wakeup request from %s", state->service, state->namaddr);
                state->quit = 1;
                state->responded = 1;
                return;
            }
        }
        if (line.back() != '\n') {
            if (chat_get(state, state->stream, state->buffer, '\n', var_line_limit) >= 0)
                line.append(vstring_str(state->buffer), VSTRING_LEN(state->buffer));
        }
        // A line cut off by a timeout or a lost connection is no request.
        if (state->chatError) return;
        std::string word = line.substr(0, line.find_first_of("\r\n"));
        if (strcasecmp(word.c_str(), "QUIT") == 0) {
            put("+OK bye\r\n");
            state->quit = 1;
            return;
        }
        if (msg_verbose) msg_info("echo %zu bytes to %s", line.size(), state->namaddr);
        put(line);
    }

  private:
    bool get_byte(std::string& line) {
        if (chat_fgets(state, state->stream, state->buffer, 1) < 0 || state->chatError)
            return false;
        line.append(vstring_str(state->buffer), VSTRING_LEN(state->buffer));
        return !line.empty();
    }
    void put(const std::string& text) {
        chat_fputs(state, text.data(), static_cast<int>(text.size()), state->stream);
    }
};

void echo_service(VSTREAM* stream, char* service, char**) {
    EchoState state;
    state.initState(stream, service);
    EchoProtocol protocol(&state);
    do_service(state, protocol);
}

}  // namespace

const char help_text[] =
    "usage: echod [service options]\n"
    "\n"
    "echod - a line echo service: it greets, sends back every line it receives\n"
    "and ends the conversation on QUIT. The master starts it from master.conf.\n"
    "\n" VORN_SERVICE_OPTIONS_HELP;

int main(int argc, char** argv) {
    vorn::program_help(argc, argv, help_text);
    vorn::single_server_main(argc, argv, echo_service, vorn::MAIL_SERVER_END);
}
