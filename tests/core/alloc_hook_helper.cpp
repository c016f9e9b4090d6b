// Allocation-failure switch shared by the core tests.
#include "core/alloc_hook.h"
#include "core/vornalloc.h"

namespace vorn_test {

namespace {
long g_fail_from_size = -1;  // fail every request of at least this many bytes
long g_fail_after = -1;      // let this many requests pass, then fail all
long g_seen = 0;

int failingHook(size_t bytes) {
    const long n = g_seen++;
    if (g_fail_after >= 0 && n >= g_fail_after) return 1;
    if (g_fail_from_size >= 0 && static_cast<long>(bytes) >= g_fail_from_size) return 1;
    return 0;
}
}  // namespace

AllocFailure::AllocFailure(long from_size, long after) {
    g_fail_from_size = from_size;
    g_fail_after = after;
    g_seen = 0;
    vorn::vorn_core_fail_alloc_for_testing = failingHook;
}

AllocFailure::~AllocFailure() {
    vorn::vorn_core_fail_alloc_for_testing = nullptr;
    g_fail_from_size = g_fail_after = -1;
}

long AllocFailure::requests() const { return g_seen; }

}  // namespace vorn_test
