// Test helper: while an AllocFailure is alive, core container allocations
// fail by size and/or after a number of successful requests.
#ifndef VORN_TESTS_CORE_ALLOC_HOOK_H
#define VORN_TESTS_CORE_ALLOC_HOOK_H

namespace vorn_test {

class AllocFailure {
  public:
    // from_size >= 0: requests of at least that many bytes fail.
    // after >= 0: the first `after` requests succeed, every later one fails.
    explicit AllocFailure(long from_size, long after = -1);
    ~AllocFailure();
    AllocFailure(const AllocFailure&) = delete;
    AllocFailure& operator=(const AllocFailure&) = delete;
    long requests() const;
};

}  // namespace vorn_test

#endif
