// Logical lines of configuration files: comments and blank lines go,
// indented lines continue the line before them.
#include "util/readlline.h"

#include <cctype>

#include "util/msg.h"
#include "util/vstring_vstream.h"

namespace vorn {

static bool is_blank(int ch) { return ch >= 0 && isspace(ch); }

VSTRING* readlline(VSTRING* buf, VSTREAM* fp, int* lineno) {
    for (;;) {
        VSTRING_RESET(buf);
        for (;;) {
            int start = VSTRING_LEN(buf);
            bool newline = vstring_get_nonl_append(buf, fp);
            if (newline && lineno) ++*lineno;

            // Drop a piece that is empty, blank or a comment.
            const unsigned char* cp = (const unsigned char*)vstring_str(buf) + start;
            const unsigned char* end = (const unsigned char*)vstring_end(buf);
            while (cp < end && isspace(*cp)) cp++;
            if (cp == end || *cp == '#') vstring_truncate(buf, start);

            if (!newline) break;  // end of input
            if (VSTRING_LEN(buf) == 0) continue;
            int next = VSTREAM_GETC(fp);
            if (next != VSTREAM_EOF) vstream_ungetc(fp, next);
            if (next == '#' || is_blank(next)) continue;
            break;
        }
        VSTRING_TERMINATE(buf);
        if (VSTRING_LEN(buf) == 0) return nullptr;
        const char* text = vstring_str(buf);
        if (is_blank((unsigned char)text[0])) {
            msg_warn("%s: logical line must not start with whitespace: \"%.30s%s\"",
                     VSTREAM_PATH(fp), text, VSTRING_LEN(buf) > 30 ? "..." : "");
            continue;
        }
        return buf;
    }
}

}  // namespace vorn
