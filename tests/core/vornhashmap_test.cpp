#include "core/vornhashmap.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/alloc_hook.h"

using vorn::Vorn_Cached_Allocator;
using vorn::Vorn_StringArrayMap;
using vorn::Vorn_StringMap;
using vorn::VornArray;
using vorn::VornString_Base;
using vorn_test::AllocFailure;

namespace {

typedef Vorn_StringMap::table_type::Node StringNode;

std::string key(int i) { return "key" + std::to_string(i); }

TEST(VornHashMap, NewMapHas193EmptyBuckets) {
    Vorn_StringMap m;
    EXPECT_EQ(m.bucket_count(), 193u);
    EXPECT_EQ(m.size(), 0u);
    EXPECT_TRUE(m.find("anything") == m.end());
    EXPECT_TRUE(m.begin() == m.end());
}

TEST(VornHashMap, HashIsTimesFivePlusSignedChar) {
    vorn::Vorn_Hash<VornString_Base> h;
    EXPECT_EQ(h(VornString_Base("")), 0u);
    EXPECT_EQ(h(VornString_Base("ab")), 97u * 5 + 98);
    EXPECT_EQ(h(VornString_Base("\xff")), 0xFFFFFFFFu);  // -1 wraps
    EXPECT_EQ(h(VornString_Base("a\0b", 3)), h(VornString_Base("a")));
    EXPECT_EQ(vorn::vorn_next_prime(100), 193u);
    EXPECT_EQ(vorn::vorn_next_prime(193), 193u);
    EXPECT_EQ(vorn::vorn_next_prime(194), 389u);
    EXPECT_EQ(vorn::vorn_next_prime(0), 53u);
    EXPECT_EQ(vorn::vorn_next_prime(5000000000ull), 4294967291u);
}

TEST(VornHashMap, GrowsAtThe194thKeyAndKeepsEveryKey) {
    Vorn_StringMap m;
    for (int i = 0; i < 193; ++i) m[key(i).c_str()] = std::to_string(i).c_str();
    EXPECT_EQ(m.size(), 193u);
    EXPECT_EQ(m.bucket_count(), 193u);
    m[key(193).c_str()] = "193";
    EXPECT_EQ(m.size(), 194u);
    EXPECT_EQ(m.bucket_count(), 389u);
    for (int i = 0; i < 194; ++i) {
        auto it = m.find(key(i).c_str());
        ASSERT_TRUE(it != m.end()) << i;
        EXPECT_STREQ(it->second.c_str(), std::to_string(i).c_str());
    }
    // Every node sits in the chain of its hash.
    uint32_t total = 0;
    for (uint32_t b = 0; b < m.bucket_count(); ++b) total += m.elems_in_bucket(b);
    EXPECT_EQ(total, 194u);

    // Many rehashes later every key and value is still there.
    for (int i = 194; i < 20000; ++i) m[key(i).c_str()] = std::to_string(i).c_str();
    EXPECT_EQ(m.bucket_count(), 24593u);
    for (int i = 0; i < 20000; ++i) {
        auto it = m.find(key(i).c_str());
        ASSERT_TRUE(it != m.end()) << i;
        ASSERT_STREQ(it->second.c_str(), std::to_string(i).c_str());
    }
}

TEST(VornHashMap, GrowthHappensBeforeLookupEvenForPresentKey) {
    Vorn_StringMap m;
    for (int i = 0; i < 193; ++i) m[key(i).c_str()];
    m.find_or_insert(Vorn_StringMap::value_type("key0", "other"));
    EXPECT_EQ(m.size(), 193u);
    EXPECT_EQ(m.bucket_count(), 389u);
}

TEST(VornHashMap, FindOrInsertReturnsStoredPairUnchanged) {
    Vorn_StringMap m;
    auto& p = m.find_or_insert(Vorn_StringMap::value_type("k", "v1"));
    EXPECT_STREQ(p.second.c_str(), "v1");
    auto& q = m.find_or_insert(Vorn_StringMap::value_type("k", "v2"));
    EXPECT_EQ(&p, &q);
    EXPECT_STREQ(q.second.c_str(), "v1");
    EXPECT_EQ(m.size(), 1u);
    m["k"] = "v3";
    EXPECT_STREQ(m.find("k")->second.c_str(), "v3");
}

TEST(VornHashMap, EraseAndCaseSensitivity) {
    Vorn_StringMap m;
    m["Key"] = "upper";
    m["key"] = "lower";
    m["KEY"] = "all";
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m.erase("kEy"), 0u);
    EXPECT_EQ(m.erase("key"), 1u);
    EXPECT_TRUE(m.find("key") == m.end());
    EXPECT_STREQ(m.find("Key")->second.c_str(), "upper");
    EXPECT_EQ(m.erase("key"), 0u);
    EXPECT_EQ(m.size(), 2u);
}

