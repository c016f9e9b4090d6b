// xps: runs one XPS command against a server and prints the reply.
//
//   xps [-v] [-t timeout] host:port COMMAND [message ...]
//
// Prints the reply's status on the first line, then each message (ended by a
// newline unless it ends with one), then the content, if any. The XCFG
// listing is the exception: the server sends it in several messages, since
// one message field carries at most 1022 characters, and they are printed
// joined, as the one listing they are. Exit status: 0 for "+OK", 1 for an
// error status, 2 when no connection could be made or no reply was read (the
// reason goes to stderr). The built-in commands (XCMP, XVER, XBLD, XCFG,
// QUIT) go out as their four letters alone, the way the server expects them;
// messages given with them are not sent.

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "programs/program_help.h"
#include "util/msg.h"
#include "util/stringops.h"
#include "xps/xps_client.h"
#include "xps/xps_server.h"

namespace {

using namespace vorn;

const char* myname = "xps";

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: %s [-v] [-t timeout] host:port COMMAND [message ...]\n"
            "(XCFG: the listing comes as several messages; they are printed joined)\n",
            myname);
    exit(2);
}

void print_text(const VornString_Base& text) {
    fwrite(text.data(), 1, static_cast<size_t>(text.length()), stdout);
    if (text.empty() || text[text.length() - 1] != '\n') fputc('\n', stdout);
}

class CommandLine : public XPSServiceCommand {
  public:
    CommandLine(const char* name, std::vector<std::string> msgs, bool builtin)
        : XPSServiceCommand(name), messages(std::move(msgs)), bare(builtin) {}

    int buildRequest(XPSResponse& request) override {
        if (bare) {
            request.leadText.clear();
            request.sendBuffer(command.c_str(), command.length());
            request.committed = 1;
            return 0;
        }
        for (const std::string& m : messages)
            request.addMessage(VornString_Base(m.data(), static_cast<int32_t>(m.size())));
        return 0;
    }

    int processReply(XPSRequest& reply) override {
        XPSState& st = *reply.xpsState;
        print_text(st.command);
        if (strcasecmp(command.c_str(), "XCFG") == 0) {
            VornString_Base listing;
            for (int i = 0; i < reply.messageCount(); ++i) listing.append(reply.getMessage(i));
            if (!listing.empty()) print_text(listing);
        } else {
            for (int i = 0; i < reply.messageCount(); ++i) print_text(reply.getMessage(i));
        }
        VornString_Base piece;
        while (st.contentLeft > 0) {
            const int want = st.contentLeft < 4096 ? st.contentLeft : 4096;
            if (reply.recv(piece, want) < 1) break;
            fwrite(piece.data(), 1, static_cast<size_t>(piece.length()), stdout);
        }
        return 0;
    }

    std::vector<std::string> messages;
    bool bare;
};

// XCMP and QUIT are answered with "+OK" alone, which is no frame: read the
// three bytes directly.
int bare_ok(XPSService& service, const char* name) {
    pthread_mutex_lock(service.mutex);
    XPSState& st = service.state;
    XPSResponse& out = *st.getXPSResponse();
    out.sendBuffer(name, 4);
    out.flushBuffer();
    VornString_Base answer;
    st.getXPSRequest()->recv(answer, 3);
    const bool lost = st.chatError != CHAT_ERR_NONE && answer.length() < 3;
    st.resetChat();
    pthread_mutex_unlock(service.mutex);
    if (lost || !answer.equals("+OK")) {
        fprintf(stderr, "%s: no reply to %s\n", myname, name);
        return 2;
    }
    printf("%s\n", answer.c_str());
    return 0;
}

}  // namespace

const char help_text[] =
    "usage: xps [-v] [-t timeout] host:port COMMAND [message ...]\n"
    "\n"
    "xps - runs one XPS command against a server and prints the reply: the status\n"
    "on the first line, then each message, then the content. The built-in\n"
    "commands (XCMP, XVER, XBLD, XCFG, QUIT) go out as their four letters alone.\n"
    "Exit status: 0 for +OK, 1 for an error status, 2 when no connection or no\n"
    "reply.\n"
    "\n"
    "options:\n"
    "  -t timeout       seconds to wait for the connection and the reply (default 30)\n"
    "  -v               verbose logging\n"
    "  --help           print this text and exit\n";

int main(int argc, char** argv) {
    vorn::program_help(argc, argv, help_text);
    if (argc > 0 && argv[0]) myname = vorn::basename(argv[0]);
    int timeout = 30;
    bool verbose = false;
    int c;
    while ((c = getopt(argc, argv, "t:v")) > 0) {
        switch (c) {
            case 't':
                timeout = atoi(optarg);
                if (timeout < 1) usage();
                break;
            case 'v':
                verbose = true;
                break;
            default:
                usage();
        }
    }
    if (argc - optind < 2) usage();
    std::string target = argv[optind];
    const char* name = argv[optind + 1];
    size_t colon = target.rfind(':');
    if (colon == std::string::npos || colon == 0) usage();
    std::string host = target.substr(0, colon);
    int port = atoi(target.c_str() + colon + 1);
    if (port < 1 || port > 65535) usage();

    // Library diagnostics only with -v; the outcome is reported here.
    if (verbose)
        initStderrlogDebug();
    else
        initNolog();

    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    int status;
    {
        XPSService service(&mutex);
        errno = 0;
        service.connect(host.c_str(), port, timeout);
        if (!service.connected) {
            fprintf(stderr, "%s: cannot connect to %s: %s\n", myname, target.c_str(),
                    errno ? strerror(errno) : "connection refused or lost");
            return 2;
        }
        const bool builtin = XPSServerCommands::queryDefaultCommand(name) != nullptr;
        if (builtin && (strcasecmp(name, "XCMP") == 0 || strcasecmp(name, "QUIT") == 0)) {
            status = bare_ok(service, name);
        } else {
            std::vector<std::string> messages(argv + optind + 2, argv + argc);
            CommandLine command(name, messages, builtin);
            int rc = service.submit(command);
            if (rc < 0) {
                fprintf(stderr, "%s: no reply from %s\n", myname, target.c_str());
                status = 2;
            } else {
                status = command.result == 0 ? 0 : 1;
            }
        }
        fflush(stdout);
    }
    return status;
}
