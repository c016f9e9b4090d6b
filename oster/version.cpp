// Version texts, fixed when the library is built.
#include "oster/version.h"

#ifndef VORN_VERSION_TEXT
#define VORN_VERSION_TEXT "0.0.0"
#endif
#ifndef VORN_COMPILER_TEXT
#define VORN_COMPILER_TEXT "unknown compiler"
#endif

namespace vorn {

const char* const var_server_version = VORN_VERSION_TEXT;
const char* const var_server_build_info =
    "vornserver " VORN_VERSION_TEXT " built " __DATE__ " " __TIME__ " with " VORN_COMPILER_TEXT;

}  // namespace vorn
