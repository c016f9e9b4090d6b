// Set-id guards for the environment.

#include "util/safe.h"

#include <stdlib.h>
#include <unistd.h>

namespace vorn {

int unsafe() { return geteuid() != getuid() || getegid() != getgid(); }

char* safe_getenv(const char* name) { return unsafe() ? nullptr : getenv(name); }

}  // namespace vorn
