// Lookup tables over the process environment, type "environ".
#ifndef VORN_CONFIG_DICT_ENV_H
#define VORN_CONFIG_DICT_ENV_H

#include "config/dict.h"

namespace vorn {

#define DICT_TYPE_ENVIRON "environ"

DICT* dict_env_open(const char* dict_name, int open_flags, int dict_flags);

}  // namespace vorn

#endif
