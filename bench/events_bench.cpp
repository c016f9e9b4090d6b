// event_loop dispatch cost as the number of registered descriptors grows.
// N descriptors are N/2 socketpairs (N = 1: one end of one pair), each end
// registered for reading; every callback reads the byte that is waiting and
// sends it on, so ready descriptors stay ready pass after pass.
//   AllReady/N: all N descriptors ready every pass (time per dispatch).
//   OneReady/N: N registered, one ready (select and the scan are O(max fd)).
// The loop never lowers its highest descriptor, so a run with a large N
// inflates later runs with a smaller N in the same process: compare figures
// from separate runs, e.g. --benchmark_filter='/64$'.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <vector>

#include "util/events.h"
#include "util/iostuff.h"

using namespace vorn;

namespace {

struct End {
    int fd;
    int reply_fd;  // writing here makes a registered descriptor readable
    long dispatched;
};

void pingpong(int, char* context) {
    End* e = reinterpret_cast<End*>(context);
    char c;
    if (read(e->fd, &c, 1) == 1 && write(e->reply_fd, &c, 1) == 1) e->dispatched++;
}

struct Setup {
    std::vector<int> fds;
    std::vector<End> ends;
    bool ok = true;

    // n registered descriptors; ready of them get a byte to start with.
    Setup(int n, int ready) {
        int pairs = (n + 1) / 2;
        for (int i = 0; i < pairs; i++) {
            int p[2];
            if (duplex_pipe(p) < 0) {
                ok = false;
                return;
            }
            fds.push_back(p[0]);
            fds.push_back(p[1]);
        }
        ends.resize(n);
        for (int i = 0; i < n; i++) {
            // With both ends registered the byte goes to the peer; a lone
            // registered end (N = 1) sends it to itself through the peer.
            ends[i] = End{fds[i], (i ^ 1) < n ? fds[i] : fds[i ^ 1], 0};
            event_enable_read(fds[i], pingpong, reinterpret_cast<char*>(&ends[i]));
        }
        // A byte written into a descriptor's peer makes that descriptor
        // readable; peers of registered ends are the other half of the pair.
        for (int i = 0; i < ready; i++) {
            int peer = fds[i ^ 1];
            if (write(peer, "x", 1) != 1) ok = false;
        }
    }
    ~Setup() {
        for (int fd : fds) {
            event_disable_readwrite(fd);
            close(fd);
        }
    }
    long total() const {
        long t = 0;
        for (const End& e : ends) t += e.dispatched;
        return t;
    }
};

void run(benchmark::State& state, int n, int ready) {
    Setup s(n, ready);
    if (!s.ok) {
        state.SkipWithError("socketpair failed");
        return;
    }
    for (auto _ : state) event_loop(0);
    long dispatched = s.total();
    if (dispatched < (long)state.iterations() * ready) state.SkipWithError("missed dispatches");
    state.SetItemsProcessed(dispatched);
    state.counters["ns_per_dispatch"] = benchmark::Counter(
        (double)dispatched * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EventLoopAllReady(benchmark::State& state) {
    int n = (int)state.range(0);
    run(state, n, n);
}

void BM_EventLoopOneReady(benchmark::State& state) { run(state, (int)state.range(0), 1); }

}  // namespace

BENCHMARK(BM_EventLoopAllReady)->Arg(1)->Arg(64)->Arg(900);
BENCHMARK(BM_EventLoopOneReady)->Arg(1)->Arg(64)->Arg(900);

BENCHMARK_MAIN();
