// Access restrictions: restriction lists, access map values, lookup orders.
#include "chat/chat_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "chat_test_util.h"
#include "common/log_capture.h"
#include "common/temp_path.h"
#include "config/dict.h"
#include "config/dict_open.h"
#include "config/mail_conf.h"
#include "config/mail_params.h"
#include "util/msg.h"
#include "util/mymalloc.h"

using namespace vorn;
using vorn_test::LogCapture;
using vorn_test::TestState;

namespace {

// A table that records every key it is asked for; its flags are chosen by
// the test, so it can stand for a fixed-key table or a pattern table.
std::map<std::string, std::map<std::string, std::string>> recorded_values;
// Holds the keys of all recording tables together, in the order of lookup. Nothing but the tests
// empties it, so a test must clear it right before the call whose keys it compares.
std::vector<std::string> recorded_keys;

// Setting dict_errno to 0 marks a null return as "no such key" rather than a failed lookup. The
// returned pointer points into recorded_values, so it stays valid only until recording_table
// replaces the entries of that table.
const char* recording_lookup(DICT* dict, const char* key) {
    dict_errno = 0;
    recorded_keys.push_back(key);
    // The map is keyed by the short name given to dict_alloc, without the "test:" prefix that the
    // registry uses. A name without entries gets an empty table here, so its lookups simply miss.
    auto& table = recorded_values[dict->name];
    auto it = table.find(key);
    return it == table.end() ? nullptr : it->second.c_str();
}

// Registers "test:<name>" once; later calls only replace its entries.
void recording_table(const std::string& name, int flags,
                     const std::map<std::string, std::string>& entries) {
    std::string reg = "test:" + name;
    // The whole entry set is replaced, not merged: a key missing from the new entries is no longer
    // found. Because the registered DICT stays the same, a restriction list that was parsed
    // earlier sees the new answers at its next lookup.
    recorded_values[name] = entries;
    if (dict_handle(reg.c_str()) == nullptr) {
        DICT* dict = dict_alloc("test", name.c_str(), sizeof(DICT));
        dict->lookup = recording_lookup;
        dict->flags = flags;
        dict_register(reg.c_str(), dict);
    }
    // Flags are set again even for an existing table, because a test may turn the same table from
    // a fixed one into a pattern one between two checks.
    dict_handle(reg.c_str())->flags = flags;
}

char* heap(const char* s) { return mystrdup(s); }

// The old value is freed, so the variable must hold null or memory from mystrdup. The copy is made
// after the free, so value must not point into the string being replaced.
void set_param(char** var, const char* value) {
    if (*var) myfree(*var);
    *var = heap(value);
}

// Restriction list, client and expectations of one case.
struct ListCase {
    // In the test with the cidr table a null list means that the list is built at run time around
    // the temporary file name.
    const char* list;
    const char* name;
    const char* addr;
    // 0 when the client may go on, -1 when it is refused. A list that reaches its end without a
    // decision also gives 0, so 0 alone does not prove that an element permitted the client.
    int expect;              // chat_check_client result
    const char* warning;     // text that must be logged, or null
    const char* no_warning;  // text that must not be logged, or null
};

class ChatCheckTest : public ::testing::Test {
  protected:
    // The tables are shared by the tests of a suite and are only read by them. The death tests
    // form a suite of their own, so this runs again for them and writes the same pairs once more.
    static void SetUpTestSuite() {
        // Internal tables are created by the first update of their name.
        dict_update("internal:addr", "10.1", "REJECT");
        // The dotted and the bare entry form a pair: ".b.c" must match a.b.c as a parent domain
        // but not the host b.c itself, while "b.c" must match that host and nothing below it.
        dict_update("internal:dom", ".b.c", "REJECT");
        dict_update("internal:bare", "b.c", "REJECT");
        // The DUNNO entry and the "*" entry belong together. If a lookup went on after DUNNO it
        // would reach "*" and refuse a.b.c, so the two values tell a search that stopped from one
        // that continued.
        dict_update("internal:dunno", "a.b.c", "DUNNO");
        dict_update("internal:dunno", "*", "REJECT");
        dict_update("internal:cmds", "quit", "REJECT");
        dict_update("internal:cmds", "noop", "OK");
        dict_update("internal:mail", "bad@example.com", "REJECT");
        dict_update("internal:mail", "example.net", "REJECT");
        dict_update("internal:values", "10.9.9.9", "permit_mynetworks reject");
    }

