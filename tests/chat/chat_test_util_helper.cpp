#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "chat_test_util.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/stringops.h"

namespace vorn_test {

LogCapture::LogCapture() {
    char path[] = "/tmp/chat_log_XXXXXX";
    fd_ = mkstemp(path);
    if (fd_ < 0) abort();
    unlink(path);
    saved_fd_ = vorn::msg_log_fd;
    saved_verbose_ = vorn::msg_verbose;
    vorn::msg_log_fd = fd_;
}

LogCapture::~LogCapture() {
    vorn::msg_log_fd = saved_fd_;
    vorn::msg_verbose = saved_verbose_;
    close(fd_);
}

std::string LogCapture::text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(fd_, buf, sizeof(buf), off)) > 0) {
        out.append(buf, (size_t)n);
        off += n;
    }
    return out;
}

int LogCapture::count(const std::string& what) const {
    std::string t = text();
    int n = 0;
    for (size_t pos = t.find(what); pos != std::string::npos; pos = t.find(what, pos + 1)) n++;
    return n;
}

TestState::~TestState() { TestState::resetState(); }

void TestState::initRequestResponse(int recreate) {
    if (recreate) {
        delete request;
        delete response;
        request = nullptr;
        response = nullptr;
    }
    if (!request) request = new vorn::ChatRequest(this);
    if (!response) response = new vorn::ChatResponse(this);
}

void TestState::resetState() {
    if (stateMode == 4) return;
    delete request;
    delete response;
    request = nullptr;
    response = nullptr;
    vorn::ChatState::resetState();
}

void TestState::setPeer(const char* n, const char* a) {
    resetPeer();
    name = vorn::mystrdup(n);
    addr = vorn::mystrdup(a);
    namaddr = vorn::concatenate(n, "[", a, "]", (char*)0);
}

}  // namespace vorn_test
