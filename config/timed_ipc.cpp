#include "config/timed_ipc.h"

#include "config/mail_params.h"
#include "util/msg.h"

namespace vorn {

void timed_ipc_setup(VSTREAM* stream) {
    // The parameter is at least 1 once read, so 0 means it never was.
    if (var_ipc_timeout == 0)
        msg_panic(
            "timed_ipc_setup: bad ipc_timeout 0 (the parameter set is not read: call "
            "mail_params_init first)");
    if (var_ipc_timeout < 0) msg_panic("timed_ipc_setup: bad ipc_timeout %d", var_ipc_timeout);
    vstream_control(stream, VSTREAM_CTL_TIMEOUT, var_ipc_timeout, VSTREAM_CTL_END);
}

}  // namespace vorn