    // Sets the parameters first and lets chat_check_init work from them, so each call replaces the
    // lists of the previous one. With the default for classes, class names left by an earlier test
    // are dropped. The recipient delimiter is not touched here; a test that changes it must put it
    // back itself.
    void configure(const char* list, const char* classes = "") {
        set_param(&var_mynetworks, "127.0.0.0/8 192.168.7.0/24");
        set_param(&var_par_dom_match, "mynetworks");
        set_param(&var_rest_classes, classes);
        set_param(&var_default_client_checks, list);
        // Has to be assigned again on each call: set_param has just freed the previous default
        // text, so a pointer kept from an earlier call would be stale when chat_check_init runs.
        var_client_checks = var_default_client_checks;
        chat_check_init();
    }
};

// Elements are taken from left to right until one decides. In "defer reject" the first says
// nothing and reject gives -1, while in "permit reject" the first ends the evaluation with 0 and
// the second is reported as ignored.
TEST_F(ChatCheckTest, ClientRestrictionLists) {
    const ListCase cases[] = {
        {"", "unknown", "10.1.2.3", 0, nullptr, nullptr},
        {"permit_mynetworks, reject", "", "127.0.0.1", 0, nullptr, nullptr},
        {"permit_mynetworks, reject", "", "192.168.7.9", 0, nullptr, nullptr},
        {"permit_mynetworks, reject", "", "10.1.2.3", -1, nullptr, nullptr},
        {"reject_unknown_client", "unknown", "10.1.2.3", -1, nullptr, nullptr},
        {"reject_unknown_client", "UNKNOWN", "10.1.2.3", -1, nullptr, nullptr},
        {"reject_unknown_client", "host.example", "10.1.2.3", 0, nullptr, nullptr},
        {"reject", "host.example", "10.1.2.3", -1, nullptr, nullptr},
        {"permit reject", "host.example", "10.1.2.3", 0,
         "restriction `reject' after `permit' is ignored", nullptr},
        {"permit", "host.example", "10.1.2.3", 0, nullptr, "is ignored"},
        {"defer", "host.example", "10.1.2.3", 0, nullptr, "unknown restriction"},
        {"defer reject", "host.example", "10.1.2.3", -1, nullptr, nullptr},
        {"bogus reject", "host.example", "10.1.2.3", -1, "unknown restriction: \"bogus\"", nullptr},
        {"check_client_access", "h", "10.1.2.3", 0,
         "restriction check_client_access: bad argument \"check_client_access\": need "
         "maptype:mapname",
         nullptr},
        // The element after a map restriction without table is consumed.
        {"check_client_access reject", "h", "10.1.2.3", 0,
         "bad argument \"reject\": need maptype:mapname", nullptr},
        {"check_client_access reject", "h", "10.1.2.3", 0,
         "unknown restriction: \"check_client_access\"", nullptr},
        // Address lookups strip octets in a fixed-key table.
        {"check_client_access internal:addr", "h", "10.1.2.3", -1, nullptr, nullptr},
        {"check_client_access internal:addr", "h", "10.2.2.3", 0, nullptr, nullptr},
        // A bare table after a map restriction is a table of its own.
        {"check_client_access internal:dom internal:addr", "h", "10.1.2.3", -1, nullptr, nullptr},
        // A bare table is a client map at the client entry point.
        {"internal:addr", "h", "10.1.2.3", -1, nullptr, nullptr},
        // Parent domains with their leading dot only.
        {"check_client_access internal:dom", "a.b.c", "10.5.5.5", -1, nullptr, nullptr},
        {"check_client_access internal:dom", "b.c", "10.5.5.5", 0, nullptr, nullptr},
        {"check_client_access internal:bare", "a.b.c", "10.5.5.5", 0, nullptr, nullptr},
        {"check_client_access internal:bare", "B.C", "10.5.5.5", -1, nullptr, nullptr},
        // DUNNO ends the lookups of that restriction (no "*"), the next goes on.
        {"check_client_access internal:dunno permit", "a.b.c", "10.5.5.5", 0, nullptr, nullptr},
        {"check_client_access internal:dunno permit", "x.y", "10.5.5.5", -1, nullptr, nullptr},
        // A map value that is a restriction list.
        {"check_client_access internal:values", "h", "10.9.9.9", -1, nullptr, nullptr},
        {"CHECK_CLIENT_ACCESS internal:addr", "h", "10.1.2.3", -1, nullptr, nullptr},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.name + "[" + c.addr + "]");
        configure(c.list);
        // A new state for each case, so that nothing remembered for one connection can answer for
        // the next list.
        TestState st;
        st.setPeer(c.name, c.addr);
        // Capture starts after configure, so the texts looked for must come from the check itself
        // and not from parsing the list.
        LogCapture log;
        EXPECT_EQ(c.expect, chat_check_client(st));
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning)) << log.text();
        }
        if (c.no_warning) {
            EXPECT_FALSE(log.contains(c.no_warning)) << log.text();
        }
    }
}

// The opposite order, "permit reject", warns without verbose mode in the case table above;
// elements after a reject are mentioned only when msg_verbose is set.
TEST_F(ChatCheckTest, RestrictionAfterRejectIsReportedInVerboseModeOnly) {
    configure("reject permit");
    TestState st;
    st.setPeer("h", "10.1.2.3");
    {
        // The inner scope ends this capture before the second one starts. Otherwise the quiet and
        // the verbose run would end up in one text.
        LogCapture log;
        EXPECT_EQ(-1, chat_check_client(st));
        EXPECT_FALSE(log.contains("is ignored")) << log.text();
    }
    LogCapture log;
    msg_verbose = 1;  // restored by the capture
    EXPECT_EQ(-1, chat_check_client(st));
    EXPECT_TRUE(log.contains("restriction `permit' after `reject' is ignored")) << log.text();
    EXPECT_TRUE(log.contains(">>> START Client host RESTRICTIONS <<<")) << log.text();
}

