// Lookup tables over network blocks from a text file, type "cidr".
#ifndef VORN_CONFIG_DICT_CIDR_H
#define VORN_CONFIG_DICT_CIDR_H

#include "config/dict.h"

namespace vorn {

#define DICT_TYPE_CIDR "cidr"

DICT* dict_cidr_open(const char* dict_name, int open_flags, int dict_flags);

}  // namespace vorn

#endif
