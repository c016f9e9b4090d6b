// Binding of the diagnostics to the base library's logger: the only place
// in util/ that talks to it.
#include "core/vornstring.h"
#include "oster/logger.h"
#include "util/msg.h"

namespace vorn {

void msg_logger_write(int level, const char* text) { _flog.log(level, text, nullptr, -1); }

// A properties file that cannot be read would leave a logger that writes
// nothing; the current route is kept then, so no message is lost.
static int msg_logger_open(const char* myname, const char* path) {
    VornString_Base name(path);
    if (PropertyConfigurator::doConfigure(name, Logger::getDefaultHierarchy()) != 0) {
        msg_warn("%s: cannot load logging properties %s", myname, path);
        return -1;
    }
    msg_log_opened = 1;
    return 0;
}

void initVornlog(const char* path) {
    if (msg_logger_open("initVornlog", path) == 0)
        msg_verbose = _flog.isEnabledFor(MSG_LEVEL_DEBUG) ? 1 : 0;
}

void initVornlogDebug(const char* path) {
    if (msg_logger_open("initVornlogDebug", path) == 0) {
        _flog.enableLogLevel(MSG_LEVEL_DEBUG);
        msg_verbose = 1;
    }
}

}  // namespace vorn