TEST_F(ChatCheckTest, StaticAndCidrTablesOpenedFromTheList) {
    // mkstemp writes the final name over the X characters, so this must be a writable array, and
    // the name may be used only after the call.
    char path[] = "/tmp/chat_cidr_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char rules[] = "10.1.0.0/16 REJECT\n192.0.2.7 OK\n";
    ASSERT_EQ((ssize_t)strlen(rules), write(fd, rules, strlen(rules)));
    // The rules must be complete in the file before configure runs below, since parsing the list
    // opens the table from this path.
    close(fd);
    std::string cidr = std::string("cidr:") + path;
    const ListCase cases[] = {
        {"check_client_access static:REJECT", "h", "10.9.9.9", -1, nullptr, nullptr},
        {"static:OK reject", "h", "10.9.9.9", 0, nullptr, nullptr},
        {nullptr, "h", "10.1.2.3", -1, nullptr, nullptr},
        {nullptr, "h", "10.2.0.1", 0, nullptr, nullptr},
        {nullptr, "h", "192.0.2.7", 0, nullptr, nullptr},
    };
    for (const ListCase& c : cases) {
        std::string list = c.list ? c.list : "check_client_access " + cidr + " permit_mynetworks";
        if (!c.list && std::string(c.addr) == "192.0.2.7") list += " reject";
        SCOPED_TRACE(list + " / " + c.addr);
        configure(list.c_str());
        TestState st;
        st.setPeer(c.name, c.addr);
        EXPECT_EQ(c.expect, chat_check_client(st));
    }
    EXPECT_NE(nullptr, dict_handle(cidr.c_str()));  // registered under its text
    unlink(path);
}

// Calls generic_checks directly because its status says more than the entry point does: 2 refuses,
// 1 accepts and 0 leaves the matter undecided, while chat_check_client returns 0 for both of the
// last two.
TEST_F(ChatCheckTest, MapValueListSeesMynetworks) {
    configure("check_client_access internal:values");
    TestState st;
    st.setPeer("h", "10.9.9.9");
    // 10.9.9.9 is outside mynetworks: the value's "reject" decides.
    EXPECT_EQ(2,
              generic_checks(&st, _client_restrctions, "r", "Client host", "check_client_access"));
    set_param(&var_mynetworks, "10.9.0.0/16");
    chat_check_init();
    EXPECT_EQ(1,
              generic_checks(&st, _client_restrctions, "r", "Client host", "check_client_access"));
}

TEST_F(ChatCheckTest, BareTableWithoutDefaultMapIsRefused) {
    configure("");
    TestState st;
    st.setPeer("h", "10.1.2.3");
    // The table has an entry for 10.1 that would refuse this client, and a reject follows it.
    // Status 0 therefore shows that the table was not consulted and that the evaluation ended
    // there.
    ARGV* list = chat_check_parse("internal:addr reject");
    LogCapture log;
    // The null last argument means there is no default map restriction. chat_check_client and
    // chat_check_command supply one, which is why a bare table works in their lists.
    EXPECT_EQ(0, generic_checks(&st, list, "r", "Client host", nullptr));
    EXPECT_TRUE(
        log.contains("specify one of (check_client_access, check_command_access, "
                     "check_mail_access) before Client host restriction \"internal:addr\""))
        << log.text();
    argv_free(list);
}

TEST_F(ChatCheckTest, CommandRestrictions) {
    struct {
        const char* list;
        // Kept apart from the text, because "no command given" and "an empty command" are two
        // states. Both must end the evaluation before the reject that follows the table.
        bool has_command;
        const char* command;
        int expect;
    } cases[] = {
        {"internal:cmds", true, "QUIT", -1},
        {"internal:cmds", true, "noop", 0},
        {"check_command_access internal:cmds", true, "quit", -1},
        // No command: status 1, which ends the evaluation before reject.
        {"check_command_access internal:cmds reject", false, "", 0},
        {"check_command_access internal:cmds reject", true, "", 0},
        {"check_command_access internal:cmds reject", true, "other", -1},
        // "*" is looked up when the command is not found.
        {"check_command_access internal:dunno", true, "other", -1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.command);
        configure(c.list);
        TestState st;
        st.setPeer("h", "10.1.2.3");
        st.has_command = c.has_command;
        st.command = c.command;
        EXPECT_EQ(c.expect, chat_check_command(st));
    }
}

