/*
 * Escapes text for HTML in one scan that copies stretches of ordinary bytes whole and puts a
 * character reference in place of each special one; the string overload forwards to the pointer
 * form.
 */
#include "servlet/html_escape.h"

namespace vorn {

void html_escape_append(VornString_Base& out, const char* text, int32_t n) {
    if (!text || n < 1) return;
    int32_t run = 0;  // bytes copied in one append rather than one by one
    for (int32_t i = 0; i < n; ++i) {
        const char* ref = nullptr;
        switch (text[i]) {
            case '&':
                ref = "&amp;";
                break;
            case '<':
                ref = "&lt;";
                break;
            case '>':
                ref = "&gt;";
                break;
            case '"':
                ref = "&quot;";
                break;
            case '\'':
                ref = "&#39;";
                break;
            default:
                ++run;
                continue;
        }
        // The run ends just before i: for "ab&c", i = 2 and run = 2 copy "ab" from offset 0 before
        // the reference goes in.
        if (run) out.append(text + i - run, run);
        run = 0;
        out.append(ref);
    }
    if (run) out.append(text + n - run, run);
}

void html_escape_append(VornString_Base& out, const VornString_Base& text) {
    html_escape_append(out, text.data(), text.length());
}

}  // namespace vorn
