// Tests of the argument vector and the ring list.
#include "util/argv.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "util/ring.h"

using namespace vorn;

namespace {

// Exercises the growable argument vector and the circular list through their public fields as well
// as their calls. The ARGV tests compare contents through words(), which copies the first argc
// strings, and check separately that the slot after them is null, since words() would not notice a
// lost terminator. The ring test links Item objects on the stack through their embedded RING and
// reads the order back with ring_ids(), so its expected vectors give the order from the head.
std::vector<std::string> words(const ARGV* argvp) {
    std::vector<std::string> out;
    for (int i = 0; i < argvp->argc; i++) out.push_back(argvp->argv[i]);
    return out;
}

TEST(ArgvTest, AddGrowsAndStaysTerminated) {
    ARGV* argvp = argv_alloc(0);
    EXPECT_EQ(2, argvp->len);
    EXPECT_EQ(0, argvp->argc);
    EXPECT_EQ(nullptr, argvp->argv[0]);
    std::vector<std::string> expect;
    for (int i = 0; i < 20; i++) {
        std::string w = "w" + std::to_string(i);
        // The argument list is variadic, so its end must be a null of pointer type; a bare 0 would
        // be passed as an int.
        argv_add(argvp, w.c_str(), (char*)0);
        expect.push_back(w);
        ASSERT_EQ(nullptr, argvp->argv[argvp->argc]);
        // Lets argc equal len but not pass it.
        ASSERT_LT(argvp->argc, argvp->len + 1);
    }
    EXPECT_EQ(expect, words(argvp));
    argv_add(argvp, "x", "y", (char*)0);
    EXPECT_EQ(22, argvp->argc);
    EXPECT_STREQ("y", argvp->argv[21]);
    EXPECT_EQ(nullptr, argv_free(argvp));
}

TEST(ArgvTest, AddnCopiesAtMostNCharacters) {
    ARGV* argvp = argv_alloc(2);
    // 3 cuts "abcdef" to "abc", 10 stops at the end of "xy", and a length of 0 still adds an empty
    // element.
    argv_addn(argvp, "abcdef", 3, "xy", 10, "", 0, (char*)0);
    EXPECT_EQ((std::vector<std::string>{"abc", "xy", ""}), words(argvp));
    EXPECT_EQ(nullptr, argvp->argv[3]);
    argv_free(argvp);
}

TEST(ArgvDeathTest, AddnNegativeLengthPanics) {
    EXPECT_EXIT(
        {
            ARGV* argvp = argv_alloc(2);
            argv_addn(argvp, "abc", -1, (char*)0);
        },
        testing::KilledBySignal(SIGABRT), "argv_addn: bad string length -1");
}

TEST(ArgvTest, SplitAndSplitAppend) {
    ARGV* argvp = argv_split("  a, b ,,c  ", ", ");
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), words(argvp));
    argv_split_append(argvp, "d\te", " \t");
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d", "e"}), words(argvp));
    EXPECT_EQ(nullptr, argvp->argv[argvp->argc]);
    argv_free(argvp);

    // Input made up of delimiters alone gives an empty but terminated vector.
    argvp = argv_split(" , ", ", ");
    EXPECT_EQ(0, argvp->argc);
    EXPECT_EQ(nullptr, argvp->argv[0]);
    argv_free(argvp);
}

struct Item {
    int id;
    RING ring;
};

std::vector<int> ring_ids(RING* head) {
    std::vector<int> out;
    // The head has no Item around it, so the walk starts at its successor and stops on coming back
    // to it.
    for (RING* r = ring_succ(head); r != head; r = ring_succ(r))
        out.push_back(RING_TO_APPL(r, Item, ring)->id);
    return out;
}

TEST(RingTest, AppendPrependDetach) {
    RING head;
    ring_init(&head);
    EXPECT_EQ(&head, ring_succ(&head));
    EXPECT_EQ(&head, ring_pred(&head));
    Item a{1, {}}, b{2, {}}, c{3, {}}, d{4, {}};
    // In a circle, the place before the head is the back of the list and the place after it is the
    // front.
    ring_prepend(&head, &a.ring);  // back
    ring_prepend(&head, &b.ring);  // back
    ring_append(&head, &c.ring);   // front
    EXPECT_EQ((std::vector<int>{3, 1, 2}), ring_ids(&head));
    ring_prepend(&b.ring, &d.ring);  // before b
    EXPECT_EQ((std::vector<int>{3, 1, 4, 2}), ring_ids(&head));
    ring_detach(&a.ring);
    EXPECT_EQ(nullptr, a.ring.succ);
    EXPECT_EQ(nullptr, a.ring.pred);
    EXPECT_EQ((std::vector<int>{3, 4, 2}), ring_ids(&head));
    ring_detach(&c.ring);
    ring_detach(&d.ring);
    ring_detach(&b.ring);
    EXPECT_EQ(&head, ring_succ(&head));
    EXPECT_EQ(&head, ring_pred(&head));
}

}  // namespace
