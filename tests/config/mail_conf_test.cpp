// Typed parameter store: value syntax by type, bounds, write-back of
// defaults, expansion, the fatal and panic messages, and the table getters.
#include "config/mail_conf.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "common/msg_regex.h"
#include "config/dict.h"
#include "util/mymalloc.h"

using namespace vorn;
using vorn_test::regex_escape;

namespace {

// Exercises typed reads over CONFIG_DICT, a dictionary shared by the whole process. A test stores
// raw text with mail_conf_update, reads it through a typed getter, then checks both the result and
// the text now in the dictionary, since a getter writes an absent parameter's default back. The
// fixture removes the dictionary before and after a test, so such a default cannot make a
// parameter look present in the next one. Fatal and panic cases run their statement in a
// death-test child, which leaves the parent's dictionary as it was. Strings from the getters
// belong to the caller and go to myfree.
class MailConfTest : public ::testing::Test {
  protected:
    // Every test starts with no parameter dictionary at all.
    void SetUp() override {
        // Set by hand because these tests do not call mail_conf_var_init, which turns it on. The
        // loop below asks again after each removal, so it ends when the name is really gone, not
        // after one call.
        dict_unknown_allowed = 1;
        while (dict_handle(CONFIG_DICT)) dict_unregister(CONFIG_DICT);
    }
    void TearDown() override {
        while (dict_handle(CONFIG_DICT)) dict_unregister(CONFIG_DICT);
    }
};
using MailConfDeathTest = MailConfTest;

// Reads parameter p (already stored) through the getter of `kind`.
void ReadAs(const std::string& kind, const char* def, int min, int max) {
    // Parameter p is present when this runs, so the defaults are not the values read. The time
    // default still matters: with a null def it is "1s", which makes seconds the unit of a bare
    // number.
    if (kind == "int") {
        get_mail_conf_int("p", 0, min, max);
    } else if (kind == "bool") {
        get_mail_conf_bool("p", 0);
    } else if (kind == "time") {
        get_mail_conf_time("p", def ? def : "1s", min, max);
    } else if (kind == "str") {
        // The getter hands over an allocated copy. Freeing it matters when a value is accepted
        // against expectation: the statement then returns normally and EXPECT_EXIT reports the
        // missing exit.
        myfree(get_mail_conf_str("p", "", min, max));
    } else {
        ADD_FAILURE() << "unknown kind " << kind;
    }
}

}  // namespace

// The order matters: the lookups must come while no dictionary exists. The first mail_conf_update
// is what creates it, and "$y" comes back unexpanded although y is not defined.
TEST_F(MailConfTest, LookupBeforeAnyUpdateIsNull) {
    EXPECT_EQ(mail_conf_lookup("anything"), nullptr);
    EXPECT_EQ(mail_conf_lookup_eval("anything"), nullptr);
    EXPECT_EQ(dict_handle(CONFIG_DICT), nullptr) << "a lookup creates nothing";
    mail_conf_update("x", "$y");
    EXPECT_STREQ(mail_conf_lookup("x"), "$y") << "stored raw";
    EXPECT_STREQ(dict_handle(CONFIG_DICT)->type, "internal");
}

