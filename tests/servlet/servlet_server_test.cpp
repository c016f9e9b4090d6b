/*
 * Sends requests through the process-wide HTTP server and checks which servlet each one reaches. A
 * URI is matched to its longest mapped prefix, the prefix names a handler, and the handler's
 * factory builds a servlet for that one request; unmapped URIs go to the built-in default handler.
 * The test servlets report through the global seen, which has to be cleared between requests so
 * that old values cannot pass for new ones. A handler must be registered before a path can be
 * mapped to it.
 */
#include "servlet/servlet_server.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "servlet/servlet_fakes.h"
#include "servlet/servlet_modules.h"

using namespace vorn;
using vorn_test::FakeRequest;
using vorn_test::FakeResponse;

namespace {

std::string str(const VornString_Base& s) { return std::string(s.data(), s.length()); }

// What the servlets of the test handlers saw.
struct Seen {
    std::string handler;      // handler whose servlet ran
    std::string entry;        // doGet, doPost or service
    // Raised by the constructor and lowered by the destructor, so zero after a request means the
    // server kept no servlet.
    int alive = 0;            // servlets not yet destroyed
    int containerConfig = 0;  // built on an XServletConfig
    ServletContext* context = nullptr;
};
// A global, because a factory receives only a ServletConfig and its servlet has no other way back
// to the test.
Seen seen;

// Overrides doGet and doPost but leaves service inherited, so the recorded entry tells which of
// the two was called.
class RecordingServlet : public HttpServlet {
  public:
    RecordingServlet(ServletConfig* cfg, const char* name) : HttpServlet(cfg), name_(name) {
        ++seen.alive;
    }
    ~RecordingServlet() override { --seen.alive; }
    void doGet(HttpServletRequest&, HttpServletResponse&) override { record("doGet"); }
    void doPost(HttpServletRequest&, HttpServletResponse&) override { record("doPost"); }

  private:
    void record(const char* entry) {
        seen.handler = name_;
        seen.entry = entry;
        // The cast yields null for a missing config as well as for one of another type; both are
        // recorded as 0.
        seen.containerConfig = dynamic_cast<XServletConfig*>(config) != nullptr;
        seen.context = config ? config->getServletContext() : nullptr;
        // Thrown after the recording, so a test can still see that the servlet ran.
        if (seen.handler == "thrower") throw std::runtime_error("servlet failed");
    }
    // Points at one of the static name arrays below, so no copy is needed.
    const char* name_;
};

// Not an HTTP servlet: only the generic service can be called.
class PlainServlet : public GenericServlet {
  public:
    using GenericServlet::GenericServlet;
    void service(ServletRequest&, ServletResponse&) override {
        seen.handler = "plain";
        seen.entry = "service";
    }
};

// The name travels as a template argument because the factory signature has no room for it; each
// name thus gets a function of its own.
template <const char* Name>
std::unique_ptr<Servlet> recording(ServletConfig& config) {
    return std::unique_ptr<Servlet>(new RecordingServlet(&config, Name));
}
std::unique_ptr<Servlet> plain(ServletConfig& config) {
    return std::unique_ptr<Servlet>(new PlainServlet(&config));
}
std::unique_ptr<Servlet> nothing(ServletConfig&) { return nullptr; }

// Named arrays with static storage, since a string literal cannot be a template argument.
constexpr char kA[] = "a", kB[] = "b", kC[] = "c", kThrower[] = "thrower";

// The pair of nulls ends the table.
const servlet_handler first_handlers[] = {
    {"a", recording<kA>}, {"b", recording<kB>}, {"thrower", recording<kThrower>},
    {"plain", plain},     {"nothing", nothing}, {nullptr, nullptr},
};
// Its "a" builds a servlet that reports "c", so a lookup that wrongly picked this entry would show
// up in seen.
const servlet_handler second_handlers[] = {
    {"c", recording<kC>},
    {"a", recording<kC>},  // shadowed by the first module's "a"
    {nullptr, nullptr},
};
// The records are not const because tests link them through next.
servlet_module first_module = SERVLET_MODULE_RECORD("first", first_handlers);
servlet_module second_module = SERVLET_MODULE_RECORD("second", second_handlers);

class ServletServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        servlet_registry_reset_for_testing();
        // The records outlive each test, and some tests link them together or to a local record. A
        // link left behind would drag in the other module or point at a dead object.
        first_module.next = nullptr;
        second_module.next = nullptr;
        seen = Seen();
    }
    void TearDown() override { servlet_registry_reset_for_testing(); }

    // Runs one request through the process-wide server.
    void serve(const std::string& uri, const std::string& method = "GET") {
        // New fakes for each request, so res describes the latest one only and stays available for
        // checks after the call.
        req = FakeRequest();
        res = FakeResponse();
        req.uri = uri;
        req.method = method;
        getServletServer().service(req, res);
    }
    FakeRequest req;
    FakeResponse res;
};

