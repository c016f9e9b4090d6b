// Tests of the flag-word parser and its inverse.
#include "util/name_mask.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "common/msg_regex.h"

using namespace vorn;

namespace {

const NAME_MASK table[] = {
    {"one", 1}, {"two", 2}, {"four", 4}, {"three", 3}, {nullptr, 0},
};

TEST(NameMaskTest, OrsTheMasksOfTheWords) {
    struct {
        const char* names;
        int mask;
    } cases[] = {
        {"one, two", 3}, {"four", 4},    {" one\ttwo\r\nfour ", 7},
        {"", 0},         {"two,two", 2}, {"three", 3},
    };
    for (auto& tc : cases) EXPECT_EQ(tc.mask, name_mask("test", table, tc.names)) << tc.names;
}

TEST(NameMaskDeathTest, UnknownWordIsFatal) {
    EXPECT_EXIT(name_mask("test", table, "one,five"), testing::ExitedWithCode(1),
                "unknown test value \"five\" in \"one,five\"");
    EXPECT_EXIT(name_mask("test", table, "One"), testing::ExitedWithCode(1),
                "unknown test value \"One\" in \"One\"");
}

TEST(NameMaskTest, StrNameMaskNamesEntriesInTableOrder) {
    struct {
        int mask;
        const char* names;
    } cases[] = {
        {0, ""}, {1, "one"}, {3, "one two"}, {6, "two four"}, {7, "one two four"},
    };
    for (auto& tc : cases) EXPECT_STREQ(tc.names, str_name_mask("test", table, tc.mask)) << tc.mask;

    // An entry covering several bits is named once they are all still left.
    const NAME_MASK wide_first[] = {{"both", 3}, {"one", 1}, {nullptr, 0}};
    EXPECT_STREQ("both", str_name_mask("test", wide_first, 3));
    EXPECT_STREQ("both", str_name_mask("test", wide_first, 1));
}

// The panic shows the whole mask the caller passed, not only the bits
// that no entry names.
TEST(NameMaskDeathTest, StrNameMaskUnknownBitPanics) {
    struct {
        int mask;
        const char* message;
    } cases[] = {
        {8, "name_mask: invalid test bitmask: 0x8"},
        {8 | 1, "name_mask: invalid test bitmask: 0x9"},
        {16 | 4 | 2, "name_mask: invalid test bitmask: 0x16"},
    };
    for (auto& tc : cases)
        EXPECT_EXIT(str_name_mask("test", table, tc.mask), testing::KilledBySignal(SIGABRT),
                    vorn_test::msg_only(tc.message))
            << tc.mask;
}

}  // namespace
