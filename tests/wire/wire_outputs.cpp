// wire_outputs: writes a fixed set of the bytes this system puts on the wire
// or into files (XPS request and response frames, XASP packets of a whole
// exchange, an attribute-protocol exchange, a composed MIME message) to a
// directory, one file each. scripts/test-i386 runs it on the native and the
// 32-bit build and compares the directories byte for byte; a suite test
// checks that it runs and that two runs agree.
//
//   wire_outputs DIR    writes DIR/<name>.out (DIR must exist)

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "common/state_wire.h"
#include "oster/mime.h"
#include "util/attr.h"
#include "util/htable.h"
#include "util/mymalloc.h"
#include "util/vstream.h"
#include "util/vstring.h"
#include "xas/runner_request.h"
#include "xas/runner_response.h"
#include "xas/xas_servlet_adapters.h"
#include "xas/xas_state.h"
#include "xps/xps_response.h"
#include "xps/xps_state.h"

namespace {

using namespace vorn;

std::string g_dir;
int g_failures = 0;

void save(const char* name, const std::string& bytes) {
    const std::string path = g_dir + "/" + name + ".out";
    FILE* fp = fopen(path.c_str(), "wb");
    if (fp == nullptr || fwrite(bytes.data(), 1, bytes.size(), fp) != bytes.size()) {
        fprintf(stderr, "wire_outputs: cannot write %s: %s\n", path.c_str(), strerror(errno));
        ++g_failures;
    }
    if (fp != nullptr && fclose(fp) != 0) ++g_failures;
}

// One XPS frame per build step, as the peer reads it. The same writer sends
// a client's request (lead text = command) and a server's reply.
void xps_frames() {
    const std::function<void(XPSResponse&)> steps[] = {
        [](XPSResponse& r) { r.reply(0, "%s", "1.0"); },
        [](XPSResponse& r) { r.reply(-7002, "%s", "too many errors"); },
        [](XPSResponse& r) { r.reply(-5, "%d-%ld-%u", -2147483647 - 1, 2147483647L, 4294967295u); },
        [](XPSResponse& r) { r.reply(0, VornString_Base("a|b c")); },
        [](XPSResponse& r) {
            r.setCharacterEncoding('b');
            r.reply(0, VornString_Base("a|b\xB2\xE2"));
        },
        [](XPSResponse& r) {
            r.setCharacterEncoding('q');
            r.setCharacterCharset(VornString_Base("UTF-8"));
            r.reply(0, VornString_Base("a=b \xC3\xA9"));
        },
        [](XPSResponse& r) {
            Vorn_StringMap m;
            m[VornString_Base("user")] = VornString_Base("x y");
            m[VornString_Base("n")] = VornString_Base("42");
            r.reply(0, m);
        },
        [](XPSResponse& r) {  // a request: command, messages, content
            r.leadText = "LIST";
            r.addMessage("folder=inbox");
            r.addMessage("");
            r.setContentLength(10);
            r.sendContent("0123456789", 10);
            r.commit();
        },
        [](XPSResponse& r) {
            r.leadText = "XVER";
            r.commit();
        },
        [](XPSResponse& r) {
            static const std::string big(5000, 'q');
            r.setContentLength(static_cast<long>(big.size()));
            r.sendContent(big.data(), static_cast<long>(big.size()));
        },
    };
    std::string out;
    for (const auto& step : steps) {
        vorn_test::StateWire<XPSState> w;
        XPSResponse& r = *w.state.getXPSResponse();
        step(r);
        r.flushBuffer();
        out += w.peer_read();
        out += '\n';
    }
    save("xps_frames", out);
}

// One XASP packet, built here without the library's header code.
std::string pk(char code, const std::string& payload = "") {
    const size_t n = payload.size();
    std::string out(1, code);
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
    return out + payload;
}

// What the server sends back for a POST with headers, parameters and a body
// that needs more than one data packet.
void xasp_exchange() {
    const std::function<void(RunnerResponse&)> servlets[] = {
        [](RunnerResponse& r) {
            r.setHeader("X-A", "1");
            r.addHeader("Set-Cookie", "s=1");
            std::string body;
            for (int i = 0; i < 9000; ++i) body += static_cast<char>('a' + i % 26);
            r.getOutputStream()->write(body.data(), static_cast<int>(body.size()));
        },
        [](RunnerResponse& r) {
            r.setStatus(404);
            r.setContentType(VornString_Base("text/plain; charset=UTF-8"));
            XASHttpServletOutputStream* out = r.getOutputStream();
            out->write("ab", 2);
            out->flush();
            out->write("cd", 2);
        },
    };
    std::string out;
    for (const auto& servlet : servlets) {
        vorn_test::StateWire<XASState> w;
        RunnerRequest request(w.state);
        RunnerResponse response(w.state, request);
        request.response = &response;
        response.setStatus(200);
        response.setContentType(VornString_Base("text/html"));
        w.feed(pk('d', "POST") + pk('o', "/app/form") + pk('c', "HTTP/1.1") + pk('H', "Host") +
               pk('V', "localhost") + pk('Z'));
        request.handleConnection();
        servlet(response);
        request.finishConnection();
        out += w.peer_read();
    }
    save("xasp_packets", out);
}

// A request and the reply a server builds from what it scanned.
void attr_exchange() {
    const std::string req_path = g_dir + "/attr_request.out";
    VSTREAM* fp = vstream_fopen(req_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fp == nullptr) {
        fprintf(stderr, "wire_outputs: cannot create %s\n", req_path.c_str());
        ++g_failures;
        return;
    }
    HTABLE* extra = htable_create(1);
    htable_enter(extra, "instance", const_cast<char*>("3"));
    attr_print0(fp, ATTR_FLAG_NONE, ATTR_TYPE_STR, "request", "lookup", ATTR_TYPE_STR, "table",
                "hash:/etc/vornserver/aliases", ATTR_TYPE_NUM, "flags", 4294967295u, ATTR_TYPE_LONG,
                "size", 4294967295ul, ATTR_TYPE_HASH, extra, ATTR_TYPE_END);
    htable_free(extra, nullptr);

    VSTRING* request = vstring_alloc(10);
    VSTRING* table = vstring_alloc(10);
    unsigned int flags = 0;
    unsigned long size = 0;
    HTABLE* rest = htable_create(1);
    if (vstream_fflush(fp) != 0 || vstream_fseek(fp, 0, SEEK_SET) < 0 ||
        attr_scan0(fp, ATTR_FLAG_STRICT & ~ATTR_FLAG_EXTRA, ATTR_TYPE_STR, "request", request,
                   ATTR_TYPE_STR, "table", table, ATTR_TYPE_NUM, "flags", &flags, ATTR_TYPE_LONG,
                   "size", &size, ATTR_TYPE_HASH, rest, ATTR_TYPE_END) != 5) {
        fprintf(stderr, "wire_outputs: the attribute request does not scan back\n");
        ++g_failures;
    }
    vstream_fclose(fp);

    const std::string reply_path = g_dir + "/attr_reply.out";
    fp = vstream_fopen(reply_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fp == nullptr) {
        ++g_failures;
    } else {
        const char* instance = static_cast<const char*>(htable_find(rest, "instance"));
        attr_print0(fp, ATTR_FLAG_NONE, ATTR_TYPE_NUM, "status", flags, ATTR_TYPE_LONG, "size",
                    size, ATTR_TYPE_STR, "value", vstring_str(table), ATTR_TYPE_STR, "instance",
                    instance ? instance : "", ATTR_TYPE_END);
        if (vstream_fclose(fp) != 0) ++g_failures;
    }
    htable_free(rest, myfree);
    vstring_free(request);
    vstring_free(table);
}

// A single-part message with a fixed date: no boundary or id is made up.
void mime_message() {
    MimeMessage message;
    message.setSubject(VornString_Base("\xB2\xE2\xCA\xD4 subject"), VornString_Base("GBK"));
    message.setSender(VornString_Base("sender@letterkit.test"), "\xB2\xE2\xCA\xD4", "GBK");
    message.addRecipients(MimeMessage::RECIPIENT_TO, VornString_Base("to@letterkit.test"), "To",
                          nullptr);
    message.addRecipients(MimeMessage::RECIPIENT_CC, VornString_Base("cc@letterkit.test"),
                          "\xCA\xD5\xBC\xFE", "GBK");
    message.setSentDate(static_cast<time_t>(1164000000));
    message.setTextPlainHtml(VornString_Base("line one\r\n\xB2\xE2\xCA\xD4\r\n"),
                             VornString_Base("GBK"), 0);
    VornString_Base text;
    message.toString(text);
    save("mime_message", std::string(text.data(), text.length()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: wire_outputs DIR\n");
        return 2;
    }
    g_dir = argv[1];
    struct stat st;
    if (stat(g_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "wire_outputs: %s is not a directory\n", g_dir.c_str());
        return 2;
    }
    xps_frames();
    xasp_exchange();
    attr_exchange();
    mime_message();
    return g_failures ? 1 : 0;
}