// Asks for two signs: the heading in the body, and nowtime as the first header call. rfind with
// position 0 is a starts-with test, so the header's value is not compared.
bool reached_default_servlet(const FakeResponse& res) {
    return res.body.bytes.find("<h1>Hello World!</h1>") != std::string::npos &&
           !res.calls.empty() && res.calls[0].rfind("set nowtime=", 0) == 0;
}

TEST_F(ServletServerTest, OneHttpServerPerProcess) {
    ServletServer& one = getServletServer();
    ServletServer& two = getServletServer();
    EXPECT_EQ(&one, &two);
    VornString_Base name;
    one.getProtocolName(name);
    EXPECT_EQ(str(name), "http");
    EXPECT_NE(dynamic_cast<HttpServer*>(&one), nullptr);

    // The factory hands its caller a separate instance to own; the sharing comes from
    // getServletServer alone.
    std::unique_ptr<ServletServer> fresh = ServerFactory::createInstance();
    fresh->getProtocolName(name);
    EXPECT_EQ(str(name), "http");
    EXPECT_NE(fresh.get(), &one);
}

TEST_F(ServletServerTest, WithoutMappingsEveryUriAndMethodReachesTheDefaultHandler) {
    for (const char* uri : {"/a", "/b/c", "/", "/form"})
        for (const char* method : {"GET", "POST", "DELETE"}) {
            serve(uri, method);
            EXPECT_TRUE(reached_default_servlet(res)) << method << " " << uri;
        }
}

TEST_F(ServletServerTest, EveryMethodEntersThroughDoGetAndTheServletDiesAfterIt) {
    ASSERT_EQ(servlet_register_module(&first_module), 0);
    // The prefix "/" also covers "/x", the path requested below.
    ASSERT_EQ(servlet_map_path("/", "a"), 0);
    for (const char* method : {"GET", "POST", "PUT"}) {
        seen = Seen();
        serve("/x", method);
        EXPECT_EQ(seen.handler, "a") << method;
        // POST and PUT arrive at doGet too, although this servlet overrides doPost. A servlet that
        // cares about the method has to ask the request.
        EXPECT_EQ(seen.entry, "doGet") << method;
        EXPECT_EQ(seen.alive, 0);
        // The servlet was built on a container configuration of the server's context.
        EXPECT_EQ(seen.containerConfig, 1);
        EXPECT_EQ(seen.context, &dynamic_cast<HttpServer&>(getServletServer()).application);
    }
}

TEST_F(ServletServerTest, AThrowingServletIsDestroyedAndTheExceptionPassesOn) {
    ASSERT_EQ(servlet_register_module(&first_module), 0);
    ASSERT_EQ(servlet_map_path("/boom", "thrower"), 0);
    // The exception leaves service() unchanged, and the servlet is destroyed on the way out: alive
    // goes to 1 and back to 0.
    EXPECT_THROW(serve("/boom"), std::runtime_error);
    EXPECT_EQ(seen.handler, "thrower");
    EXPECT_EQ(seen.alive, 0);
}

