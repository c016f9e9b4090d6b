// ARGV: a growable, null-terminated vector of owned strings, used for command
// lines, word lists and option lists. Memory comes from mymalloc; the vector
// owns every string in it. Not synchronised.
#ifndef VORN_UTIL_ARGV_H
#define VORN_UTIL_ARGV_H

namespace vorn {

struct ARGV {
    int len;      // allocated slots (at least 2), plus one for the terminator
    int argc;     // strings in use
    char** argv;  // argv[argc] is null after every terminating operation
};

// Empty, terminated vector with room for len (at least 2) strings.
ARGV* argv_alloc(int len);

// Appends copies of the strings up to a null pointer, then terminates.
// End the list with (char*) 0, not a bare 0.
void argv_add(ARGV* argvp, ...) __attribute__((sentinel));

// Appends copies of at most n characters of each (string, int n) pair up to a
// null string, then terminates. A negative n is a panic.
void argv_addn(ARGV* argvp, ...);

// argv[argc] = null.
void argv_terminate(ARGV* argvp);

// Frees the strings, the array and the vector; returns null.
ARGV* argv_free(ARGV* argvp);

// New vector of the words of s, split as mystrtok does with delims.
ARGV* argv_split(const char* s, const char* delims);

// Appends the words of s to argvp; returns argvp.
ARGV* argv_split_append(ARGV* argvp, const char* s, const char* delims);

}  // namespace vorn

#endif