// A bare time takes the unit of the default, even when negative: "90" with "1h" is 90 * 3600 =
// 324000, and "-3" with "1m" is -180. A unit in the value wins over the default's, so "7s" with
// "1m" stays 7. Bounds are inclusive, as 10 with maximum 10 and 60 with bounds 60 and 60 show.
TEST_F(MailConfTest, AcceptedValues) {
    struct Case {
        const char* kind;
        const char* value;
        const char* def;  // time default
        int min, max;
        int want;
    } cases[] = {
        {"int", "5", nullptr, 0, 0, 5},
        {"int", "+5", nullptr, 0, 0, 5},
        {"int", " 5", nullptr, 0, 0, 5},
        {"int", "-2147483648", nullptr, 0, 0, -2147483647 - 1},
        {"int", "-7", nullptr, 0, 0, -7},                  // 0 and 0: no bounds
        {"int", "2000000000", nullptr, 1, 0, 2000000000},  // no upper bound
        {"int", "10", nullptr, 1, 10, 10},
        {"bool", "yes", nullptr, 0, 0, 1},
        {"bool", "YES", nullptr, 0, 0, 1},
        {"bool", "No", nullptr, 0, 0, 0},
        {"time", "90", "60s", 0, 0, 90},
        {"time", "90", "1h", 0, 0, 324000},
        {"time", "5m", "1s", 0, 0, 300},
        {"time", "2w", "1s", 0, 0, 1209600},
        {"time", "1d", "1s", 0, 0, 86400},
        {"time", "7s", "1m", 0, 0, 7},
        {"time", "-3", "1m", 0, 0, -180},
        {"time", "60s", "1s", 60, 60, 60},
    };
    // Rows reuse the name p; each update replaces the text of the row before.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.value);
        mail_conf_update("p", c.value);
        std::string kind = c.kind;
        // Kinds other than int and bool go to the time getter, the one reader of def, so the null
        // def in the other rows is not passed on.
        int got = kind == "int"    ? get_mail_conf_int("p", 0, c.min, c.max)
                  : kind == "bool" ? get_mail_conf_bool("p", 0)
                                   : get_mail_conf_time("p", c.def, c.min, c.max);
        EXPECT_EQ(got, c.want);
        EXPECT_STREQ(mail_conf_lookup("p"), c.value) << "a present value is not rewritten";
    }
    // An empty value counts as present, so "default" is not used. With a maximum length of 1, "a"
    // sits exactly on the limit.
    for (const char* value : {"", "a"}) {
        mail_conf_update("s", value);
        char* got = get_mail_conf_str("s", "default", 0, 1);
        EXPECT_STREQ(got, value);
        myfree(got);
    }
}

// Syntax errors, range errors and length errors have different messages. A trailing blank is
// refused although a leading one is accepted above. Time bounds apply after conversion to seconds:
// "2m" becomes 120 and exceeds 60. "10000w" is 10000 * 604800 = 6048000000 seconds, too large for
// an int.
TEST_F(MailConfDeathTest, BadValuesAreFatal) {
    struct Case {
        const char* kind;
        const char* value;
        int min, max;
        const char* message;
    } cases[] = {
        {"int", "5 ", 0, 0, "bad numerical configuration: p = 5 "},
        {"int", "0x10", 0, 0, "bad numerical configuration: p = 0x10"},
        {"int", "", 0, 0, "bad numerical configuration: p = "},
        {"int", "five", 0, 0, "bad numerical configuration: p = five"},
        {"int", "99999999999", 0, 0, "bad numerical configuration: p = 99999999999"},
        {"int", "0", 1, 0, "invalid p parameter value 0 < 1"},
        {"int", "-5", 1, 0, "invalid p parameter value -5 < 1"},
        {"int", "11", 0, 10, "invalid p parameter value 11 > 10"},
        {"bool", "1", 0, 0, "bad boolean configuration: p = 1"},
        {"bool", "true", 0, 0, "bad boolean configuration: p = true"},
        {"bool", "", 0, 0, "bad boolean configuration: p = "},
        {"time", "10S", 0, 0, "parameter p: bad time unit: 10S"},
        {"time", "10 s", 0, 0, "parameter p: bad time unit: 10 s"},
        {"time", "10ss", 0, 0, "parameter p: bad time unit: 10ss"},
        {"time", "", 0, 0, "parameter p: bad time unit: "},
        {"time", "10x", 0, 0, "parameter p: bad time unit: 10x"},
        {"time", "s", 0, 0, "parameter p: bad time unit: s"},
        {"time", "10000w", 0, 0, "parameter p: time value out of range: 10000w"},
        {"time", "30s", 60, 0, "invalid p: 30 (min 60)"},
        {"time", "2m", 0, 60, "invalid p: 120 (max 60)"},
        {"str", "ab", 0, 1, "bad string length 2 > 1: p = ab"},
        {"str", "ab", 3, 0, "bad string length 2 < 3: p = ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " \"" + c.value + "\"");
        // The update happens inside the child, so a bad value does not reach the next row. The
        // message is escaped because its parentheses, plus signs and dollar signs would otherwise
        // act as regular expression operators.
        EXPECT_EXIT(
            {
                mail_conf_update("p", c.value);
                ReadAs(c.kind, nullptr, c.min, c.max);
            },
            ::testing::ExitedWithCode(1), regex_escape(c.message));
    }
}

