// The attribute protocol between local processes: a request or reply is a
// list of name NUL value NUL pairs ended by an empty name (one NUL byte).
// attr_print0() writes such a list, attr_scan0() reads and checks one.
// Single-threaded: attr_scan0() keeps its scratch buffers process-wide.
#ifndef VORN_UTIL_ATTR_H
#define VORN_UTIL_ATTR_H

#include "util/htable.h"
#include "util/vstream.h"
#include "util/vstring.h"

namespace vorn {

// Argument list type codes; every list ends with ATTR_TYPE_END.
#define ATTR_TYPE_END 0   // end of the argument list
#define ATTR_TYPE_NUM 1   // print: name, unsigned int;  scan: name, unsigned int*
#define ATTR_TYPE_STR 2   // print: name, const char*;   scan: name, VSTRING*
#define ATTR_TYPE_HASH 3  // print: HTABLE* (each entry); scan: HTABLE* (the rest; last)
#define ATTR_TYPE_LONG 4  // print: name, unsigned long; scan: name, unsigned long*

#define ATTR_FLAG_NONE 0
#define ATTR_FLAG_MISSING (1 << 0)  // scan: warn when a wanted attribute is missing
#define ATTR_FLAG_EXTRA (1 << 1)    // scan: an unexpected attribute ends the scan
#define ATTR_FLAG_MORE (1 << 2)     // print: no terminator; scan: do not read it
#define ATTR_FLAG_STRICT (ATTR_FLAG_MISSING | ATTR_FLAG_EXTRA)
#define ATTR_FLAG_ALL 07

// Most entries a scanned hash table may receive.
#define ATTR_HASH_LIMIT 1024

// Longest attribute name or value attr_scan0() accepts (NUL excluded): far
// above any real key or lookup result, so that a local client cannot make a
// server grow without bound. The parameter attr_length_limit sets it
// (config/mail_params.h); 0 or below means this built-in value.
#define VAR_ATTR_LENGTH_LIMIT "attr_length_limit"
#define DEF_ATTR_LENGTH_LIMIT 65536
extern int var_attr_length_limit;

// Writes the attributes in argument order, then the terminator unless
// ATTR_FLAG_MORE. Nothing is flushed. Returns 1 when the stream's error flag
// is set, else 0. Bad flags or an unknown type code panic.
int attr_print0(VSTREAM* fp, int flags, ...);

// Reads attributes into the places given. Returns the number stored, or -1
// on premature end of input, a timeout, a name or value longer than
// var_attr_length_limit, or a malformed number (anything but decimal digits
// that fit the type), each with a warning; attributes stored before a
// failure stay stored.
int attr_scan0(VSTREAM* fp, int flags, ...);

}  // namespace vorn

#endif
