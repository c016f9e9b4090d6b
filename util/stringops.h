// String helpers of the procedural layer: in-place splitting and tokenising,
// name=value parsing, case and digit tests, path pieces, and concatenation.
// Functions that cut their argument write NULs into the caller's buffer; new
// strings come from mymalloc and belong to the caller. Any thread.
#ifndef VORN_UTIL_STRINGOPS_H
#define VORN_UTIL_STRINGOPS_H

namespace vorn {

// Cuts s at the first c (which becomes NUL); returns the rest, or null when c
// does not occur (s untouched).
char* split_at(char* s, int c);

// The same at the last c.
char* split_at_right(char* s, int c);

// Skips leading delimiters; returns null at the end of the text (leaving
// *bufp at the end), else cuts the next word after it and advances *bufp.
char* mystrtok(char** bufp, const char* delims);

// Parses "name = value" in place. Returns null on success, else the reason
// text ("missing attribute name", "missing '=' after attribute name"); name
// and value are only set on success.
const char* split_nameval(char* buf, char** name, char** value);

// Position just after the last non-white character among the first len
// characters of s (of all of s when len is 0). Writes nothing.
char* trimblanks(char* s, int len);

// Lower-cases s in place; returns s.
char* lowercase(char* s);

// 1 for a non-empty string of decimal digits, else 0.
int alldig(const char* s);

// The part of path after the last '/', or path itself. (Qualify the call as
// vorn::basename outside the namespace: glibc declares a basename of its own.)
const char* basename(const char* path);

// A new string joining all arguments up to a (char*) 0 argument.
char* concatenate(const char* s, ...) __attribute__((sentinel));

// service_class + "/" + service_name, newly allocated.
char* mail_pathname(const char* service_class, const char* service_name);

}  // namespace vorn

#endif