// A default passes through the same bounds as a configured value. It therefore cannot serve as an
// out-of-range marker for "not set": "2h" is 7200 seconds and fails a maximum of 3600.
TEST_F(MailConfDeathTest, DefaultsOutOfBoundsAreFatalToo) {
    EXPECT_EXIT(get_mail_conf_int("absent_int", 0, 1, 0), ::testing::ExitedWithCode(1),
                regex_escape("invalid absent_int parameter value 0 < 1"));
    EXPECT_EXIT(get_mail_conf_time("absent_time", "2h", 0, 3600), ::testing::ExitedWithCode(1),
                regex_escape("invalid absent_time: 7200 (max 3600)"));
    EXPECT_EXIT(myfree(get_mail_conf_str("absent_str", "", 1, 0)), ::testing::ExitedWithCode(1),
                regex_escape("bad string length 0 < 1: absent_str = "));
}

// A malformed default is an error in the program, not in the configuration, so it aborts with
// SIGABRT where a bad configured value exits with status 1. "60" gives no unit for bare numbers,
// and "6s0" has text after its unit.
TEST_F(MailConfDeathTest, BrokenTimeDefaultsPanic) {
    EXPECT_EXIT(get_mail_conf_time("t", "60", 0, 0), ::testing::KilledBySignal(SIGABRT),
                regex_escape("parameter t: missing time unit in default value: 60"));
    EXPECT_EXIT(get_mail_conf_time("t", "6s0", 0, 0), ::testing::KilledBySignal(SIGABRT),
                regex_escape("parameter t: bad time unit in default value: 6s0"));
    // Unit taken after expansion; the message shows the unexpanded default.
    EXPECT_EXIT(get_mail_conf_time("t", "$nothing", 0, 0), ::testing::KilledBySignal(SIGABRT),
                regex_escape("parameter t: missing time unit in default value: $nothing"));
}

TEST_F(MailConfTest, DefaultsAreWrittenBack) {
    EXPECT_EQ(get_mail_conf_int("max_use", 100, 0, 0), 100);
    EXPECT_STREQ(mail_conf_lookup("max_use"), "100");
    EXPECT_EQ(get_mail_conf_int("neg", -12, 0, 0), -12);
    EXPECT_STREQ(mail_conf_lookup("neg"), "-12");

    EXPECT_EQ(get_mail_conf_bool("flag_on", 1), 1);
    EXPECT_STREQ(mail_conf_lookup("flag_on"), "yes");
    EXPECT_EQ(get_mail_conf_bool("flag_off", 0), 0);
    EXPECT_STREQ(mail_conf_lookup("flag_off"), "no");

    // The default is expanded before it is stored, so a later change of a would not alter path.
    mail_conf_update("a", "x");
    char* s = get_mail_conf_str("path", "$a/b", 0, 0);
    EXPECT_STREQ(s, "x/b");
    EXPECT_STREQ(mail_conf_lookup("path"), "x/b") << "a string stores its expanded default";
    myfree(s);

    // "$t" expands to "5m", which supplies both the value, 5 * 60 = 300, and the unit for bare
    // numbers.
    mail_conf_update("t", "5m");
    EXPECT_EQ(get_mail_conf_time("delay", "$t", 0, 0), 300);
    EXPECT_STREQ(mail_conf_lookup("delay"), "$t") << "a time stores its default unexpanded";

    // An undefined name expands to nothing and is not an error.
    s = get_mail_conf_str("undef", "$nothing/x", 0, 0);
    EXPECT_STREQ(s, "/x");
    myfree(s);

    // Later references see the defaults written back by earlier getters.
    EXPECT_STREQ(mail_conf_eval("$max_use:$flag_on:$delay"), "100:yes:5m");
}

