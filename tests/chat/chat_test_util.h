// Shared fixtures of the chat suite: a test state with settable command and
// mail address, and a capture of the diagnostics written while it lives.
#ifndef VORN_TESTS_CHAT_TEST_UTIL_H
#define VORN_TESTS_CHAT_TEST_UTIL_H

#include <string>

#include "chat/chat_request.h"
#include "chat/chat_response.h"
#include "chat/chat_state.h"

namespace vorn_test {

// Routes msg_* output to a temporary file while it lives; text() reads it.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::string text() const;
    bool contains(const std::string& what) const { return text().find(what) != std::string::npos; }
    int count(const std::string& what) const;

  private:
    int fd_;
    int saved_fd_;
    int saved_verbose_;
};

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
