// The XPS frame reader (XPSProtocol::doGet) on arbitrary bytes: frame after
// frame, with each frame's content read through recv. Checks that the
// state agrees with the request, and that a frame the reader accepted, once
// written again by XPSResponse, reads back to the same lead and messages.
// Input: one control byte (see piece_of), then the bytes of the peer.
#include <cstring>
#include <string>

#include "chat/chat_io.h"
#include "fuzz_support.h"
#include "xps/xps_converter.h"
#include "xps/xps_protocol.h"
#include "xps/xps_request.h"
#include "xps/xps_response.h"
#include "xps/xps_state.h"

using namespace vorn;

namespace {

std::string str(const VornString_Base& s) { return std::string(s.data(), s.length()); }

// Whether the writer can carry the frame unchanged: every message non-empty
// (an empty field reads as "|") and short enough to stay one field piece,
// a lead without '|'.
bool writable(const XPSState& st, const XPSRequest& req) {
    if (st.command.empty() || st.command.indexOf('|') >= 0) return false;
    // The writer's letter: plain text becomes URL encoding for the whole
    // frame when any message holds '|'.
    char letter = st.encoding;
    for (int i = 0; letter == 'A' && i < req.messageCount(); ++i)
        if (req.getMessage(i).indexOf('|') >= 0) letter = 'L';
    for (int i = 0; i < req.messageCount(); ++i) {
        const VornString_Base& m = req.getMessage(i);
        if (m.empty()) return false;
        VornString_Base scratch;
        if (XPSConverter::encode(letter, m, scratch).length() > 1022) return false;
    }
    return true;
}

// Writes the frame again and reads it back with a fresh reader.
void check_rewrite(const XPSState& st, const XPSRequest& req) {
    vorn_fuzz::MemStream wm;
    XPSState ws;
    VSTREAM* wstream = vorn_fuzz::mem_stream_open(&wm);
    chat_timeout_setup(wstream, 1);
    ws.initState(wstream, "fuzz");
    XPSResponse& out = *ws.getXPSResponse();
    out.leadText = st.command;
    out.setCharacterCharset(st.charset);
    out.setCharacterEncoding(st.encoding);
    for (int i = 0; i < req.messageCount(); ++i) out.addMessage(req.getMessage(i));
    out.commit();
    out.flushBuffer();
    ws.resetState();
    vstream_fclose(wstream);

    vorn_fuzz::MemStream rm;
    rm.data = reinterpret_cast<const uint8_t*>(wm.out.data());
    rm.size = wm.out.size();
    XPSState rs;
    VSTREAM* rstream = vorn_fuzz::mem_stream_open(&rm);
    chat_timeout_setup(rstream, 1);
    rs.initState(rstream, "fuzz");
    XPSProtocol proto(&rs);
    VornString_Base buffer;
    XPSRequest& back = *rs.getXPSRequest();
    int got = proto.doGet(back, buffer);
    FUZZ_CHECK(got == 0, wm.out);
    FUZZ_CHECK(str(rs.command) == str(st.command), wm.out);
    FUZZ_CHECK(back.messageCount() == req.messageCount(), wm.out);
    for (int i = 0; i < req.messageCount(); ++i)
        FUZZ_CHECK(str(back.getMessage(i)) == str(req.getMessage(i)), wm.out);
    rs.resetState();
    vstream_fclose(rstream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorn_fuzz::init_quiet();
    if (size < 1) return 0;
    vorn_fuzz::MemStream m;
    m.piece = vorn_fuzz::piece_of(data[0]);
    m.data = data + 1;
    m.size = size - 1;
    VSTREAM* stream = vorn_fuzz::mem_stream_open(&m);
    chat_timeout_setup(stream, 1);
    {
        XPSState st;
        st.initState(stream, "fuzz");
        XPSProtocol proto(&st);
        VornString_Base buffer, piece;
        for (int frame = 0; frame < 64; ++frame) {
            XPSRequest& req = *st.getXPSRequest();
            int r = proto.doGet(req, buffer);
            FUZZ_CHECK(r == 0 || r == -1, std::to_string(r));
            if (r != 0) break;
            // A frame cut short by the end of input keeps what arrived; the
            // state says the connection is gone.
            if (st.chatError != CHAT_ERR_NONE) {
                FUZZ_CHECK(st.quit == 1 && req.messageCount() <= st.messageCount,
                           std::to_string(req.messageCount()));
                break;
            }
            FUZZ_CHECK(st.messageCount == req.messageCount(), std::to_string(st.messageCount));
            FUZZ_CHECK(st.contentLength >= 0 && st.contentLeft == st.contentLength,
                       std::to_string(st.contentLength));
            FUZZ_CHECK(XPSConverter::isEnabledFor(st.encoding), std::string(1, st.encoding));
            if (writable(st, req)) check_rewrite(st, req);
            // The content, in pieces; a reader may never hand out more than
            // was announced or more than there is.
            long announced = st.contentLength, seen = 0;
            while (st.contentLeft > 0) {
                int n = req.recv(piece, st.contentLeft < 1000 ? st.contentLeft : 1000);
                if (n < 1) break;
                seen += n;
                FUZZ_CHECK(piece.length() == n, std::to_string(n));
            }
            FUZZ_CHECK(seen <= announced && seen <= static_cast<long>(m.size),
                       std::to_string(seen));
            if (st.quit) break;
            st.resetChat();
        }
        st.resetState();
    }
    vstream_fclose(stream);
    return 0;
}