// Equality over the whole length, hash up to the first NUL: keys that share
// a hash through an embedded NUL are still distinct, and "" is one key.
TEST(VornHashMap, EmbeddedNulAndEmptyKeys) {
    Vorn_StringMap m;
    m[VornString_Base("a\0b", 3)] = "nul-b";
    m[VornString_Base("a\0c", 3)] = "nul-c";
    m["a"] = "plain";
    EXPECT_EQ(m.size(), 3u);
    EXPECT_STREQ(m.find(VornString_Base("a\0c", 3))->second.c_str(), "nul-c");
    m[""] = "empty";
    m[""] = "empty again";
    EXPECT_EQ(m.size(), 4u);
    auto it = m.find("");
    ASSERT_TRUE(it != m.end());
    EXPECT_STREQ(it->second.c_str(), "empty again");
    EXPECT_EQ(m.erase(""), 1u);
    EXPECT_EQ(m.size(), 3u);
}

TEST(VornHashMap, IterationVisitsEachPairOnceAndClearEmpties) {
    Vorn_StringMap m;
    for (int i = 0; i < 500; ++i) m[key(i).c_str()] = key(i).c_str();
    std::map<std::string, int> seen;
    for (auto it = m.begin(); it != m.end(); ++it) {
        EXPECT_STREQ(it->first.c_str(), it->second.c_str());
        ++seen[it->first.c_str()];
    }
    EXPECT_EQ(seen.size(), 500u);
    for (const auto& s : seen) EXPECT_EQ(s.second, 1) << s.first;

    const Vorn_StringMap& cm = m;
    size_t n = 0;
    for (Vorn_StringMap::const_iterator it = cm.begin(); it != cm.end(); it++) ++n;
    EXPECT_EQ(n, 500u);

    const uint32_t buckets = m.bucket_count();
    m.clear();
    EXPECT_EQ(m.size(), 0u);
    EXPECT_EQ(m.bucket_count(), buckets);
    EXPECT_TRUE(m.begin() == m.end());
    m["again"] = "works";
    EXPECT_EQ(m.size(), 1u);
}

TEST(VornHashMap, StringToArrayOfStrings) {
    Vorn_StringArrayMap m;
    VornArray<VornString_Base>& values = m["name"];
    ASSERT_EQ(values.max_size(2), 0);
    values[0] = "first";
    values[1] = "second";
    Vorn_StringArrayMap copy(m);
    m["name"][0] = "changed";
    auto it = copy.find("name");
    ASSERT_TRUE(it != copy.end());
    EXPECT_EQ(it->second.length(), 2u);
    EXPECT_STREQ(it->second[0].c_str(), "first");
    EXPECT_STREQ(m.find("name")->second[0].c_str(), "changed");
}

TEST(VornHashMap, SuppliedAllocatorGetsEveryNodeBack) {
    Vorn_Cached_Allocator<StringNode> pool(16);
    {
        Vorn_StringMap m(&pool);
        for (int i = 0; i < 100; ++i) m[key(i).c_str()] = "v";
        EXPECT_EQ(pool.free_count(), pool.chunk_count() - 100);
        m.erase(key(5).c_str());
        EXPECT_EQ(pool.free_count(), pool.chunk_count() - 99);
    }
    EXPECT_EQ(pool.free_count(), pool.chunk_count());
    EXPECT_EQ(pool.chunk_count(), 144u);  // 16 + 32 + 96
}

TEST(VornHashMap, PoolAddsTwiceWhatExists) {
    Vorn_Cached_Allocator<StringNode> pool(16);
    EXPECT_EQ(pool.one_chunk_size() % 8, 0u);
    EXPECT_GE(pool.one_chunk_size(), sizeof(StringNode));
    EXPECT_EQ(pool.chunk_count(), 16u);
    EXPECT_EQ(pool.block_count(), 1u);
    std::set<StringNode*> handed;
    const size_t expect_after[] = {16, 48, 144, 432};
    size_t step = 0;
    for (int i = 0; i < 432; ++i) {
        StringNode* n = pool.allocate();
        ASSERT_NE(n, nullptr);
        EXPECT_TRUE(handed.insert(n).second) << "chunk handed out twice";
        if (i == 16 || i == 48 || i == 144) ++step;
        EXPECT_EQ(pool.chunk_count(), expect_after[step]) << i;
    }
    EXPECT_EQ(pool.block_count(), 4u);
    EXPECT_EQ(pool.free_count(), 0u);
    for (StringNode* n : handed) pool.deallocate(n);
    pool.deallocate(nullptr);
    EXPECT_EQ(pool.free_count(), 432u);
    pool.dump();
}