// Answers from a file table stay right however often and with how many
// distinct keys a client asks: twice over more commands than the process
// keeps answers for.
TEST_F(ChatCheckTest, RepeatedAndManyCommandsInAFileTable) {
    // The directory belongs to this test, so its table has to be unregistered at the end; no later
    // test may find it under this name.
    vorn_test::TempDir dir;
    const std::string name = dir.file("cmds");
    DICT* dict = dict_open3("hash", name.c_str(), O_RDWR | O_CREAT | O_TRUNC, DICT_FLAG_KEY_NUL);
    const int kCommands = 1500;
    // Only even numbers are stored, which gives three kinds of answer: cmd0 is REJECT, cmd2 is OK,
    // and cmd1 and cmd3 are absent and fall through to the permit in the list.
    for (int i = 0; i < kCommands; i += 2)
        dict->update(dict, ("cmd" + std::to_string(i)).c_str(), i % 4 ? "OK" : "REJECT");
    // Closed before configure opens the same file through the list, so that the check reads a
    // finished table.
    dict->close(dict);
    configure(("check_command_access hash:" + name + " permit").c_str());
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < kCommands; ++i) {
            // A fresh state for each command leaves out what a connection remembers. What is
            // tested is only what the process keeps between connections.
            TestState st;
            st.setPeer("h", "10.1.2.3");
            st.has_command = true;
            // Sent in upper case while the stored keys are lower case, so each hit also depends on
            // the command being folded before the lookup.
            st.command = "CMD" + std::to_string(i);
            // ASSERT ends the test at the first wrong answer; with EXPECT one fault could be
            // reported up to 3000 times, for 1500 commands in two passes.
            ASSERT_EQ(i % 4 == 0 ? -1 : 0, chat_check_command(st))
                << st.command << " pass " << pass;
        }
    }
    dict_unregister(("hash:" + name).c_str());
    configure("");
}

