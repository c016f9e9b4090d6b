// Berkeley DB tables. Messages name the ".db" file, which is the DICT's name.
#include "config/dict_db.h"

#include <db.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "config/dict_debug.h"
#include "util/iostuff.h"
#include "util/msg.h"
#include "util/myflock.h"
#include "util/mymalloc.h"
#include "util/packed_table.h"
#include "util/stringops.h"
#include "util/vstring.h"

namespace vorn {

int dict_db_cache_size = 128 * 1024;
size_t dict_db_copy_limit = 64 * 1024;

namespace {

struct DICT_DB {
    DICT dict;
    DB* db;
    DBC* cursor;       // open while a sequence is in progress
    VSTRING* key_buf;  // sequence results and bare-form values
    VSTRING* val_buf;
    int read_only;      // opened O_RDONLY: reads take no lock (see dict_db.h)
    size_t copy_limit;  // dict_db_copy_limit at open
    PackedTable* copy;  // the read-only file's entries, after the first lookup
    bool copy_tried;
};

// Berkeley DB result -> 0 found/done, 1 not found or key exists, -1 error.
int sanitize(int status) {
    // Library calls return their error code instead of setting errno, while the callers report
    // failures with %m. The error branches therefore store a code in errno before returning -1.
    switch (status) {
        case 0:
            return 0;
        case DB_NOTFOUND:
        case DB_KEYEXIST:
            return 1;
        case DB_KEYEMPTY:
            errno = EINVAL;
            return -1;
        default:
            errno = status;
            return -1;
    }
}

// Taking and releasing both pass through here; `what` only words the fatal message. Without
// DICT_FLAG_LOCK the call does nothing.
void dict_db_lock(DICT_DB* dict_db, int operation, const char* what) {
    DICT* dict = &dict_db->dict;
    if ((dict->flags & DICT_FLAG_LOCK) == 0) return;
    if (myflock(dict->lock_fd, MYFLOCK_STYLE_FLOCK, operation) < 0)
        msg_fatal("%s: %s dictionary: %m", dict->name, what);
}

// The lock around a read: none for a table opened read-only, whose file is
// replaced by a rename and never changed in place (see dict_db.h).
void dict_db_read_lock(DICT_DB* dict_db, int operation, const char* what) {
    if (!dict_db->read_only) dict_db_lock(dict_db, operation, what);
}

// The zeroed fields matter: with no flags set, an item filled by the library points at memory the
// library manages and may reuse on the next call. That is why results are copied before they are
// returned.
DBT make_dbt(const char* data, size_t len) {
    DBT dbt;
    memset(&dbt, 0, sizeof(dbt));
    dbt.data = (void*)data;
    dbt.size = (u_int32_t)len;
    return dbt;
}

// Copy of a DB item as a terminated text, without a trailing NUL it may carry.
const char* terminated_copy(VSTRING* buf, const DBT& item) {
    // Strips at most one NUL: the 4 bytes of "abc" plus NUL and the 3 bytes of "abc" both give
    // "abc". An item of length 0 gives an empty string, not null, so a key with an empty value
    // still counts as found.
    size_t len = item.size;
    if (len > 0 && ((const char*)item.data)[len - 1] == 0) len--;
    vstring_memcpy(buf, (const char*)item.data, (int)len);
    VSTRING_TERMINATE(buf);
    return vstring_str(buf);
}

// The value of key, read straight into buf as a terminated text without a
// trailing NUL it may carry: the library copies into our buffer rather than
// into a return buffer of its own that we would copy again. 0 found, 1 not
// found, -1 error (as sanitize).
int read_value(DB* db, DBT* key, VSTRING* buf) {
    DBT value = make_dbt(nullptr, 0);
    value.flags = DB_DBT_USERMEM;
    VSTRING_RESET(buf);
    // One character stays free for the terminator.
    value.data = vstring_str(buf);
    value.ulen = (u_int32_t)(buf->vbuf.len - 1);
    int status = db->get(db, nullptr, key, &value, 0);
    if (status == DB_BUFFER_SMALL) {
        if (value.size >= (u_int32_t)INT_MAX) {
            errno = ENOMEM;
            return -1;
        }
        VSTRING_SPACE(buf, (int)value.size + 1);
        value.data = vstring_str(buf);
        value.ulen = (u_int32_t)(buf->vbuf.len - 1);
        status = db->get(db, nullptr, key, &value, 0);
    }
    status = sanitize(status);
    if (status != 0) return status;
    size_t len = value.size;
    if (len > 0 && vstring_str(buf)[len - 1] == 0) len--;
    VSTRING_AT_OFFSET(buf, (int)len);
    VSTRING_TERMINATE(buf);
    return 0;
}

// Reads every entry of a read-only table that is small enough into memory,
// values stored as read_value leaves them. Without a copy (a larger file, a
// read error) lookups go to the file, which reports any error itself.
void dict_db_load_copy(DICT_DB* dict_db) {
    dict_db->copy_tried = true;
    struct stat st;
    if (dict_db->copy_limit == 0 || fstat(dict_db->dict.stat_fd, &st) < 0 ||
        (size_t)st.st_size > dict_db->copy_limit)
        return;
    DB* db = dict_db->db;
    DBC* cursor = nullptr;
    if (db->cursor(db, nullptr, &cursor, 0) != 0) return;
    PackedTable* copy = new PackedTable;
    DBT key = make_dbt(nullptr, 0);
    DBT value = make_dbt(nullptr, 0);
    int status;
    while ((status = cursor->get(cursor, &key, &value, DB_NEXT)) == 0) {
        size_t len = value.size;
        if (len > 0 && ((const char*)value.data)[len - 1] == 0) len--;
        copy->add((const char*)key.data, key.size, (const char*)value.data, len);
    }
    cursor->close(cursor);
    if (status != DB_NOTFOUND) {
        delete copy;
        return;
    }
    copy->seal();
    dict_db->copy = copy;
}

// The value of a key of len bytes as read_value gives it: from the memory
// copy when there is one, else from the file into val_buf.
int dict_db_get(DICT_DB* dict_db, const char* name, size_t len, const char** result) {
    if (!dict_db->copy_tried && dict_db->read_only) dict_db_load_copy(dict_db);
    if (dict_db->copy) {
        *result = dict_db->copy->find(name, len);
        return *result ? 0 : 1;
    }
    DBT key = make_dbt(name, len);
    int status = read_value(dict_db->db, &key, dict_db->val_buf);
    *result = vstring_str(dict_db->val_buf);
    return status;
}

const char* dict_db_lookup(DICT* dict, const char* name) {
    DICT_DB* dict_db = (DICT_DB*)dict;
    const char* result = nullptr;

    dict_errno = 0;
    dict_db_read_lock(dict_db, MYFLOCK_OP_SHARED, "lock");

    if (dict->flags & DICT_FLAG_KEY_NUL) {
        const char* value;
        int status = dict_db_get(dict_db, name, strlen(name) + 1, &value);
        if (status < 0) msg_fatal("error reading %s: %m", dict->name);
        if (status == 0) {
            dict->flags &= ~DICT_FLAG_KEY_BARE;
            result = value;
        }
    }
    if (result == nullptr && (dict->flags & DICT_FLAG_KEY_BARE)) {
        const char* value;
        int status = dict_db_get(dict_db, name, strlen(name), &value);
        if (status < 0) msg_fatal("error reading %s: %m", dict->name);
        if (status == 0) {
            result = value;
            dict->flags &= ~DICT_FLAG_KEY_NUL;
        }
    }

    dict_db_read_lock(dict_db, MYFLOCK_OP_NONE, "unlock");
    return result;
}

void dict_db_update(DICT* dict, const char* name, const char* value) {
    DICT_DB* dict_db = (DICT_DB*)dict;
    DB* db = dict_db->db;

    // A table of unknown key form writes new entries with the NUL.
    if ((dict->flags & DICT_FLAG_KEY_NUL) && (dict->flags & DICT_FLAG_KEY_BARE))
        dict->flags &= ~DICT_FLAG_KEY_BARE;
    // Key and value use the same form: storing "abc" = "x" writes 4 and 2 bytes with the NUL, or 3
    // and 1 bytes in a bare table.
    size_t extra = (dict->flags & DICT_FLAG_KEY_NUL) ? 1 : 0;
    DBT key = make_dbt(name, strlen(name) + extra);
    DBT data = make_dbt(value, strlen(value) + extra);

    dict_db_lock(dict_db, MYFLOCK_OP_EXCLUSIVE, "lock");
    // With DB_NOOVERWRITE an existing key comes back as DB_KEYEXIST, which sanitize turns into 1,
    // and the stored value stays. With DICT_FLAG_DUP_REPLACE the put overwrites, so the duplicate
    // branch below is not reached.
    int status = sanitize(db->put(db, nullptr, &key, &data,
                                  (dict->flags & DICT_FLAG_DUP_REPLACE) ? 0 : DB_NOOVERWRITE));
    if (status < 0) msg_fatal("error writing %s: %m", dict->name);
    if (status > 0) {
        // Ignoring is tested before warning, so a table with both flags stays silent. With none of
        // the duplicate flags, a repeated key ends the process.
        if (dict->flags & DICT_FLAG_DUP_IGNORE) {
            /* keep the old value */;
        } else if (dict->flags & DICT_FLAG_DUP_WARN) {
            msg_warn("%s: duplicate entry: \"%s\"", dict->name, name);
        } else {
            msg_fatal("%s: duplicate entry: \"%s\"", dict->name, name);
        }
    }
    // Flushed before the unlock, so the next process to get the lock finds the change in the file
    // and not just in this process's cache.
    if ((dict->flags & DICT_FLAG_SYNC) && db->sync(db, 0) != 0)
        msg_fatal("%s: flush dictionary: %m", dict->name);
    dict_db_lock(dict_db, MYFLOCK_OP_NONE, "unlock");
}

int dict_db_delete(DICT* dict, const char* name) {
    DICT_DB* dict_db = (DICT_DB*)dict;
    DB* db = dict_db->db;
    // Starts as "absent", so the bare form is still tried when DICT_FLAG_KEY_NUL is off.
    int status = 1;

    dict_db_lock(dict_db, MYFLOCK_OP_EXCLUSIVE, "lock");
    if (dict->flags & DICT_FLAG_KEY_NUL) {
        DBT key = make_dbt(name, strlen(name) + 1);
        status = sanitize(db->del(db, nullptr, &key, 0));
        if (status < 0) msg_fatal("error deleting from %s: %m", dict->name);
        if (status == 0) dict->flags &= ~DICT_FLAG_KEY_BARE;
    }
    // Runs only if the first form was not found, so one call removes the key in one form at most.
    if (status > 0 && (dict->flags & DICT_FLAG_KEY_BARE)) {
        DBT key = make_dbt(name, strlen(name));
        status = sanitize(db->del(db, nullptr, &key, 0));
        if (status < 0) msg_fatal("error deleting from %s: %m", dict->name);
        if (status == 0) dict->flags &= ~DICT_FLAG_KEY_NUL;
    }
    if ((dict->flags & DICT_FLAG_SYNC) && db->sync(db, 0) != 0)
        msg_fatal("%s: flush dictionary: %m", dict->name);
    dict_db_lock(dict_db, MYFLOCK_OP_NONE, "unlock");
    return status;
}

// Walks the file with a cursor: DICT_SEQ_FUN_FIRST restarts, DICT_SEQ_FUN_NEXT
// continues. Keys and values come back terminated, whatever form the file uses.
int dict_db_sequence(DICT* dict, int function, const char** key, const char** value) {
    DICT_DB* dict_db = (DICT_DB*)dict;
    DB* db = dict_db->db;
    u_int32_t db_function;

    switch (function) {
        case DICT_SEQ_FUN_FIRST:
            db_function = DB_FIRST;
            break;
        case DICT_SEQ_FUN_NEXT:
            // Without an open cursor, DICT_SEQ_FUN_NEXT acts as a start. A caller that asks again
            // after the end result therefore gets the first entry, not another end.
            db_function = dict_db->cursor ? DB_NEXT : DB_FIRST;
            break;
        default:
            msg_panic("%s: invalid function %d", "dict_db_sequence", function);
    }

    // The lock covers a single step, not the whole walk, so in a table opened for writing other
    // processes can change entries between steps.
    dict_db_read_lock(dict_db, MYFLOCK_OP_SHARED, "lock");
    if (dict_db->cursor == nullptr && db->cursor(db, nullptr, &dict_db->cursor, 0) != 0)
        msg_fatal("%s: create cursor: %m", dict->name);
    DBT db_key = make_dbt(nullptr, 0);
    DBT db_value = make_dbt(nullptr, 0);
    int status = sanitize(dict_db->cursor->get(dict_db->cursor, &db_key, &db_value, db_function));
    if (status < 0) msg_fatal("error seeking %s: %m", dict->name);
    // The value goes into the buffer that lookup also uses, so a lookup between two steps
    // overwrites the value returned by the last one; the key has its own buffer.
    if (status == 0) {
        *key = terminated_copy(dict_db->key_buf, db_key);
        *value = terminated_copy(dict_db->val_buf, db_value);
    } else {
        // End of the table: the next sequence starts over.
        dict_db->cursor->close(dict_db->cursor);
        dict_db->cursor = nullptr;
    }
    dict_db_read_lock(dict_db, MYFLOCK_OP_NONE, "unlock");
    return status;
}

void dict_db_close(DICT* dict) {
    DICT_DB* dict_db = (DICT_DB*)dict;
    DB* db = dict_db->db;
    if (dict_db->cursor) dict_db->cursor->close(dict_db->cursor);
    if (db->sync(db, 0) != 0) msg_fatal("flush database %s: %m", dict->name);
    // The DB closes the descriptor that lock_fd and stat_fd share.
    if (db->close(db, 0) != 0) msg_fatal("close database %s: %m", dict->name);
    vstring_free(dict_db->key_buf);
    vstring_free(dict_db->val_buf);
    delete dict_db->copy;
    dict_free(dict);
}

}  // namespace

DICT* dict_db_open(const char* class_name, const char* dict_name, int open_flags, int db_type,
                   void*, int dict_flags) {
    int major, minor, patch;
    (void)db_version(&major, &minor, &patch);
    if (major != DB_VERSION_MAJOR || minor != DB_VERSION_MINOR)
        msg_fatal(
            "incorrect version of Berkeley DB: "
            "compiled against %d.%d.%d, run-time linked against %d.%d.%d",
            DB_VERSION_MAJOR, DB_VERSION_MINOR, DB_VERSION_PATCH, major, minor, patch);

    char* db_path = concatenate(dict_name, ".db", (char*)0);

    // Hold a shared lock while the library opens the file, so a writer that
    // is rebuilding it is not seen half done.
    int lock_fd = -1;
    if (dict_flags & DICT_FLAG_LOCK) {
        lock_fd = open(db_path, open_flags & ~(O_CREAT | O_TRUNC), 0644);
        if (lock_fd < 0) {
            if (errno != ENOENT) msg_fatal("open database %s: %m", db_path);
        } else if (myflock(lock_fd, MYFLOCK_STYLE_FLOCK, MYFLOCK_OP_SHARED) < 0) {
            msg_fatal("shared-lock database %s for open: %m", db_path);
        }
    }

    u_int32_t db_flags = DB_FCNTL_LOCKING;
    if ((open_flags & O_ACCMODE) == O_RDONLY) db_flags |= DB_RDONLY;
    if (open_flags & O_CREAT) db_flags |= DB_CREATE;
    if (open_flags & O_TRUNC) db_flags |= DB_TRUNCATE;

    DB* db = nullptr;
    int err;
    if ((err = db_create(&db, nullptr, 0)) != 0) {
        errno = err;
        msg_fatal("create DB database: %m");
    }
    if (db == nullptr) msg_panic("db_create null result");
    if ((err = db->set_cachesize(db, 0, dict_db_cache_size, 0)) != 0) {
        errno = err;
        msg_fatal("set DB cache size %d: %m", dict_db_cache_size);
    }
    if (db_type == DB_HASH && (err = db->set_h_nelem(db, 4096)) != 0) {
        errno = err;
        msg_fatal("set DB hash element count %d: %m", 4096);
    }
    if ((err = db->open(db, nullptr, db_path, nullptr, (DBTYPE)db_type, db_flags, 0644)) != 0) {
        errno = err;
        msg_fatal("open database %s: %m", db_path);
    }
    int dbfd;
    if ((err = db->fd(db, &dbfd)) != 0) {
        errno = err;
        msg_fatal("get database file descriptor: %m");
    }

    if ((dict_flags & DICT_FLAG_LOCK) && lock_fd >= 0) {
        if (myflock(lock_fd, MYFLOCK_STYLE_FLOCK, MYFLOCK_OP_NONE) < 0)
            msg_fatal("unlock database %s for open: %m", db_path);
        if (close(lock_fd) < 0) msg_fatal("close database %s: %m", db_path);
    }

    DICT_DB* dict_db = (DICT_DB*)dict_alloc(class_name, db_path, sizeof(*dict_db));
    dict_db->dict.lookup = dict_db_lookup;
    dict_db->dict.update = dict_db_update;
    dict_db->dict.del = dict_db_delete;
    dict_db->dict.sequence = dict_db_sequence;
    dict_db->dict.close = dict_db_close;
    dict_db->dict.lock_fd = dict_db->dict.stat_fd = dbfd;
    struct stat st;
    if (fstat(dbfd, &st) < 0) msg_fatal("dict_db_open: fstat: %m");
    dict_db->dict.mtime = st.st_mtime;

    // A source file edited after the table was built usually means someone
    // forgot to rebuild it; the 100-second grace covers a build in progress.
    struct stat src;
    if ((dict_flags & DICT_FLAG_LOCK) && stat(dict_name, &src) == 0 && src.st_mtime > st.st_mtime &&
        src.st_mtime < time(nullptr) - 100)
        msg_warn("database %s is older than source file %s", db_path, dict_name);

    close_on_exec(dbfd, 1);
    dict_db->dict.flags = dict_flags | DICT_FLAG_FIXED;
    if ((dict_flags & (DICT_FLAG_KEY_BARE | DICT_FLAG_KEY_NUL)) == 0)
        dict_db->dict.flags |= (DICT_FLAG_KEY_BARE | DICT_FLAG_KEY_NUL);
    dict_db->db = db;
    dict_db->cursor = nullptr;
    dict_db->read_only = (open_flags & O_ACCMODE) == O_RDONLY;
    dict_db->copy_limit = dict_db_copy_limit;
    dict_db->copy = nullptr;
    dict_db->copy_tried = false;
    dict_db->key_buf = vstring_alloc(10);
    dict_db->val_buf = vstring_alloc(10);
    myfree(db_path);

    if (dict_flags & DICT_FLAG_DEBUG) return dict_debug(&dict_db->dict);
    return &dict_db->dict;
}

DICT* dict_hash_open(const char* dict_name, int open_flags, int dict_flags) {
    return dict_db_open(DICT_TYPE_HASH, dict_name, open_flags, DB_HASH, nullptr, dict_flags);
}

// Sequence returns btree entries in byte order of their keys, since no other comparison is
// installed; a hash table gives no useful order.
DICT* dict_btree_open(const char* dict_name, int open_flags, int dict_flags) {
    return dict_db_open(DICT_TYPE_BTREE, dict_name, open_flags, DB_BTREE, nullptr, dict_flags);
}

}  // namespace vorn