// Expansion works on the result of earlier expansion: top gives "$mid/c", mid gives
// "${low}-$(low)", and low gives z, hence "z-z/c". The three reference forms are equivalent, and
// "$$" stands for one literal dollar sign.
TEST_F(MailConfTest, RecursiveExpansion) {
    mail_conf_update("top", "$mid/c");
    mail_conf_update("mid", "${low}-$(low)");
    mail_conf_update("low", "z");
    EXPECT_STREQ(mail_conf_lookup("top"), "$mid/c");
    EXPECT_STREQ(mail_conf_lookup_eval("top"), "z-z/c");
    EXPECT_STREQ(mail_conf_eval("[$top] $$top"), "[z-z/c] $top");
    char* s = get_mail_conf_str("top", "unused", 0, 0);
    EXPECT_STREQ(s, "z-z/c");
    myfree(s);
    EXPECT_STREQ(mail_conf_lookup("top"), "$mid/c") << "a present value stays raw";
}

// A parameter that refers to itself must end in a fatal message instead of recursing without end.
TEST_F(MailConfDeathTest, SelfReferenceIsFatal) {
    EXPECT_EXIT(
        {
            mail_conf_update("p", "$p");
            myfree(get_mail_conf_str("p", "", 0, 0));
        },
        ::testing::ExitedWithCode(1), regex_escape("unreasonable macro nesting: \"$p\""));
}

namespace {
// Shared by the three default functions below; the test resets it before counting.
int fn_calls;
const char* str_default() {
    fn_calls++;
    return "$a-fn";
}
int int_default() {
    fn_calls++;
    return 42;
}
int bool_default() {
    fn_calls++;
    return 1;
}
}  // namespace

// The first round calls each default function once and stores the results as "A-fn", "42" and
// "yes". The second round finds those texts, so the count stays at 3. The string result holds
// "$a", which shows that a function's default is expanded like a fixed one.
TEST_F(MailConfTest, DefaultFunctionsOnlyWhenAbsent) {
    fn_calls = 0;
    mail_conf_update("a", "A");
    char* s = get_mail_conf_str_fn("sfn", str_default, 0, 0);
    EXPECT_STREQ(s, "A-fn");
    myfree(s);
    EXPECT_EQ(get_mail_conf_int_fn("ifn", int_default, 0, 0), 42);
    EXPECT_STREQ(mail_conf_lookup("ifn"), "42");
    EXPECT_EQ(get_mail_conf_bool_fn("bfn", bool_default), 1);
    EXPECT_STREQ(mail_conf_lookup("bfn"), "yes");
    EXPECT_EQ(fn_calls, 3);

    s = get_mail_conf_str_fn("sfn", str_default, 0, 0);
    EXPECT_STREQ(s, "A-fn");
    myfree(s);
    EXPECT_EQ(get_mail_conf_int_fn("ifn", int_default, 0, 0), 42);
    EXPECT_EQ(get_mail_conf_bool_fn("bfn", bool_default), 1);
    EXPECT_EQ(fn_calls, 3) << "present parameters never call the default function";
}

// The two name parts are joined before lookup and write-back, so the parameter can be set under
// its full name. A bare "3" takes minutes from the default "2m" and gives 180.
TEST_F(MailConfTest, JoinedNames) {
    EXPECT_EQ(get_mail_conf_int2("front", "_limit", 7, 0, 0), 7);
    EXPECT_STREQ(mail_conf_lookup("front_limit"), "7");
    mail_conf_update("front_limit", "9");
    EXPECT_EQ(get_mail_conf_int2("front", "_limit", 7, 0, 0), 9);

    EXPECT_EQ(get_mail_conf_time2("front", "_timeout", "2m", 0, 0), 120);
    EXPECT_STREQ(mail_conf_lookup("front_timeout"), "2m");
    mail_conf_update("front_timeout", "3");
    EXPECT_EQ(get_mail_conf_time2("front", "_timeout", "2m", 0, 0), 180);
}

TEST_F(MailConfTest, Setters) {
    set_mail_conf_str("s", "$raw text");
    EXPECT_STREQ(mail_conf_lookup("s"), "$raw text");
    // Written as a subtraction because 2147483648 does not fit an int, so the smallest value
    // cannot be a plain negated literal.
    set_mail_conf_int("i", -2147483647 - 1);
    EXPECT_STREQ(mail_conf_lookup("i"), "-2147483648");
    // Any nonzero number is stored as "yes"; the number itself is lost.
    set_mail_conf_bool("b", 5);
    EXPECT_STREQ(mail_conf_lookup("b"), "yes");
    set_mail_conf_bool("b", 0);
    EXPECT_STREQ(mail_conf_lookup("b"), "no");
    set_mail_conf_time("t", "$x");
    EXPECT_STREQ(mail_conf_lookup("t"), "$x");
}

