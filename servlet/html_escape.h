// HTML escaping for servlets that put request data into a page: the five
// characters that can end a text or an attribute value (& < > " ') become
// character references, every other byte is copied unchanged, so text in
// any ASCII-compatible charset stays intact. Any thread.
#ifndef VORN_SERVLET_HTML_ESCAPE_H
#define VORN_SERVLET_HTML_ESCAPE_H

#include <cstdint>
#include <cstring>

#include "core/vornstring.h"

namespace vorn {

// Appends the n bytes at text to out unchanged (nothing for n < 1). A page
// is built of many short pieces: while its storage has room they are
// copied without the general append's growth checks.
inline void page_append(VornString_Base& out, const char* text, int32_t n) {
    const int32_t len = out.length();
    if (n > 0 && out.capacity() - 1 - len >= n) {
        std::memmove(out.buffer() + len, text, static_cast<size_t>(n));
        out.setLength(len + n);
    } else {
        out.append(text, n);
    }
}

// Appends the escaped form of the n bytes at text to out (nothing for a
// null text or n < 1).
void html_escape_append(VornString_Base& out, const char* text, int32_t n);
void html_escape_append(VornString_Base& out, const VornString_Base& text);

}  // namespace vorn

#endif
