/*
 * Creates and frees the request and response that a test state owns, and fills in its peer names.
 * Resetting deletes the pair before the base state is reset.
 */
#include "chat_test_util.h"
#include "util/mymalloc.h"
#include "util/stringops.h"

namespace vorn_test {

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
