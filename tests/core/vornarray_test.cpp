#include "core/vornarray.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/alloc_hook.h"
#include "core/vornstring.h"

using vorn::VornArray;
using vorn::VornString_Base;
using vorn::VornVector;
using vorn_test::AllocFailure;

namespace {

// Counts live objects so tests can see that every slot is constructed and
// destroyed exactly once.
struct Counted {
    static int live;
    int value = 0;
    Counted() { ++live; }
    Counted(const Counted& o) : value(o.value) { ++live; }
    Counted& operator=(const Counted& o) {
        value = o.value;
        return *this;
    }
    ~Counted() { --live; }
};
int Counted::live = 0;

TEST(VornArray, ConstructionAndDestructionOwnEverySlot) {
    {
        VornArray<Counted> none(0);
        EXPECT_EQ(none.allocated(), 0u);
        EXPECT_EQ(none.length(), 0u);
        EXPECT_EQ(none.data(), nullptr);
        VornArray<Counted> five(5);
        EXPECT_EQ(Counted::live, 5);
        EXPECT_EQ(five.length(), 5u);
        five.max_size(9);  // old slots destroyed, new ones constructed
        EXPECT_EQ(Counted::live, 9);
    }
    EXPECT_EQ(Counted::live, 0);
    int x = 7;
    VornArray<int*> ptrs(3, &x);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(ptrs[i], &x);
    VornArray<int*> nulls(2);
    EXPECT_EQ(nulls[0], nullptr);
    EXPECT_EQ(nulls[1], nullptr);
}

TEST(VornArray, MaxSizeGrowsKeepsLengthElementsOnly) {
    VornArray<VornString_Base> a(3);
    a[0] = "x";
    a[1] = "y";
    a[2] = "z";
    EXPECT_EQ(a.max_size(3), 0);  // not above allocated: nothing
    EXPECT_EQ(a.max_size(1), 0);
    EXPECT_EQ(a.allocated(), 3u);
    EXPECT_EQ(a.max_size(5), 0);
    EXPECT_EQ(a.length(), 5u);
    EXPECT_EQ(a.allocated(), 5u);
    EXPECT_STREQ(a[0].c_str(), "x");
    EXPECT_STREQ(a[2].c_str(), "z");
    EXPECT_EQ(a[3].length(), 0);
    EXPECT_EQ(a[4].length(), 0);

    // Slots between length and allocated are not carried over.
    a.set_length(1);
    EXPECT_EQ(a.max_size(8), 0);
    EXPECT_STREQ(a[0].c_str(), "x");
    EXPECT_EQ(a[1].length(), 0);
    EXPECT_EQ(a.length(), 8u);
}

TEST(VornArray, MaxSizeFailureLeavesArrayUnchanged) {
    VornArray<VornString_Base> a(2);
    a[0] = "keep";
    AllocFailure fail(0);
    EXPECT_EQ(a.max_size(10), -1);
    EXPECT_EQ(a.allocated(), 2u);
    EXPECT_EQ(a.length(), 2u);
    EXPECT_STREQ(a[0].c_str(), "keep");
}

TEST(VornArray, CopyFromCounts) {
    VornArray<VornString_Base> src(4);
    for (uint32_t i = 0; i < 4; ++i) src[i] = std::to_string(i).c_str();
    struct Case {
        long n;
        uint32_t expect;
    } cases[] = {{-1, 4}, {10, 4}, {4, 4}, {2, 2}, {0, 0}};
    for (const Case& c : cases) {
        VornArray<VornString_Base> dst(7);
        dst.copyFrom(src, c.n);
        EXPECT_EQ(dst.length(), c.expect) << c.n;
        EXPECT_EQ(dst.allocated(), c.expect) << c.n;
        for (uint32_t i = 0; i < c.expect; ++i) EXPECT_STREQ(dst[i].c_str(), src[i].c_str());
        if (c.expect == 0) {
            EXPECT_EQ(dst.data(), nullptr);
        }
    }
    src.copyFrom(src, 1);  // same object: nothing
    EXPECT_EQ(src.length(), 4u);

    VornArray<VornString_Base> dst(3);
    AllocFailure fail(0);
    dst.copyFrom(src, -1);
    EXPECT_EQ(dst.length(), 0u);
    EXPECT_EQ(dst.allocated(), 0u);
}

TEST(VornArray, CopyConstructionCopiesLengthElements) {
    VornArray<VornString_Base> a(5);
    a[0] = "first";
    a[1] = "second";
    a.set_length(2);
    VornArray<VornString_Base> b(a);
    EXPECT_EQ(b.length(), 2u);
    EXPECT_EQ(b.allocated(), 2u);
    EXPECT_STREQ(b[1].c_str(), "second");
    AllocFailure fail(0);
    VornArray<VornString_Base> c(a);
    EXPECT_EQ(c.allocated(), 0u);
    VornArray<VornString_Base> d(9);
    EXPECT_EQ(d.length(), 0u);
    EXPECT_EQ(d.data(), nullptr);
}

TEST(VornVector, GrowthSequence) {
    VornVector<uint32_t> v;
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.capacity(), 0u);
    std::vector<uint32_t> seen;
    for (uint32_t i = 0; i < 90000; ++i) {
        ASSERT_EQ(v.push_back(i), 0);
        if (seen.empty() || seen.back() != v.capacity()) seen.push_back(v.capacity());
    }
    const std::vector<uint32_t> expect = {32,   64,    128,   256,   512,   1024,  2048, 4096,
                                          8192, 16384, 32768, 65536, 73728, 81920, 90112};
    EXPECT_EQ(seen, expect);
    for (uint32_t i = 0; i < 90000; i += 997) EXPECT_EQ(v[i], i);
}

