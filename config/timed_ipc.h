// I/O timeout for streams between local processes, from the ipc_timeout
// parameter. Any process that has read its configuration may call it.
#ifndef VORN_CONFIG_TIMED_IPC_H
#define VORN_CONFIG_TIMED_IPC_H

#include "util/vstream.h"

namespace vorn {

// Sets the stream timeout to var_ipc_timeout; a value below 1 panics.
void timed_ipc_setup(VSTREAM* stream);

}  // namespace vorn

#endif
