/*
 * Turns two start-up strings into a filled servlet registry. servlet_modules_configure first has
 * the listed shared objects opened and their exported records handed to servlet_register_module,
 * then splits the mapping string and passes prefix and handler name pairs to servlet_map_path.
 * That order matters, since a mapping can name a handler that a module has just brought in. Errors
 * travel up as -1 or null with text in the caller's reason, and the configure step turns them into
 * a fatal exit.
 */
#include "servlet/servlet_modules.h"

#include <dlfcn.h>

#include <string>
#include <vector>

#include "util/msg.h"

namespace vorn {

char* var_xasd_servlet_modules;
char* var_xasd_servlet_mappings;

namespace {

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Words separated by commas and white space; with split_equals, every "="
// is a word of its own.
std::vector<std::string> words(const char* list, bool split_equals) {
    std::vector<std::string> out;
    std::string word;
    // The closing NUL is treated like a separator, which flushes the last word before the loop
    // ends; a null list reads as an empty one.
    for (const char* p = list ? list : "";; ++p) {
        const bool end = *p == 0;
        if (end || is_separator(*p) || (split_equals && *p == '=')) {
            if (!word.empty()) out.push_back(word);
            word.clear();
            if (end) break;
            if (*p == '=') out.push_back("=");
        } else {
            word += *p;
        }
    }
    return out;
}

}  // namespace

servlet_module* servlet_load_module(const char* path, VornString_Base& reason) {
    reason.clear();
    // RTLD_NOW makes an unresolved function reference fail here instead of in the middle of a
    // request.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        reason = why ? why : "cannot load";
        return nullptr;
    }
    servlet_module* module = static_cast<servlet_module*>(dlsym(handle, SERVLET_MODULE_SYMBOL));
    if (!module) {
        reason = path;
        reason.append(": exports no " SERVLET_MODULE_SYMBOL);
        dlclose(handle);
        return nullptr;
    }
    if (module->dynamic_load_handle == nullptr) module->dynamic_load_handle = handle;
    if (servlet_register_module(module) != 0) {
        reason = path;
        reason.append(": not a servlet module of this interface (version, magic or handlers)");
        // The record lies inside the shared object, so it must be written before dlclose can unmap
        // it.
        module->dynamic_load_handle = nullptr;
        dlclose(handle);
        return nullptr;
    }
    return module;
}

int servlet_load_modules(const char* list, VornString_Base& reason) {
    // Modules loaded before a failing one stay registered.
    for (const std::string& path : words(list, false))
        if (!servlet_load_module(path.c_str(), reason)) return -1;
    return 0;
}

int servlet_map_paths(const char* list, VornString_Base& reason) {
    const std::vector<std::string> w = words(list, true);
    // An entry takes three words: "/form=formapp, /a/b = x" becomes "/form", "=", "formapp",
    // "/a/b", "=", "x", read at i = 0 and i = 3.
    for (size_t i = 0; i < w.size(); i += 3) {
        if (i + 2 >= w.size() || w[i] == "=" || w[i + 1] != "=" || w[i + 2] == "=") {
            reason = "bad mapping at \"";
            reason.append(w[i].c_str());
            reason.append("\": expected prefix=handler");
            return -1;
        }
        const std::string& prefix = w[i];
        const std::string& handler = w[i + 2];
        if (prefix[0] != '/') {
            reason = "path prefix \"";
            reason.append(prefix.c_str());
            reason.append("\" does not start with \"/\"");
            return -1;
        }
        if (servlet_map_path(prefix.c_str(), handler.c_str()) != 0) {
            reason = "unknown servlet handler \"";
            reason.append(handler.c_str());
            reason.append("\" for \"");
            reason.append(prefix.c_str());
            reason.append("\"");
            return -1;
        }
    }
    return 0;
}

void servlet_modules_configure() {
    VornString_Base reason;
    if (servlet_load_modules(var_xasd_servlet_modules, reason) != 0)
        msg_fatal("%s: cannot load servlet module: %s", VAR_XASD_SERVLET_MODULES, reason.c_str());
    if (servlet_map_paths(var_xasd_servlet_mappings, reason) != 0)
        msg_fatal("%s: %s", VAR_XASD_SERVLET_MAPPINGS, reason.c_str());
}

}  // namespace vorn
