// Shared support of the fuzz targets: quiet diagnostics, a stream over the
// input bytes, fatal configuration errors turned into the end of one input,
// and an invariant check that aborts (so libFuzzer records the input).
// Every target in fuzz/ links it; nothing in the product does.
#ifndef VORN_FUZZ_FUZZ_SUPPORT_H
#define VORN_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/vstream.h"

namespace vorn_fuzz {

// Messages go nowhere, fatal exits do not sleep, stdout goes to /dev/null
// (letterkit prints there). Idempotent; every target calls it first.
void init_quiet();

// Reads of the stream hand out at most this many bytes at once, so that
// readers meet every way a peer's bytes can be split. The first input byte
// chooses it: '0' (or any byte whose low four bits are 0) reads whole
// buffers, others read (byte & 15) bytes at a time.
size_t piece_of(uint8_t control);

// A read-write VSTREAM over data: reads return the bytes in pieces, then end
// of input; writes are collected in `out` (at most out_limit bytes kept, the
// rest counted in dropped). The stream has its own descriptor (a copy of
// /dev/null), so vstream_fclose may be used on it by the code under test.
struct MemStream {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    size_t piece = 4096;
    std::string out;
    size_t out_limit = 1 << 20;
    size_t dropped = 0;
};

// Opens the stream on m (which must outlive it). Never returns null.
vorn::VSTREAM* mem_stream_open(MemStream* m);

// A private file name for one target process: in /dev/shm when that is
// writable (no disk traffic per input), else in TMPDIR or /tmp. The file is
// removed at exit.
const std::string& scratch_file(const char* tag);

// Thrown by the fatal hook that run_guarded installs.
struct FatalExit {
    int status;
};

// Runs fn(arg). A msg_fatal/msg_fatal_status inside ends the call early and
// returns 1 (else 0); what fn allocated and left live is then exempt from
// leak detection, as the real process would have exited. msg_panic and
// every other fault stay crashes.
int run_guarded(void (*fn)(void*), void* arg);

template <class F>
int run_guarded(F& f) {
    return run_guarded([](void* p) { (*static_cast<F*>(p))(); }, &f);
}

// An invariant of the code under test failed: print what and abort.
[[noreturn]] void fail(const char* what, const std::string& detail = std::string());

#define FUZZ_CHECK(cond, detail) \
    ((cond) ? (void)0 : ::vorn_fuzz::fail("check failed: " #cond, (detail)))

}  // namespace vorn_fuzz

#endif