// Later checks of a connection go on after the leading elements that
// looked at the client alone (in tables that answer the same every time)
// and said nothing; everything else is evaluated for each check: a table
// that may change, a class that looks at the command, an element that
// warns. Each step is one check on the same connection.
TEST_F(ChatCheckTest, LaterChecksOfAConnectionRedoWhatMayDiffer) {
    vorn_test::TempDir dir;
    const std::string cmds = "hash:" + dir.file("cmds");
    DICT* dict =
        dict_open3("hash", dir.file("cmds").c_str(), O_RDWR | O_CREAT | O_TRUNC, DICT_FLAG_KEY_NUL);
    dict->update(dict, "quit", "REJECT");
    dict->close(dict);
    // The class has to be defined before configure names it, because a class name without a
    // definition ends the process.
    mail_conf_update("command_class", ("check_command_access " + cmds).c_str());
    struct Step {
        const char* command;
        const char* client_entry;  // the 10.1.2.3 entry of test:clients, or null
        int expect;
    };
    const struct {
        const char* list;
        // An index into the parsed list, in which a map restriction and its table take one place
        // each. After "check_client_access static:DUNNO" the checks go on at 2, while a list that
        // starts with test:clients stays at 0 because that table may change.
        int resume;  // where the command checks go on, once known
        std::vector<Step> steps;
    } cases[] = {
        {"check_client_access static:DUNNO, check_command_access test:cmds, permit",
         2,
         {{"noop", nullptr, 0}, {"QUIT", nullptr, -1}, {"noop", nullptr, 0}}},
        {"check_client_access test:clients, permit",
         0,
         {{"noop", nullptr, 0}, {"noop", "REJECT", -1}, {"noop", "OK", 0}}},
        {"check_client_access static:DUNNO, command_class, permit",
         2,
         {{"noop", nullptr, 0}, {"quit", nullptr, -1}, {"noop", nullptr, 0}}},
        // A client inside mynetworks is decided before any command.
        {"permit_mynetworks, check_command_access test:cmds, reject",
         1,
         {{"quit", nullptr, 0}, {"quit", nullptr, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        // Both tables are registered before configure parses a list that names them, and both are
        // reset because the steps of an earlier case leave their last entry behind.
        recording_table("cmds", 0, {{"quit", "REJECT"}});
        recording_table("clients", 0, {});
        configure(c.list, "command_class");
        // One state serves all steps of a case, since the resume position under test is stored in
        // it.
        TestState st;
        st.setPeer("h", c.resume == 1 ? "127.0.0.1" : "10.1.2.3");
        st.has_command = true;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.command);
            // Changes the answer between two checks of the same connection. In the second case the
            // client has no entry, then REJECT, then OK, and the results must follow as 0, -1, 0.
            if (step.client_entry) recording_table("clients", 0, {{"10.1.2.3", step.client_entry}});
            st.command = step.command;
            recorded_keys.clear();
            EXPECT_EQ(step.expect, chat_check_command(st));
            EXPECT_EQ(c.resume, st.checkMemo.resume[CHAT_CHECK_AT_COMMAND]);
        }
        if (c.resume == 1) {
            st.setPeer("h", "10.1.2.3");  // a new peer is evaluated afresh
            EXPECT_EQ(-1, chat_check_command(st));
        }
    }
    // A warning is given at every check, not only at the first.
    configure("check_client_access static:DUNNO, no_such_restriction, permit");
    TestState st;
    st.setPeer("h", "10.1.2.3");
    st.has_command = true;
    st.command = "noop";
    LogCapture log;
    // The static table before the unknown name always gives the same answer and may be skipped,
    // but the unknown name itself must be reached three times to give three warnings.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, chat_check_command(st));
    EXPECT_EQ(3, log.count("unknown restriction: \"no_such_restriction\"")) << log.text();
    dict_unregister(cmds.c_str());
    configure("");
}

// A connection's command check is kept per command only while nothing it
// looked at may change: a table whose answers are not remembered, or the
// mail address, is looked at again for the same command. Each case is one
// connection; its steps are checks in order.
TEST_F(ChatCheckTest, ACommandsOutcomeIsKeptOnlyWhileNothingElseMayChange) {
    vorn_test::TempDir dir;
    const std::string cmds = "hash:" + dir.file("cmds"), mails = "hash:" + dir.file("mails");
    // Longer than a command name that the connection keeps. The last case proves it: after two
    // checks of this name and one of noop, a single command is kept.
    const std::string long_name(40, 'x');
    // Writes both file tables and closes them before any list opens them. Of the commands c0 to c5
    // only the even ones are stored, so a mixed-up answer shows as a wrong result.
    for (const auto& [file, entries] :
         std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>{
             {dir.file("cmds"),
              {{"quit", "REJECT"}, {"c0", "REJECT"}, {"c2", "REJECT"}, {"c4", "REJECT"},
               {long_name, "REJECT"}}},
             {dir.file("mails"), {{"a@b.c", "REJECT"}}}}) {
        DICT* dict = dict_open3("hash", file.c_str(), O_RDWR | O_CREAT | O_TRUNC, DICT_FLAG_KEY_NUL);
        for (const auto& kv : entries) dict->update(dict, kv.first.c_str(), kv.second.c_str());
        dict->close(dict);
    }
    struct Step {
        std::string command;
        const char* mail;          // null: no address
        const char* table_answer;  // the noop entry of test:cmds from now on, or null
        int expect;
    };
    const struct {
        std::string list;
        std::vector<Step> steps;
        // Zero when the list looks at a table that may change or at the mail address, since the
        // command alone then does not settle the outcome. With six or more distinct commands the
        // count stops at CHAT_CHECK_MEMO_COMMANDS.
        int kept;  // commands the connection keeps at the end
    } cases[] = {
        {"check_command_access test:cmds, permit",
         {{"noop", nullptr, nullptr, 0}, {"noop", nullptr, "REJECT", -1}, {"noop", nullptr, "OK", 0}},
         0},
        {"check_command_access " + cmds + ", check_mail_access " + mails + ", permit",
         {{"noop", nullptr, nullptr, 0}, {"noop", "a@b.c", nullptr, -1}, {"noop", nullptr, nullptr, 0}},
         0},
        // More distinct commands than are kept, twice round.
        {"check_command_access " + cmds + ", permit",
         {{"c0", nullptr, nullptr, -1}, {"c1", nullptr, nullptr, 0}, {"c2", nullptr, nullptr, -1},
          {"c3", nullptr, nullptr, 0}, {"c4", nullptr, nullptr, -1}, {"c5", nullptr, nullptr, 0},
          {"C0", nullptr, nullptr, -1}, {"c1", nullptr, nullptr, 0}, {"c2", nullptr, nullptr, -1},
          {"QUIT", nullptr, nullptr, -1}, {"c3", nullptr, nullptr, 0}, {"QUIT", nullptr, nullptr, -1}},
         CHAT_CHECK_MEMO_COMMANDS},
        // A name too long to keep is evaluated each time.
        {"check_command_access " + cmds + ", permit",
         {{long_name, nullptr, nullptr, -1}, {long_name, nullptr, nullptr, -1},
          {"noop", nullptr, nullptr, 0}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        recording_table("cmds", 0, {});
        configure(c.list.c_str());
        TestState st;
        st.setPeer("h", "10.1.2.3");
        st.has_command = true;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.command + (step.mail ? std::string(" ") + step.mail : ""));
            if (step.table_answer) recording_table("cmds", 0, {{"noop", step.table_answer}});
            st.command = step.command;
            st.has_mail = step.mail != nullptr;
            st.mail = step.mail ? step.mail : "";
            EXPECT_EQ(step.expect, chat_check_command(st));
        }
        int kept = 0;
        // Each slot in use adds one, so the sum is the number of commands kept.
        for (const auto& slot : st.checkMemo.commands) kept += slot.used;
        EXPECT_EQ(c.kept, kept);
    }
    dict_unregister(cmds.c_str());
    dict_unregister(mails.c_str());
    configure("");
}

TEST_F(ChatCheckTest, AccessMapValues) {
    // The first word of a value decides, without regard to case. Numeric values act as reply
    // codes: 250 accepts with 1, while 450 and 554 refuse with 2. OKAY is not taken for OK but is
    // treated as the name of a restriction.
    struct {
        const char* value;
        int status;
        // Null is stricter here than in ListCase: the captured log must then be empty, so an
        // unexpected warning fails the case.
        const char* warning;  // one expected warning, or null for none at all
    } cases[] = {
        {"DUNNO", 0, nullptr},
        {"dunno", 0, nullptr},
        {"REJECT", 2, nullptr},
        {"REJECT go away", 2, nullptr},
        {"WARN look", 0, nullptr},
        {"FILTER", 0, "access map test:vals entry \"the.datum\" has FILTER entry without value"},
        {"FILTER foo", 0,
         "access map test:vals entry \"the.datum\" requires transport:destination"},
        {"FILTER smtp:host", 0, nullptr},
        {"HOLD", 0, nullptr},
        {"DISCARD", 1, nullptr},
        {"REDIRECT nowhere", 0,
         "access map test:vals entry \"the.datum\" requires user@domain target"},
        {"REDIRECT a@b.c", 0, nullptr},
        {"defer_if_permit", 0, nullptr},
        {"DEFER_IF_REJECT", 0, nullptr},
        {"PREPEND", 0, "access map test:vals entry \"the.datum\" requires header: text"},
        {"PREPEND X-H: v", 0, nullptr},
        {"250", 1, nullptr},
        {"554 text", 2, nullptr},
        {"450 try later", 2, nullptr},
        {"OK", 1, nullptr},
        {"relay", 1, nullptr},
        {"hash:/etc/other", 2, "access map test:vals has entry with lookup table: hash:/etc/other"},
        {"", 1, "access map test:vals entry  has empty value"},
        {" , ", 1, "access map test:vals entry  ,  has empty value"},
        {"reject_unknown_client", 2, nullptr},
        {"permit", 1, nullptr},
        {"OKAY", 0, "unknown restriction: \"OKAY\""},
    };
    configure("");
    TestState st;
    // The client name matters for the value reject_unknown_client, which is evaluated as a
    // restriction list and refuses only because the name is "unknown".
    st.setPeer("unknown", "10.1.2.3");
    for (auto& c : cases) {
        SCOPED_TRACE(c.value);
        LogCapture log;
        // The value is passed in directly and no lookup takes place. "test:vals" and "the.datum"
        // serve as text for the warnings, so no such table has to be registered.
        EXPECT_EQ(c.status, check_table_result(&st, "test:vals", c.value, "the.datum", "r",
                                               "Client host", "check_client_access"));
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning)) << log.text();
        } else {
            EXPECT_EQ("", log.text());
        }
    }
    // A table inside a value draws all three warnings.
    LogCapture log;
    // Only the advice lines are examined here; the warning that names the value, and the status 2,
    // are covered by the hash:/etc/other case above.
    check_table_result(&st, "test:vals", "cidr:/x", "d", "r", "Client host", "check_client_access");
    EXPECT_TRUE(log.contains("do not specify lookup tables inside access maps"));
    EXPECT_TRUE(log.contains("define a restriction class and specify its name instead."));
}