TEST_F(ServletServerTest, PlainServletsGetTheirServiceAndNullServletsNothing) {
    ASSERT_EQ(servlet_register_module(&first_module), 0);
    ASSERT_EQ(servlet_map_path("/plain", "plain"), 0);
    ASSERT_EQ(servlet_map_path("/nothing", "nothing"), 0);
    // Not an HttpServlet, so the server falls back to the generic service instead of doGet.
    serve("/plain");
    EXPECT_EQ(seen.entry, "service");
    seen = Seen();
    serve("/nothing");
    // A factory that returns null ends the request quietly. The default servlet does not step in,
    // and the output is not even requested.
    EXPECT_EQ(seen.entry, "");
    EXPECT_EQ(res.outputRequested, 0);
    EXPECT_TRUE(res.calls.empty());
}

TEST_F(ServletServerTest, LongestMatchingPrefixChoosesTheHandler) {
    ASSERT_EQ(servlet_register_module(&first_module), 0);
    ASSERT_EQ(servlet_register_module(&second_module), 0);
    ASSERT_EQ(servlet_map_path("/form", "a"), 0);
    ASSERT_EQ(servlet_map_path("/form/deep", "b"), 0);
    ASSERT_EQ(servlet_map_path("/static/", "c"), 0);
    // A prefix matches only at a path boundary. "/form/deeper" goes past "/form/deep" with an "e",
    // so the shorter "/form" takes it. "/static/" includes its slash, so "/static" misses. "/Form"
    // shows that case counts.
    struct Case {
        const char* uri;
        const char* handler;  // "" for the default servlet
    } cases[] = {
        {"/form", "a"},        {"/form/", "a"},     {"/form/x", "a"},
        {"/formula", ""},      {"/form/deep", "b"}, {"/form/deep/1", "b"},
        {"/form/deeper", "a"}, {"/static/", "c"},   {"/static/x/y", "c"},
        {"/static", ""},       {"/", ""},           {"/other", ""},
        {"/Form", ""},
    };
    for (const Case& c : cases) {
        seen = Seen();
        serve(c.uri);
        EXPECT_EQ(seen.handler, c.handler) << c.uri;
        // An empty handler in seen could also mean that nothing ran, so the default servlet's own
        // output is checked as well.
        if (!*c.handler) {
            EXPECT_TRUE(reached_default_servlet(res)) << c.uri;
        }
    }
    // Mapping a prefix again replaces its handler.
    ASSERT_EQ(servlet_map_path("/form", "c"), 0);
    serve("/form/x");
    EXPECT_EQ(seen.handler, "c");
}

TEST_F(ServletServerTest, HandlersAreFoundBuiltInFirstThenInRegistrationOrder) {
    // The lookup returns the table entry itself, so comparing addresses tells which table it came
    // from.
    EXPECT_EQ(servlet_find_handler("default-handler"), &default_handlers[0]);
    EXPECT_EQ(servlet_find_handler("a"), nullptr);
    EXPECT_EQ(servlet_map_path("/x", "a"), -1);  // not registered yet
    // This handler exists, so the refusal is due to the prefix alone: first one without a leading
    // slash, then null.
    EXPECT_EQ(servlet_map_path("x", "default-handler"), -1);
    EXPECT_EQ(servlet_map_path(nullptr, "default-handler"), -1);

    // A chain registers as a whole; the first module's "a" wins.
    first_module.next = &second_module;
    ASSERT_EQ(servlet_register_module(&first_module), 0);
    ASSERT_EQ(servlet_register_module(&first_module), 0);  // again: no change
    EXPECT_EQ(servlet_find_handler("a"), &first_handlers[0]);
    // The second module was never passed to the register call; it came in through the next link of
    // the first.
    EXPECT_EQ(servlet_find_handler("c"), &second_handlers[0]);
    EXPECT_EQ(servlet_find_handler(nullptr), nullptr);
}

