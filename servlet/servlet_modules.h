// Deployable servlets: loading servlet modules from shared objects and
// mapping URI path prefixes to handlers, from two parameters that a service
// program (xasd) registers in its tables. Runs at start-up, before requests
// are served, in the one thread of the process.
//
// A servlet module is a shared object that exports a servlet_module record
// (servlet_server.h) under the C name vorn_servlet_module, for instance
//
//   extern "C" {
//   vorn::servlet_module vorn_servlet_module =
//       SERVLET_MODULE_RECORD("formapp", formapp_handlers);
//   }
//
// It is built without linking vornserver: its references to the library
// are bound to the copy the loading program already has.
#ifndef VORN_SERVLET_SERVLET_MODULES_H
#define VORN_SERVLET_SERVLET_MODULES_H

#include "core/vornstring.h"
#include "servlet/servlet_server.h"

namespace vorn {

#define SERVLET_MODULE_SYMBOL "vorn_servlet_module"

// Shared objects to load, separated by commas or white space.
#define VAR_XASD_SERVLET_MODULES "xasd_servlet_modules"
#define DEF_XASD_SERVLET_MODULES ""
extern char* var_xasd_servlet_modules;

// Path mappings, "prefix=handler" entries separated by commas or white
// space (blanks around "=" are allowed), e.g. "/form=formapp, /a/b = x".
// URIs no mapping claims go to the built-in "default-handler".
#define VAR_XASD_SERVLET_MAPPINGS "xasd_servlet_mappings"
#define DEF_XASD_SERVLET_MAPPINGS ""
extern char* var_xasd_servlet_mappings;

// Loads the shared object at path and registers the module it exports, with
// its dlopen handle recorded. Returns the module; null when it cannot be
// loaded, exports no module, or the record is not of this interface, with
// the reason in `reason` (the object is unloaded again then).
servlet_module* servlet_load_module(const char* path, VornString_Base& reason);

// Loads each module of the list (syntax of xasd_servlet_modules). 0, or -1
// at the first failure with the reason naming the object.
int servlet_load_modules(const char* list, VornString_Base& reason);

// Applies the mappings of the list (syntax of xasd_servlet_mappings). 0, or
// -1 at the first bad entry or unknown handler, with the reason.
int servlet_map_paths(const char* list, VornString_Base& reason);

// Loads var_xasd_servlet_modules, then applies var_xasd_servlet_mappings.
// A failure is fatal, with a message that names the parameter.
void servlet_modules_configure();

}  // namespace vorn

#endif