TEST_F(ChatCheckTest, AddressOctetsAreStrippedOnlyInFixedTables) {
    configure("");
    TestState st;
    // The empty name adds no keys of its own, so the recorded keys are those of the address
    // followed by "*".
    st.setPeer("", "10.1.2.3");
    ARGV* list = argv_alloc(2);
    // The argument list ends at a null that must have pointer type; a plain 0 would be passed as
    // an int. Building the list by hand also allows the table to be registered afterwards.
    argv_add(list, "check_client_access", "test:octets", (char*)0);

    recording_table("octets", DICT_FLAG_FIXED, {});
    recorded_keys.clear();
    EXPECT_EQ(0, generic_checks(&st, list, "r", "Client host", "check_client_access"));
    EXPECT_EQ((std::vector<std::string>{"10.1.2.3", "10.1.2", "10.1", "10", "*"}), recorded_keys);

    // The 10.1 entry is a trap: if octets were stripped for a pattern table, the third key would
    // hit it and the status would be 2 instead of 0.
    recording_table("octets", DICT_FLAG_PATTERN, {{"10.1", "REJECT"}});
    recorded_keys.clear();
    EXPECT_EQ(0, generic_checks(&st, list, "r", "Client host", "check_client_access"));
    EXPECT_EQ((std::vector<std::string>{"10.1.2.3", "*"}), recorded_keys);
    argv_free(list);
}

TEST_F(ChatCheckTest, ClientNameLookupOrder) {
    configure("");
    TestState st;
    // Upper case on purpose: the keys must come out in lower case. The name is tried before the
    // address, first whole and then as parent domains with a leading dot, which gives a.b.c, .b.c
    // and .c.
    st.setPeer("A.B.C", "10.1.2.3");
    ARGV* list = argv_alloc(2);
    argv_add(list, "check_client_access", "test:names", (char*)0);
    recording_table("names", DICT_FLAG_FIXED, {});
    recorded_keys.clear();
    // The status does not matter here, as the table is empty; the call is made for the keys it
    // records.
    generic_checks(&st, list, "r", "Client host", "check_client_access");
    EXPECT_EQ(
        (std::vector<std::string>{"a.b.c", ".b.c", ".c", "10.1.2.3", "10.1.2", "10.1", "10", "*"}),
        recorded_keys);
    // A pattern table sees the whole name only.
    recording_table("names", DICT_FLAG_PATTERN, {});
    recorded_keys.clear();
    generic_checks(&st, list, "r", "Client host", "check_client_access");
    EXPECT_EQ((std::vector<std::string>{"a.b.c", "10.1.2.3", "*"}), recorded_keys);
    argv_free(list);
}

