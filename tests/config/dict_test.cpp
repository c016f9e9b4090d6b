// Lookup-table framework: registry and reference counts, name-based access
// and the unknown-name rules, the internal type, the tracing wrapper, the type
// registry and dict_open, file loading with the cool-down reload, expansion
// and change detection.
#include "config/dict.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "common/forked_check.h"
#include "common/log_capture.h"
#include "common/msg_regex.h"
#include "common/temp_path.h"
#include "config/dict_debug.h"
#include "config/dict_ht.h"
#include "config/dict_open.h"
#include "util/argv.h"
#include "util/htable.h"
#include "util/msg.h"
#include "util/mymalloc.h"

using namespace vorn;
using vorn_test::LogCapture;
using vorn_test::regex_escape;
using vorn_test::TempFile;

namespace {

// A scripted table: fixed answers, counted calls.
struct TestDict {
    // Must stay the first member: the callbacks below cast the DICT pointer they receive straight
    // to TestDict, which works only while both start at the same address.
    DICT dict;
    const char* answer;  // lookup result (null: not found)
    int tempfail;        // lookup sets dict_errno to this
    // Handed back unchanged by test_delete. The tests use 0 for a deleted key and 1 for an absent
    // one.
    int delete_result;
    // Counter owned by the test, or null when updates need not be counted. It must outlive the
    // table.
    int* updates;
    // Like updates, but it has to live outside the table for a further reason: it is read after
    // the close has freed the table.
    int* closes;
};

// The key is ignored, so every name gets the same answer. dict_errno is written on each call, so a
// tempfail of zero also clears a value left by an earlier lookup.
const char* test_lookup(DICT* dict, const char*) {
    TestDict* td = (TestDict*)dict;
    dict_errno = td->tempfail;
    return td->answer;
}

// Stores nothing: a later lookup still returns whatever answer holds. Only the number of calls can
// be checked.
void test_update(DICT* dict, const char*, const char*) {
    TestDict* td = (TestDict*)dict;
    if (td->updates) ++*td->updates;
}

int test_delete(DICT* dict, const char*) { return ((TestDict*)dict)->delete_result; }

// Behaves as a table with the single entry "k" = "v". Any function code other than
// DICT_SEQ_FUN_FIRST reports the end with 1 and leaves key and value untouched.
int test_sequence(DICT*, int func, const char** key, const char** value) {
    if (func != DICT_SEQ_FUN_FIRST) return 1;
    *key = "k";
    *value = "v";
    return 0;
}

void test_close(DICT* dict) {
    TestDict* td = (TestDict*)dict;
    // Count first: td points into the memory that dict_free releases on the next line.
    if (td->closes) ++*td->closes;
    dict_free(dict);
}

// Allocates room for the whole TestDict, not just the DICT part, and replaces all five operations.
// Until a test changes it, the table finds nothing, reports no temporary failure and says that a
// key to delete is absent. Once registered, the table is closed by the last unregister, so a test
// must not use the pointer after that.
TestDict* NewTestDict(const char* name, int* closes = nullptr, int* updates = nullptr) {
    TestDict* td = (TestDict*)dict_alloc("test", name, sizeof(TestDict));
    td->dict.lookup = test_lookup;
    td->dict.update = test_update;
    td->dict.del = test_delete;
    td->dict.sequence = test_sequence;
    td->dict.close = test_close;
    td->answer = nullptr;
    td->tempfail = 0;
    td->delete_result = 1;
    td->updates = updates;
    td->closes = closes;
    return td;
}

// Drops every registration of the name so tests start from a clean registry.
void Forget(const char* name) {
    while (dict_handle(name)) dict_unregister(name);
}

// dict_unknown_allowed is a global that changes what a missing name or key does, so it is set to 1
// on both sides of each test. The death tests clear it inside the EXPECT_EXIT statement, which
// runs in a child process and leaves the parent's value alone.
class DictTest : public ::testing::Test {
  protected:
    void SetUp() override { dict_unknown_allowed = 1; }
    void TearDown() override { dict_unknown_allowed = 1; }
};

using DictDeathTest = DictTest;

}  // namespace

TEST_F(DictTest, UnknownNameLookupCreatesNothingUpdateCreatesInternalTable) {
    const char* name = "dict_test_fresh";
    Forget(name);
    // Start from a non-zero value, so that the zero expected below proves that the lookup resets
    // dict_errno even when there is no table to ask.
    dict_errno = 1;
    EXPECT_EQ(dict_lookup(name, "k"), nullptr);
    EXPECT_EQ(dict_errno, 0) << "a definite not-found must not look like a temporary failure";
    EXPECT_EQ(dict_handle(name), nullptr);

    // The update, unlike the lookup above, makes the missing table. The handle fetched next shows
    // its type, name and flags.
    dict_update(name, "k", "v1");
    DICT* dict = dict_handle(name);
    ASSERT_NE(dict, nullptr);
    EXPECT_STREQ(dict->type, "internal");
    EXPECT_STREQ(dict->name, name);
    EXPECT_EQ(dict->flags, DICT_FLAG_FIXED);
    EXPECT_STREQ(dict_lookup(name, "k"), "v1");
    dict_update(name, "k", "v2");  // replaces (the old copy is freed: ASan)
    EXPECT_STREQ(dict_lookup(name, "k"), "v2");
    EXPECT_EQ(dict_lookup(name, "K"), nullptr) << "keys are case-sensitive";
    Forget(name);
}

