// hellod: the smallest XPS service, written the way a service author writes
// one against an installed vornserver. Besides the built-in commands (XCMP,
// XVER, XBLD, XCFG, QUIT) it answers
//
//   HELLO name   +OK "hello, <name>" (or "hello, world" without a name)
//
// The master starts it from master.conf, for example
//
//   127.0.0.1:10040  inet  n  n  n  -  4  hellod
//
// and `xps 127.0.0.1:10040 HELLO you` asks it.

#include <stdio.h>
#include <string.h>

#include "chat/chat_protocol.h"
#include "process/single_server.h"
#include "xps/xps_server.h"

namespace {

using namespace vorn;

int do_hello(XPSRequest& request, XPSResponse& response) {
    const VornString_Base& name = request.getMessage(0);
    // The name is the peer's text: an argument, never the format.
    response.reply(0, "hello, %s", name.empty() ? "world" : name.c_str());
    return 0;
}

const XPS_COMMAND hello_commands[] = {
    {"HELLO", do_hello, -1},
    {nullptr, nullptr, 0},
};

void hello_service(VSTREAM* stream, char* service, char**) {
    XPSState state;
    state.initState(stream, service);
    XPSServerCommands commands(hello_commands);
    XPSServerProtocol protocol(&state, &commands);
    do_service(state, protocol);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        fputs(
            "NAME\n"
            "       hellod - example XPS service answering HELLO\n"
            "\n"
            "SYNOPSIS\n"
            "       hellod [service options]    (started by the master from master.conf)\n",
            stdout);
        return 0;
    }
    vorn::single_server_main(argc, argv, hello_service, vorn::MAIL_SERVER_END);
}
