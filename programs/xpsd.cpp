// xpsd: an XPS service. Besides the built-in commands (XCMP, XVER, XBLD,
// XCFG, QUIT) it answers:
//
//   LOOKUP table key   the value of key in table, which must be one of the
//                      tables listed in xpsd_lookup_tables ("type:name",
//                      separated by commas or blanks; opened read-only at
//                      start-up). Replies: +OK with the value; -7100 "<key>:
//                      not found"; -7101 "<table>: table not allowed" (also
//                      for a missing table or key); -7102 "<table>: table
//                      lookup problem" when the table cannot answer now.
//   ECHO msg...        +OK with the same messages, codec and charset, and
//                      the same content, passed through in pieces.
//   RCPT address       +OK with the address as the mail restriction saw it
//                      (a bare domain gets a leading '@'); the address is
//                      subject to check_mail_access.
//   DISCARD            reads the request and writes nothing, so the service
//                      answers -7006 "DISCARD forgot response".
//
// Parameters: xpsd_lookup_tables (above), xps_message_limit (most message
// fields in one request frame; default 4096).

#include <fcntl.h>
#include <string.h>

#include <vector>

#include "chat/chat_protocol.h"
#include "chat/service_connecter.h"
#include "config/dict.h"
#include "config/dict_open.h"
#include "config/mail_conf.h"
#include "config/mail_params.h"
#include "process/single_server.h"
#include "programs/program_help.h"
#include "util/argv.h"
#include "util/msg.h"
#include "xps/xps_server.h"

namespace {

using namespace vorn;

#define XPSD_ERR_NOT_FOUND (-7100)
#define XPSD_ERR_TABLE (-7101)
#define XPSD_ERR_LOOKUP (-7102)

char* var_xpsd_lookup_tables;

const CONFIG_STR_TABLE xpsd_str_table[] = {
    {"xpsd_lookup_tables", "", &var_xpsd_lookup_tables, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

const CONFIG_INT_TABLE xpsd_int_table[] = {
    {VAR_XPS_MESSAGE_LIMIT, DEF_XPS_MESSAGE_LIMIT, &var_xps_message_limit, 0, 0},
    {nullptr, 0, nullptr, 0, 0},
};

ARGV* allowed_tables;
// The registered table of each allowed name, in the same order: the names
// stay registered for the life of the process.
std::vector<DICT*> allowed_dicts;

DICT* table_allowed(const char* name) {
    if (!allowed_tables || !*name) return nullptr;
    for (int i = 0; i < allowed_tables->argc; ++i)
        if (strcmp(allowed_tables->argv[i], name) == 0) return allowed_dicts[i];
    return nullptr;
}

int do_lookup(XPSRequest& request, XPSResponse& response) {
    const VornString_Base& table = request.getMessage(0);
    const VornString_Base& key = request.getMessage(1);
    DICT* dict = table_allowed(table.c_str());
    if (!dict || key.empty()) {
        response.reply(XPSD_ERR_TABLE, "%s: table not allowed", table.c_str());
        return 0;
    }
    const char* value = dict_lookup_registered(dict, table.c_str(), key.c_str());
    if (value)
        response.reply(0, "%s", value);
    else if (dict_errno)
        response.reply(XPSD_ERR_LOOKUP, "%s: table lookup problem", table.c_str());
    else
        response.reply(XPSD_ERR_NOT_FOUND, "%s: not found", key.c_str());
    return 0;
}

int do_echo(XPSRequest& request, XPSResponse& response) {
    XPSState& st = *request.xpsState;
    response.setCharacterCharset(st.charset);
    response.setCharacterEncoding(st.encoding);
    for (int i = 0; i < request.messageCount(); ++i) response.addMessage(request.getMessage(i));
    if (st.contentLength < 1) {
        // Even an echo of nothing is an answer.
        response.leadText.clear();
        response.errorCode = 0;
        if (request.messageCount() == 0) response.addMessage("");
        response.commit();
        return 0;
    }
    // The content is passed through piece by piece: nothing is held for
    // the length the client announced.
    response.setContentLength(st.contentLength);
    VornString_Base piece;
    while (st.contentLeft > 0) {
        const int want = st.contentLeft < 4096 ? st.contentLeft : 4096;
        if (request.recv(piece, want) < 1) break;
        if (response.sendContent(piece) < 1) break;
    }
    return 0;
}

int do_rcpt(XPSRequest& request, XPSResponse& response) {
    const VornString_Base& address = request.xpsState->mailAddress;
    if (address.empty())
        response.reply(XPSD_ERR_TABLE, "%s", "missing address");
    else
        response.reply(0, "%s", address.c_str());
    return 0;
}

int do_discard(XPSRequest&, XPSResponse&) { return 0; }

const XPS_COMMAND xpsd_commands[] = {
    {"LOOKUP", do_lookup, -1},   {"ECHO", do_echo, -1}, {"RCPT", do_rcpt, 0},
    {"DISCARD", do_discard, -1}, {nullptr, nullptr, 0},
};

void xpsd_service(VSTREAM* stream, char* service, char**) {
    // The conversation's time limit is chat_timeout (set up by do_service);
    // the socket keeps it, saving a select before every read and write.
    chat_socket_io(stream, var_chat_timeout);
    XPSState state;
    state.initState(stream, service);
    XPSServerCommands commands(xpsd_commands);
    XPSServerProtocol protocol(&state, &commands);
    do_service(state, protocol);
}

// Tables are opened while the process still has its privileges.
void xpsd_pre_init(char* service, char** argv) {
    pre_jail_init(service, argv);
    allowed_tables = argv_split(var_xpsd_lookup_tables, ", \t\r\n");
    for (int i = 0; i < allowed_tables->argc; ++i) {
        const char* name = allowed_tables->argv[i];
        if (!dict_handle(name)) dict_register(name, dict_open(name, O_RDONLY, DICT_FLAG_LOCK));
        allowed_dicts.push_back(dict_handle(name));
    }
}

}  // namespace

const char help_text[] =
    "usage: xpsd [service options]\n"
    "\n"
    "xpsd - an XPS service: the built-in commands and LOOKUP, ECHO, RCPT and\n"
    "DISCARD (xpsd_lookup_tables in main.conf names the tables LOOKUP may read).\n"
    "The master starts it.\n"
    "\n" VORN_SERVICE_OPTIONS_HELP;

int main(int argc, char** argv) {
    vorn::program_help(argc, argv, help_text);
    vorn::single_server_main(argc, argv, xpsd_service, vorn::MAIL_SERVER_STR_TABLE, xpsd_str_table,
                             vorn::MAIL_SERVER_INT_TABLE, xpsd_int_table,
                             vorn::MAIL_SERVER_PRE_INIT, xpsd_pre_init, vorn::MAIL_SERVER_END);
}