TEST_F(DictTest, ReferenceCountsCloseOnLastUnregister) {
    const char* name = "dict_test_refs";
    int closes = 0;
    TestDict* td = NewTestDict(name, &closes);
    dict_register(name, &td->dict);
    // Registering the same table again under its name only raises the count to 2. The first
    // unregister then leaves the table open, and the second closes it. A different table under a
    // taken name is fatal, as RegistryMisuse shows.
    dict_register(name, &td->dict);
    EXPECT_EQ(dict_handle(name), &td->dict);
    dict_unregister(name);
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(dict_handle(name), &td->dict);
    dict_unregister(name);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(dict_handle(name), nullptr);
}

TEST_F(DictTest, UnregisterUnderTheTablesOwnName) {
    // The registration name may be the table's own name string, which the
    // close frees: the registry must not touch it afterwards (ASan).
    TestDict* td = NewTestDict("dict_test_ownname");
    dict_register(td->dict.name, &td->dict);
    dict_unregister(td->dict.name);
    // The name is spelled out here because td, and its name string with it, is gone by now.
    EXPECT_EQ(dict_handle("dict_test_ownname"), nullptr);
}

// A lookup in a table already found answers as the lookup by name, and
// refuses an absent key alike when unknown names are not allowed.
TEST_F(DictDeathTest, LookupInARegisteredTableAnswersAsByName) {
    const char* name = "dict_test_registered";
    Forget(name);
    dict_update(name, "k", "v");
    DICT* dict = dict_handle(name);
    ASSERT_NE(dict, nullptr);
    // One key that exists, one that differs only in case, one that is missing, and the empty
    // string.
    for (const char* key : {"k", "K", "absent", ""}) {
        const char* by_name = dict_lookup(name, key);
        // Copied into a string, so the first answer does not depend on what the second lookup does
        // with its storage. Null becomes "(null)" so that two missing keys compare equal.
        const std::string expect = by_name ? by_name : "(null)";
        const char* direct = dict_lookup_registered(dict, name, key);
        EXPECT_EQ(expect, direct ? direct : "(null)") << key;
    }
    EXPECT_EXIT(
        {
            dict_unknown_allowed = 0;
            dict_lookup_registered(dict, name, "absent");
        },
        ::testing::ExitedWithCode(1),
        regex_escape("dictionary dict_test_registered: unknown member: absent"));
    Forget(name);
}

TEST_F(DictDeathTest, RegistryMisuse) {
    const char* name = "dict_test_taken";
    // Both registrations happen in the child, so the parent's registry never holds this name. The
    // two calls pass different tables, which is what makes the second one fatal.
    EXPECT_EXIT(
        {
            dict_register(name, &NewTestDict(name)->dict);
            dict_register(name, &NewTestDict(name)->dict);
        },
        ::testing::ExitedWithCode(1),
        regex_escape("dict_register: dictionary name exists: dict_test_taken"));
    // Releasing a name that was never registered ends with an abort, not with the exit status 1 of
    // an ordinary fatal error.
    EXPECT_EXIT(dict_unregister("dict_test_never"), ::testing::KilledBySignal(SIGABRT),
                regex_escape("non-existing dictionary: dict_test_never"));
}

