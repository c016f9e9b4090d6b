// Match lists: ordered host, address, string and table patterns.
//
// A list is built once from a pattern text (names, domains, addresses,
// net/bits blocks, "type:name" tables, "/file" pattern files, each optionally
// negated by leading '!') and matched with one text per match function; the
// first matching pattern decides. Tables named in a list are opened once and
// stay registered for the process. Used by the access restrictions.
#ifndef VORN_CONFIG_MATCH_LIST_H
#define VORN_CONFIG_MATCH_LIST_H

namespace vorn {

struct ARGV;

constexpr int MATCH_FLAG_PARENT = 0x1;  // domain "b.c" also matches "a.b.c"
constexpr int MATCH_FLAG_MASK = MATCH_FLAG_PARENT;

// A match function: 1 when `text` matches `pattern` (leading '!' removed).
typedef int (*MATCH_LIST_FN)(int flags, const char* text, const char* pattern);

struct MATCH_LIST {
    int flags;                  // 0 or MATCH_FLAG_PARENT
    ARGV* patterns;             // parsed patterns, in order
    int match_count;            // number of match functions
    MATCH_LIST_FN* match_func;  // one per argument position
    const char** match_args;    // texts of the current match call
};

// Builds a list from `patterns` with `count` match functions (MATCH_LIST_FN)
// following as arguments. Bad flags: panic; unreadable pattern files and
// unknown table types: fatal.
MATCH_LIST* match_list_init(int flags, const char* patterns, int count, ...);

// Matches the list against one text (const char*) per match function.
// Returns 1 when the first pattern that matches is plain, 0 when it is
// negated or nothing matches. A table that fails temporarily is fatal.
int match_list_match(MATCH_LIST* list, ...);

// Frees the list; its tables stay registered.
void match_list_free(MATCH_LIST* list);

// Appends the patterns of `patterns` to `list` (files expanded, tables
// opened and registered) and returns `list`.
ARGV* match_list_parse(ARGV* list, const char* patterns);

// The match functions. Table patterns are "type:name(0,100)" registration
// names as match_list_parse() stores them.
int match_string(int flags, const char* string, const char* pattern);
int match_hostname(int flags, const char* name, const char* pattern);
int match_hostaddr(int flags, const char* addr, const char* pattern);

}  // namespace vorn

#endif
