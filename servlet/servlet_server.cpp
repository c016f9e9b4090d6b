/*
 * Answers servlet requests by looking up a factory for the URI and running a servlet made for that
 * one request. HttpServer::service asks its Application for a dispatcher on the URI; the
 * ServletDispatcher finds the handler in the path mappings, builds the servlet and enters it.
 * Registration and mapping fill two unlocked vectors, so they have to be finished before threads
 * serve requests, and a module must be registered before a path can be mapped to its handler. The
 * server object is made once under call_once and deleted by an exit function.
 */
#include "servlet/servlet_server.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "servlet/default_servlet.h"

namespace vorn {

// ------------------------------------------------------------- registry

const servlet_handler default_handlers[] = {
    {"default-handler", default_handler},
    {nullptr, nullptr},
};

servlet_module default_module = SERVLET_MODULE_RECORD("DefaultServlet", default_handlers);

servlet_module* ap_prelinked_modules[] = {&default_module, nullptr};

std::unique_ptr<Servlet> default_handler(ServletConfig& config) {
    return std::unique_ptr<Servlet>(new DefaultServlet(&config));
}

namespace {

struct PathMapping {
    std::string prefix;
    const servlet_handler* handler;
};

// Start-up data: written before requests are served, read-only after.
std::vector<servlet_module*>& registered_modules() {
    static std::vector<servlet_module*> modules;
    return modules;
}

std::vector<PathMapping>& path_mappings() {
    static std::vector<PathMapping> mappings;
    return mappings;
}

// Compares record addresses, not names, so two modules that share a name can both be registered;
// lookup then finds the earlier one first.
bool is_registered(const servlet_module* module) {
    for (servlet_module** p = ap_prelinked_modules; *p; ++p)
        if (*p == module) return true;
    for (servlet_module* m : registered_modules())
        if (m == module) return true;
    return false;
}

bool valid_module(const servlet_module* m) {
    return m->version == SERVLET_MODULE_VERSION && m->magic == SERVLET_MODULE_MAGIC &&
           m->handlers != nullptr;
}

const servlet_handler* find_in(const servlet_module* module, const char* name) {
    if (!module->handlers) return nullptr;
    for (const servlet_handler* h = module->handlers; h->name; ++h)
        if (std::strcmp(h->name, name) == 0) return h;
    return nullptr;
}

// The prefix must not be empty because back() is called on it; servlet_map_path guarantees that by
// insisting on a leading "/".
bool prefix_matches(const std::string& prefix, const char* uri, size_t uriLength) {
    if (uriLength < prefix.size() || std::memcmp(uri, prefix.data(), prefix.size()) != 0)
        return false;
    // With prefix "/form", URI "/form/x" has "/" at index 5 and matches, while "/formula" has "u"
    // there and does not.
    return uriLength == prefix.size() || prefix.back() == '/' || uri[prefix.size()] == '/';
}

int drav_initialised;
// Counts direct calls of initializeDravRegistry too, not just the one made through initializeDrav.
int drav_registry_runs;

}  // namespace

int servlet_register_module(servlet_module* module) {
    // The whole chain is checked before anything is added, so a bad record
    // leaves the registry as it was.
    for (servlet_module* m = module; m; m = m->next)
        if (!valid_module(m)) return -1;
    // A null module passes the loop above without a single check, so it is refused here.
    if (!module) return -1;
    // Testing record by record lets a chain that is partly registered add just its new members.
    for (servlet_module* m = module; m; m = m->next)
        if (!is_registered(m)) registered_modules().push_back(m);
    return 0;
}

const servlet_handler* servlet_find_handler(const char* name) {
    if (!name) return nullptr;
    for (servlet_module** p = ap_prelinked_modules; *p; ++p)
        if (const servlet_handler* h = find_in(*p, name)) return h;
    for (servlet_module* m : registered_modules())
        if (const servlet_handler* h = find_in(m, name)) return h;
    return nullptr;
}

int servlet_map_path(const char* prefix, const char* handlerName) {
    if (!prefix || prefix[0] != '/') return -1;
    // The name is resolved now and the pointer kept, so modules registered later do not alter an
    // existing mapping.
    const servlet_handler* handler = servlet_find_handler(handlerName);
    if (!handler) return -1;
    for (PathMapping& m : path_mappings())
        if (m.prefix == prefix) {
            m.handler = handler;
            return 0;
        }
    path_mappings().push_back(PathMapping{prefix, handler});
    return 0;
}

const servlet_handler* servlet_handler_for_uri(const VornString_Base& uri) {
    const PathMapping* best = nullptr;
    // Stored prefixes are distinct, so two matches cannot tie in length: for "/a/b/c" with "/a"
    // and "/a/b" mapped, "/a/b" wins whichever was mapped first.
    for (const PathMapping& m : path_mappings())
        if (prefix_matches(m.prefix, uri.data(), static_cast<size_t>(uri.length())) &&
            (!best || m.prefix.size() > best->prefix.size()))
            best = &m;
    if (best) return best->handler;
    const servlet_module* first = ap_prelinked_modules[0];
    if (!first || !first->handlers || !first->handlers->name) return nullptr;
    return first->handlers;
}

void servlet_registry_reset_for_testing() {
    registered_modules().clear();
    path_mappings().clear();
}

// -------------------------------------------------------------- servers

Logger& Server::log = _flog;

Server::~Server() = default;

Application::~Application() = default;

std::unique_ptr<RequestDispatcher> Application::getRequestDispatcher(const VornString_Base& path) {
    return std::unique_ptr<RequestDispatcher>(new ServletDispatcher(this, path));
}

HttpServer::~HttpServer() = default;

void HttpServer::getProtocolName(VornString_Base& out) { out = protocolName; }

void HttpServer::service(HttpServletRequest& request, HttpServletResponse& response) {
    VornString_Base uri;
    request.getRequestURI(uri);
    std::unique_ptr<RequestDispatcher> dispatcher = application.getRequestDispatcher(uri);
    dispatcher->forward(request, response);
}

ServletDispatcher::~ServletDispatcher() = default;

void ServletDispatcher::forward(HttpServletRequest& request, HttpServletResponse& response) {
    const servlet_handler* handler = servlet_handler_for_uri(path);
    if (!handler || !handler->factory) return;
    // Declared before the servlet so that it outlives it: locals are destroyed in reverse order,
    // and the servlet was built on this config.
    XServletConfig config(context);
    std::unique_ptr<Servlet> servlet = handler->factory(config);
    if (!servlet) return;
    // HTTP servlets are entered through doGet whatever the method; any other
    // servlet has only its generic service.
    if (HttpServlet* http = dynamic_cast<HttpServlet*>(servlet.get()))
        http->doGet(request, response);
    else
        servlet->service(request, response);
}

void ServletDispatcher::include(HttpServletRequest&, HttpServletResponse&) {}

NamedDispatcher::~NamedDispatcher() = default;

void NamedDispatcher::forward(HttpServletRequest&, HttpServletResponse&) {}

void NamedDispatcher::include(HttpServletRequest&, HttpServletResponse&) {}

std::unique_ptr<ServletServer> ServerFactory::createInstance() {
    // Held as HttpServer until protocolName is set, since the base type has no such member.
    std::unique_ptr<HttpServer> server(new HttpServer);
    server->protocolName = "http";
    return std::unique_ptr<ServletServer>(server.release());
}

namespace {

ServletServer* the_server;

void destroy_the_server() {
    delete the_server;
    the_server = nullptr;
}

}  // namespace

ServletServer& getServletServer() {
    static std::once_flag once;
    // Concurrent first callers wait here until the_server is set; if creation throws, the flag
    // stays open and the next call tries again.
    std::call_once(once, [] {
        the_server = ServerFactory::createInstance().release();
        std::atexit(destroy_the_server);
    });
    return *the_server;
}

void initializeDrav() {
    if (drav_initialised) return;
    initializeDravRegistry();
    drav_initialised = 1;
}

void initializeDravRegistry() { ++drav_registry_runs; }

int initializeDravRegistry_runs_for_testing() { return drav_registry_runs; }

}  // namespace vorn
