// Guarded allocation: a two-word header (signature, length) in front of
// every block lets myfree/myrealloc recognise foreign and freed blocks.
#include "util/mymalloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/msg.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace vorn {

namespace {

// Places a small header in front of each block and hands out the address just after it. The
// allocating functions all go through mymalloc, while myrealloc and myfree step back to the header
// and check it before touching the block. Pointers from here must therefore be released with
// myfree, not free, and plain malloc pointers must not be passed in.
constexpr uint32_t SIGNATURE = 0xDEAD;
constexpr unsigned char FILLER = 0xFF;

struct MBLOCK {
    uint32_t signature;
    uint32_t length;
};

// The header takes 8 bytes, so data starts 8 bytes into the malloc block and callers can count on
// 8-byte alignment only.
constexpr size_t HDR = sizeof(MBLOCK);

// Steps back from a data pointer to its header and panics in the name of fname unless signature
// and length are plausible.
MBLOCK* header_of(const char* ptr, const char* fname) {
    if (ptr == nullptr) msg_panic("%s: null pointer input", fname);
    MBLOCK* bp = (MBLOCK*)(void*)(const_cast<char*>(ptr) - HDR);
#if defined(__SANITIZE_ADDRESS__)
    // A freed block is poisoned: reading its header would stop the process
    // in the sanitizer before we can report the misuse.
    if (__asan_region_is_poisoned(bp, HDR))
        msg_panic("%s: corrupt or unallocated memory block", fname);
#endif
    if (bp->signature != SIGNATURE) msg_panic("%s: corrupt or unallocated memory block", fname);
    // Lengths come from a positive int, so zero or a value with the top bit set means the header
    // was overwritten.
    if ((int32_t)bp->length < 1) msg_panic("%s: corrupt memory block length", fname);
    return bp;
}

}  // namespace

char* mymalloc(int len) {
    if (len < 1) msg_panic("mymalloc: requested length %d", len);
    MBLOCK* bp = (MBLOCK*)malloc(HDR + (size_t)len);
    if (bp == nullptr) msg_fatal("mymalloc: insufficient memory: %m");
    bp->signature = SIGNATURE;
    bp->length = (uint32_t)len;
    char* data = (char*)(bp + 1);
    memset(data, FILLER, (size_t)len);
    return data;
}

char* myrealloc(char* ptr, int len) {
    if (len < 1) msg_panic("myrealloc: requested length %d", len);
    MBLOCK* bp = header_of(ptr, "myrealloc");
    int old_len = (int)bp->length;
    // If realloc moves the block, the old copy is left without a valid signature. The new header
    // is written again below.
    bp->signature = 0;
    MBLOCK* nbp = (MBLOCK*)realloc(bp, HDR + (size_t)len);
    if (nbp == nullptr) msg_fatal("myrealloc: insufficient memory: %m");
    nbp->signature = SIGNATURE;
    nbp->length = (uint32_t)len;
    char* data = (char*)(nbp + 1);
    // Growing from 10 to 16 bytes fills bytes 10 to 15; shrinking fills nothing.
    if (len > old_len) memset(data + old_len, FILLER, (size_t)(len - old_len));
    return data;
}

void myfree(char* ptr) {
    MBLOCK* bp = header_of(ptr, "myfree");
    // The length must be read before the fill destroys it; a 5-byte block gives 8 + 5 = 13 bytes.
    size_t total = HDR + bp->length;
    bp->signature = 0;
    memset(bp, FILLER, total);
    free(bp);
}

char* mystrdup(const char* s) {
    if (s == nullptr) msg_panic("mystrdup: null pointer argument");
    size_t n = strlen(s);
    char* copy = mymalloc((int)n + 1);
    memcpy(copy, s, n + 1);
    return copy;
}

char* mystrndup(const char* s, int n) {
    if (s == nullptr) msg_panic("mystrndup: null pointer argument");
    // Only the bytes found are allocated: "abc" with n = 10 takes 4. Zero or negative n gives an
    // empty string.
    size_t len = n > 0 ? strnlen(s, (size_t)n) : 0;
    char* copy = mymalloc((int)len + 1);
    memcpy(copy, s, len);
    copy[len] = 0;
    return copy;
}

char* mymemdup(const char* p, int n) {
    if (p == nullptr) msg_panic("mymemdup: null pointer argument");
    // An n below 1 panics in mymalloc.
    char* copy = mymalloc(n);
    memcpy(copy, p, (size_t)n);
    return copy;
}

}  // namespace vorn
