#include "servlet/html_escape.h"

namespace vorn {

namespace {

// Nonzero for the bytes that need a reference: a run of the others is
// found with one table look-up per byte and copied in one append.
struct EscapeTable {
    unsigned char special[256] = {};
    constexpr EscapeTable() {
        special['&'] = special['<'] = special['>'] = special['"'] = special['\''] = 1;
    }
};
constexpr EscapeTable kEscape;

}  // namespace

void html_escape_append(VornString_Base& out, const char* text, int32_t n) {
    if (!text || n < 1) return;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    int32_t start = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (!kEscape.special[p[i]]) continue;
        if (i > start) out.append(text + start, i - start);
        start = i + 1;
        switch (text[i]) {
            case '&':
                out.append("&amp;", 5);
                break;
            case '<':
                out.append("&lt;", 4);
                break;
            case '>':
                out.append("&gt;", 4);
                break;
            case '"':
                out.append("&quot;", 6);
                break;
            default:
                out.append("&#39;", 5);
                break;
        }
    }
    if (n > start) out.append(text + start, n - start);
}

void html_escape_append(VornString_Base& out, const VornString_Base& text) {
    html_escape_append(out, text.data(), text.length());
}

}  // namespace vorn
