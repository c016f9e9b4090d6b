// Coders. Base64 runs GMime's coders straight into the output string's
// storage, with our checks for malformed input. Quoted-printable (see
// below for why) and URL coding are done here.
#include "oster/coders.h"

#include <gmime/gmime.h>

#include <cstdint>
#include <cstring>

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

unsigned char* storage(VornString_Base& out) {
    return reinterpret_cast<unsigned char*>(out.buffer());
}
const unsigned char* bytes(const VornString_Base& in) {
    return reinterpret_cast<const unsigned char*>(in.data());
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
// Only used once input is known to hold such a byte.
size_t b64_first_special(const unsigned char* p, size_t n) {
    const unsigned char* cls = b64class.c;
    for (size_t i = 0; i < n; ++i)
        if (cls[p[i]] & 2) return i;
    return n;
}

// Counting line ends is how the decoder proves input clean (see
// base64_decode) at a fraction of the cost of classifying every byte.
// Counts CRs and LFs in p[0 .. n) (with ALL also blanks and tabs), and
// sets *equals when an '=' occurs. Byte-wide lane counters are folded into
// the total before they can wrap.
template <int W, bool ALL>
struct BlankCounter {
    typedef unsigned char vec __attribute__((vector_size(W)));
    static bool blank(unsigned char c) {
        return c == '\n' || c == '\r' || (ALL && (c == ' ' || c == '\t'));
    }
    static size_t count(const unsigned char* p, size_t n, bool* equals) {
        size_t total = 0;
        size_t i = 0;
        vec eq = {};
        while (i + W <= n) {
            vec acc = {};
            for (int rounds = 0; rounds < 255 && i + W <= n; ++rounds, i += W) {
                vec v;
                memcpy(&v, p + i, W);
                if (ALL)
                    acc -=
                        reinterpret_cast<vec>((v == ' ') | (v == '\n') | (v == '\r') | (v == '\t'));
                else
                    acc -= reinterpret_cast<vec>((v == '\n') | (v == '\r'));
                eq |= reinterpret_cast<vec>(v == '=');
            }
            unsigned char lanes[W];
            memcpy(lanes, &acc, W);
            for (int k = 0; k < W; ++k) total += lanes[k];
        }
        unsigned char lanes[W];
        memcpy(lanes, &eq, W);
        bool seen = false;
        for (int k = 0; k < W; ++k) seen = seen || lanes[k];
        for (; i < n; ++i) {
            total += blank(p[i]);
            seen = seen || p[i] == '=';
        }
        *equals = seen;
        return total;
    }
};

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) size_t count_line_ends_avx2(const unsigned char* p, size_t n,
                                                            bool* equals) {
    return BlankCounter<32, false>::count(p, n, equals);
}
#endif

size_t count_line_ends(const unsigned char* p, size_t n, bool* equals) {
#if defined(__x86_64__) || defined(__i386__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return count_line_ends_avx2(p, n, equals);
#endif
    return BlankCounter<16, false>::count(p, n, equals);
}

size_t count_blanks(const unsigned char* p, size_t n) {
    bool equals;
    return BlankCounter<16, true>::count(p, n, &equals);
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
    // GMime skips every byte outside the alphabet. Up to the first '=' it
    // is handed everything; afterwards the alphabet characters it took (4
    // per 3 bytes out, plus the pending ones in `state`) and the line ends
    // must make up the whole. If not, blanks and tabs are counted too, and
    // if that still falls short a foreign byte was skipped: decoding is
    // redone up to it. Pieces keep the data in the cache between counting
    // and decoding.
    constexpr size_t PIECE = 16 * 1024;
    size_t blanks = 0;
    size_t k = 0;
    size_t stop = 0;
    while (stop < n) {
        size_t len = n - stop < PIECE ? n - stop : PIECE;
        bool equals = false;
        size_t b = count_line_ends(p + stop, len, &equals);
        if (equals) {
            // The padding (or a stray '='): decode only up to it.
            len = static_cast<size_t>(
                static_cast<const unsigned char*>(memchr(p + stop, '=', len)) - (p + stop));
            b = count_line_ends(p + stop, len, &equals);
        }
        blanks += b;
        k += g_mime_encoding_base64_decode_step(p + stop, len, o + k, &state, &save);
        stop += len;
        if (stop < n && p[stop] == '=') break;
    }
    size_t alphabet = k / 3 * 4 + static_cast<size_t>(state);
    if (alphabet + blanks != stop && alphabet + count_blanks(p, stop) != stop) {
        stop = b64_first_special(p, stop);
        state = 0;
        save = 0;
        k = g_mime_encoding_base64_decode_step(p, stop, o, &state, &save);
    }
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
    if (rest < n) ok = 0;    // a foreign character, or text after the padding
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
        for (int i = 0; i < 256; ++i)
            c[i] = (i >= 33 && i <= 126 && i != '=' && i != '|') ? QP_LIT : QP_ENC;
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

// Quoted-printable decoding is done here as well: GMime's decoder passes a
// malformed "=" sequence through without a word, and finding those first
// would cost a second pass over the input. One pass decodes and checks.
struct HexTable {
    signed char v[256];
    HexTable() {
        memset(v, -1, sizeof v);
        for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<signed char>(i);
        for (int i = 0; i < 6; ++i) v['a' + i] = v['A' + i] = static_cast<signed char>(10 + i);
    }
};
const HexTable hextab;

int qp_decode(const VornString_Base& in, VornString_Base& out) {
    size_t n = static_cast<size_t>(in.length());
    if (!make_room(out, n)) return -1;
    const unsigned char* p = bytes(in);
    unsigned char* o = storage(out);
    size_t w = 0;
    size_t i = 0;
    int result = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c != '=') {
            o[w++] = c;
            ++i;
            continue;
        }
        if (i + 1 == n) break;  // a soft break ends the text
        unsigned char a = p[i + 1];
        if (a == '\n') {
            i += 2;
        } else if (a == '\r' && i + 2 < n && p[i + 2] == '\n') {
            i += 3;
        } else if (i + 2 < n && hextab.v[a] >= 0 && hextab.v[p[i + 2]] >= 0) {
            o[w++] = static_cast<unsigned char>(hextab.v[a] * 16 + hextab.v[p[i + 2]]);
            i += 3;
        } else {
            result = -1;
            break;
        }
    }
    out.setLength(static_cast<int32_t>(w));
    return result;
}

bool url_plain(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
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
            int hi = i + 1 < n ? hextab.v[p[i + 1]] : -1;
            int lo = i + 2 < n ? hextab.v[p[i + 2]] : -1;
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
    return unaliased(input, output, qp_decode);
}

int URLEncoder::convert(const VornString_Base& input, VornString_Base& output) {
    return unaliased(input, output, url_encode);
}

int URLDecoder::convert(const VornString_Base& input, VornString_Base& output) {
    return unaliased(input, output, url_decode);
}

}  // namespace vorn
