// mac_parse: splits a text into literal pieces and $name, ${name}, $(name)
// macro references and hands each piece to a caller's action. Used by the
// parameter expansion of the configuration layer. Keeps no state; any thread.
#ifndef VORN_UTIL_MAC_PARSE_H
#define VORN_UTIL_MAC_PARSE_H

#include "util/vstring.h"

namespace vorn {

constexpr int MAC_PARSE_LITERAL = 1;  // action type: literal text
constexpr int MAC_PARSE_VARNAME = 2;  // action type: macro name
constexpr int MAC_PARSE_ERROR = 1;    // result bit: malformed reference

typedef int (*MAC_PARSE_FN)(int type, VSTRING* buf, char* context);

// Scans text once; "$$" is a literal '$'. Returns the OR of all action
// results and MAC_PARSE_ERROR for a truncated reference or an empty name
// (both warned about; parsing stops there and trailing literal text is not
// passed on). The buffer handed to the action is valid during the call only.
int mac_parse(const char* text, MAC_PARSE_FN action, char* context);

}  // namespace vorn

#endif
