// Tracing wrapper around any table: every operation is passed to the wrapped
// table and logged with msg_info. Closing the wrapper closes the wrapped table.
// Open functions return dict_debug(table) when DICT_FLAG_DEBUG is set.
#ifndef VORN_CONFIG_DICT_DEBUG_H
#define VORN_CONFIG_DICT_DEBUG_H

#include "config/dict.h"

namespace vorn {

// A new DICT with the type, name and flags of `dict` that owns `dict`.
DICT* dict_debug(DICT* dict);

}  // namespace vorn

#endif
