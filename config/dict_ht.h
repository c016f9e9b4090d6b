// The "internal" table type: a DICT over an in-memory HTABLE. The parameter
// dictionary "mail_dict" is one of these. Supports lookup, update and close;
// delete and sequence keep the fatal defaults.
#ifndef VORN_CONFIG_DICT_HT_H
#define VORN_CONFIG_DICT_HT_H

#include "config/dict.h"
#include "util/htable.h"

namespace vorn {

#define DICT_TYPE_HT "internal"

// Wraps `table` (which the DICT then owns). Keys and values entered by update
// are heap copies; `release` frees a value on update of an existing key and
// on close. A null `release` means the table does not own its values: they
// are neither freed on replacement nor on close.
DICT* dict_ht_open(const char* dict_name, HTABLE* table, void (*release)(char*));

}  // namespace vorn

#endif