TEST(VornHashMap, PoolServesMultiChunkRequests) {
    Vorn_Cached_Allocator<StringNode> pool(16);
    const size_t cs = pool.one_chunk_size();
    char* run = static_cast<char*>(pool.malloc(3 * cs));
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(pool.free_count(), 13u);
    std::memset(run, 0x5a, 3 * cs);
    // None of the run's chunks is handed out again while it is in use.
    for (int i = 0; i < 13; ++i) {
        char* c = reinterpret_cast<char*>(pool.allocate());
        EXPECT_TRUE(c + cs <= run || c >= run + 3 * cs);
    }
    EXPECT_EQ(pool.free_count(), 0u);
    char* run2 = static_cast<char*>(pool.calloc(2, cs, 0));  // expands once
    ASSERT_NE(run2, nullptr);
    EXPECT_EQ(run2[0], 0);
    EXPECT_EQ(pool.chunk_count(), 16u + 2u);
    pool.free(run, 3 * cs);
    pool.free(run2, 2 * cs);
    EXPECT_EQ(pool.free_count(), 5u);
    void* big = pool.malloc(20 * cs);  // 9 chunks or more: the general heap
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(pool.free_count(), 5u);
    pool.free(big, 20 * cs);
}

TEST(VornHashMap, NodeAllocationFailureLeavesTableUnchanged) {
    Vorn_StringMap m;
    for (int i = 0; i < 16; ++i) m[key(i).c_str()] = "v";
    AllocFailure fail(0);
    errno = 0;
    EXPECT_EQ(m.find_or_insert_ptr(Vorn_StringMap::value_type("new", "x")), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    m["lost"] = "write goes nowhere";  // scratch pair, not stored
    EXPECT_EQ(m.size(), 16u);
    EXPECT_TRUE(m.find("lost") == m.end());
    // Present keys are still served without any allocation.
    EXPECT_NE(m.find_or_insert_ptr(Vorn_StringMap::value_type(key(3).c_str(), "")), nullptr);
    size_t n = 0;
    for (auto it = m.begin(); it != m.end(); ++it) ++n;
    EXPECT_EQ(n, 16u);
}

TEST(VornHashMap, BucketGrowthFailureKeepsLookupsCorrect) {
    Vorn_StringMap m;
    for (int i = 0; i < 193; ++i) m[key(i).c_str()] = key(i).c_str();
    {
        // Refuse the 389-entry bucket vector; the pool already has room.
        AllocFailure fail(389 * sizeof(StringNode*));
        for (int i = 193; i < 300; ++i) m[key(i).c_str()] = key(i).c_str();
        EXPECT_EQ(m.bucket_count(), 193u);
        EXPECT_EQ(m.size(), 300u);
    }
    for (int i = 0; i < 300; ++i) {
        auto it = m.find(key(i).c_str());
        ASSERT_TRUE(it != m.end()) << i;
        EXPECT_STREQ(it->second.c_str(), key(i).c_str());
    }
    m["one more"] = "grows now";
    EXPECT_EQ(m.bucket_count(), 389u);
    EXPECT_EQ(m.size(), 301u);
}

TEST(VornHashMap, PoolExpansionFailureSetsEnomem) {
    Vorn_Cached_Allocator<StringNode> pool(16);
    for (int i = 0; i < 16; ++i) ASSERT_NE(pool.allocate(), nullptr);
    AllocFailure fail(0);
    errno = 0;
    EXPECT_EQ(pool.allocate(), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(pool.chunk_count(), 16u);  // a failed expansion counts nothing
}

TEST(VornHashMap, CopyAndAssignAreIndependent) {
    Vorn_StringMap a;
    for (int i = 0; i < 300; ++i) a[key(i).c_str()] = "a";
    Vorn_StringMap b(a);
    b["key1"] = "b";
    b.erase("key2");
    EXPECT_STREQ(a.find("key1")->second.c_str(), "a");
    EXPECT_TRUE(a.find("key2") != a.end());
    EXPECT_EQ(b.size(), 299u);
    Vorn_StringMap c;
    c["x"] = "y";
    c = a;
    EXPECT_EQ(c.size(), 300u);
    EXPECT_TRUE(c.find("x") == c.end());
    c = c;
    EXPECT_EQ(c.size(), 300u);
}

TEST(VornHashMap, UnboundedSetFindsOnlyInsertedItems) {
    vorn::Vorn_Unbounded_Set<int> s;
    EXPECT_EQ(s.find(1), -1);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(s.insert_tail(i * 10), 0);
    EXPECT_EQ(s.size(), 5u);
    EXPECT_EQ(s.find(20), 0);
    EXPECT_EQ(s.find(25), -1);
    vorn::Vorn_Unbounded_Set_Iterator<int> it(s);
    int* item;
    int expect = 0;
    while (it.next(item)) {
        EXPECT_EQ(*item, expect);
        expect += 10;
        it.advance();
    }
    EXPECT_EQ(expect, 50);
    AllocFailure fail(0);
    EXPECT_EQ(s.insert_tail(99), -1);
    EXPECT_EQ(s.size(), 5u);
    EXPECT_EQ(s.find(99), -1);
}

}  // namespace
