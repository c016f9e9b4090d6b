// vbuf_print: the printf-style formatter of the procedural layer, writing
// into any VBUF (dynamic strings and streams). Plain "%s" is copied without
// the system formatter; "%m" is the text of errno. It keeps one work string
// per thread for the conversion being expanded, so threads may format into
// their own buffers at the same time.
#ifndef VORN_UTIL_VBUF_PRINT_H
#define VORN_UTIL_VBUF_PRINT_H

#include <cstdarg>

#include "util/vbuf.h"

namespace vorn {

// Conversions: c d o u x X e f g s p m and "%%"; flags '-', '+', '0' (each at
// most once, in that order); width and precision as digits or '*'; one 'l'.
// Any other conversion character panics. When bp's space function fails the
// output stops there (incomplete). Returns bp.
VBUF* vbuf_print(VBUF* bp, const char* fmt, va_list ap);

}  // namespace vorn

#endif
