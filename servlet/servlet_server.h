// The servlet container: the process-wide servlet server that the XAS
// dispatch hands every request to, its application context, the
// dispatchers, and the registry of servlet modules whose handlers build the
// servlet answering a request. The registry is filled at start-up (by the
// service program or from shared objects, see servlet_modules.h) while the
// process has one thread; it is read-only once requests are served.
#ifndef VORN_SERVLET_SERVLET_SERVER_H
#define VORN_SERVLET_SERVLET_SERVER_H

#include <cstdint>
#include <memory>

#include "core/vornstring.h"
#include "oster/logger.h"
#include "servlet/servlet.h"

namespace vorn {

// ------------------------------------------------------------- registry

// A named factory of servlets; the servlet is owned by the caller.
struct servlet_handler {
    const char* name;
    std::unique_ptr<Servlet> (*factory)(ServletConfig& config);
};

#define SERVLET_MODULE_VERSION 19990320
#define SERVLET_MODULE_MINOR_VERSION 16
#define SERVLET_MODULE_MAGIC 0x41503133u  // "AP13"

// A module: a table of handlers ended by a record with a null name. A module
// may chain further modules through `next`; registering it registers those
// too. `dynamic_load_handle` is the dlopen handle of a loaded module.
struct servlet_module {
    int32_t version;
    int32_t minor_version;
    int32_t module_index;
    const char* name;
    void* dynamic_load_handle;
    servlet_module* next;
    uint32_t magic;
    const servlet_handler* handlers;
};

// Initialiser of a module record with this interface's version and magic.
#define SERVLET_MODULE_RECORD(name, handlers)                                               \
    {                                                                                       \
        SERVLET_MODULE_VERSION, SERVLET_MODULE_MINOR_VERSION, -1, (name), nullptr, nullptr, \
            SERVLET_MODULE_MAGIC, (handlers)                                                \
    }

// The built-in module "DefaultServlet" with the one handler
// "default-handler", and the null-terminated list of built-in modules.
extern const servlet_handler default_handlers[];
extern servlet_module default_module;
extern servlet_module* ap_prelinked_modules[];

// A new DefaultServlet on config.
std::unique_ptr<Servlet> default_handler(ServletConfig& config);

// Adds a module (and the modules chained after it) to the registry, after
// the built-in ones. A module already registered is not added again.
// Returns 0, or -1 (registry unchanged) when the record lacks the version or
// magic of this interface or has no handler table.
int servlet_register_module(servlet_module* module);

// The handler of that name: built-in modules first, then the registered
// ones in the order registered; null when there is none.
const servlet_handler* servlet_find_handler(const char* name);

// Maps a path prefix to the handler of that name. A request whose URI path
// is the prefix, or continues it with a "/" (so "/form" serves "/form" and
// "/form/x" but not "/formula"; a prefix ending in "/" matches whatever
// follows), goes to that handler; the longest matching prefix wins.
// Mapping a prefix again replaces its handler. Returns 0; -1 (nothing
// changed) when the prefix does not start with "/" or no handler has that
// name.
int servlet_map_path(const char* prefix, const char* handlerName);

// The handler for a request URI: the longest mapped prefix, else the first
// handler of the first built-in module (what serves every request when
// nothing is mapped); null when that module has no handler table. The URI
// is matched as given (no percent-decoding).
const servlet_handler* servlet_handler_for_uri(const VornString_Base& uri);

// Forgets registered modules and mappings (built-in modules stay); loaded
// shared objects stay loaded.
void servlet_registry_reset_for_testing();

// -------------------------------------------------------------- servers

class Server {
  public:
    virtual ~Server();
    virtual void getProtocolName(VornString_Base& out) = 0;

    static Logger& log;  // the global logger; the library does not use it
};

class ServletServer : public Server {
  public:
    virtual void service(HttpServletRequest& request, HttpServletResponse& response) = 0;
};

// The servlet context of the server: every path gets a ServletDispatcher.
class Application : public ServletContext {
  public:
    ~Application() override;
    std::unique_ptr<RequestDispatcher> getRequestDispatcher(const VornString_Base& path) override;
};

class HttpServer : public ServletServer {
  public:
    VornString_Base protocolName;
    Application application;

    ~HttpServer() override;
    void getProtocolName(VornString_Base& out) override;
    // Dispatches on the request URI (blanks and "?" percent-encoded) and
    // forwards; the dispatcher is destroyed also when the servlet throws.
    void service(HttpServletRequest& request, HttpServletResponse& response) override;
};

// Builds the servlet of the handler for `path` on a fresh XServletConfig,
// calls its doGet whatever the method (a servlet that is not an
// HttpServlet: its service), and destroys it (also when it throws; init and
// destroy are not called). Without a handler or servlet nothing happens, so
// the exchange ends without output.
class ServletDispatcher : public RequestDispatcher {
  public:
    ServletContext* context;  // not owned
    VornString_Base path;

    ServletDispatcher(ServletContext* ctx, const VornString_Base& p) : context(ctx), path(p) {}
    ~ServletDispatcher() override;
    void forward(HttpServletRequest& request, HttpServletResponse& response) override;
    void include(HttpServletRequest& request, HttpServletResponse& response) override;  // nothing
};

// Forward and include do nothing; nothing in the library creates one.
class NamedDispatcher : public RequestDispatcher {
  public:
    ServletContext* context;  // not owned
    VornString_Base name;

    NamedDispatcher(ServletContext* ctx, const VornString_Base& n) : context(ctx), name(n) {}
    ~NamedDispatcher() override;
    void forward(HttpServletRequest& request, HttpServletResponse& response) override;
    void include(HttpServletRequest& request, HttpServletResponse& response) override;
};

class ServerFactory {
  public:
    // A new HttpServer with the protocol name "http".
    static std::unique_ptr<ServletServer> createInstance();
};

// The process-wide server, created on the first call (thread-safe) and
// destroyed at process exit.
ServletServer& getServletServer();

// Runs initializeDravRegistry once (a plain flag: not safe against
// concurrent first calls); the registry itself is static data.
void initializeDrav();
void initializeDravRegistry();
// How often initializeDravRegistry has run.
int initializeDravRegistry_runs_for_testing();

}  // namespace vorn

#endif