TEST_F(ChatCheckTest, MailLookupOrderWithRecipientDelimiter) {
    configure("");
    // Set after configure and without another chat_check_init, so the delimiter is read when an
    // address is looked up.
    set_param(&var_rcpt_delim, "+");
    TestState st;
    st.setPeer("h", "10.1.2.3");
    st.has_mail = true;
    st.mail = "Base+Ext@A.B";
    ARGV* list = argv_alloc(2);
    argv_add(list, "check_mail_access", "test:mail", (char*)0);

    recording_table("mail", DICT_FLAG_FIXED, {});
    recorded_keys.clear();
    // Fixed order from narrow to wide: the full address, the address without its extension, the
    // domain, its parent with a leading dot, the local part followed by "@", the same without the
    // extension, and last "*".
    EXPECT_EQ(0, generic_checks(&st, list, st.mail.c_str(), "Mail", "check_mail_access"));
    EXPECT_EQ((std::vector<std::string>{"base+ext@a.b", "base@a.b", "a.b", ".b", "base+ext@",
                                        "base@", "*"}),
              recorded_keys);

    recording_table("mail", DICT_FLAG_PATTERN, {});
    recorded_keys.clear();
    generic_checks(&st, list, st.mail.c_str(), "Mail", "check_mail_access");
    EXPECT_EQ((std::vector<std::string>{"base+ext@a.b", "*"}), recorded_keys);

    // Without a domain the search stops after the address forms.
    recording_table("mail", DICT_FLAG_FIXED, {});
    // Without "@" even the final "*" is left out, so a catch-all entry does not apply to such an
    // address. The extension is still removed once.
    st.mail = "base+ext";
    recorded_keys.clear();
    {
        LogCapture log;
        generic_checks(&st, list, st.mail.c_str(), "Mail", "check_mail_access");
        EXPECT_TRUE(log.contains("check_mail_access: no @domain in address: base+ext"));
    }
    EXPECT_EQ((std::vector<std::string>{"base+ext", "base"}), recorded_keys);

    // The first entry found ends the search, also with status 0.
    recording_table("mail", DICT_FLAG_FIXED, {{"a.b", "DUNNO"}, {"*", "REJECT"}});
    // The "*" entry would refuse the address. Status 0 and a key list that ends at "a.b" show that
    // DUNNO stopped the search before the wider keys.
    st.mail = "base+ext@a.b";
    recorded_keys.clear();
    EXPECT_EQ(0, generic_checks(&st, list, st.mail.c_str(), "Mail", "check_mail_access"));
    EXPECT_EQ((std::vector<std::string>{"base+ext@a.b", "base@a.b", "a.b"}), recorded_keys);
    argv_free(list);
    // Put back by hand because configure does not set the delimiter, and the tests that follow
    // would otherwise split addresses at "+".
    set_param(&var_rcpt_delim, "");
}

TEST_F(ChatCheckTest, MailEntryPoint) {
    configure("check_mail_access internal:mail");
    TestState st;
    st.setPeer("h", "10.1.2.3");
    st.has_mail = true;
    EXPECT_EQ(0, chat_check_mail(st, ""));
    // A null address must be accepted by the entry point and treated like an empty one.
    EXPECT_EQ(0, chat_check_mail(st, nullptr));
    st.mail = "bad@example.com";
    // This address is refused through its full form, the next one through its bare domain
    // example.net. For mx.example.net the parent key is ".example.net", which the table lacks, so
    // it passes.
    EXPECT_EQ(-1, chat_check_mail(st, st.mail.c_str()));
    st.mail = "someone@example.net";
    EXPECT_EQ(-1, chat_check_mail(st, st.mail.c_str()));
    // Parent domains are looked up with their leading dot only.
    st.mail = "someone@mx.example.net";
    EXPECT_EQ(0, chat_check_mail(st, st.mail.c_str()));
    st.mail = "good@example.com";
    EXPECT_EQ(0, chat_check_mail(st, st.mail.c_str()));
    // An empty address leaves the status unchanged: the next restriction decides.
    configure("check_mail_access internal:mail reject");
    st.mail = "";
    EXPECT_EQ(-1, chat_check_mail(st, "x@y"));
}

TEST_F(ChatCheckTest, RestrictionClasses) {
    mail_conf_update("strict_class", "reject_unknown_client, permit");
    configure("strict_class reject", "strict_class");
    TestState st;
    st.setPeer("unknown", "10.1.2.3");
    EXPECT_EQ(-1, chat_check_client(st));
    st.setPeer("host.example", "10.1.2.3");
    // The permit inside the class ends the whole evaluation, not just the class; otherwise the
    // reject after the class would give -1.
    EXPECT_EQ(0, chat_check_client(st));
    // A class can be used twice in a row; only recursion is refused.
    mail_conf_update("pass_class", "defer");
    // The class contains only defer, which decides nothing, so both uses are run through and the
    // final reject gives the result.
    configure("pass_class pass_class reject", "pass_class");
    EXPECT_EQ(-1, chat_check_client(st));
}

using ChatCheckDeathTest = ChatCheckTest;

TEST_F(ChatCheckDeathTest, RecursiveClassIsFatal) {
    mail_conf_update("loop_a", "loop_b");
    mail_conf_update("loop_b", "permit_mynetworks loop_a");
    configure("loop_a", "loop_a loop_b");
    TestState st;
    // The client must be outside mynetworks. Inside, permit_mynetworks in loop_b would decide
    // before loop_a is entered a second time and the recursion would not be met.
    st.setPeer("h", "10.1.2.3");
    EXPECT_EXIT(chat_check_client(st), ::testing::ExitedWithCode(1),
                "restriction class `loop_a' names itself, directly or through other classes");
}

