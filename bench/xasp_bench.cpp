// One XAS exchange against a plain byte copy, on a socketpair each:
//   ours:     a server process reads a typical browser request as XASP
//             packets (a dozen headers), parses it into a RunnerRequest,
//             writes a small page through the output stream and sends the
//             response head, body, flush and end packets, exchange after
//             exchange on one connection, as the dispatcher does;
//   baseline: a server process that reads the same number of request bytes
//             and writes the same response bytes back (the floor: what the
//             socketpair itself costs).
// The client (this process) writes the request and reads the whole response
// of each exchange. Interleaved rounds in two placements (same core,
// different cores), both sides pinned alike; the line gives ours / baseline
// (median, range) and the CPU time per exchange of server and client.
// Environment: VORN_BENCH_ROUNDS (>= 5), VORN_BENCH_SECONDS per round,
// VORN_BENCH_CPUS (the CPUs to place on).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "bench/bench_support.h"
#include "chat/chat_io.h"
#include "util/msg.h"
#include "util/vstream.h"
#include "xas/runner_request.h"
#include "xas/runner_response.h"
#include "xas/xas_servlet_adapters.h"
#include "xas/xas_state.h"

using namespace vorn;
using namespace vorn_bench;

namespace {

std::string pk(char code, const std::string& payload = "") {
    const size_t n = payload.size();
    std::string out(1, code);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    return out + payload;
}

// What a browser sends for a page, relayed by the front end.
std::string browser_request() {
    const char* headers[][2] = {
        {"Host", "www.example.org"},
        {"User-Agent",
         "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0.0.0 Safari/537.36"},
        {"Accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"},
        {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
        {"Accept-Encoding", "gzip, deflate, br"},
        {"Connection", "keep-alive"},
        {"Cookie", "session=8f14e45fceea167a5a36dedd4bea2543; theme=dark"},
        {"Referer", "https://www.example.org/"},
        {"Upgrade-Insecure-Requests", "1"},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Cache-Control", "max-age=0"},
    };
    std::string r = pk('d', "GET") + pk('o', "/index.html") + pk('e', "lang=en&page=2") +
                    pk('c', "HTTP/1.1") + pk('f', "www.example.org") + pk('g', "443") +
                    pk('h', "client.example.net") + pk('i', "192.0.2.10") + pk('r');
    for (const auto& h : headers) r += pk('H', h[0]) + pk('V', h[1]);
    return r + pk('Z');
}

std::string small_page() {
    std::string page = "<!DOCTYPE html><html><head><title>Example</title></head><body><ul>";
    for (int i = 0; i < 40; ++i) page += "<li>item " + std::to_string(i) + "</li>";
    return page + "</ul></body></html>\n";
}

// The server side of ours: exchanges until the connection ends.
[[noreturn]] void serve_xas(int fd, const std::string& page) {
    VSTREAM* stream = vstream_fdopen(fd, O_RDWR);
    chat_timeout_setup(stream, 30);
    XASState state;
    state.initState(stream, "bench");
    while (!state.quit) {
        {
            RunnerRequest request(state);
            RunnerResponse response(state, request);
            request.response = &response;
            response.setStatus(200);
            response.setContentType(VornString_Base("text/html"));
            request.handleConnection();
            if (state.quit) break;
            // What a servlet typically looks at before it writes.
            VornString_Base lang, value;
            request.getParameter("lang", value);
            request.getHeaderBuffer("Accept-Language", lang);
            response.getOutputStream()->write(page.data(), static_cast<int>(page.size()));
            request.finishConnection();
        }
        state.resetChat();
    }
    _exit(0);
}

// The server side of the baseline: the same bytes in and out.
[[noreturn]] void serve_copy(int fd, size_t in_bytes, const std::string& reply) {
    std::string buf(in_bytes, '\0');
    while (read_exact(fd, &buf[0], in_bytes) && write_all(fd, reply)) {
    }
    _exit(0);
}

struct Server {
    pid_t pid = -1;
    int fd = -1;  // the client's end
};

template <class Fn>
Server start_server(Fn serve) {
    int sv[2];
    Server s;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) return s;
    fflush(nullptr);
    s.pid = fork();
    if (s.pid == 0) {
        setpgid(0, 0);
        close(sv[0]);
        serve(sv[1]);
    }
    setpgid(s.pid, s.pid);
    close(sv[1]);
    s.fd = sv[0];
    return s;
}

void stop_server(Server& s) {
    if (s.fd >= 0) close(s.fd);
    if (s.pid > 0) waitpid(s.pid, nullptr, 0);
}

// One exchange as the client sees it.
bool exchange(int fd, const std::string& request, std::string& buf) {
    return write_all(fd, request) && read_exact(fd, &buf[0], buf.size());
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    initNolog();
    // The head's info line would go to stderr on every exchange; a service
    // logs through its logger instead.
    msg_log_opened = 0;
    msg_log_fd = -2;
    const int rounds = rounds_from_env(7);
    const double seconds = seconds_from_env(1.0);
    const std::string request = browser_request();
    const std::string page = small_page();

    Server ours = start_server([&](int fd) { serve_xas(fd, page); });
    // The response's size, from one exchange; its last packet is the end.
    std::string reply;
    {
        if (!write_all(ours.fd, request)) return 1;
        char buf[65536];
        for (;;) {
            struct pollfd pfd = {ours.fd, POLLIN, 0};
            if (poll(&pfd, 1, 500) <= 0) break;
            ssize_t n = read(ours.fd, buf, sizeof(buf));
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
    }
    if (reply.size() < page.size() ||
        reply.compare(reply.size() - 4, 4, std::string("Z\0\0\0", 4))) {
        fprintf(stderr, "bench_xasp: the first exchange did not end with XASP_END (%zu bytes)\n",
                reply.size());
        stop_server(ours);
        return 1;
    }
    Server base = start_server([&](int fd) { serve_copy(fd, request.size(), reply); });
    printf("bytes per exchange: %zu in (13 headers), %zu out (page of %zu)\n", request.size(),
           reply.size(), page.size());
    printf(
        "%d interleaved rounds of %.1f s per side; cpu: user+sys us per exchange, server;client\n",
        rounds, seconds);
    print_header();
    std::string buf_ours(reply.size(), '\0'), buf_base(reply.size(), '\0');
    for (const Placement& pl : placements(1)) {
        pin_group(ours.pid, pl.server);
        pin_group(base.pid, pl.server);
        pin_self(pl.client);
        const Comparison c = interleave(
            "XASP exchange vs byte copy", pl.name, "", rounds,
            [&] {
                return run_round(ours.pid, 1, seconds,
                                 [&](int) { return exchange(ours.fd, request, buf_ours); });
            },
            [&] {
                return run_round(base.pid, 1, seconds,
                                 [&](int) { return exchange(base.fd, request, buf_base); });
            });
        print_comparison(c);
        if (buf_ours != reply) fprintf(stderr, "bench_xasp: a response differed from the first\n");
    }
    stop_server(ours);
    stop_server(base);
    return 0;
}
