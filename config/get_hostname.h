// The system's own host name, validated once and cached for the process.
//
// Any process may call it; a name the system gives that is not a valid host
// name ends the process.
#ifndef VORN_CONFIG_GET_HOSTNAME_H
#define VORN_CONFIG_GET_HOSTNAME_H

namespace vorn {

// The host name (owned by this module, valid for the process's life).
// gethostname() failure or an invalid name: fatal.
const char* get_hostname();

}  // namespace vorn

#endif
