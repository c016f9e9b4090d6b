// The XPS frame reader.
#include "xps/xps_protocol.h"

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "util/msg.h"
#include "util/stringops.h"
#include "xps/xps_converter.h"
#include "xps/xps_state.h"

namespace vorn {

namespace {

// One '|'-ended piece of at most 1023 characters, appended to buffer and to
// the trace text. The number of characters read.
// The longest piece the reader takes, its '|' included.
const int XPS_FIELD_PIECE = 1023;

// One '|'-ended piece of at most 1023 characters, appended to buffer and to
// the trace text. The number of characters read, or -1 for a field that
// does not end within its piece: no correct peer sends one (an encoded
// message has at most 1022 characters), and reading its remainder as the
// next field would let text from elsewhere run as a command. The frame
// fails and the conversation ends, since the rest of that field is still
// on the connection.
int read_field(XPSRequest& request, XPSState& st, VornString_Base& buffer) {
    const int32_t before = buffer.length();
    int n = request.reader.readto(buffer, '|', 0);
    if (buffer.length() > before)
        st.requestText.append(buffer.data() + before, buffer.length() - before);
    if (n >= XPS_FIELD_PIECE && buffer[buffer.length() - 1] != '|') {
        st.setReason("field longer than %d characters", XPS_FIELD_PIECE - 1);
        st.quit = 1;
        return -1;
    }
    return n;
}

// Trailing '|' go, never the first character; counted by length, so a NUL
// inside the field does not cut it.
void rtrim_bars(VornString_Base& s) {
    int32_t len = s.length();
    while (len > 1 && s[len - 1] == '|') --len;
    if (len != s.length()) s.setLength(len);
}

// A decimal number of digits only that fits a signed 32-bit value, read
// from the n characters at p up to the first NUL among them (as the text
// would be read as a C string). -1 for no digits, anything else, or more.
int parse_number(const char* p, int32_t n, int* out) {
    const int32_t len = static_cast<int32_t>(strnlen(p, static_cast<size_t>(n)));
    if (len == 0) return -1;
    int64_t v = 0;  // wider than the limit on every build, so v * 10 cannot wrap
    for (int32_t i = 0; i < len; ++i) {
        if (!isdigit(static_cast<unsigned char>(p[i]))) return -1;
        v = v * 10 + (p[i] - '0');
        if (v > INT32_MAX) return -1;
    }
    *out = static_cast<int>(v);
    return 0;
}

int frame_done(XPSState& st, int result) {
    if (msg_verbose)
        msg_info("<< %s: %s", st.namaddr ? st.namaddr : "unknown", st.requestText.c_str());
    return result;
}

}  // namespace

int var_xps_message_limit = DEF_XPS_MESSAGE_LIMIT;

int XPSProtocol::doGet(XPSRequest& request, VornString_Base& buffer) {
    XPSState& st = *request.xpsState;

    // Characters the caller read ahead belong to the trace too.
    if (!buffer.empty()) st.requestText.append(buffer);

    // Lead, taken into command (an empty one fails and leaves it as it was).
    const int32_t bar = buffer.indexOf('|');
    if (!buffer.empty() && bar >= 0) {
        st.command.set(buffer.data(), bar + 1);
        buffer.trimLeft(bar + 1);
    } else {
        if (read_field(request, st, buffer) < 0) return frame_done(st, -1);
        if (buffer.empty()) return frame_done(st, -1);
        st.command = buffer;
        buffer.clear();
    }
    rtrim_bars(st.command);

    // Codec: "L|" or "charset.L|".
    if (read_field(request, st, buffer) < 0) return frame_done(st, -1);
    const int32_t len = buffer.length();
    if (len <= 1) return frame_done(st, -1);
    char letter;
    int32_t charsetLength = 0;
    if (len == 2) {
        letter = buffer[0];
    } else {
        if (buffer.indexOf('.') != len - 3) return frame_done(st, -1);
        letter = buffer[len - 2];
        charsetLength = len - 3;
    }
    if (!XPSConverter::isEnabledFor(letter)) {
        st.setReason("Not supported encoding for '%c'", letter);
        return frame_done(st, -1);
    }
    st.encoding = static_cast<char>(toupper(static_cast<unsigned char>(letter)));
    if (charsetLength == 0)
        st.charset.set("GB2312");
    else
        st.charset.set(buffer.data(), charsetLength);
    buffer.clear();

    // Counts: "n" or "n.len".
    if (read_field(request, st, buffer) < 0) return frame_done(st, -1);
    if (buffer.length() <= 1) return frame_done(st, -1);
    rtrim_bars(buffer);
    // The count before the first '.', the length (none: 0) after it.
    const int32_t dot = buffer.indexOf('.');
    const int32_t countLength = dot < 0 ? buffer.length() : dot;
    const int32_t lengthLength = dot < 0 ? 0 : buffer.length() - dot - 1;
    int count = 0;
    int length = 0;
    if (parse_number(buffer.data(), countLength, &count) < 0) return frame_done(st, -1);
    if (lengthLength > 0 && parse_number(buffer.data() + dot + 1, lengthLength, &length) < 0)
        return frame_done(st, -1);
    if (var_xps_message_limit > 0 && count > var_xps_message_limit) {
        st.setReason("message count %d exceeds limit %d", count, var_xps_message_limit);
        return frame_done(st, -1);
    }
    st.messageCount = count;
    st.contentLength = st.contentLeft = length;

    // Messages. The count is the peer's word only: nothing is reserved for
    // it, and once the connection has failed no further (empty) messages
    // are made up, so a huge count costs no more than the bytes that came.
    VornString_Base scratch;
    for (int i = 0; i < count; ++i) {
        buffer.clear();
        scratch.clear();
        const int n = read_field(request, st, buffer);
        if (n < 0) return frame_done(st, -1);
        if (n == 0 && st.chatError != CHAT_ERR_NONE) break;
        rtrim_bars(buffer);
        const VornString_Base& text = XPSConverter::decode(st.encoding, buffer, scratch);
        // The text is copied once, into the message's own slot.
        if (request.messages.push_back(XPSMessage()) == 0)
            request.messages[request.messages.size() - 1].text = text;
        if (st.chatError != CHAT_ERR_NONE) break;
    }
    buffer.clear();

    st.contentLimited = 1;
    return frame_done(st, 0);
}

}  // namespace vorn
