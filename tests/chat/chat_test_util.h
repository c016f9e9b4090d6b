// Shared fixture of the chat suite: a test state with settable command and
// mail address.
#ifndef VORN_TESTS_CHAT_TEST_UTIL_H
#define VORN_TESTS_CHAT_TEST_UTIL_H

#include <string>

#include "chat/chat_request.h"
#include "chat/chat_response.h"
#include "chat/chat_state.h"

namespace vorn_test {

// A state whose request command and mail address the test sets; it owns
// a plain ChatRequest and ChatResponse once initRequestResponse ran.
class TestState : public vorn::ChatState {
  public:
    std::string command;
    std::string mail;
    bool has_command = false;
    bool has_mail = false;
    vorn::ChatRequest* request = nullptr;
    vorn::ChatResponse* response = nullptr;

    ~TestState() override;
    void initRequestResponse(int recreate) override;
    void resetState() override;
    char* getRequestCommand() override { return has_command ? &command[0] : nullptr; }
    char* getMailAddress() override { return has_mail ? &mail[0] : nullptr; }
    vorn::ChatRequest* getRequest() override { return request; }
    vorn::ChatResponse* getResponse() override { return response; }

    // Sets name, addr and namaddr directly (no lookup).
    void setPeer(const char* name, const char* addr);
};

}  // namespace vorn_test

#endif
