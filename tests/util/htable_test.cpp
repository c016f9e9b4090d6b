// Tests of the string-keyed and binary-keyed hash tables.
#include "util/htable.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "util/binhash.h"
#include "util/mymalloc.h"

using namespace vorn;

namespace {

// Checks a table keyed by strings and one keyed by bytes with a length: how they grow, how
// duplicates are ordered, how entries are listed and when the free function is called. Several
// tests read the size, used and data fields directly, and pjw() recomputes the hash so that an
// entry's bucket can be predicted. count_free() only adds to the shared freed_count, so a test
// must reset that counter before the calls it wants to count.
int freed_count;
void count_free(char*) { freed_count++; }

// Table values are char*, so the literals need a cast. They must never reach a function that
// really frees memory, which is why these tests pass null or count_free.
char* val(const char* s) { return const_cast<char*>(s); }

// The PJW/ELF hash as the tables use it, computed independently here so
// that bucket placement (and thus htable_list order) is pinned down.
unsigned pjw(const std::string& key, unsigned size) {
    uint32_t h = 0;
    for (char ch : key) {
        // The byte is sign-extended, so 0xff adds 0xFFFFFFFF, which is the same as subtracting 1.
        // The key "a" gives 97, and 97 % 13 puts it in bucket 6.
        h = (h << 4) + (uint32_t)(int32_t)(signed char)ch;
        // The top four bits are folded into bits 4 to 7 and then cleared, so the next shift by
        // four loses nothing.
        uint32_t g = h & 0xF0000000u;
        if (g) h = h ^ (g >> 24) ^ g;
    }
    return h % size;
}

TEST(HtableTest, GrowsWhenEntriesReachBuckets) {
    HTABLE* table = htable_create(5);
    // A request for 5 is raised to 13 buckets.
    EXPECT_EQ(13, table->size);
    std::vector<std::string> keys;
    for (int i = 0; i < 14; i++) keys.push_back("key" + std::to_string(i));
    for (int i = 0; i < 13; i++) htable_enter(table, keys[i].c_str(), val("v"));
    EXPECT_EQ(13, table->size);
    EXPECT_EQ(13, table->used);
    // Thirteen entries fill the 13 buckets without growth; the fourteenth takes the size to 2 * 13
    // + 1 = 27.
    htable_enter(table, keys[13].c_str(), val("v"));
    EXPECT_EQ(27, table->size);
    EXPECT_EQ(14, table->used);
    for (auto& k : keys) EXPECT_NE(nullptr, htable_find(table, k.c_str())) << k;
    // Every entry sits in the bucket its hash names.
    for (int b = 0; b < table->size; b++)
        for (HTABLE_INFO* ht = table->data[b]; ht; ht = ht->next)
            EXPECT_EQ((unsigned)b, pjw(ht->key, 27)) << ht->key;
    htable_free(table, nullptr);

    // An even request is made odd.
    HTABLE* even = htable_create(100);
    EXPECT_EQ(101, even->size);
    htable_free(even, nullptr);
}

TEST(HtableTest, BucketPlacementUsesSignedBytes) {
    HTABLE* table = htable_create(13);
    const char* keys[] = {"a", "\xff\xfe", "a much longer key that wraps the high nibble"};
    for (const char* k : keys) {
        htable_enter(table, k, val(k));
        unsigned b = pjw(k, 13);
        ASSERT_NE(nullptr, table->data[b]);
        EXPECT_STREQ(k, table->data[b]->key);
    }
    htable_free(table, nullptr);
}

TEST(HtableTest, NewestDuplicateWinsAndDeleteRemovesOnlyIt) {
    HTABLE* table = htable_create(13);
    htable_enter(table, "k", val("first"));
    htable_enter(table, "k", val("second"));
    EXPECT_STREQ("second", htable_find(table, "k"));
    EXPECT_STREQ("second", htable_locate(table, "k")->value);
    // Deleting takes away the newest entry and uncovers the one it was hiding.
    htable_delete(table, "k", nullptr);
    EXPECT_STREQ("first", htable_find(table, "k"));
    EXPECT_EQ(1, table->used);
    htable_delete(table, "k", nullptr);
    EXPECT_EQ(nullptr, htable_find(table, "k"));
    EXPECT_EQ(nullptr, htable_locate(table, "k"));
    EXPECT_EQ(nullptr, htable_find(nullptr, "k"));
    htable_free(table, nullptr);
}

TEST(HtableTest, DuplicatesKeepOrderAcrossGrowth) {
    HTABLE* table = htable_create(13);
    htable_enter(table, "dup", val("old"));
    htable_enter(table, "dup", val("new"));
    // Exactly one growth: two reversals of a chain would hide a reversal.
    for (int i = 0; i < 12; i++)
        htable_enter(table, ("fill" + std::to_string(i)).c_str(), val("x"));
    // Two duplicates and 12 fillers make 14 entries, one more than the 13 buckets.
    ASSERT_EQ(27, table->size);
    EXPECT_STREQ("new", htable_find(table, "dup"));
    htable_delete(table, "dup", nullptr);
    EXPECT_STREQ("old", htable_find(table, "dup"));
    htable_free(table, nullptr);
}

TEST(HtableTest, ListAndWalkFollowBucketOrder) {
    HTABLE* table = htable_create(13);
    const char* keys[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
    for (const char* k : keys) htable_enter(table, k, val(k));

    // The expected order is read straight from the bucket chains, so the test does not depend on
    // where the hash puts these keys.
    std::vector<std::string> expect;
    for (int b = 0; b < table->size; b++)
        for (HTABLE_INFO* ht = table->data[b]; ht; ht = ht->next) expect.push_back(ht->key);
    ASSERT_EQ(6u, expect.size());

    HTABLE_INFO** list = htable_list(table);
    std::vector<std::string> got;
    for (HTABLE_INFO** p = list; *p; p++) got.push_back((*p)->key);
    // Only the array belongs to the caller. The entries it points to are still the table's, and
    // the walk below visits them again.
    myfree((char*)list);
    EXPECT_EQ(expect, got);

    std::vector<std::string> walked;
    htable_walk(
        table,
        [](HTABLE_INFO* ht, char* ptr) {
            reinterpret_cast<std::vector<std::string>*>(ptr)->push_back(ht->key);
        },
        reinterpret_cast<char*>(&walked));
    EXPECT_EQ(expect, walked);
    htable_free(table, nullptr);

    // A null table still yields an array to be freed, holding just the null that ends it.
    HTABLE_INFO** empty = htable_list(nullptr);
    EXPECT_EQ(nullptr, empty[0]);
    myfree((char*)empty);
}

TEST(HtableTest, FreeCallsFreeFnForNonNullValuesOnly) {
    HTABLE* table = htable_create(13);
    htable_enter(table, "a", val("x"));
    htable_enter(table, "b", nullptr);
    htable_enter(table, "c", val("y"));
    freed_count = 0;
    // The stored value is null, so the free function is skipped; freeing the table then calls it
    // for "x" and "y".
    htable_delete(table, "b", count_free);
    EXPECT_EQ(0, freed_count);
    htable_free(table, count_free);
    EXPECT_EQ(2, freed_count);
    htable_free(nullptr, count_free);  // ignored
}

TEST(HtableDeathTest, DeleteUnknownKeyPanics) {
    EXPECT_EXIT(
        {
            HTABLE* table = htable_create(13);
            htable_delete(table, "nokey", nullptr);
        },
        testing::KilledBySignal(SIGABRT), "htable_delete: unknown_key: \"nokey\"");
}

TEST(BinhashTest, KeysWithNulBytesAreDistinctByLengthAndContent) {
    BINHASH* table = binhash_create(13);
    // The NUL in the middle would end a C string, and both keys would look like "a"; the length
    // passed with each call keeps them apart.
    const char k1[] = {'a', 0, 'b'};
    const char k2[] = {'a', 0, 'c'};
    binhash_enter(table, k1, 3, val("ab"));
    binhash_enter(table, k2, 3, val("ac"));
    binhash_enter(table, k1, 1, val("a"));
    EXPECT_STREQ("ab", binhash_find(table, k1, 3));
    EXPECT_STREQ("ac", binhash_find(table, k2, 3));
    EXPECT_STREQ("a", binhash_find(table, "a", 1));
    // The first two bytes of k1 were never entered as a key, and a matching prefix is not enough.
    EXPECT_EQ(nullptr, binhash_find(table, k1, 2));
    BINHASH_INFO* ht = binhash_locate(table, k2, 3);
    ASSERT_NE(nullptr, ht);
    EXPECT_EQ(3, ht->key_len);
    EXPECT_EQ(0, memcmp(ht->key, k2, 3));
    EXPECT_NE(k2, ht->key);  // a copy
    binhash_free(table, nullptr);
}

TEST(BinhashTest, GrowthDuplicatesAndFreeFnOnNullValues) {
    BINHASH* table = binhash_create(0);
    EXPECT_EQ(13, table->size);
    // The four raw bytes of each integer form the key. The 14 entries go one past the 13 buckets
    // and cause the first growth.
    for (int32_t pid = 1000; pid < 1014; pid++)
        binhash_enter(table, reinterpret_cast<const char*>(&pid), sizeof(pid), nullptr);
    EXPECT_EQ(27, table->size);
    int32_t pid = 1005;
    // 1005 is already present with a null value, so this adds a second entry for it, the fifteenth
    // in all.
    binhash_enter(table, reinterpret_cast<const char*>(&pid), sizeof(pid), val("newest"));
    EXPECT_STREQ("newest", binhash_find(table, reinterpret_cast<const char*>(&pid), sizeof(pid)));
    // And the newest still wins after the table grows once more.
    for (int32_t more = 2000; more < 2013; more++)
        binhash_enter(table, reinterpret_cast<const char*>(&more), sizeof(more), nullptr);
    // Thirteen more make 28 entries, one past 27 buckets, so the size becomes 2 * 27 + 1 = 55.
    ASSERT_EQ(55, table->size);
    EXPECT_STREQ("newest", binhash_find(table, reinterpret_cast<const char*>(&pid), sizeof(pid)));

    BINHASH_INFO** list = binhash_list(table);
    int n = 0;
    while (list[n]) n++;
    myfree((char*)list);
    // 14 + 1 + 13, with both entries for 1005 counted.
    EXPECT_EQ(28, n);

    freed_count = 0;
    binhash_delete(table, reinterpret_cast<const char*>(&pid), sizeof(pid), count_free);
    EXPECT_EQ(1, freed_count);
    // The older entry for 1005 is back, and its value is null. A find cannot tell that from a
    // missing key, whereas a locate returns the entry itself.
    EXPECT_EQ(nullptr, binhash_find(table, reinterpret_cast<const char*>(&pid), sizeof(pid)));
    EXPECT_NE(nullptr, binhash_locate(table, reinterpret_cast<const char*>(&pid), sizeof(pid)));
    freed_count = 0;
    binhash_free(table, count_free);
    // One of the 28 entries was deleted above. Unlike the string table, this one calls the free
    // function for null values too, so a function passed here must accept null.
    EXPECT_EQ(27, freed_count);  // null values included
}

TEST(BinhashDeathTest, DeleteUnknownKeyPanics) {
    EXPECT_EXIT(
        {
            BINHASH* table = binhash_create(13);
            binhash_delete(table, "nokey", 5, nullptr);
        },
        testing::KilledBySignal(SIGABRT), "binhash_delete: unknown_key: \"nokey\"");
}

}  // namespace
