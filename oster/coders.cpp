// Coders. Base64 (both ways) and quoted-printable decoding run GMime's
// coders straight into the output string's storage; the checks for
// malformed input are ours. The QP encoder and URL coding are done here.
#include "oster/coders.h"

#include <cstdint>
#include <cstring>

#include <gmime/gmime.h>

#include "oster/gmime_support.h"

namespace vorn {

namespace {

// Makes room for n characters in out, emptied. The storage is replaced only
// when it is too small, so a reused output string does not reallocate.
// Returns false (out empty) when n cannot be had.
bool make_room(VornString_Base& out, uint64_t n) {
    out.clear();
    if (n >= static_cast<uint64_t>(INT32_MAX)) return false;
    if (out.capacity() < static_cast<int64_t>(n) + 1) out.allocate(static_cast<int32_t>(n), 0);
    return out.capacity() >= static_cast<int64_t>(n) + 1;
}

unsigned char* storage(VornString_Base& out) { return reinterpret_cast<unsigned char*>(out.buffer()); }
const unsigned char* bytes(const VornString_Base& in) {
    return reinterpret_cast<const unsigned char*>(in.data());
}

int hexval(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char HEX[] = "0123456789ABCDEF";

// Base64 input classes: 0 alphabet, 1 skipped blank, 2 '=', 3 anything else.
struct B64Classes {
    unsigned char c[256];
    B64Classes() {
        memset(c, 3, sizeof c);
        for (int i = 'A'; i <= 'Z'; ++i) c[i] = 0;
        for (int i = 'a'; i <= 'z'; ++i) c[i] = 0;
        for (int i = '0'; i <= '9'; ++i) c[i] = 0;
        c['+'] = c['/'] = 0;
        c[' '] = c['\t'] = c['\r'] = c['\n'] = 1;
        c['='] = 2;
    }
};
const B64Classes b64class;

// Position of the first byte that is neither alphabet nor blank, or n.
size_t b64_first_special(const unsigned char* p, size_t n) {
    const unsigned char* cls = b64class.c;
    size_t i = 0;
    // Whole blocks first: one test per 16 bytes in the common case.
    for (; i + 16 <= n; i += 16) {
        unsigned acc = 0;
        for (int k = 0; k < 16; ++k) acc |= cls[p[i + k]];
        if (acc & 2) break;
    }
    for (; i < n; ++i)
        if (cls[p[i]] & 2) return i;
    return n;
}

// Runs a converter whose input is also its output on a copy of the input.
template <class F>
int unaliased(const VornString_Base& in, VornString_Base& out, F convert) {
    if (&in != &out) return convert(in, out);
    VornString_Base copy(in);
    return convert(copy, out);
}

int base64_encode(const VornString_Base& in, VornString_Base& out) {
    size_t n = static_cast<size_t>(in.length());
    if (n == 0) {
        out.clear();
        return 0;
    }
    if (!make_room(out, GMIME_BASE64_ENCODE_LEN(static_cast<uint64_t>(n)))) return -1;
    int state = 0;
    guint32 save = 0;
    size_t k = g_mime_encoding_base64_encode_close(bytes(in), n, storage(out), &state, &save);
    // GMime ends every line, the last one included, with "\n".
    if (k > 0 && out.buffer()[k - 1] == '\n') --k;
    out.setLength(static_cast<int32_t>(k));
    return 0;
}

int base64_decode(const VornString_Base& in, VornString_Base& out) {
    size_t n = static_cast<size_t>(in.length());
    if (n == 0) {
        out.clear();
        return 0;
    }
    if (!make_room(out, n / 4 * 3 + 3)) return -1;
    const unsigned char* p = bytes(in);
    unsigned char* o = storage(out);
    int state = 0;
    guint32 save = 0;
    size_t stop = b64_first_special(p, n);
    size_t k = g_mime_encoding_base64_decode_step(p, stop, o, &state, &save);
    // state: characters of an incomplete group (0 to 3).
    int ok = 1;
    size_t rest = stop;
    if (stop < n && p[stop] == '=') {
        size_t pads = 0;
        while (rest < n && (p[rest] == '=' || b64class.c[p[rest]] == 1)) {
            if (p[rest] == '=') ++pads;
            ++rest;
        }
        size_t wanted = state == 2 ? 2 : state == 3 ? 1 : 0;
        if (pads != wanted) ok = 0;
    }
    if (rest < n) ok = 0;  // a foreign character, or text after the padding
    if (state == 1) ok = 0;  // six bits that make no byte
    if (state == 2 || state == 3) {
        // Flush the last group, padded or not: its bytes are valid data.
        static const unsigned char pad[] = "==";
        size_t wanted = state == 2 ? 2 : 1;
        if (!(stop < n && p[stop] == '=')) ok = 0;
        k += g_mime_encoding_base64_decode_step(pad, wanted, o + k, &state, &save);
    }
    out.setLength(static_cast<int32_t>(k));
    return ok ? 0 : -1;
}

// Quoted-printable encoding is done here: GMime's encoder turns CRLF into
// LF (so binary data does not come back) and lets lines grow to 79
// characters. Byte classes: literal, encoded, blank or tab (literal unless a
// line break or the end follows), line feed (hard line break).
enum { QP_LIT, QP_ENC, QP_WS, QP_NL };

struct QPClasses {
    unsigned char c[256];
    QPClasses() {
        for (int i = 0; i < 256; ++i) c[i] = (i >= 33 && i <= 126 && i != '=' && i != '|') ? QP_LIT : QP_ENC;
        c[' '] = c['\t'] = QP_WS;
        c['\n'] = QP_NL;
    }
};
const QPClasses qpclass;

// Longest line content before a soft break: with the '=' a line has at most
// 76 characters.
constexpr int QP_LINE = 75;

int qp_encode(const VornString_Base& in, VornString_Base& out) {
    size_t n = static_cast<size_t>(in.length());
    // Every byte takes at most 3 characters, and at most 2 more go to a soft
    // break per 73 of them.
    uint64_t bound = 3 * static_cast<uint64_t>(n) + static_cast<uint64_t>(n) / 12 + 8;
    if (!make_room(out, bound)) return -1;
    const unsigned char* p = bytes(in);
    char* o = out.buffer();
    size_t w = 0;
    int col = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        int cls = qpclass.c[c];
        if (cls == QP_WS) cls = (i + 1 == n || p[i + 1] == '\n') ? QP_ENC : QP_LIT;
        if (cls == QP_NL) {
            o[w++] = '\n';
            col = 0;
            continue;
        }
        int len = cls == QP_LIT ? 1 : 3;
        if (col + len > QP_LINE) {
            o[w++] = '=';
            o[w++] = '\n';
            col = 0;
        }
        if (len == 1) {
            o[w++] = static_cast<char>(c);
        } else {
            o[w++] = '=';
            o[w++] = HEX[c >> 4];
            o[w++] = HEX[c & 15];
        }
        col += len;
    }
    out.setLength(static_cast<int32_t>(w));
    return 0;
}

// Length of the well-formed prefix: everything before the first '=' that
// is neither "=XX", a soft break ("=\n", "=\r\n") nor the last character.
size_t qp_valid_prefix(const unsigned char* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        const unsigned char* eq = static_cast<const unsigned char*>(memchr(p + i, '=', n - i));
        if (!eq) return n;
        size_t e = static_cast<size_t>(eq - p);
        if (e + 1 == n) return n;
        unsigned char a = p[e + 1];
        if (a == '\n') {
            i = e + 2;
        } else if (a == '\r' && e + 2 < n && p[e + 2] == '\n') {
            i = e + 3;
        } else if (e + 2 < n && hexval(a) >= 0 && hexval(p[e + 2]) >= 0) {
            i = e + 3;
        } else {
            return e;
        }
    }
    return n;
}

int qp_decode(const VornString_Base& in, VornString_Base& out) {
    size_t n = static_cast<size_t>(in.length());
    if (n == 0) {
        out.clear();
        return 0;
    }
    if (!make_room(out, n)) return -1;
    size_t valid = qp_valid_prefix(bytes(in), n);
    int state = 0;
    guint32 save = 0;
    size_t k = g_mime_encoding_quoted_decode_step(bytes(in), valid, storage(out), &state, &save);
    out.setLength(static_cast<int32_t>(k));
    return valid == n ? 0 : -1;
}

bool url_plain(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

int url_encode(const VornString_Base& in, VornString_Base& out) {
    size_t n = static_cast<size_t>(in.length());
    if (!make_room(out, 3 * static_cast<uint64_t>(n))) return -1;
    const unsigned char* p = bytes(in);
    char* o = out.buffer();
    size_t w = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        if (url_plain(c)) {
            o[w++] = static_cast<char>(c);
        } else if (c == ' ') {
            o[w++] = '+';
        } else {
            o[w++] = '%';
            o[w++] = HEX[c >> 4];
            o[w++] = HEX[c & 15];
        }
    }
    out.setLength(static_cast<int32_t>(w));
    return 0;
}

int url_decode(const VornString_Base& in, VornString_Base& out) {
    size_t n = static_cast<size_t>(in.length());
    if (!make_room(out, n)) return -1;
    const unsigned char* p = bytes(in);
    char* o = out.buffer();
    size_t w = 0;
    int result = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        if (c == '+') {
            o[w++] = ' ';
        } else if (c == '%') {
            int hi = i + 1 < n ? hexval(p[i + 1]) : -1;
            int lo = i + 2 < n ? hexval(p[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                result = -1;
                break;
            }
            o[w++] = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            o[w++] = static_cast<char>(c);
        }
    }
    out.setLength(static_cast<int32_t>(w));
    return result;
}

}  // namespace

Converter::~Converter() {}

int Base64Encoder::convert(const VornString_Base& input, VornString_Base& output) {
    oster_gmime_init();
    return unaliased(input, output, base64_encode);
}

int Base64Decoder::convert(const VornString_Base& input, VornString_Base& output) {
    oster_gmime_init();
    return unaliased(input, output, base64_decode);
}

int QPEncoder::convert(const VornString_Base& input, VornString_Base& output) {
    return unaliased(input, output, qp_encode);
}

int QPDecoder::convert(const VornString_Base& input, VornString_Base& output) {
    oster_gmime_init();
    return unaliased(input, output, qp_decode);
}

int URLEncoder::convert(const VornString_Base& input, VornString_Base& output) {
    return unaliased(input, output, url_encode);
}

int URLDecoder::convert(const VornString_Base& input, VornString_Base& output) {
    return unaliased(input, output, url_decode);
}

}  // namespace vorn
