// The packed read-only map against a std::map filled the same way.
#include "util/packed_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

using namespace vorn;

namespace {

// Gives 0 to max_len bytes. About a quarter are drawn from all 256 values, NUL included, and the
// rest are a, b or c, so short strings repeat often.
std::string random_bytes(std::mt19937& rng, size_t max_len) {
    std::string s(rng() % (max_len + 1), '\0');
    for (char& c : s) c = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 'a' + rng() % 3);
    return s;
}

TEST(PackedTable, AgreesWithAMapOnKeysOfAnyBytes) {
    for (size_t n : {0u, 1u, 2u, 3u, 100u, 5000u}) {
        SCOPED_TRACE(n);
        // Seeding with the size makes each run produce the same keys, so a failure can be
        // repeated.
        std::mt19937 rng(static_cast<unsigned>(n));
        PackedTable table;
        std::map<std::string, std::string> want;
        for (size_t i = 0; i < n; ++i) {
            // Short keys of few letters repeat: the first value must stay.
            const std::string key = random_bytes(rng, 6);
            const std::string value = random_bytes(rng, i % 50 == 0 ? 3000 : 12);
            table.add(key.data(), key.size(), value.data(), value.size());
            // emplace leaves an existing key alone, which is the rule the table is held to for
            // duplicates.
            want.emplace(key, value);
        }
        table.seal();
        for (const auto& kv : want) {
            size_t len = 0;
            const char* got = table.find(kv.first.data(), kv.first.size(), &len);
            ASSERT_NE(nullptr, got) << testing::PrintToString(kv.first);
            EXPECT_EQ(kv.second, std::string(got, len));
            // The length excludes a terminator that must follow each value, so text values can be
            // used as C strings.
            EXPECT_EQ('\0', got[len]);
        }
        for (int i = 0; i < 2000; ++i) {
            // Stored keys have at most 6 bytes, so those of 7 or 8 must miss, while shorter ones
            // may hit or miss.
            const std::string key = random_bytes(rng, 8);
            EXPECT_EQ(want.count(key) != 0, table.find(key.data(), key.size()) != nullptr)
                << testing::PrintToString(key);
        }
    }
}

TEST(PackedTable, KeysDifferingOnlyInATrailingNulAreDistinct) {
    PackedTable table;
    table.add("k", 1, "bare", 4);
    table.add("k\0", 2, "nul", 3);
    table.add("", 0, "empty", 5);
    table.seal();
    EXPECT_STREQ("bare", table.find("k", 1));
    EXPECT_STREQ("nul", table.find("k\0", 2));
    EXPECT_STREQ("empty", table.find("", 0));
    EXPECT_EQ(nullptr, table.find("k\0\0", 3));
}

}  // namespace
