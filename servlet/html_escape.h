// HTML escaping for servlets that put request data into a page: the five
// characters that can end a text or an attribute value (& < > " ') become
// character references, every other byte is copied unchanged, so text in
// any ASCII-compatible charset stays intact. Any thread.
#ifndef VORN_SERVLET_HTML_ESCAPE_H
#define VORN_SERVLET_HTML_ESCAPE_H

#include <cstdint>

#include "core/vornstring.h"

namespace vorn {

// Appends the escaped form of the n bytes at text to out (nothing for a
// null text or n < 1).
void html_escape_append(VornString_Base& out, const char* text, int32_t n);
void html_escape_append(VornString_Base& out, const VornString_Base& text);

}  // namespace vorn

#endif