TEST_F(ChatCheckDeathTest, ClassWithoutDefinitionIsFatal) {
    // The failure comes from configure itself, before any check. EXPECT_EXIT runs the statement in
    // a child process, so the settings of this process stay as they were.
    EXPECT_EXIT(configure("", "no_such_class_defined"), ::testing::ExitedWithCode(1),
                "restriction class `no_such_class_defined' needs a definition");
}

TEST_F(ChatCheckDeathTest, TableThatCannotAnswerIsFatal) {
    recording_table("broken", DICT_FLAG_FIXED, {});
    DICT* dict = dict_handle("test:broken");
    // Null together with a nonzero dict_errno means "could not answer", in contrast to a miss. It
    // must not be taken for a missing entry, or a broken table would let clients through.
    dict->lookup = [](DICT*, const char*) -> const char* {
        dict_errno = 1;
        return nullptr;
    };
    configure("");
    TestState st;
    st.setPeer("h", "10.1.2.3");
    ARGV* list = chat_check_parse("check_client_access test:broken");
    EXPECT_EXIT(generic_checks(&st, list, "r", "Client host", nullptr),
                ::testing::ExitedWithCode(1), "test:broken: table lookup problem");
    argv_free(list);
}

TEST_F(ChatCheckDeathTest, UnregisteredTableIsAPanic) {
    configure("");
    TestState st;
    st.setPeer("h", "10.1.2.3");
    // The command must be present, or the check_command_access case would end before it reaches
    // the table.
    st.has_command = true;
    st.command = "noop";
    // Each kind of restriction reports the missing table under the name of its own lookup routine,
    // and it aborts with SIGABRT instead of exiting with status 1 as a bad configuration does.
    struct {
        const char* restriction;
        const char* message;
    } cases[] = {
        {"check_client_access", "check_domain_access: dictionary not found: internal:never_opened"},
        {"check_command_access", "check_access: dictionary not found: internal:never_opened"},
    };
    for (auto& c : cases) {
        // Built by hand: chat_check_parse would open and register the table.
        ARGV* list = argv_alloc(2);
        argv_add(list, c.restriction, "internal:never_opened", (char*)0);
        EXPECT_EXIT(generic_checks(&st, list, "r", "Client host", nullptr),
                    ::testing::KilledBySignal(SIGABRT), c.message);
        argv_free(list);
    }
}

// The split is made at the first delimiter in the local part, so a+b+c@d gives a@d and "+b+c".
// Nothing is stripped when the base would be empty, when the delimiter occurs only after "@", or
// when the delimiter is 0.
TEST(ChatCheckAddr, StripAddr) {
    struct {
        const char* full;
        int delim;
        const char* stripped;  // null: none
        const char* extension;
    } cases[] = {
        {"base+ext@a.b", '+', "base@a.b", "+ext"}, {"base+ext", '+', "base", "+ext"},
        {"a+b+c@d", '+', "a@d", "+b+c"},           {"+ext@a.b", '+', nullptr, nullptr},
        {"base@a.b", '+', nullptr, nullptr},       {"a@b+c", '+', nullptr, nullptr},
        {"base+ext@a.b", 0, nullptr, nullptr},     {"base-ext@x", '-', "base@x", "-ext"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.full);
        // A non-null start value, so that the null expected after a failed split must have been
        // written by strip_addr.
        char* ext = (char*)"untouched";
        char* out = strip_addr(c.full, &ext, c.delim);
        if (c.stripped) {
            ASSERT_NE(nullptr, out);
            EXPECT_STREQ(c.stripped, out);
            ASSERT_NE(nullptr, ext);
            EXPECT_STREQ(c.extension, ext);
            // Both results are separate heap strings that belong to the caller, the extension with
            // its delimiter included.
            myfree(out);
            myfree(ext);
        } else {
            EXPECT_EQ(nullptr, out);
            EXPECT_EQ(nullptr, ext);
        }
        // The extension pointer may be null when only the address is wanted; whether something is
        // stripped must not depend on it.
        char* plain = strip_addr(c.full, nullptr, c.delim);
        EXPECT_EQ(c.stripped != nullptr, plain != nullptr);
        if (plain) myfree(plain);
    }
}

TEST(ChatCheckAddr, SplitAddr) {
    // A writable array, since split_addr cuts the string in place: the delimiter becomes the end
    // of "user" and the result points to the rest, so there is nothing to free.
    char a[] = "user+ext";
    EXPECT_STREQ("ext", split_addr(a, '+'));
    EXPECT_STREQ("user", a);
    // An empty base is refused, and the buffer must then be left uncut.
    char b[] = "+ext";
    EXPECT_EQ(nullptr, split_addr(b, '+'));
    EXPECT_STREQ("+ext", b);
}

// No test here assigns these variables, so the comparison pins the values they have without any
// configuration.
TEST(ChatCheckGlobals, ReplyCodes) {
    EXPECT_EQ(504, var_non_fqdn_code);
    EXPECT_EQ(450, var_unk_name_code);
    EXPECT_EQ(501, var_bad_name_code);
    EXPECT_EQ(450, var_unk_client_code);
    EXPECT_EQ(450, var_defer_code);
    EXPECT_EQ(554, var_reject_code);
}

}  // namespace