TEST(VornVector, ExpandCapacityCases) {
    struct Case {
        uint32_t from;  // capacity reached first
        uint32_t want;
        uint32_t expect;
    } cases[] = {
        {0, 1, 32},       {32, 33, 64},          {40000, 40001, 48192}, {0, 100, 100},
        {32, 1000, 1000}, {65536, 65537, 73728}, {16384, 20000, 32768},
    };
    for (const Case& c : cases) {
        VornVector<int> v;
        if (c.from) {
            ASSERT_EQ(v.expand_capacity(c.from), 0);
        }
        ASSERT_EQ(v.capacity(), c.from ? std::max<uint32_t>(c.from, 32) : 0u);
        EXPECT_EQ(v.expand_capacity(c.want), 0);
        EXPECT_EQ(v.capacity(), c.expect) << c.from << " -> " << c.want;
        EXPECT_EQ(v.expand_capacity(c.want - 1), 0);
        EXPECT_EQ(v.capacity(), c.expect);
    }
}

TEST(VornVector, ExpandCapacityFallsBackToExactCount) {
    VornVector<uint64_t> v;
    ASSERT_EQ(v.expand_capacity(32), 0);
    // The doubled block (64 slots) fails; exactly 40 slots still fit.
    AllocFailure fail(41 * sizeof(uint64_t));
    EXPECT_EQ(v.expand_capacity(40), 0);
    EXPECT_EQ(v.capacity(), 40u);
    EXPECT_EQ(v.expand_capacity(50), -1);
    EXPECT_EQ(v.capacity(), 40u);
}

