// Guarded memory for the procedural layer: every block carries a small
// header (signature 0xDEAD and the requested length) so that freeing or
// resizing a foreign, freed or damaged block is caught as a panic.
// New memory is filled with 0xFF; exhaustion is fatal. Any code of the
// procedural layer may call it; one thread per process.
#ifndef VORN_UTIL_MYMALLOC_H
#define VORN_UTIL_MYMALLOC_H

namespace vorn {

// Returns a block of len bytes filled with 0xFF. len < 1: panic;
// allocator failure: fatal. Never returns null.
char* mymalloc(int len);

// Resizes a block from mymalloc; a grown tail is filled with 0xFF.
// len < 1, null, foreign or damaged block: panic. Never returns null.
char* myrealloc(char* ptr, int len);

// Overwrites the block (header included) with 0xFF and releases it.
// Null, foreign, already freed or damaged block: panic.
void myfree(char* ptr);

// Guarded NUL-terminated copy of s. Null s: panic.
char* mystrdup(const char* s);

// Guarded copy of at most n bytes of s, stopping at its NUL, always
// terminated. Null s: panic.
char* mystrndup(const char* s, int n);

// Guarded copy of exactly n bytes of p, not terminated. Null p: panic.
char* mymemdup(const char* p, int n);

}  // namespace vorn

#endif
