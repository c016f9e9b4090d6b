// A whole XPS server conversation (do_service with XPSServerProtocol) fed
// with arbitrary client bytes: built-in commands, a table like a service
// program's (echo with content, a mail-checked command, a command reading
// message parameters, one that forgets to answer) and every protocol error
// reply. Whatever the client sent, what the server wrote must read back,
// frame by frame, as replies whose lead is "+OK" or a negative code (after
// the bare "+OK" of XCMP and QUIT), unless a field or content too long for
// one piece is among them.
// Input: one control byte (see piece_of), then the bytes of the client.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chat/chat_check.h"
#include "chat/chat_io.h"
#include "chat/chat_protocol.h"
#include "config/mail_params.h"
#include "fuzz_support.h"
#include "xps/xps_converter.h"
#include "xps/xps_protocol.h"
#include "xps/xps_request.h"
#include "xps/xps_response.h"
#include "xps/xps_server.h"
#include "xps/xps_state.h"

using namespace vorn;

namespace {

// Whether every message fits one field of the reply: the writer enforces no
// length, and a reader takes a field in pieces of 1023 characters, so a
// message whose encoding is longer cannot come back whole (raw bytes in a
// Q field triple when they are encoded again). A careful service answers
// those otherwise; this one with an error.
bool echo_fits(const XPSRequest& request, char encoding) {
    char letter = XPSConverter::isEnabledFor(encoding)
                      ? static_cast<char>(toupper(static_cast<unsigned char>(encoding)))
                      : 'A';
    for (int i = 0; letter == 'A' && i < request.messageCount(); ++i)
        if (request.getMessage(i).indexOf('|') >= 0) letter = 'L';
    VornString_Base scratch;
    for (int i = 0; i < request.messageCount(); ++i)
        if (XPSConverter::encode(letter, request.getMessage(i), scratch).length() > 1022)
            return false;
    return true;
}

int do_echo(XPSRequest& request, XPSResponse& response) {
    XPSState& st = *request.xpsState;
    if (!echo_fits(request, st.encoding)) {
        response.reply(-1, "%s", "message too long to echo");
        return 0;
    }
    response.setCharacterCharset(st.charset);
    response.setCharacterEncoding(st.encoding);
    for (int i = 0; i < request.messageCount(); ++i) response.addMessage(request.getMessage(i));
    if (st.contentLength < 1) {
        response.leadText.clear();
        response.errorCode = 0;
        if (request.messageCount() == 0) response.addMessage("");
        response.commit();
        return 0;
    }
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
    response.reply(0, "%s", request.xpsState->mailAddress.c_str());
    return 0;
}

// Every parameter accessor on every message, then the first map as reply.
int do_param(XPSRequest& request, XPSResponse& response) {
    VornString_Base value;
    VornArray<VornString_Base> values, names;
    for (int i = 0; i < request.messageCount(); ++i) {
        request.getParameter(i, "a", value);
        request.getParameterValues(i, "a", values);
        request.getParameterValues(i, values);
        request.getParameterNames(i, names);
        for (uint32_t k = 0; k < names.length(); ++k)
            request.getParameter(i, names[k].c_str(), value);
    }
    Vorn_StringMap* map = request.getMessageParameterMap(0);
    if (map)
        response.reply(0, *map);
    else
        response.reply(-1, "%s", "no message");
    return 0;
}

int do_discard(XPSRequest&, XPSResponse&) { return 0; }

const XPS_COMMAND fuzz_commands[] = {
    {"ECHO", do_echo, -1},       {"RCPT", do_rcpt, 0},  {"PARM", do_param, -1},
    {"DISCARD", do_discard, -1}, {nullptr, nullptr, 0},
};

// XCMP and QUIT answer a bare "+OK" (no frame), which the reader takes as
// the start of the next lead.
bool lead_ok(const VornString_Base& lead) {
    const char* s = lead.c_str();
    while (strncmp(s, "+OK", 3) == 0 && s[3] != 0) s += 3;
    if (strcmp(s, "+OK") == 0) return true;
    if (s[0] != '-' || s[1] < '1' || s[1] > '9') return false;
    char* end;
    strtol(s, &end, 10);
    return *end == 0;
}

// Whether the output holds a run of more than 1022 characters without '|':
// a message field too long for a reader to take whole (the writer enforces
// no length: a reply text of 1023 characters, a long parameter map), or a
// content block. Either may leave the rest unreadable as frames.
bool has_long_run(const std::string& out) {
    size_t run = 0;
    for (char c : out) {
        run = c == '|' ? 0 : run + 1;
        if (run > 1022) return true;
    }
    return false;
}

// Reads the server's output back as a client would.
void check_replies(const std::string& out) {
    if (has_long_run(out)) return;
    vorn_fuzz::MemStream m;
    m.data = reinterpret_cast<const uint8_t*>(out.data());
    m.size = out.size();
    VSTREAM* stream = vorn_fuzz::mem_stream_open(&m);
    chat_timeout_setup(stream, 1);
    {
        XPSState st;
        st.initState(stream, "fuzz");
        XPSProtocol proto(&st);
        VornString_Base buffer;
        for (;;) {
            size_t start = m.pos;
            int r = proto.doGet(*st.getXPSRequest(), buffer);
            if (r != 0 || st.chatError != CHAT_ERR_NONE) {
                // Only the end of the output may stop the reader, never a
                // malformed reply.
                FUZZ_CHECK(st.chatError == CHAT_ERR_LOST, out.substr(start, 200));
                break;
            }
            FUZZ_CHECK(lead_ok(st.command), out.substr(start, 200));
            st.resetChat();
        }
        st.resetState();
    }
    vstream_fclose(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorn_fuzz::init_quiet();
    static bool ready = false;
    if (!ready) {
        ready = true;
        chat_check_init();
    }
    if (size < 1) return 0;
    vorn_fuzz::MemStream m;
    m.piece = vorn_fuzz::piece_of(data[0]);
    m.data = data + 1;
    m.size = size - 1;
    VSTREAM* stream = vorn_fuzz::mem_stream_open(&m);
    {
        XPSState state;
        state.initState(stream, "fuzz");
        XPSServerCommands commands(fuzz_commands);
        XPSServerProtocol protocol(&state, &commands);
        do_service(state, protocol);
    }
    vstream_fclose(stream);
    FUZZ_CHECK(m.dropped == 0, std::to_string(m.dropped));
    check_replies(m.out);
    return 0;
}
