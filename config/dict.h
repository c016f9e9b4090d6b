// Lookup tables ("dictionaries"): the common DICT header that every table type
// embeds first, the flag bits, the process-wide registry of open tables by
// name (with reference counts), name-based access, loading of name = value
// files, $name expansion against a table, and change detection of table files.
// Single-threaded: the registry, dict_errno and the expansion buffer are
// process-wide state without locks.
#ifndef VORN_CONFIG_DICT_H
#define VORN_CONFIG_DICT_H

#include <stddef.h>
#include <time.h>

#include "util/vstream.h"

namespace vorn {

// A table object. Each type allocates its own structure with dict_alloc(),
// the DICT as its first member, and installs the operations it supports; the
// others keep defaults that end the process with "%s table %s: <op> operation
// is not supported".
struct DICT {
    char* type;  // type name, heap copy ("internal", "hash", "cidr", ...)
    char* name;  // table name, heap copy (for file tables the file name)
    int flags;   // DICT_FLAG_* bits
    // Value or null. Sets dict_errno (0 for a definite answer).
    const char* (*lookup)(DICT* dict, const char* key);
    // Store key = value (the table copies what it keeps).
    void (*update)(DICT* dict, const char* key, const char* value);
    // The delete operation ("delete" is a C++ keyword): 0 deleted, >0 absent.
    int (*del)(DICT* dict, const char* key);
    // Step through the table: 0 while an entry is returned, >0 at the end.
    int (*sequence)(DICT* dict, int func, const char** key, const char** value);
    // Release the table and the DICT itself.
    void (*close)(DICT* dict);
    int lock_fd;   // descriptor to lock around each access, -1 if none
    int stat_fd;   // descriptor whose file is watched for changes, -1 if none
    time_t mtime;  // modification time of the watched file when opened, 0 if none
};

// Flag bits: the third argument of dict_open(), kept in DICT::flags.
#define DICT_FLAG_NONE 0
#define DICT_FLAG_DUP_WARN (1 << 0)     // update of an existing key only warns
#define DICT_FLAG_DUP_IGNORE (1 << 1)   // update of an existing key is ignored
#define DICT_FLAG_KEY_BARE (1 << 2)     // file keys lack the terminating NUL
#define DICT_FLAG_KEY_NUL (1 << 3)      // file keys include the terminating NUL
#define DICT_FLAG_FIXED (1 << 4)        // keys are matched exactly
#define DICT_FLAG_PATTERN (1 << 5)      // keys are matched against patterns
#define DICT_FLAG_LOCK (1 << 6)         // lock the table file around each access
#define DICT_FLAG_DUP_REPLACE (1 << 7)  // update of an existing key replaces it
#define DICT_FLAG_SYNC (1 << 8)         // flush the table file after each change
#define DICT_FLAG_DEBUG (1 << 9)        // wrap the table with dict_debug()
#define DICT_FLAG_NO_PROXY (1 << 12)    // proxy client opens the table directly

// Function codes of the sequence operation.
#define DICT_SEQ_FUN_FIRST 0  // (re)start at the first entry
#define DICT_SEQ_FUN_NEXT 1   // the entry after the previous one

// Non-zero after a null lookup result: the table could not answer now
// (temporary failure) rather than "no such key".
extern int dict_errno;

// Governs name-based access to names that are not registered (initially 1):
// non-zero lets dict_lookup() answer null and dict_update()/dict_delete()/
// dict_sequence() create an "internal" table under the name; 0 makes both,
// and a lookup or delete of an absent key, fatal.
extern int dict_unknown_allowed;

// Allocates an object of `size` bytes (at least sizeof(DICT)) whose DICT part
// holds copies of type and name, flags DICT_FLAG_FIXED, no descriptors,
// mtime 0 and the fatal default operations. Never returns null.
DICT* dict_alloc(const char* dict_type, const char* dict_name, size_t size);

// Frees type, name and the object allocated by dict_alloc().
void dict_free(DICT* dict);

// Registers `dict` under `dict_name`. The same DICT again increments its
// reference count; another DICT under a taken name is fatal.
void dict_register(const char* dict_name, DICT* dict);

// The DICT registered under the name, or null.
DICT* dict_handle(const char* dict_name);

// Drops one reference; the last one removes the name and closes the table.
// An unknown name is a panic.
void dict_unregister(const char* dict_name);

// Name-based access. See dict_unknown_allowed for unregistered names.
// The lookup result belongs to the table and stays valid until the next
// operation on it.
const char* dict_lookup(const char* dict_name, const char* key);
// dict_lookup of a table already found under dict_name (dict_handle): the
// same answer and diagnostics, without finding the name again. The table
// must stay registered under that name while the caller keeps it.
const char* dict_lookup_registered(DICT* dict, const char* dict_name, const char* key);
void dict_update(const char* dict_name, const char* key, const char* value);
int dict_delete(const char* dict_name, const char* key);
int dict_sequence(const char* dict_name, int func, const char** key, const char** value);

// Calls action(registration name, table, context) for every registered table
// in the registry's internal order.
typedef void (*DICT_WALK_ACTION)(const char* dict_name, DICT* dict, char* context);
void dict_walk(DICT_WALK_ACTION action, char* context);

// The registration name of the first table whose watched file was modified
// or removed since it was opened, or null. dict_changed(): 1 or 0.
const char* dict_changed_name(void);
int dict_changed(void);

// Loads name = value lines into the named table (dict_update per pair). A file
// that is modified while it is read is loaded again until a read completes
// undisturbed. Open, read and syntax errors are fatal.
void dict_load_file(const char* dict_name, const char* path);
void dict_load_fp(const char* dict_name, VSTREAM* fp);

// Expands $name, ${name} and $(name) against the named table; with
// `recursive` non-zero the values substituted are expanded too. The result
// lives in one buffer shared by the whole process, valid until the next
// expansion. Nesting deeper than 100 levels (a value referring to itself) and
// a temporary lookup failure are fatal.
const char* dict_eval(const char* dict_name, const char* text, int recursive);

}  // namespace vorn

#endif