TEST_F(DictDeathTest, DefaultOperationsAreFatal) {
    struct Case {
        // The lambdas capture nothing, so they convert to plain function pointers.
        void (*call)(DICT*);
        const char* op;
    } cases[] = {
        {[](DICT* d) { d->lookup(d, "k"); }, "lookup"},
        {[](DICT* d) { d->update(d, "k", "v"); }, "update"},
        {[](DICT* d) { d->del(d, "k"); }, "delete"},
        {[](DICT* d) {
             const char *k, *v;
             d->sequence(d, DICT_SEQ_FUN_FIRST, &k, &v);
         },
         "sequence"},
        {[](DICT* d) { d->close(d); }, "close"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // Nothing is assigned after dict_alloc, so each operation is still the default that
        // dict_alloc installed.
        DICT* dict = dict_alloc("sometype", "somename", sizeof(DICT));
        // -1 marks a descriptor that is not in use; 0 would be a valid one.
        EXPECT_EQ(dict->lock_fd, -1);
        EXPECT_EQ(dict->stat_fd, -1);
        EXPECT_EQ(dict->mtime, 0);
        EXPECT_EQ(dict->flags, DICT_FLAG_FIXED);
        EXPECT_EXIT(c.call(dict), ::testing::ExitedWithCode(1),
                    regex_escape(std::string("sometype table somename: ") + c.op +
                                 " operation is not supported"));
        // Freed directly, since close is itself one of the unsupported operations here and would
        // end the test process.
        dict_free(dict);
    }
}

TEST_F(DictDeathTest, InternalTableHasNoDeleteOrSequence) {
    // The update succeeds and creates the internal table; the delete then reaches the default
    // operation. The message starts with "internal table", which shows that the table exists and
    // that it is the operation that is refused.
    EXPECT_EXIT(
        {
            dict_update("mail_dict", "a", "b");
            dict_delete("mail_dict", "a");
        },
        ::testing::ExitedWithCode(1),
        regex_escape("internal table mail_dict: delete operation is not supported"));
    // Also on a table that dict_sequence itself has just created.
    EXPECT_EXIT(
        {
            const char* kv[2];
            dict_sequence("dict_test_seq_new", DICT_SEQ_FUN_FIRST, &kv[0], &kv[1]);
        },
        ::testing::ExitedWithCode(1),
        regex_escape("internal table dict_test_seq_new: sequence operation is not supported"));
}

TEST_F(DictDeathTest, UnknownNamesNotAllowed) {
    // Each case registers what it needs, clears dict_unknown_allowed and
    // makes the call that must end the process.
    struct Case {
        // Run by EXPECT_EXIT in a child, so the cleared flag and any registered table vanish with
        // that process.
        void (*call)();
        const char* message;
    } cases[] = {
        {[] {
             dict_unknown_allowed = 0;
             dict_lookup("dict_test_nx", "k");
         },
         "dict_lookup: unknown dictionary: dict_test_nx"},
        {[] {
             dict_unknown_allowed = 0;
             dict_update("dict_test_nx", "k", "v");
         },
         "dict_update: unknown dictionary: dict_test_nx"},
        {[] {
             dict_unknown_allowed = 0;
             dict_delete("dict_test_nx", "k");
         },
         "dict_delete: unknown dictionary: dict_test_nx"},
        {[] {
             dict_unknown_allowed = 0;
             const char *k, *v;
             dict_sequence("dict_test_nx", 0, &k, &v);
         },
         "dict_sequence: unknown dictionary: dict_test_nx"},
        {[] {
             // The table calls itself "t" but is registered as "dict_test_t". The expected message
             // names the registration, not the table.
             dict_register("dict_test_t", &NewTestDict("t")->dict);
             dict_unknown_allowed = 0;
             dict_lookup("dict_test_t", "absent");
         },
         "dictionary dict_test_t: unknown member: absent"},
        {[] {
             // NewTestDict leaves delete_result at 1, meaning absent. With unknown names refused,
             // that result becomes a fatal error instead of a return value.
             dict_register("dict_test_t", &NewTestDict("t")->dict);
             dict_unknown_allowed = 0;
             dict_delete("dict_test_t", "absent");
         },
         "dict_delete: dictionary dict_test_t: unknown member: absent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A separate child per case also lets two cases register different tables as dict_test_t
        // without colliding.
        EXPECT_EXIT(c.call(), ::testing::ExitedWithCode(1), regex_escape(c.message));
    }
}

TEST_F(DictTest, NameBasedAccessReachesTheTable) {
    const char* name = "dict_test_access";
    int updates = 0;
    TestDict* td = NewTestDict(name, nullptr, &updates);
    dict_register(name, &td->dict);
    // The scripted answer can change while the table is registered, because the registry holds a
    // pointer to this very object.
    td->answer = "found";
    EXPECT_STREQ(dict_lookup(name, "x"), "found");
    dict_update(name, "x", "y");
    EXPECT_EQ(updates, 1);
    td->delete_result = 0;
    EXPECT_EQ(dict_delete(name, "x"), 0);
    td->delete_result = 1;
    EXPECT_EQ(dict_delete(name, "x"), 1) << "absent is not fatal while unknown names are allowed";
    const char *k = nullptr, *v = nullptr;
    // The first call yields the only entry and returns 0; the next one returns 1 for the end.
    EXPECT_EQ(dict_sequence(name, DICT_SEQ_FUN_FIRST, &k, &v), 0);
    EXPECT_STREQ(k, "k");
    EXPECT_STREQ(v, "v");
    EXPECT_EQ(dict_sequence(name, DICT_SEQ_FUN_NEXT, &k, &v), 1);
    Forget(name);
}

namespace {
// The walk passes its context as a plain char pointer, so the vector is cast on the way in and
// back again here. The name is copied into the pair.
void CollectWalk(const char* name, DICT* dict, char* context) {
    auto* seen = (std::vector<std::pair<std::string, DICT*>>*)context;
    seen->emplace_back(name, dict);
}
}  // namespace

TEST_F(DictTest, WalkVisitsEveryRegisteredTable) {
    TestDict* a = NewTestDict("a");
    TestDict* b = NewTestDict("b");
    // The registered names differ from the tables' own names "a" and "b", so the check below shows
    // that the walk reports the registered ones.
    dict_register("dict_test_walk_a", &a->dict);
    dict_register("dict_test_walk_b", &b->dict);
    std::vector<std::pair<std::string, DICT*>> seen;
    dict_walk(CollectWalk, (char*)&seen);
    int found = 0;
    // Other tables may be registered too and are passed over. The first table adds 1 and the
    // second 2, each only if the walk gave the right pointer. A total of 1 would mean that the
    // second is missing, and 2 that the first is.
    for (auto& [name, dict] : seen) {
        if (name == "dict_test_walk_a") found += (dict == &a->dict);
        if (name == "dict_test_walk_b") found += 2 * (dict == &b->dict);
    }
    EXPECT_EQ(found, 3);
    Forget("dict_test_walk_a");
    Forget("dict_test_walk_b");
}

TEST_F(DictTest, InternalTableReleasesValues) {
    // A caller-supplied table: values already in it are released on update
    // and on close through the release function.
    static int released;
    // A static keeps its value if the test is repeated in one process, so it is reset by hand. It
    // is static so that the release function can use it without a capture and still convert to a
    // function pointer.
    released = 0;
    HTABLE* table = htable_create(0);
    // The value must come from mystrdup because the release function passes it to myfree.
    htable_enter(table, "pre", mystrdup("old"));
    DICT* dict = dict_ht_open("dict_test_ht", table, [](char* p) {
        released++;
        myfree(p);
    });
    dict_errno = 1;
    EXPECT_STREQ(dict->lookup(dict, "pre"), "old");
    EXPECT_EQ(dict_errno, 0);
    dict->update(dict, "pre", "new");
    // Replacing "old" released it, which makes 1.
    EXPECT_EQ(released, 1);
    EXPECT_STREQ(dict->lookup(dict, "pre"), "new");
    dict->update(dict, "other", "x");
    dict->close(dict);
    // Adding "other" released nothing, as there was no earlier value. The close releases the two
    // values still stored, "new" and "x", so the count goes from 1 to 3.
    EXPECT_EQ(released, 3);
}

TEST_F(DictTest, TracingWrapperLogsAndForwards) {
    int closes = 0;
    TestDict* td = NewTestDict("traced", &closes);
    // Adds a flag that dict_alloc does not set, so the comparison below fails if the wrapper keeps
    // its own default flags instead of taking those of the wrapped table.
    td->dict.flags |= DICT_FLAG_PATTERN;
    DICT* dict = dict_debug(&td->dict);
    EXPECT_STREQ(dict->type, "test");
    EXPECT_STREQ(dict->name, "traced");
    EXPECT_EQ(dict->flags, td->dict.flags);
    EXPECT_EQ(dict->lock_fd, -1);
    EXPECT_EQ(dict->stat_fd, -1);

    LogCapture log;
    EXPECT_EQ(dict->lookup(dict, "absent"), nullptr);
    EXPECT_TRUE(log.contains("test:traced lookup: \"absent\" = \"not_found\"")) << log.text();
    // The answer is still null, so only dict_errno tells this lookup from the one before. The log
    // has to say "try again" instead of "not_found", and the caller must still see dict_errno set.
    td->tempfail = 1;
    EXPECT_EQ(dict->lookup(dict, "busy"), nullptr);
    EXPECT_EQ(dict_errno, 1);
    EXPECT_TRUE(log.contains("test:traced lookup: \"busy\" = \"try again\"")) << log.text();
    td->tempfail = 0;
    td->answer = "val";
    EXPECT_STREQ(dict->lookup(dict, "key"), "val");
    EXPECT_TRUE(log.contains("test:traced lookup: \"key\" = \"val\"")) << log.text();
    dict->update(dict, "uk", "uv");
    EXPECT_TRUE(log.contains("test:traced update: \"uk\" = \"uv\"")) << log.text();
    // A delete result of 0 is logged as "success" and 1 as "failed", while the number itself is
    // passed through.
    td->delete_result = 0;
    EXPECT_EQ(dict->del(dict, "dk"), 0);
    EXPECT_TRUE(log.contains("test:traced delete: \"dk\" = \"success\"")) << log.text();
    td->delete_result = 1;
    EXPECT_EQ(dict->del(dict, "dk2"), 1);
    EXPECT_TRUE(log.contains("test:traced delete: \"dk2\" = \"failed\"")) << log.text();
    const char *k, *v;
    EXPECT_EQ(dict->sequence(dict, DICT_SEQ_FUN_FIRST, &k, &v), 0);
    EXPECT_TRUE(log.contains("test:traced sequence: \"k\" = \"v\"")) << log.text();
    EXPECT_EQ(dict->sequence(dict, DICT_SEQ_FUN_NEXT, &k, &v), 1);
    EXPECT_TRUE(log.contains("test:traced sequence: found EOF")) << log.text();
    // Closing the wrapper also closes the wrapped table, so td must not be used after this.
    dict->close(dict);
    EXPECT_EQ(closes, 1);
}

// ---- Type registry and dict_open ------------------------------------------

namespace {
// Leaves the answer null and adds the requested flags. A lookup that finds nothing therefore
// identifies this function, while open_test_b answers "from_b".
DICT* open_test_a(const char* name, int, int flags) {
    DICT* dict = &NewTestDict(name)->dict;
    dict->flags |= flags;
    return dict;
}
DICT* open_test_b(const char* name, int, int) {
    TestDict* td = NewTestDict(name);
    td->answer = "from_b";
    return &td->dict;
}
DICT* open_test_null(const char*, int, int) {
    // The caller's fatal message ends with the system text for errno, so it has to be set before
    // null is returned.
    errno = ENOENT;
    return nullptr;
}
}  // namespace

TEST_F(DictTest, TypeRegistryHoldsBuiltinsAndKeepsExistingEntries) {
    ARGV* names = dict_mapnames();
    // Copied into strings, since the list is freed two lines down and its size is needed again at
    // the end of the test.
    std::set<std::string> got(names->argv, names->argv + names->argc);
    EXPECT_EQ(names->argv[names->argc], nullptr);
    argv_free(names);
    for (const char* t : {"environ", "unix", "hash", "btree", "static", "cidr"})
        EXPECT_TRUE(got.count(t)) << t;

    LogCapture log;
    dict_open_register("dict_test_type", open_test_a);
    // The duplicate is only warned about and then ignored. The lookup below returns null, as
    // open_test_a's table does, instead of "from_b".
    dict_open_register("dict_test_type", open_test_b);
    EXPECT_TRUE(log.contains("dict_open_register: dictionary type exists: dict_test_type"))
        << log.text();
    DICT* dict = dict_open("dict_test_type:some:name", O_RDONLY, DICT_FLAG_LOCK);
    EXPECT_STREQ(dict->name, "some:name") << "the type ends at the first colon";
    EXPECT_EQ(dict->lookup(dict, "k"), nullptr) << "the first registration stays";
    EXPECT_TRUE(dict->flags & DICT_FLAG_LOCK);
    // dict_open registered nothing, so no unregister will close this table and the test has to do
    // it.
    dict->close(dict);
    EXPECT_EQ(dict_handle("dict_test_type:some:name"), nullptr) << "opening does not register";

    names = dict_mapnames();
    // Exactly one more than before: the refused second registration added no entry.
    EXPECT_EQ((int)got.size() + 1, names->argc);
    argv_free(names);
}

TEST_F(DictTest, MailDictInitReportsEveryBuiltinType) {
    LogCapture log;
    // The registry already holds the built-in types when this call adds them, so each one produces
    // the duplicate warning.
    mail_dict_init();
    std::string text = log.text();
    size_t pos = 0;
    for (const char* t : {"environ", "unix", "hash", "btree", "static", "cidr"}) {
        // Each search starts where the previous hit was found, so the warnings must appear in the
        // listed order and not merely be present.
        size_t at = text.find(std::string("dict_open_register: dictionary type exists: ") + t, pos);
        ASSERT_NE(at, std::string::npos) << t << " in order, got:\n" << text;
        pos = at;
    }
}

TEST_F(DictDeathTest, OpenFailures) {
    // Done before the loop so that the type is known in the child that opens it.
    dict_open_register("dict_test_null", open_test_null);
    struct Case {
        void (*call)();
        const char* message;
    } cases[] = {
        {[] { dict_open("nocolon", O_RDONLY, 0); },
         "open dictionary: need \"type:name\" form instead of: \"nocolon\""},
        {[] { dict_open("nosuchtype:x", O_RDONLY, 0); }, "unsupported dictionary type: nosuchtype"},
        {[] { dict_open3("dict_test_null", "/x", O_RDONLY, 0); },
         "opening dict_test_null:/x No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EXIT(c.call(), ::testing::ExitedWithCode(1), regex_escape(c.message));
    }
    // dict_mapnames has already set up the type registry, so the explicit dict_open_init counts as
    // a second one and aborts.
    EXPECT_EXIT(
        {
            dict_mapnames();
            dict_open_init();
        },
        ::testing::KilledBySignal(SIGABRT),
        regex_escape("dict_open_init: multiple initialization"));
}

// ---- Expansion -------------------------------------------------------------

class DictEvalTest : public DictTest {
  protected:
    void SetUp() override {
        // The base fixture goes first: it allows unknown names, and the first dict_update below
        // needs that to create the table.
        DictTest::SetUp();
        Forget(kName);
        // "a" is plain text, "b" uses it twice and "c" wraps "b", which gives three levels to
        // expand. "self" refers to itself, while "loop1" and "loop2" refer to each other, one
        // written with parentheses.
        dict_update(kName, "a", "1");
        dict_update(kName, "b", "$a$a");
        dict_update(kName, "c", "<${b}>");
        dict_update(kName, "raw", "x$$y");
        dict_update(kName, "self", "$self");
        dict_update(kName, "loop1", "$loop2");
        dict_update(kName, "loop2", "$(loop1)");
    }
    void TearDown() override {
        Forget(kName);
        DictTest::TearDown();
    }
    static constexpr const char* kName = "dict_test_eval";
};
using DictEvalDeathTest = DictEvalTest;

TEST_F(DictEvalTest, Expansion) {
    struct Case {
        const char* text;
        int recursive;
        const char* want;
    } cases[] = {
        {"$$x", 1, "$x"},    {"${a}b", 1, "1b"},      {"$(a)b", 1, "1b"},
        {"$a.", 0, "1."},    {"[$nothing]", 1, "[]"}, {"$b", 1, "11"},
        {"$b", 0, "$a$a"},   {"$c", 1, "<11>"},       {"$c", 0, "<${b}>"},
        {"$raw", 0, "x$$y"}, {"$raw", 1, "x$y"},      {"plain", 1, "plain"},
        {"", 1, ""},
    };
    // For "$c" with recursion, the value <${b}> is expanded, then $a$a, then 1 twice, giving <11>.
    // Without recursion the stored value is inserted as it stands. The same holds for "$raw": x$$y
    // stays as stored, and only expanding the value turns the doubled dollar into one.
    for (const Case& c : cases)
        EXPECT_STREQ(dict_eval(kName, c.text, c.recursive), c.want)
            << c.text << " recursive=" << c.recursive;
}

TEST_F(DictEvalTest, SharedResultBuffer) {
    const char* first = dict_eval(kName, "$a", 1);
    // This call overwrites what first points to, so a caller must copy a result it wants to keep
    // past the next expansion.
    const char* second = dict_eval(kName, "$b", 1);
    EXPECT_EQ(first, second) << "one buffer serves every expansion";
    EXPECT_STREQ(second, "11");
    // Expanding an earlier result (which lives in that buffer) must work.
    const char* raw = dict_eval(kName, "$raw", 0);
    // raw holds x$$y, so expanding it once more leaves a single dollar.
    EXPECT_STREQ(dict_eval(kName, raw, 1), "x$y");
}

TEST_F(DictEvalTest, DeepestNestingThatWorks) {
    // eval("$v1") expands the value of v_k at level k + 1: 101 levels in all.
    for (int i = 1; i < 100; i++)
        dict_update(kName, ("v" + std::to_string(i)).c_str(),
                    ("$v" + std::to_string(i + 1)).c_str());
    // The text "$v1" is level 1 and the value of v100 is level 101, the last one accepted.
    // NestingAndTemporaryFailuresAreFatal adds one more link and fails.
    dict_update(kName, "v100", "end");
    EXPECT_STREQ(dict_eval(kName, "$v1", 1), "end");
}

// The fuzz targets catch fatal errors through the test hook and go on: a
// nesting error caught that way must not leave the nesting count behind.
// In a child, since the abandoned expansion leaves its buffers behind as the
// exiting process would.
struct CaughtFatal {
    int status;
};

TEST_F(DictEvalTest, CaughtNestingErrorLeavesLaterExpansionsWorking) {
    vorn_test::ChildResult r = vorn_test::run_in_child([] {
        // Throwing from the hook gets control back out of the fatal error, which would otherwise
        // end the child.
        msg_fatal_hook_for_testing = [](int status) { throw CaughtFatal{status}; };
        try {
            dict_eval(kName, "$self", 1);
            // Each exit status names the step that went wrong: 2 for no fatal error, 3 for a wrong
            // status passed to the hook, 4 for a wrong later expansion. Returning normally gives
            // 0.
            _exit(2);
        } catch (const CaughtFatal& f) {
            if (f.status != 1) _exit(3);
        }
        // Without the hook, a second fatal error would end the child with its own status, which
        // the parent would see as a failure.
        msg_fatal_hook_for_testing = nullptr;
        msg_exiting = 0;
        // A count left above the limit would make this one fatal as well.
        if (strcmp(dict_eval(kName, "$c", 1), "<11>") != 0) _exit(4);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("unreasonable macro nesting: \"$self\""), std::string::npos)
        << r.output;
}

TEST_F(DictEvalDeathTest, NestingAndTemporaryFailuresAreFatal) {
    EXPECT_EXIT(dict_eval(kName, "$self", 1), ::testing::ExitedWithCode(1),
                regex_escape("unreasonable macro nesting: \"$self\""));
    // Which of the two names is being expanded when the limit is hit is left open, so this pattern
    // is written by hand and accepts both, with or without parentheses.
    EXPECT_EXIT(dict_eval(kName, "$loop1", 1), ::testing::ExitedWithCode(1),
                "unreasonable macro nesting: \"\\$\\(?loop[12]\\)?\"");
    // The chain from DeepestNestingThatWorks with one more link: the value of v101 falls on level
    // 102, so the message quotes "end" itself.
    EXPECT_EXIT(
        {
            for (int i = 1; i < 101; i++)
                dict_update(kName, ("v" + std::to_string(i)).c_str(),
                            ("$v" + std::to_string(i + 1)).c_str());
            dict_update(kName, "v101", "end");
            dict_eval(kName, "$v1", 1);
        },
        ::testing::ExitedWithCode(1), regex_escape("unreasonable macro nesting: \"end\""));
    // A temporary failure must not pass for a missing name: "$nothing" expands to an empty string,
    // but here the process ends, even with unknown names allowed.
    EXPECT_EXIT(
        {
            TestDict* td = NewTestDict("busy");
            td->tempfail = 1;
            dict_register("dict_test_busy", &td->dict);
            dict_eval("dict_test_busy", "x$key", 0);
        },
        ::testing::ExitedWithCode(1),
        regex_escape("dictionary dict_test_busy: lookup key: temporary error"));
}

// ---- Loading files ---------------------------------------------------------

TEST_F(DictTest, LoadFileSyntax) {
    const char* name = "dict_test_load";
    Forget(name);
    TempFile file(
        "# leading comment\n"
        "\n"
        "  stray = 1\n"
        "a = 1\n"
        "b=two words  \n"
        "c =\n"
        "d = first\n"
        "# comment inside a continuation\n"
        "   \n"
        "  second\n"
        "\tthird\n"
        "a = replaced\n"
        "e = $a/${b}\n");
    // An old time stamp keeps dict_load_file from reading the file again while it waits for it to
    // settle.
    file.age(3600);
    LogCapture log;
    dict_load_file(name, file.path());
    // The later definition of a name wins.
    EXPECT_STREQ(dict_lookup(name, "a"), "replaced");
    EXPECT_STREQ(dict_lookup(name, "b"), "two words");
    // An empty value is stored as an empty string, which is different from a name that was never
    // set.
    EXPECT_STREQ(dict_lookup(name, "c"), "");
    // Continuation lines are joined with their leading whitespace kept: "first", "  second" and
    // "\tthird". The comment and the blank line between them are skipped without ending the
    // logical line.
    EXPECT_STREQ(dict_lookup(name, "d"), "first  second\tthird");
    EXPECT_STREQ(dict_lookup(name, "e"), "$a/${b}") << "values are stored raw";
    // The indented line comes before any logical line it could continue, so it is dropped with a
    // warning and loading goes on.
    EXPECT_EQ(dict_lookup(name, "stray"), nullptr);
    std::string text = log.text();
    EXPECT_NE(text.find(std::string(file.path()) +
                        ": logical line must not start with whitespace: \"  stray = 1\""),
              std::string::npos)
        << text;
    Forget(name);
}

TEST_F(DictTest, LoadFileLeadingWhitespaceWarningIsCut) {
    const char* name = "dict_test_load_ws";
    // The line is 42 characters long, two blanks and 40 letters. The warning keeps the first 30,
    // so 28 letters remain before the dots.
    std::string body = "  " + std::string(40, 'y') + "\n";
    TempFile file(body);
    file.age(3600);
    LogCapture log;
    dict_load_file(name, file.path());
    EXPECT_NE(log.text().find(": logical line must not start with whitespace: \"  " +
                              std::string(28, 'y') + "...\""),
              std::string::npos)
        << log.text();
    Forget(name);
}

TEST_F(DictDeathTest, LoadFileErrors) {
    // The comment line counts, so the bad line is number 3.
    TempFile bad("a = 1\n# comment\nbogus line\nc = 3\n");
    EXPECT_EXIT(dict_load_file("dict_test_bad", bad.path()), ::testing::ExitedWithCode(1),
                regex_escape(std::string(bad.path()) +
                             ", line 3: missing '=' after attribute name: \"bogus line\""));
    TempFile cont("x = 1\nbroken\n  continued\n");
    EXPECT_EXIT(dict_load_file("dict_test_bad", cont.path()), ::testing::ExitedWithCode(1),
                regex_escape(std::string(cont.path()) +
                             ", line 3: missing '=' after attribute name: \"broken  continued\""));
    EXPECT_EXIT(dict_load_file("dict_test_bad", "/nonexistent/config1/main.cf"),
                ::testing::ExitedWithCode(1),
                regex_escape("open /nonexistent/config1/main.cf: No such file or directory"));
}

namespace {
// Loads a one-line file whose modification time is set `offset` seconds
// from now into a counting table; returns the number of updates seen.
int LoadWithMtimeOffset(long offset) {
    const char* name = "dict_test_cooldown";
    int updates = 0;
    TestDict* td = NewTestDict(name, nullptr, &updates);
    dict_register(name, &td->dict);
    // One definition per file, so the number of updates equals the number of times the file was
    // read.
    TempFile file("k = v\n");
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) + offset;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // Must come before the load, which compares this time stamp with the clock.
    EXPECT_EQ(utimensat(AT_FDCWD, file.path(), times, 0), 0);
    dict_load_file(name, file.path());
    // Closes the table while updates is still in scope, as the table holds a pointer to it.
    Forget(name);
    return updates;
}
}  // namespace

TEST_F(DictTest, LoadFileReloadsAFileThatMayStillChange) {
    EXPECT_EQ(LoadWithMtimeOffset(-3600), 1) << "an old file is read once";
    EXPECT_EQ(LoadWithMtimeOffset(3600), 1) << "a time stamp after the load is not waited for";
    // Modified in the current second: read again every 0.3 s until the file
    // is at least a second older than the start of a read.
    time_t start = time(nullptr);
    // With an offset of 0, the first read cannot start a full second after the modification, so at
    // least one more read must follow.
    int updates = LoadWithMtimeOffset(0);
    EXPECT_GE(updates, 2);
    // The clock is read in whole seconds, so the limit leaves room for rounding and a slow machine
    // while still catching a load that never settles.
    EXPECT_LE(time(nullptr) - start, 4);
}

TEST_F(DictTest, LoadFpNamesAStreamWithoutPath) {
    // A pipe has no path, so the stream made from it has none either.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const char text[] = "p = q\n";
    ASSERT_EQ(write(fds[1], text, sizeof(text) - 1), (ssize_t)sizeof(text) - 1);
    // The reader sees the end of the data only once the write end is closed; otherwise the load
    // would wait for more.
    close(fds[1]);
    VSTREAM* fp = vstream_fdopen(fds[0], O_RDONLY);
    dict_load_fp("dict_test_fp", fp);
    // Also closes fds[0], which the stream took over.
    vstream_fclose(fp);
    EXPECT_STREQ(dict_lookup("dict_test_fp", "p"), "q");
    Forget("dict_test_fp");
}

TEST_F(DictDeathTest, LoadFpSyntaxErrorOnUnnamedStream) {
    // Status 3 marks a failed setup, so it cannot be mistaken for the expected 1. The message puts
    // "unknown_stream" where a file's path would otherwise stand.
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe(fds) != 0 || write(fds[1], "oops\n", 5) != 5) _exit(3);
            close(fds[1]);
            dict_load_fp("dict_test_fp", vstream_fdopen(fds[0], O_RDONLY));
        },
        ::testing::ExitedWithCode(1),
        regex_escape("unknown_stream, line 1: missing '=' after attribute name: \"oops\""));
}

