// The XPS frame reader.
#include "xps/xps_protocol.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "util/msg.h"
#include "util/stringops.h"
#include "xps/xps_converter.h"
#include "xps/xps_state.h"

namespace vorn {

namespace {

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

// The length of the len characters at p without their trailing '|', the
// first character always kept; counted by length, so a NUL inside the field
// does not cut it.
int32_t length_without_bars(const char* p, int32_t len) {
    while (len > 1 && p[len - 1] == '|') --len;
    return len;
}

void rtrim_bars(VornString_Base& s) {
    const int32_t len = length_without_bars(s.data(), s.length());
    if (len != s.length()) s.setLength(len);
}

// A decimal number of digits only that fits a signed 32-bit value, read
// from the n characters at p up to the first NUL among them (as the text
// would be read as a C string). -1 for no digits, anything else, or more.
int parse_number(const char* p, int32_t n, int* out) {
    int64_t v = 0;  // wider than the limit on every build, so v * 10 cannot wrap
    int32_t i = 0;
    for (; i < n && p[i] != 0; ++i) {
        if (p[i] < '0' || p[i] > '9') return -1;
        v = v * 10 + (p[i] - '0');
        if (v > INT32_MAX) return -1;
    }
    if (i == 0) return -1;
    *out = static_cast<int>(v);
    return 0;
}

int frame_done(XPSState& st, int result) {
    if (msg_verbose)
        msg_info("<< %s: %s", st.namaddr ? st.namaddr : "unknown", st.requestText.c_str());
    return result;
}

// The codec field, "L|" or "charset.L|" (len counts every character read):
// its letter and the length of its charset (0: none). -1 for another form.
int parse_codec(const char* p, int32_t len, char* letter, int32_t* charsetLength) {
    if (len <= 1) return -1;
    if (len == 2) {
        *letter = p[0];
        *charsetLength = 0;
        return 0;
    }
    const void* dot = memchr(p, '.', static_cast<size_t>(len));
    if (dot == nullptr || static_cast<const char*>(dot) - p != len - 3) return -1;
    *letter = p[len - 2];
    *charsetLength = len - 3;
    return 0;
}

// The counts field, "n|" or "n.len|": the message count and the content
// length (none: 0). -1 for another form.
int parse_counts(const char* p, int32_t len, int* count, int* length) {
    if (len <= 1) return -1;
    len = length_without_bars(p, len);
    // The count before the first '.', the length after it.
    const void* dot = memchr(p, '.', static_cast<size_t>(len));
    const int32_t countLength = dot ? static_cast<int32_t>(static_cast<const char*>(dot) - p) : len;
    const int32_t lengthLength = dot ? len - countLength - 1 : 0;
    *count = 0;
    *length = 0;
    if (parse_number(p, countLength, count) < 0) return -1;
    if (lengthLength > 0 && parse_number(p + countLength + 1, lengthLength, length) < 0) return -1;
    return 0;
}

void set_codec(XPSState& st, char letter, const char* charset, int32_t charsetLength) {
    st.encoding = XPSConverter::upper(letter);
    if (charsetLength == 0)
        st.charset.set("GB2312");
    else
        st.charset.set(charset, charsetLength);
}

int set_counts(XPSState& st, int count, int length) {
    if (var_xps_message_limit > 0 && count > var_xps_message_limit) {
        st.setReason("message count %d exceeds limit %d", count, var_xps_message_limit);
        return -1;
    }
    st.messageCount = count;
    st.contentLength = st.contentLeft = length;
    return 0;
}

// One message field (its '|' trimmed in field) decoded into a new message.
void add_message(XPSRequest& request, XPSState& st, VornString_Base& field,
                 VornString_Base& scratch) {
    rtrim_bars(field);
    const VornString_Base& text = XPSConverter::decode(st.encoding, field, scratch);
    // The text is copied once, into the message's own slot.
    if (XPSMessage* m = request.messages.emplace_back()) m->text = text;
}

// Codec, counts and messages, field by field from the stream.
int read_fields(XPSRequest& request, XPSState& st, VornString_Base& buffer) {
    if (read_field(request, st, buffer) < 0) return -1;
    char letter;
    int32_t charsetLength;
    if (parse_codec(buffer.data(), buffer.length(), &letter, &charsetLength) < 0) return -1;
    if (!XPSConverter::isEnabledFor(letter)) {
        st.setReason("Not supported encoding for '%c'", letter);
        return -1;
    }
    set_codec(st, letter, buffer.data(), charsetLength);
    buffer.clear();

    if (read_field(request, st, buffer) < 0) return -1;
    int count, length;
    if (parse_counts(buffer.data(), buffer.length(), &count, &length) < 0) return -1;
    if (set_counts(st, count, length) < 0) return -1;

    // The count is the peer's word only: nothing is reserved for it, and
    // once the connection has failed no further (empty) messages are made
    // up, so a huge count costs no more than the bytes that came.
    VornString_Base scratch;
    for (int i = 0; i < count; ++i) {
        buffer.clear();
        scratch.clear();
        const int n = read_field(request, st, buffer);
        if (n < 0) return -1;
        if (n == 0 && st.chatError != CHAT_ERR_NONE) break;
        add_message(request, st, buffer, scratch);
        if (st.chatError != CHAT_ERR_NONE) break;
    }
    return 0;
}

// The same fields when the stream holds all of them already (the usual
// case: a frame comes in one piece), read in place with the same results
// and trace text. 0 when they are not all there, or one of them is not
// well formed or longer than its piece: nothing is taken then, and
// read_fields reads them (and reports what is wrong).
int read_held_fields(XPSRequest& request, XPSState& st, VornString_Base& buffer) {
    long held = 0;
    const char* const start = request.reader.in.held(&held);
    if (start == nullptr) return 0;
    const char* const end = start + held;
    const char* p = start;
    // The next field, its '|' included, within its piece.
    auto next = [&p, end](const char** field, int32_t* len) {
        const long room = end - p < XPS_FIELD_PIECE ? end - p : XPS_FIELD_PIECE;
        const void* bar = room > 0 ? memchr(p, '|', static_cast<size_t>(room)) : nullptr;
        if (bar == nullptr) return false;
        *field = p;
        *len = static_cast<int32_t>(static_cast<const char*>(bar) - p + 1);
        p += *len;
        return true;
    };

    const char* codec;
    int32_t codecLength, charsetLength;
    char letter;
    if (!next(&codec, &codecLength) ||
        parse_codec(codec, codecLength, &letter, &charsetLength) < 0 ||
        !XPSConverter::isEnabledFor(letter))
        return 0;
    const char* field;
    int32_t len;
    int count, length;
    if (!next(&field, &len) || parse_counts(field, len, &count, &length) < 0 ||
        (var_xps_message_limit > 0 && count > var_xps_message_limit))
        return 0;
    const char* const messages = p;
    for (int i = 0; i < count; ++i)
        if (!next(&field, &len)) return 0;
    const long taken = p - start;

    st.requestText.append(start, static_cast<int32_t>(taken));
    set_codec(st, letter, codec, charsetLength);
    set_counts(st, count, length);
    p = messages;
    VornString_Base scratch;
    for (int i = 0; i < count; ++i) {
        next(&field, &len);
        buffer.set(field, len);
        scratch.clear();
        add_message(request, st, buffer, scratch);
    }
    request.reader.in.take(taken);
    return 1;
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

    // What the lead left in buffer starts the next field.
    if (!(buffer.empty() && read_held_fields(request, st, buffer)) &&
        read_fields(request, st, buffer) < 0)
        return frame_done(st, -1);
    buffer.clear();

    st.contentLimited = 1;
    return frame_done(st, 0);
}

}  // namespace vorn
