/*
 * Covers loading servlet modules from shared objects, parsing prefix=handler lists, and the
 * configuration step that joins the two. All of it acts on process-wide state: the handler
 * registry, the shared server and two configuration pointers. The fixture therefore resets the
 * registry on both sides of a test and clears the pointers afterwards. Direct calls report failure
 * through their result and a reason text, while servlet_modules_configure ends the process, so its
 * failures are checked in death tests.
 */
#include "servlet/servlet_modules.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "common/msg_regex.h"
#include "servlet/servlet_fakes.h"

using namespace vorn;
using vorn_test::FakeRequest;
using vorn_test::FakeResponse;
using vorn_test::msg_only;

namespace {

std::string str(const VornString_Base& s) { return std::string(s.data(), s.length()); }

class ServletModulesTest : public ::testing::Test {
  protected:
    void SetUp() override { servlet_registry_reset_for_testing(); }
    void TearDown() override {
        servlet_registry_reset_for_testing();
        // The pointers are aimed at buffers of strings local to a test body, which are gone once
        // that body returns. Clearing them keeps a later test from reading freed memory.
        var_xasd_servlet_modules = nullptr;
        var_xasd_servlet_mappings = nullptr;
    }
};

TEST_F(ServletModulesTest, LoadsTheExampleModuleWithItsHandle) {
    // Starts non-empty so that the empty() check below proves a successful load clears the text.
    VornString_Base reason("stale");
    servlet_module* module = servlet_load_module(FORMAPP_MODULE, reason);
    ASSERT_NE(module, nullptr) << reason.c_str();
    EXPECT_TRUE(reason.empty());
    EXPECT_STREQ(module->name, "formapp");
    EXPECT_NE(module->dynamic_load_handle, nullptr);
    // The returned record is the object inside the shared library, not a copy, so dlsym on the
    // stored handle must give the same address.
    EXPECT_EQ(module, dlsym(module->dynamic_load_handle, SERVLET_MODULE_SYMBOL));
    // Loading also registers: nothing here calls servlet_register_module, yet the handler can be
    // found.
    EXPECT_NE(servlet_find_handler("formapp"), nullptr);
}

TEST_F(ServletModulesTest, RefusesWhatIsNotAModule) {
    // The cases fail at successive stages: the file cannot be opened, the library lacks the
    // symbol, the record itself is refused. The first text ends in the dynamic loader's own
    // wording.
    struct Case {
        const char* path;
        std::string reason;
    } cases[] = {
        {"/nonexistent/x.so",
         "/nonexistent/x.so: cannot open shared object file: No such file or directory"},
        {OSTER_LIBRARY, std::string(OSTER_LIBRARY) + ": exports no vorn_servlet_module"},
        {BAD_MODULE, std::string(BAD_MODULE) +
                         ": not a servlet module of this interface (version, magic or handlers)"},
    };
    for (const Case& c : cases) {
        VornString_Base reason;
        EXPECT_EQ(servlet_load_module(c.path, reason), nullptr) << c.path;
        EXPECT_EQ(str(reason), c.reason);
    }
    EXPECT_EQ(servlet_find_handler("bad"), nullptr);
}

TEST_F(ServletModulesTest, MappingListsAcceptCommasBlanksAndLines) {
    VornString_Base reason;
    // Four entries, parted by a comma with a blank, a newline with blanks, and a bare comma, with
    // blanks on either side of the equals sign.
    const std::string list = std::string("/form=default-handler, /a = default-handler\n") +
                             "  /b/c =default-handler,/d= default-handler";
    ASSERT_EQ(servlet_map_paths(list.c_str(), reason), 0) << reason.c_str();
    // An empty list and a null one both succeed with nothing to map.
    EXPECT_EQ(servlet_map_paths("", reason), 0);
    EXPECT_EQ(servlet_map_paths(nullptr, reason), 0);
}

TEST_F(ServletModulesTest, BadMappingsNameTheEntry) {
    // The reason quotes the prefix of the failing entry, not the whole list: "/ok=default-handler,
    // /b" reports "/b". With an empty prefix the equals sign is quoted instead. The last two cases
    // are well formed and fail only when the mapping is made.
    struct Case {
        const char* list;
        const char* reason;
    } cases[] = {
        {"/a", "bad mapping at \"/a\": expected prefix=handler"},
        {"/a=", "bad mapping at \"/a\": expected prefix=handler"},
        {"=x", "bad mapping at \"=\": expected prefix=handler"},
        {"/a default-handler", "bad mapping at \"/a\": expected prefix=handler"},
        {"/a==default-handler", "bad mapping at \"/a\": expected prefix=handler"},
        {"/ok=default-handler, /b", "bad mapping at \"/b\": expected prefix=handler"},
        {"a=default-handler", "path prefix \"a\" does not start with \"/\""},
        {"/x=nope", "unknown servlet handler \"nope\" for \"/x\""},
    };
    for (const Case& c : cases) {
        VornString_Base reason;
        EXPECT_EQ(servlet_map_paths(c.list, reason), -1) << c.list;
        EXPECT_EQ(str(reason), c.reason) << c.list;
    }
}

TEST_F(ServletModulesTest, ConfiguredModuleServesItsMappedPrefix) {
    // Both strings must outlive the configure call, because the parameters hold bare pointers into
    // them.
    std::string modules = FORMAPP_MODULE;
    std::string mappings = "/form = formapp";
    var_xasd_servlet_modules = &modules[0];
    var_xasd_servlet_mappings = &mappings[0];
    servlet_modules_configure();

    // GET: the form, posting back to the escaped URI.
    FakeRequest get;
    // The quote must come back as &quot;, or it would end the action attribute early.
    get.uri = "/form/\"x";
    FakeResponse page;
    getServletServer().service(get, page);
    EXPECT_EQ(page.contentType, "text/html; charset=UTF-8");
    EXPECT_NE(page.body.bytes.find("<form method=\"post\" action=\"/form/&quot;x\" "
                                   "accept-charset=\"UTF-8\">"),
              std::string::npos)
        << page.body.bytes;
    EXPECT_NE(page.body.bytes.find("name=\"comment\""), std::string::npos);

    // POST: every field, names sorted, values in order, escaped.
    FakeRequest post;
    post.uri = "/form";
    // Given in lower case, and still to be answered as a POST.
    post.method = "post";
    post.parameters = {{"name", {"<b>Zo\xC3\xAB</b>"}}, {"colour", {"red", "a&b"}}};
    FakeResponse answer;
    getServletServer().service(post, answer);
    EXPECT_EQ(answer.contentType, "text/html; charset=UTF-8");
    const std::string& body = answer.body.bytes;
    EXPECT_NE(body.find("<tr><th>colour</th><td>red</td></tr>\r\n"
                        "<tr><th>colour</th><td>a&amp;b</td></tr>\r\n"
                        "<tr><th>name</th><td>&lt;b&gt;Zo\xC3\xAB&lt;/b&gt;</td></tr>\r\n"),
              std::string::npos)
        << body;
    EXPECT_EQ(body.find("<b>"), std::string::npos);

    // Other paths still reach the default servlet.
    FakeRequest other;
    // Starts with the mapped text "/form", but the next character is "u" rather than "/", so the
    // mapping does not apply.
    other.uri = "/formula";
    FakeResponse def;
    getServletServer().service(other, def);
    EXPECT_NE(def.body.bytes.find("Hello World!"), std::string::npos);
}

TEST_F(ServletModulesTest, ConfigurationErrorsAreFatalAndNameTheParameter) {
    std::string missing = "/nonexistent/m.so";
    std::string unknown = "/x = nope";
    var_xasd_servlet_modules = &missing[0];
    // EXPECT_EXIT runs the call in a child process, so the exit leaves this one running.
    EXPECT_EXIT(servlet_modules_configure(), testing::ExitedWithCode(1),
                msg_only("xasd_servlet_modules: cannot load servlet module: "
                         "/nonexistent/m.so: cannot open shared object file: No such file or "
                         "directory"));
    // Without this the second case would stop at the missing module again and never get to the
    // mappings.
    var_xasd_servlet_modules = nullptr;
    var_xasd_servlet_mappings = &unknown[0];
    EXPECT_EXIT(servlet_modules_configure(), testing::ExitedWithCode(1),
                msg_only("xasd_servlet_mappings: unknown servlet handler \"nope\" for "
                         "\"/x\""));
}

}  // namespace