// ---- Change detection ------------------------------------------------------

TEST_F(DictTest, ChangedTableFiles) {
    const char* name = "dict_test_watch";
    TempFile file("data\n");
    int fd = open(file.path(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    TestDict* td = NewTestDict(name);
    td->dict.stat_fd = fd;
    // The recorded time equals the file's own, so the table starts out unchanged.
    td->dict.mtime = st.st_mtime;
    dict_register(name, &td->dict);
    EXPECT_EQ(dict_changed_name(), nullptr);
    EXPECT_EQ(dict_changed(), 0);

    // Ten seconds later, so the difference shows even in whole seconds.
    struct timespec times[2] = {{st.st_mtime + 10, 0}, {st.st_mtime + 10, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.path(), times, 0), 0);
    EXPECT_STREQ(dict_changed_name(), name);
    EXPECT_EQ(dict_changed(), 1);

    // Same time stamp again, but the file removed: still a change.
    td->dict.mtime = st.st_mtime + 10;
    // The recorded time matches the file again, so the removal alone must account for the change
    // reported next.
    EXPECT_EQ(dict_changed(), 0);
    ASSERT_EQ(unlink(file.path()), 0);
    // The open descriptor still gives access to the removed file, whose modification time the
    // removal did not alter.
    EXPECT_STREQ(dict_changed_name(), name);

    // A table without a recorded time is warned about.
    td->dict.mtime = 0;
    LogCapture log;
    // The file is still removed, so the name is reported as before, in addition to the warning.
    EXPECT_STREQ(dict_changed_name(), name);
    EXPECT_TRUE(log.contains("dict_changed_name: table dict_test_watch: null time stamp"))
        << log.text();
    // The table goes before its descriptor is closed, so no registered table is left pointing at a
    // closed one.
    Forget(name);
    close(fd);
}