TEST(VornVector, InsertEdges) {
    VornVector<VornString_Base> v;
    EXPECT_EQ(v.insert(1, "x", 1), -1);  // p > size
    EXPECT_EQ(v.insert(0, "x", 0), -1);  // k == 0
    EXPECT_EQ(v.insert(0, "b", 1), 0);
    EXPECT_EQ(v.insert(1, "d", 1), 0);  // at size: append
    EXPECT_EQ(v.insert(1, "c", 2), 0);  // in the middle, two copies
    EXPECT_EQ(v.insert(0, "a", 1), 0);
    EXPECT_EQ(v.insert(v.size() + 1, "z", 1), -1);
    std::string all;
    for (uint32_t i = 0; i < v.size(); ++i) all += v[i].c_str();
    EXPECT_EQ(all, "abccd");

    // A value from the vector itself survives the regrowth it causes.
    VornVector<VornString_Base> w;
    ASSERT_EQ(w.push_back("self"), 0);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(w.push_back(w[0]), 0);
    ASSERT_EQ(w.insert(0, w[40], 100), 0);
    EXPECT_EQ(w.size(), 141u);
    for (uint32_t i = 0; i < w.size(); ++i) ASSERT_STREQ(w[i].c_str(), "self") << i;
}

TEST(VornVector, InsertAndPushBackFailureLeaveVectorUnchanged) {
    VornVector<VornString_Base> v;
    for (int i = 0; i < 32; ++i) ASSERT_EQ(v.push_back("e"), 0);
    AllocFailure fail(0);
    EXPECT_EQ(v.push_back("x"), -1);
    EXPECT_EQ(v.insert(3, "y", 2), -1);
    EXPECT_EQ(v.size(), 32u);
    EXPECT_EQ(v.capacity(), 32u);
    for (uint32_t i = 0; i < v.size(); ++i) EXPECT_STREQ(v[i].c_str(), "e");
}

TEST(VornVector, EraseMovesDownAndResetsLastSlot) {
    VornVector<VornString_Base> v;
    for (const char* s : {"a", "b", "c"}) v.push_back(s);
    EXPECT_EQ(v.erase(3), -1);
    EXPECT_EQ(v.erase(0), 0);
    EXPECT_EQ(v.size(), 2u);
    EXPECT_STREQ(v[0].c_str(), "b");
    EXPECT_STREQ(v[1].c_str(), "c");
    EXPECT_EQ(v[2].length(), 0);  // vacated slot reset
    EXPECT_EQ(v.erase(1), 0);     // last: only size and that slot
    EXPECT_EQ(v.size(), 1u);
    EXPECT_EQ(v[1].length(), 0);
    EXPECT_STREQ(v[0].c_str(), "b");
}

TEST(VornVector, CopyInto) {
    VornVector<VornString_Base> v;
    for (const char* s : {"a", "b", "c"}) v.push_back(s);
    VornArray<VornString_Base> big(10);
    v.copyInto(big);
    EXPECT_EQ(big.length(), 3u);
    EXPECT_EQ(big.allocated(), 10u);
    EXPECT_STREQ(big[2].c_str(), "c");
    VornArray<VornString_Base> small(1);
    v.copyInto(small);
    EXPECT_EQ(small.length(), 3u);
    EXPECT_STREQ(small[0].c_str(), "a");
    EXPECT_STREQ(small[2].c_str(), "c");

    // An output that cannot grow gets what fits and a length it can hold.
    VornArray<VornString_Base> stuck(2);
    AllocFailure fail(0);
    v.copyInto(stuck);
    EXPECT_EQ(stuck.length(), 2u);
    EXPECT_STREQ(stuck[1].c_str(), "b");
}

TEST(VornVector, ClearKeepsCapacityAndObjectsBalance) {
    {
        VornVector<Counted> v;
        Counted c;
        for (int i = 0; i < 50; ++i) {
            c.value = i;
            v.push_back(c);
        }
        EXPECT_EQ(Counted::live, 1 + 64);  // every slot constructed
        v.clear();
        EXPECT_EQ(v.size(), 0u);
        EXPECT_EQ(v.capacity(), 64u);
        VornVector<Counted> copy(v);
        EXPECT_EQ(copy.size(), 0u);
    }
    EXPECT_EQ(Counted::live, 0);
}

}  // namespace
