// xasd: an XAS service. A web front end relays each HTTP request over XASP;
// xasd runs the servlet that the URI maps to and relays the response back,
// exchange after exchange on one connection.
//
// Servlets: the built-in "default-handler" (a demonstration page) answers
// every URI that no mapping claims. Further servlets come from shared
// objects that export a servlet module (see servlet/servlet_modules.h),
// loaded at start-up after the process has dropped its privileges.
//
// Parameters:
//   xasd_servlet_modules    shared objects to load, separated by commas or
//                           white space (default: none)
//   xasd_servlet_mappings   "prefix=handler" entries: URIs equal to the
//                           prefix or below it ("/form" serves /form and
//                           /form/x, not /formula) go to that handler; the
//                           longest prefix wins (default: none)
//   xas_header_size_limit   bytes of one request's header phase (65536)
//   xas_form_size_limit     bytes of a form body parsed into parameters
//                           (2097152)
// A module that cannot be loaded, or a mapping naming an unknown handler,
// ends the process at start-up with a message naming the parameter.
//
// XASP trusts its front end: restrict the clients (for instance
// xasd_client_restrictions = permit_mynetworks, reject) and listen on a
// loopback or private address only.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "chat/chat_protocol.h"
#include "chat/service_connecter.h"
#include "config/mail_conf.h"
#include "config/mail_params.h"
#include "process/single_server.h"
#include "programs/program_help.h"
#include "servlet/servlet_modules.h"
#include "servlet/servlet_server.h"
#include "util/vstream.h"
#include "xas/xas_server.h"
#include "xas/xas_state.h"

namespace {

using namespace vorn;

const CONFIG_STR_TABLE xasd_str_table[] = {
    {VAR_XASD_SERVLET_MODULES, DEF_XASD_SERVLET_MODULES, &var_xasd_servlet_modules, 0, 0},
    {VAR_XASD_SERVLET_MAPPINGS, DEF_XASD_SERVLET_MAPPINGS, &var_xasd_servlet_mappings, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

const CONFIG_INT_TABLE xasd_int_table[] = {
    {VAR_XAS_HEADER_SIZE_LIMIT, DEF_XAS_HEADER_SIZE_LIMIT, &var_xas_header_size_limit, 0, 0},
    {VAR_XAS_FORM_SIZE_LIMIT, DEF_XAS_FORM_SIZE_LIMIT, &var_xas_form_size_limit, 0, 0},
    {nullptr, 0, nullptr, 0, 0},
};

void xasd_service(VSTREAM* stream, char* service, char**) {
    // The conversation's time limit is chat_timeout; the socket keeps it,
    // saving a select before every read and write.
    chat_socket_io(stream, var_chat_timeout);
    // An exchange ends in two writes (the response up to XASP_FLUSH, then
    // XASP_END): without this the second waits for the front end's delayed
    // acknowledgement of the first, some 40 ms per exchange. Not a TCP
    // socket (a UNIX-domain service): nothing to do.
    int one = 1;
    (void)setsockopt(vstream_fileno(stream), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    XASState state;
    state.initState(stream, service);
    XASServerProtocol protocol(&state);
    do_service(state, protocol);
}

// Module code first runs here, without the privileges the process started
// with; the server is built before the first connection.
void xasd_post_init(char*, char**) {
    initializeDrav();
    servlet_modules_configure();
    getServletServer();
}

}  // namespace

const char help_text[] =
    "usage: xasd [service options]\n"
    "\n"
    "xasd - an XAS service behind a web front end: it runs the servlet a request's\n"
    "URI maps to (xasd_servlet_modules, xasd_servlet_mappings in main.conf; the\n"
    "built-in default servlet answers the rest). The master starts it.\n"
    "\n" VORN_SERVICE_OPTIONS_HELP;

int main(int argc, char** argv) {
    vorn::program_help(argc, argv, help_text);
    vorn::single_server_main(argc, argv, xasd_service, vorn::MAIL_SERVER_STR_TABLE, xasd_str_table,
                             vorn::MAIL_SERVER_INT_TABLE, xasd_int_table,
                             vorn::MAIL_SERVER_POST_INIT, xasd_post_init, vorn::MAIL_SERVER_END);
}
