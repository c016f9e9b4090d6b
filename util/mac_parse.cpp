// Splitting text into literals and $name / ${name} / $(name) references.
#include "util/mac_parse.h"

#include <cctype>

#include "util/msg.h"

namespace vorn {

// Walks the text once, collecting literal characters in a buffer and flushing them to the action
// before each macro reference, so pieces arrive in text order. The same buffer then carries the
// macro name, which is why it is reset after each call. Action results are OR-ed into the status,
// and an error bit from either side ends the scan.
int mac_parse(const char* text, MAC_PARSE_FN action, char* context) {
    if (msg_verbose > 1) msg_info("%s: %s", "mac_parse", text);

    VSTRING* buf = vstring_alloc(1);
    int status = 0;
    const char* vp = text;

    // An action may report MAC_PARSE_ERROR too; that also ends the scan.
    while (*vp && (status & MAC_PARSE_ERROR) == 0) {
        if (*vp != '$') {
            VSTRING_ADDCH(buf, *vp++);
            continue;
        }
        // The pair joins the literal being collected: "a$$b" reaches the action as the single
        // piece "a$b".
        if (vp[1] == '$') {
            VSTRING_ADDCH(buf, '$');
            vp += 2;
            continue;
        }
        if (VSTRING_LEN(buf) > 0) {
            VSTRING_TERMINATE(buf);
            status |= action(MAC_PARSE_LITERAL, buf, context);
            VSTRING_RESET(buf);
            if (status & MAC_PARSE_ERROR) break;
        }
        vp++;  // the '$'
        const char* name;
        int name_len;
        if (*vp == '(' || *vp == '{') {
            char open = *vp;
            char close = open == '(' ? ')' : '}';
            int level = 1;
            name = ++vp;
            while (*vp) {
                // Only brackets of the opening kind are counted. In "${a{b}c}" the level goes 1,
                // 2, 1, 0, so the name is "a{b}c", passed on unexpanded.
                if (*vp == open)
                    level++;
                else if (*vp == close && --level == 0)
                    break;
                vp++;
            }
            if (*vp == 0) {
                msg_warn("truncated macro reference: \"%s\"", text);
                status |= MAC_PARSE_ERROR;
                break;
            }
            name_len = (int)(vp - name);
            vp++;  // the closing bracket
        } else {
            name = vp;
            while (*vp && (isalnum((unsigned char)*vp) || *vp == '_')) vp++;
            name_len = (int)(vp - name);
        }
        // Catches "${}", a '$' at the end of the text and one followed by a character such as '-'.
        if (name_len == 0) {
            msg_warn("empty macro name: \"%s\"", text);
            status |= MAC_PARSE_ERROR;
            break;
        }
        vstring_strncpy(buf, name, name_len);
        status |= action(MAC_PARSE_VARNAME, buf, context);
        VSTRING_RESET(buf);
    }
    if (VSTRING_LEN(buf) > 0 && (status & MAC_PARSE_ERROR) == 0) {
        VSTRING_TERMINATE(buf);
        status |= action(MAC_PARSE_LITERAL, buf, context);
    }
    vstring_free(buf);
    return status;
}

}  // namespace vorn