TEST_F(ServletServerTest, ForeignModuleRecordsAreRefusedWhole) {
    // Each record is a valid one with a single field changed, so a refusal can be traced to that
    // field.
    servlet_module wrong_magic = first_module;
    wrong_magic.magic = 0;
    servlet_module wrong_version = first_module;
    wrong_version.version = 1;
    servlet_module no_table = first_module;
    no_table.handlers = nullptr;
    for (servlet_module* bad : {&wrong_magic, &wrong_version, &no_table}) {
        EXPECT_EQ(servlet_register_module(bad), -1);
        EXPECT_EQ(servlet_find_handler("a"), nullptr);
    }
    // A bad record later in a chain refuses the good one before it as well.
    second_module.next = &wrong_magic;
    wrong_magic.next = nullptr;
    // The good record comes first here, yet "c" stays unknown: the whole chain has to pass before
    // any of it is registered.
    EXPECT_EQ(servlet_register_module(&second_module), -1);
    EXPECT_EQ(servlet_find_handler("c"), nullptr);
    EXPECT_EQ(servlet_register_module(nullptr), -1);
}

TEST_F(ServletServerTest, EmptyRegistryGivesNoOutput) {
    // The array is shared by the whole process and later tests need the built-in module, so it is
    // put back right after each request.
    servlet_module* saved = ap_prelinked_modules[0];
    ap_prelinked_modules[0] = nullptr;
    serve("/");
    ap_prelinked_modules[0] = saved;
    EXPECT_EQ(res.outputRequested, 0);
    EXPECT_TRUE(res.calls.empty());

    // A null handler table is passed over here, whereas servlet_register_module refuses such a
    // record.
    servlet_module empty = SERVLET_MODULE_RECORD("empty", nullptr);
    ap_prelinked_modules[0] = &empty;
    serve("/");
    ap_prelinked_modules[0] = saved;
    EXPECT_EQ(res.outputRequested, 0);
}

TEST_F(ServletServerTest, DispatchersIncludeNothingAndNamedOnesDoNothing) {
    HttpServer& server = dynamic_cast<HttpServer&>(getServletServer());
    std::unique_ptr<RequestDispatcher> d = server.application.getRequestDispatcher("/a");
    ServletDispatcher* sd = dynamic_cast<ServletDispatcher*>(d.get());
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(str(sd->path), "/a");
    EXPECT_EQ(sd->context, &server.application);
    // Uses the fixture's untouched req and res, so the checks at the end cover all three
    // dispatcher calls together.
    d->include(req, res);
    NamedDispatcher named(&server.application, "default-handler");
    named.forward(req, res);
    named.include(req, res);
    EXPECT_EQ(res.outputRequested, 0);
    EXPECT_TRUE(res.calls.empty());
}

TEST_F(ServletServerTest, InitializeDravRunsTheRegistrySetUpOnce) {
    initializeDrav();
    initializeDrav();
    // A count of 1 after two calls shows that the second did not run the set-up again.
    EXPECT_EQ(initializeDravRegistry_runs_for_testing(), 1);
}

TEST(DefaultModuleTest, RecordHoldsTheBuiltInHandler) {
    EXPECT_EQ(default_module.version, 19990320);
    EXPECT_EQ(default_module.minor_version, 16);
    EXPECT_EQ(default_module.module_index, -1);
    EXPECT_STREQ(default_module.name, "DefaultServlet");
    // Null because this module is linked in; one loaded from a shared object carries its handle
    // here.
    EXPECT_EQ(default_module.dynamic_load_handle, nullptr);
    EXPECT_EQ(default_module.next, nullptr);
    EXPECT_EQ(default_module.magic, 0x41503133u);
    EXPECT_EQ(default_module.handlers, default_handlers);
    EXPECT_STREQ(default_handlers[0].name, "default-handler");
    EXPECT_EQ(default_handlers[1].name, nullptr);
    EXPECT_EQ(default_handlers[1].factory, nullptr);
    EXPECT_EQ(ap_prelinked_modules[0], &default_module);
    // The module array ends with a null entry, as the handler table does.
    EXPECT_EQ(ap_prelinked_modules[1], nullptr);
}

}  // namespace
