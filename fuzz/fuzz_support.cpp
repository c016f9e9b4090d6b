// Shared support of the fuzz targets; see fuzz_support.h.
#include "fuzz_support.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/msg.h"

namespace vorn_fuzz {

namespace {

// Allocations made while a guarded call runs. After a fatal exit these are
// what the real process would have left behind; LeakSanitizer is told to
// ignore the ones still live. The addresses are kept inverted in memory of
// our own mapping, so that the record itself never makes a block look
// reachable (nor costs the leak scan a look). Past MAX_TRACKED a fatal
// input's leftovers may show up as leaks: reported, never hidden.
constexpr size_t MAX_TRACKED = 1 << 18;
uintptr_t* tracked = nullptr;
size_t tracked_count = 0;
bool tracking = false;

void on_malloc(const volatile void* ptr, size_t) {
    if (tracking && tracked_count < MAX_TRACKED)
        tracked[tracked_count++] = ~reinterpret_cast<uintptr_t>(ptr);
}
void on_free(const volatile void*) {}

[[noreturn]] void throw_fatal(int status) { throw FatalExit{status}; }

int null_fd() {
    static int fd = -1;
    if (fd < 0) fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) fail("cannot open /dev/null");
    return fd;
}

int mem_read(int, void* buf, unsigned len, int, void* context) {
    MemStream* m = static_cast<MemStream*>(context);
    size_t n = m->size - m->pos;
    if (n > len) n = len;
    if (n > m->piece) n = m->piece;
    memcpy(buf, m->data + m->pos, n);
    m->pos += n;
    return static_cast<int>(n);
}

int mem_write(int, void* buf, unsigned len, int, void* context) {
    MemStream* m = static_cast<MemStream*>(context);
    size_t keep = m->out.size() < m->out_limit ? m->out_limit - m->out.size() : 0;
    if (keep > len) keep = len;
    m->out.append(static_cast<const char*>(buf), keep);
    m->dropped += len - keep;
    return static_cast<int>(len);
}

}  // namespace

void init_quiet() {
    static bool done = false;
    if (done) return;
    done = true;
    vorn::initNolog();
    vorn::msg_exit_delay = 0;
    if (dup2(null_fd(), STDOUT_FILENO) < 0) fail("cannot redirect stdout");
    void* area = mmap(nullptr, MAX_TRACKED * sizeof(uintptr_t), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) fail("mmap");
    tracked = static_cast<uintptr_t*>(area);
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}

const std::string& scratch_file(const char* tag) {
    static std::string path;
    if (path.empty()) {
        const char* dir = "/dev/shm";
        if (access(dir, W_OK) != 0) dir = getenv("TMPDIR");
        if (dir == nullptr || *dir == 0) dir = "/tmp";
        path = std::string(dir) + "/vorn-fuzz-" + tag + "-" + std::to_string(getpid());
        atexit([] { unlink(path.c_str()); });
    }
    return path;
}

size_t piece_of(uint8_t control) { return (control & 15) == 0 ? 4096 : (control & 15); }

vorn::VSTREAM* mem_stream_open(MemStream* m) {
    int fd = dup(null_fd());
    if (fd < 0) fail("dup /dev/null");
    vorn::VSTREAM* stream = vorn::vstream_fdopen(fd, O_RDWR);
    vorn::vstream_control(stream, VSTREAM_CTL_READ_FN, mem_read, VSTREAM_CTL_WRITE_FN, mem_write,
                          VSTREAM_CTL_CONTEXT, static_cast<void*>(m), VSTREAM_CTL_PATH, "fuzz",
                          VSTREAM_CTL_END);
    return stream;
}

int run_guarded(void (*fn)(void*), void* arg) {
    tracked_count = 0;
    tracking = true;
    vorn::msg_fatal_hook_for_testing = throw_fatal;
    int fatal = 0;
    try {
        fn(arg);
    } catch (const FatalExit&) {
        fatal = 1;
    }
    tracking = false;
    vorn::msg_fatal_hook_for_testing = nullptr;
    vorn::msg_exiting = 0;
    if (fatal)
        for (size_t i = 0; i < tracked_count; ++i)
            __lsan_ignore_object(reinterpret_cast<void*>(~tracked[i]));
    return fatal;
}

void fail(const char* what, const std::string& detail) {
    fprintf(stderr, "fuzz: %s %s\n", what, detail.c_str());
    abort();
}

}  // namespace vorn_fuzz

// Name service: the targets never use the network. Numeric addresses pass
// to the C library (which answers them without asking anyone); every name
// lookup fails as "not found". These definitions take the place of the C
// library's for the whole target.
extern "C" {

struct hostent* gethostbyname(const char* name) {
    struct in_addr a;
    if (name != nullptr && inet_aton(name, &a) != 0) {
        using Fn = struct hostent* (*)(const char*);
        static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "gethostbyname"));
        if (real) return real(name);
    }
    h_errno = HOST_NOT_FOUND;
    return nullptr;
}

int gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t buflen,
                    struct hostent** result, int* h_errnop) {
    struct in_addr a;
    if (name != nullptr && inet_aton(name, &a) != 0) {
        using Fn = int (*)(const char*, struct hostent*, char*, size_t, struct hostent**, int*);
        static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "gethostbyname_r"));
        if (real) return real(name, ret, buf, buflen, result, h_errnop);
    }
    *result = nullptr;
    *h_errnop = HOST_NOT_FOUND;
    return 0;
}

struct hostent* gethostbyaddr(const void*, socklen_t, int) {
    h_errno = HOST_NOT_FOUND;
    return nullptr;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
    using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (real == nullptr) return EAI_FAIL;
    struct addrinfo numeric;
    memset(&numeric, 0, sizeof(numeric));
    if (hints) numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return real(node, service, &numeric, res);
}

}  // extern "C"
