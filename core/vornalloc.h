// Heap calls of the core container templates.
// Every block the strings, arrays and node pools obtain goes through these
// wrappers, so a test can make chosen allocations fail and check that the
// containers keep valid storage. Product code never sets the hook.
#ifndef VORN_CORE_VORNALLOC_H
#define VORN_CORE_VORNALLOC_H

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vorn {

// When non-null, called with the byte count before every allocation of the
// core containers; a non-zero result makes that allocation fail (null result,
// errno ENOMEM). Tests only; one thread.
inline int (*vorn_core_fail_alloc_for_testing)(size_t bytes) = nullptr;

inline bool vorn_core_alloc_fails(size_t bytes) {
    if (vorn_core_fail_alloc_for_testing && vorn_core_fail_alloc_for_testing(bytes)) {
        errno = ENOMEM;
        return true;
    }
    return false;
}

inline void* vorn_core_malloc(size_t bytes) {
    return vorn_core_alloc_fails(bytes) ? nullptr : std::malloc(bytes);
}

inline void* vorn_core_realloc(void* ptr, size_t bytes) {
    return vorn_core_alloc_fails(bytes) ? nullptr : std::realloc(ptr, bytes);
}

// Zero-filled block of count * size bytes; null on overflow or exhaustion.
inline void* vorn_core_calloc(size_t count, size_t size) {
    if (size != 0 && count > static_cast<size_t>(-1) / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return vorn_core_alloc_fails(count * size) ? nullptr : std::calloc(count, size);
}

inline void vorn_core_free(void* ptr) { std::free(ptr); }

// Raw block for the node pools (released with delete[]); null on failure.
inline char* vorn_core_new_block(size_t bytes) {
    return vorn_core_alloc_fails(bytes) ? nullptr : new (std::nothrow) char[bytes];
}

}  // namespace vorn

#endif  // VORN_CORE_VORNALLOC_H
