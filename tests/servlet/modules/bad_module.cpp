// A shared object that exports a module record of another interface (wrong
// magic): loading it must fail.
#include "servlet/servlet_server.h"

namespace {
const vorn::servlet_handler no_handlers[] = {{nullptr, nullptr}};
}

extern "C" {
vorn::servlet_module vorn_servlet_module = {SERVLET_MODULE_VERSION,
                                            SERVLET_MODULE_MINOR_VERSION,
                                            -1,
                                            "bad",
                                            nullptr,
                                            nullptr,
                                            0x12345678u,
                                            no_handlers};
}