// The return value tells absence from a stored zero. On 0 the output variable keeps its old
// content, which the marker 77 proves after three calls.
TEST_F(MailConfTest, ConversionsReportAbsence) {
    int value = 77;
    EXPECT_EQ(convert_mail_conf_int("none", &value), 0);
    EXPECT_EQ(convert_mail_conf_bool("none", &value), 0);
    EXPECT_EQ(convert_mail_conf_time("none", &value, 's'), 0);
    EXPECT_EQ(value, 77);
    mail_conf_update("n", "12");
    EXPECT_EQ(convert_mail_conf_int("n", &value), 1);
    EXPECT_EQ(value, 12);
    EXPECT_EQ(convert_mail_conf_time("n", &value, 'h'), 1);
    EXPECT_EQ(value, 12 * 3600);
    // The unit is taken from the expanded default, so "$u" yields the w of "3w".
    EXPECT_EQ(get_def_time_unit("x", "10d"), 'd');
    mail_conf_update("u", "3w");
    EXPECT_EQ(get_def_time_unit("x", "$u"), 'w');
    EXPECT_EQ(dict_handle(CONFIG_DICT) != nullptr, true);
    EXPECT_EQ(mail_conf_lookup("none"), nullptr) << "conversions write nothing back";
}

TEST_F(MailConfTest, TableGetters) {
    char* s1 = nullptr;
    char* s2 = nullptr;
    char* s3 = nullptr;
    int i1 = 0, t1 = 0, b1 = 0, b2 = 1;
    // The text refers to s1, so the string table must be read before the function table for s3 to
    // become "fn-one".
    static const char* (*fn)() = [] { return "fn-$s1"; };
    // A row with a null name ends a table. Each row points at the variable to fill, and those
    // pointers start as nullptr because the string getters free what a target already holds.
    const CONFIG_STR_TABLE str_table[] = {
        {"s1", "one", &s1, 0, 0},
        {"s2", "$s1-two", &s2, 0, 0},  // sees the default stored just before
        {nullptr, nullptr, nullptr, 0, 0},
    };
    const CONFIG_STR_FN_TABLE str_fn_table[] = {
        {"s3", fn, &s3, 0, 0},
        {nullptr, nullptr, nullptr, 0, 0},
    };
    const CONFIG_INT_TABLE int_table[] = {{"i1", 5, &i1, 1, 10}, {nullptr, 0, nullptr, 0, 0}};
    const CONFIG_TIME_TABLE time_table[] = {{"t1", "1h", &t1, 0, 0},
                                            {nullptr, nullptr, nullptr, 0, 0}};
    const CONFIG_BOOL_TABLE bool_table[] = {{"b1", 1, &b1}, {"b2", 0, &b2}, {nullptr, 0, nullptr}};

    get_mail_conf_str_table(str_table);
    get_mail_conf_str_fn_table(str_fn_table);
    get_mail_conf_int_table(int_table);
    get_mail_conf_time_table(time_table);
    get_mail_conf_bool_table(bool_table);
    EXPECT_STREQ(s1, "one");
    EXPECT_STREQ(s2, "one-two");
    EXPECT_STREQ(s3, "fn-one");
    EXPECT_EQ(i1, 5);
    EXPECT_EQ(t1, 3600);
    EXPECT_EQ(b1, 1);
    EXPECT_EQ(b2, 0);

    // A second read frees the first copies (ASan: no leak, no double free).
    mail_conf_update("s1", "uno");
    // A stored value takes precedence over the default function, so the second read gives "tres".
    mail_conf_update("s3", "tres");
    char* first_s1 = s1;
    get_mail_conf_str_table(str_table);
    get_mail_conf_str_fn_table(str_fn_table);
    EXPECT_STREQ(s1, "uno");
    EXPECT_STREQ(s2, "one-two") << "s2 was written back expanded";
    EXPECT_STREQ(s3, "tres");
    (void)first_s1;  // freed by the table getter; not to be touched
    // The copies from the last read still belong to the caller.
    myfree(s1);
    myfree(s2);
    myfree(s3);
}
