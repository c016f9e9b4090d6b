// readlline: reads one logical line of a configuration file. Blank lines and
// comment lines are skipped; a line that starts with white space continues
// the previous one (joined without separator). Used by the parameter, table
// and master-table readers.
#ifndef VORN_UTIL_READLLINE_H
#define VORN_UTIL_READLLINE_H

#include "util/vstream.h"
#include "util/vstring.h"

namespace vorn {

// Stores the next logical line in buf and returns buf; null at end of input.
// Every newline read increments *lineno when lineno is not null. A logical
// line that starts with white space is dropped with a warning.
VSTRING* readlline(VSTRING* buf, VSTREAM* fp, int* lineno);

}  // namespace vorn

#endif
