// xas: relays one HTTP request to an XAS service and prints the response.
//
//   xas [-X METHOD] [-H 'Name: value']... [-d data] [-i] [-t timeout] [-v] host:port URI
//
// Prints the response body; with -i the status line and the headers first
// ("Name: value" lines, then an empty line). -d sends data as the request
// body (default method POST, default type application/x-www-form-urlencoded);
// its Content-Length is computed, so -H may not give one. A query string may
// follow the URI after '?'. Exit status: 0 for a 2xx or 3xx status, 1 for any
// other (or none), 2 when no connection could be made or the exchange broke
// (the reason goes to stderr). --help prints this usage.

#include <errno.h>
#include <libgen.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "util/msg.h"
#include "xas/xas_client.h"

namespace {

using namespace vorn;

const char* g_prog = "xas";

void print_usage(FILE* fp) {
    fprintf(fp,
            "usage: %s [-X METHOD] [-H 'Name: value']... [-d data] [-i] [-t timeout] [-v] "
            "host:port URI\n",
            g_prog);
}

const char help_text[] =
    "\n"
    "xas - relays one HTTP request to an XAS service and prints the response body.\n"
    "A query string may follow the URI after '?'. Exit status: 0 for a 2xx or 3xx\n"
    "status, 1 for any other, 2 when no connection or the exchange broke.\n"
    "\n"
    "options:\n"
    "  -X METHOD        the request method (default GET, or POST with -d)\n"
    "  -H 'Name: value' a request header (repeatable; not Content-Length)\n"
    "  -d data          the request body (form-encoded unless -H names a type)\n"
    "  -i               print the status line and the headers first\n"
    "  -t timeout       seconds to wait for the connection and each read (default 30)\n"
    "  -v               verbose logging\n"
    "  --help           print this text and exit\n";

[[noreturn]] void usage() {
    print_usage(stderr);
    exit(2);
}

// Writes the head (with -i) and the body to stdout as they arrive.
class Printer : public XASExchange {
  public:
    bool head = false;

    void onHead() override {
        if (!head) return;
        printf("%s\n", statusLine.c_str());
        for (uint32_t i = 0; i < responseNames.size(); ++i)
            printf("%s: %s\n", responseNames[i].c_str(), responseValues[i].c_str());
        printf("\n");
    }
    void onBody(const char* data, int len) override {
        fwrite(data, 1, static_cast<size_t>(len), stdout);
    }
};

bool is_name(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name)
        if (c <= ' ' || c >= 0x7f || c == ':') return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    g_prog = basename(argv[0]);
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i)
        if (strcmp(argv[i], "--help") == 0) {
            print_usage(stdout);
            fputs(help_text, stdout);
            return 0;
        }

    Printer ex;
    const char* method = nullptr;
    const char* data = nullptr;
    int timeout = 30;
    bool verbose = false;
    int c;
    while ((c = getopt(argc, argv, "X:H:d:it:v")) > 0) {
        switch (c) {
            case 'X':
                method = optarg;
                break;
            case 'H': {
                const std::string h = optarg;
                const size_t colon = h.find(':');
                if (colon == std::string::npos || !is_name(h.substr(0, colon))) {
                    fprintf(stderr, "%s: bad header \"%s\": want 'Name: value'\n", g_prog, optarg);
                    usage();
                }
                const std::string name = h.substr(0, colon);
                size_t start = colon + 1;
                while (start < h.size() && (h[start] == ' ' || h[start] == '\t')) ++start;
                const std::string value = h.substr(start);
                if (strcasecmp(name.c_str(), "Content-Length") == 0) {
                    fprintf(stderr, "%s: the Content-Length is computed from -d\n", g_prog);
                    usage();
                }
                if (strcasecmp(name.c_str(), "Content-Type") == 0)
                    ex.contentType.set(value.data(), static_cast<int32_t>(value.size()));
                else
                    ex.addHeader(VornString_Base(name.data(), static_cast<int32_t>(name.size())),
                                 VornString_Base(value.data(), static_cast<int32_t>(value.size())));
                break;
            }
            case 'd':
                data = optarg;
                break;
            case 'i':
                ex.head = true;
                break;
            case 't':
                timeout = atoi(optarg);
                if (timeout < 1) usage();
                break;
            case 'v':
                verbose = true;
                break;
            default:
                usage();
        }
    }
    if (argc - optind != 2) usage();
    const std::string target = argv[optind];
    const std::string uri = argv[optind + 1];
    const size_t colon = target.rfind(':');
    if (colon == std::string::npos || colon == 0) usage();
    const std::string host = target.substr(0, colon);
    char* end = nullptr;
    const long port = strtol(target.c_str() + colon + 1, &end, 10);
    if (*end != 0 || port < 1 || port > 65535) usage();
    if (uri.empty() || uri[0] != '/') {
        fprintf(stderr, "%s: the URI must start with '/'\n", g_prog);
        usage();
    }

    const size_t q = uri.find('?');
    ex.uri.set(uri.data(), static_cast<int32_t>(q == std::string::npos ? uri.size() : q));
    if (q != std::string::npos) ex.queryString.set(uri.c_str() + q + 1);
    ex.method = method ? method : data ? "POST" : "GET";
    ex.protocol = "HTTP/1.1";
    ex.serverName.set(host.data(), static_cast<int32_t>(host.size()));
    ex.serverPort = static_cast<int>(port);
    bool hasHost = false;
    for (uint32_t i = 0; i < ex.headerNames.size(); ++i)
        if (strcasecmp(ex.headerNames[i].c_str(), "Host") == 0) hasHost = true;
    if (!hasHost)
        ex.addHeader("Host", VornString_Base(target.data(), static_cast<int32_t>(target.size())));
    if (data) {
        ex.body.set(data);
        if (ex.contentType.empty()) ex.contentType = "application/x-www-form-urlencoded";
    }
    // One exchange: tell the server the connection will not be reused.
    ex.closeAfter = 1;

    // Library diagnostics only with -v; the outcome is reported here.
    if (verbose)
        initStderrlogDebug();
    else
        initNolog();

    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    int status;
    {
        XASService service(&mutex);
        errno = 0;
        service.connect(VornString_Base(host.data(), static_cast<int32_t>(host.size())),
                        static_cast<int>(port), timeout);
        if (!service.connected) {
            fprintf(stderr, "%s: cannot connect to %s: %s\n", g_prog, target.c_str(),
                    errno ? strerror(errno) : "connection refused or lost");
            return 2;
        }
        if (service.exchange(ex) != 0) {
            fflush(stdout);
            fprintf(stderr, "%s: exchange with %s failed: %s\n", g_prog, target.c_str(),
                    ex.error.c_str());
            status = 2;
        } else if (ex.status == 0) {
            fprintf(stderr, "%s: %s sent no response\n", g_prog, target.c_str());
            status = 1;
        } else {
            status = ex.status >= 200 && ex.status < 400 ? 0 : 1;
        }
        fflush(stdout);
    }
    return status;
}
