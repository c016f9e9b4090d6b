// Line readers from a VSTREAM into a VSTRING. Each resets the string, stores
// the characters read, terminates it, and returns the last character stored
// (or the special delimiter result), or VSTREAM_EOF (-1) when end of input or
// an error came before anything was stored. Carriage returns are ordinary.
#ifndef VORN_UTIL_VSTRING_VSTREAM_H
#define VORN_UTIL_VSTRING_VSTREAM_H

#include "util/vstream.h"
#include "util/vstring.h"

namespace vorn {

// Up to and including a newline.
int vstring_get(VSTRING* vp, VSTREAM* fp);
// Up to a newline, which is not stored; returns '\n' when one ended the line.
int vstring_get_nonl(VSTRING* vp, VSTREAM* fp);
// Up to a NUL, which is not stored; returns 0 when one ended the string.
int vstring_get_null(VSTRING* vp, VSTREAM* fp);
// The same, reading at most bound characters (delimiter included).
// bound < 1: panic.
int vstring_get_bound(VSTRING* vp, VSTREAM* fp, int bound);
int vstring_get_nonl_bound(VSTRING* vp, VSTREAM* fp, int bound);
int vstring_get_null_bound(VSTRING* vp, VSTREAM* fp, int bound);

// Appends (does not reset) up to a newline, which is not stored, and
// terminates; returns true when a newline ended the line, false at end of
// input or error.
bool vstring_get_nonl_append(VSTRING* vp, VSTREAM* fp);

}  // namespace vorn

#endif
