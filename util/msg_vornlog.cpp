// Binding of the diagnostics to the base library's logger: the only place
// in util/ that talks to it.
#include "util/msg.h"

#include <cstring>
#include <unistd.h>

namespace vorn {

// Until the base library's logger is available the logger route writes the
// bare text to stderr.
void msg_logger_write(int, const char* text) {
    writen(STDERR_FILENO, text, (unsigned)strlen(text));
    writen(STDERR_FILENO, "\n", 1);
}

void initVornlog(const char*) {
    msg_log_opened = 1;
    msg_verbose = 0;
}

void initVornlogDebug(const char*) {
    msg_log_opened = 1;
    msg_verbose = 1;
}

}  // namespace vorn
