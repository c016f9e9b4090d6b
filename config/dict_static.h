// Lookup tables over one value for every key, type "static".
#ifndef VORN_CONFIG_DICT_STATIC_H
#define VORN_CONFIG_DICT_STATIC_H

#include "config/dict.h"

namespace vorn {

#define DICT_TYPE_STATIC "static"

DICT* dict_static_open(const char* dict_name, int open_flags, int dict_flags);

}  // namespace vorn

#endif
