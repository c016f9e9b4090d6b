// Lookup tables over the password and group databases, type "unix".
#ifndef VORN_CONFIG_DICT_UNIX_H
#define VORN_CONFIG_DICT_UNIX_H

#include "config/dict.h"

namespace vorn {

#define DICT_TYPE_UNIX "unix"

DICT* dict_unix_open(const char* dict_name, int open_flags, int dict_flags);

}  // namespace vorn

#endif
