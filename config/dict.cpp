// The DICT object, the registry of open tables by name, name-based access,
// file loading, $name expansion and change detection.
#include "config/dict.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "config/dict_ht.h"
#include "util/htable.h"
#include "util/mac_parse.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/readlline.h"
#include "util/stringops.h"
#include "util/timed_io.h"
#include "util/vstream.h"
#include "util/vstring.h"

namespace vorn {

// Keeps tables behind a common set of operation pointers and a process-wide registry that finds
// them by name and counts their references. The name-based calls go through that registry: a
// lookup leaves a missing table missing, while update, delete and sequence create an internal one.
// File loading feeds each parsed line to dict_update, and dict_eval expands $name references
// through dict_lookup into one shared buffer. Registry, buffer, nesting level and dict_errno are
// plain globals without locking, so calls must not overlap between threads.
int dict_errno;
// Non-zero tolerates missing names. Zero makes an unregistered table fatal in the name-based
// operations, and likewise a key that dict_lookup or dict_delete does not find.
int dict_unknown_allowed = 1;

// ---- DICT object with fatal default operations --------------------------

static const char* dict_default_lookup(DICT* dict, const char*) {
    // The defaults end in a fatal error rather than a return value, so a table type has to install
    // just the operations it supports. The close operation is needed by any registered table,
    // because dropping the last reference calls it.
    msg_fatal("%s table %s: lookup operation is not supported", dict->type, dict->name);
}

static void dict_default_update(DICT* dict, const char*, const char*) {
    msg_fatal("%s table %s: update operation is not supported", dict->type, dict->name);
}

static int dict_default_delete(DICT* dict, const char*) {
    msg_fatal("%s table %s: delete operation is not supported", dict->type, dict->name);
}

static int dict_default_sequence(DICT* dict, int, const char**, const char**) {
    msg_fatal("%s table %s: sequence operation is not supported", dict->type, dict->name);
}

static void dict_default_close(DICT* dict) {
    msg_fatal("%s table %s: close operation is not supported", dict->type, dict->name);
}

// Size may exceed sizeof(DICT), so that a table type can place its own fields behind a leading
// DICT. Those extra bytes are not initialised here and are the caller's to fill. The upper bound
// keeps the cast to int from overflowing.
DICT* dict_alloc(const char* dict_type, const char* dict_name, size_t size) {
    if (size < sizeof(DICT) || size > 0x7fffffff)
        msg_panic("dict_alloc: bad object size %lu", (unsigned long)size);
    DICT* dict = (DICT*)mymalloc((int)size);
    dict->type = mystrdup(dict_type);
    dict->name = mystrdup(dict_name);
    dict->flags = DICT_FLAG_FIXED;
    dict->lookup = dict_default_lookup;
    dict->update = dict_default_update;
    dict->del = dict_default_delete;
    dict->sequence = dict_default_sequence;
    dict->close = dict_default_close;
    // Descriptor -1 means none; with stat_fd at -1 dict_changed_name skips the table until its
    // opener sets a real one.
    dict->lock_fd = -1;
    dict->stat_fd = -1;
    dict->mtime = 0;
    return dict;
}

// Releases just the two names and the object itself. A table type's close must free its own fields
// and descriptors before calling this.
void dict_free(DICT* dict) {
    myfree(dict->type);
    myfree(dict->name);
    myfree((char*)dict);
}

// ---- Registry of open tables --------------------------------------------

struct DICT_NODE {
    DICT* dict;
    // Number of dict_register calls not yet matched by dict_unregister; the table is closed when
    // it reaches 0.
    int refcount;
};

// Maps a table name to its DICT_NODE. It is null until the first registration, which dict_node
// treats as "not found".
static HTABLE* dict_table;

static DICT_NODE* dict_node(const char* dict_name) {
    return dict_table ? (DICT_NODE*)htable_find(dict_table, dict_name) : nullptr;
}

// Registering the same table again under its name just adds a reference, while a different table
// under that name is fatal. Two registrations thus need two dict_unregister calls before the table
// closes. The registry takes over closing the table, so the caller must not close it while it is
// registered.
void dict_register(const char* dict_name, DICT* dict) {
    const char* myname = "dict_register";
    if (dict_table == nullptr) dict_table = htable_create(0);
    DICT_NODE* node = dict_node(dict_name);
    if (node == nullptr) {
        node = (DICT_NODE*)mymalloc(sizeof(*node));
        node->dict = dict;
        node->refcount = 0;
        htable_enter(dict_table, dict_name, (char*)node);
    } else if (dict != node->dict) {
        msg_fatal("%s: dictionary name exists: %s", myname, dict_name);
    }
    node->refcount++;
    if (msg_verbose > 1) msg_info("%s: %s %d", myname, dict_name, node->refcount);
}

// The returned table carries no new reference; it stays valid while some registration of the name
// remains.
DICT* dict_handle(const char* dict_name) {
    DICT_NODE* node = dict_node(dict_name);
    return node ? node->dict : nullptr;
}

// An unknown name is a caller's error and panics, so one call too many is caught once the entry
// has gone.
void dict_unregister(const char* dict_name) {
    const char* myname = "dict_unregister";
    DICT_NODE* node = dict_node(dict_name);
    if (node == nullptr) msg_panic("non-existing dictionary: %s", dict_name);
    if (msg_verbose > 1) msg_info("%s: %s %d", myname, dict_name, node->refcount);
    if (--node->refcount == 0) {
        // Unlink first: the caller's name may belong to the table being closed.
        htable_delete(dict_table, dict_name, nullptr);
        // After this the table is gone, together with any pointer obtained from dict_handle or
        // from a lookup into it.
        node->dict->close(node->dict);
        myfree((char*)node);
    }
}

// The table registered under the name; an unknown name becomes a new
// internal table, or is fatal when unknown names are not allowed.
static DICT* dict_handle_or_create(const char* myname, const char* dict_name) {
    DICT_NODE* node = dict_node(dict_name);
    if (node != nullptr) return node->dict;
    if (dict_unknown_allowed == 0) msg_fatal("%s: unknown dictionary: %s", myname, dict_name);
    // The new table starts with one reference, held by the registration itself, so it stays open
    // until someone unregisters the name.
    DICT* dict = dict_ht_open(dict_name, htable_create(0), myfree);
    dict_register(dict_name, dict);
    return dict;
}

// ---- Name-based access ---------------------------------------------------

static const char* dict_lookup_answer(const char* myname, const char* key, const char* ret) {
    if (msg_verbose > 1) msg_info("%s: %s = %s", myname, key, ret ? ret : "(notfound)");
    return ret;
}

const char* dict_lookup_registered(DICT* dict, const char* dict_name, const char* key) {
    const char* ret = dict->lookup(dict, key);
    if (ret == nullptr && dict_unknown_allowed == 0)
        msg_fatal("dictionary %s: unknown member: %s", dict_name, key);
    return dict_lookup_answer("dict_lookup", key, ret);
}

const char* dict_lookup(const char* dict_name, const char* key) {
    const char* myname = "dict_lookup";
    DICT_NODE* node = dict_node(dict_name);
    if (node != nullptr) return dict_lookup_registered(node->dict, dict_name, key);
    if (dict_unknown_allowed == 0) msg_fatal("%s: unknown dictionary: %s", myname, dict_name);
    // A definite "not found": no stale temporary-failure state may survive.
    dict_errno = 0;
    return dict_lookup_answer(myname, key, nullptr);
}

// The first update to an unknown name creates the table, which is how dict_load_fp can fill one
// that nobody opened.
void dict_update(const char* dict_name, const char* key, const char* value) {
    const char* myname = "dict_update";
    DICT* dict = dict_handle_or_create(myname, dict_name);
    if (msg_verbose > 1) msg_info("%s: %s = %s", myname, key, value);
    dict->update(dict, key, value);
}

int dict_delete(const char* dict_name, const char* key) {
    const char* myname = "dict_delete";
    DICT* dict = dict_handle_or_create(myname, dict_name);
    if (msg_verbose > 1) msg_info("%s: delete %s", myname, key);
    int result = dict->del(dict, key);
    // A positive result means the key was absent. Zero and negative results are passed on in
    // either mode.
    if (result > 0 && dict_unknown_allowed == 0)
        msg_fatal("%s: dictionary %s: unknown member: %s", myname, dict_name, key);
    return result;
}

int dict_sequence(const char* dict_name, int func, const char** key, const char** value) {
    const char* myname = "dict_sequence";
    DICT* dict = dict_handle_or_create(myname, dict_name);
    if (msg_verbose > 1) msg_info("%s: sequence func %d", myname, func);
    return dict->sequence(dict, func, key, value);
}

// The list holds pointers to the live registry entries, so the action must not unregister a table
// that is still to be visited. The visiting order is that of the hash table, not of registration.
void dict_walk(DICT_WALK_ACTION action, char* context) {
    HTABLE_INFO** list = htable_list(dict_table);
    for (HTABLE_INFO** ht = list; *ht; ht++)
        action((*ht)->key, ((DICT_NODE*)(*ht)->value)->dict, context);
    myfree((char*)list);
}

// ---- Change detection ----------------------------------------------------

const char* dict_changed_name(void) {
    const char* myname = "dict_changed_name";
    const char* status = nullptr;
    HTABLE_INFO** list = htable_list(dict_table);
    for (HTABLE_INFO** ht = list; status == nullptr && *ht; ht++) {
        DICT* dict = ((DICT_NODE*)(*ht)->value)->dict;
        if (dict->stat_fd < 0) continue;
        if (dict->mtime == 0) msg_warn("%s: table %s: null time stamp", myname, (*ht)->key);
        struct stat st;
        if (fstat(dict->stat_fd, &st) < 0) msg_fatal("%s: fstat: %m", myname);
        // Comparing for inequality also catches a file replaced by an older copy. The link count
        // covers deletion or a rename over the file: the open descriptor still shows the old
        // inode, whose modification time need not change, but its links drop to 0.
        if (st.st_mtime != dict->mtime || st.st_nlink == 0) status = (*ht)->key;
    }
    myfree((char*)list);
    return status;
}

int dict_changed(void) { return dict_changed_name() != nullptr; }

// ---- Loading name = value files -----------------------------------------

void dict_load_fp(const char* dict_name, VSTREAM* fp) {
    VSTRING* buf = vstring_alloc(100);
    int lineno = 0;
    while (readlline(buf, fp, &lineno)) {
        // split_nameval cuts its input; keep the line whole for the message.
        char* line = mystrdup(vstring_str(buf));
        char* member;
        char* val;
        const char* err = split_nameval(line, &member, &val);
        if (err != nullptr)
            msg_fatal("%s, line %d: %s: \"%s\"", VSTREAM_PATH(fp), lineno, err, vstring_str(buf));
        // The name and value lie inside line, which is freed right after, so a table's update must
        // not keep these pointers.
        dict_update(dict_name, member, val);
        myfree(line);
    }
    vstring_free(buf);
}

// Each pass loads into the same table, a later one on top of an earlier one. Open, read and syntax
// errors are all fatal, so a return means a complete read of a settled file.
void dict_load_file(const char* dict_name, const char* path) {
    time_t before = time(nullptr);
    for (;;) {
        VSTREAM* fp = vstream_fopen(path, O_RDONLY, 0);
        if (fp == nullptr) msg_fatal("open %s: %m", path);
        dict_load_fp(dict_name, fp);
        struct stat st;
        // The status is taken after the last read, so a write that happened during the read shows
        // in the time stamp.
        if (fstat(vstream_fileno(fp), &st) < 0) msg_fatal("fstat %s: %m", path);
        if (vstream_ferror(fp)) {
            // Report the read error even when the close itself succeeds.
            int saved_errno = errno;
            vstream_fclose(fp);
            errno = saved_errno;
            msg_fatal("read %s: %m", path);
        }
        if (vstream_fclose(fp) != 0) msg_fatal("read %s: %m", path);
        time_t after = time(nullptr);
        // A file modified while (or just before) we read it may be half
        // written: wait for it to settle and read it again.
        if (st.st_mtime < before - 1 || st.st_mtime > after) break;
        if (msg_verbose) msg_info("pausing to let %s cool down", path);
        doze(300000);
        // This time was taken before the pause, so the next pass compares against a slightly
        // earlier start, which makes the test stricter, not looser.
        before = after;
    }
}

// ---- $name expansion -----------------------------------------------------

struct DICT_EVAL_CONTEXT {
    const char* dict_name;
    VSTRING* buf;
    int recursive;
};

// Number of dict_eval calls in progress; it tells an outermost call, which may empty the buffer,
// from a nested one, which must append.
static int dict_eval_level;
// Allocated once and reused by later calls. Results of dict_eval point into it, so the next
// outermost call overwrites them.
static VSTRING* dict_eval_buf;

// Called by mac_parse for each piece of the text, in order. Literals are appended unchanged and
// names are replaced by their values. With a = "$b" and b = "x", the text "<$a>" becomes "<x>"
// when recursive and "<$b>" when not.
static int dict_eval_action(int type, VSTRING* buf, char* ptr) {
    DICT_EVAL_CONTEXT* ctxt = (DICT_EVAL_CONTEXT*)ptr;
    if (msg_verbose > 1) {
        // The buffer may just have been reset without a terminator, and the log line would then
        // show leftover text.
        VSTRING_TERMINATE(ctxt->buf);
        msg_info("%s: type %s buf %s context %s \"%s\" %s", "dict_eval_action",
                 type == MAC_PARSE_VARNAME ? "variable" : "literal", vstring_str(buf),
                 ctxt->dict_name, vstring_str(ctxt->buf),
                 ctxt->recursive ? "recursive" : "non-recursive");
    }
    if (type == MAC_PARSE_VARNAME) {
        const char* pp = dict_lookup(ctxt->dict_name, vstring_str(buf));
        // An undefined name expands to nothing. A temporary failure must not look the same, since
        // the result would silently lack a value, so it ends the program.
        if (pp == nullptr) {
            if (dict_errno)
                msg_fatal("dictionary %s: lookup %s: temporary error", ctxt->dict_name,
                          vstring_str(buf));
        } else if (ctxt->recursive) {
            // The looked-up text belongs to the table and may change under the
            // nested expansion: expand a private copy.
            char* copy = mystrdup(pp);
            // The return value is not needed: the nested call appends to the same shared buffer
            // that ctxt->buf points to.
            dict_eval(ctxt->dict_name, copy, ctxt->recursive);
            myfree(copy);
        } else {
            vstring_strcat(ctxt->buf, pp);
        }
    } else {
        vstring_strcat(ctxt->buf, vstring_str(buf));
    }
    return 0;
}

const char* dict_eval(const char* dict_name, const char* text, int recursive) {
    const char* myname = "dict_eval";
    // Stops definitions that refer to themselves, such as a = "$a". The test comes before the
    // increment, so 101 nested calls are let through and the 102nd is fatal.
    if (dict_eval_level > 100) msg_fatal("unreasonable macro nesting: \"%s\"", text);
    if (dict_eval_buf == nullptr) dict_eval_buf = vstring_alloc(10);

    // An outermost call empties the shared buffer; a caller may hand in a
    // text that still lives there (an earlier result), so copy it first.
    char* saved_text = nullptr;
    uintptr_t start = (uintptr_t)vstring_str(dict_eval_buf);
    uintptr_t where = (uintptr_t)text;
    // The addresses are compared as integers because ordering pointers into unrelated objects has
    // no defined result in C++.
    if (where >= start && where < start + (uintptr_t)dict_eval_buf->vbuf.len)
        text = saved_text = mystrdup(text);

    // The level is restored however the call ends, also when a fatal error
    // inside unwinds it (the fuzz targets catch those and go on).
    struct Level {
        Level() { ++dict_eval_level; }
        ~Level() { --dict_eval_level; }
    } level;
    // A nested call keeps what is already there, so the pieces stay in text order. A table whose
    // lookup itself called dict_eval would count as nested too, and its output would land in the
    // middle of this result.
    if (dict_eval_level == 1) VSTRING_RESET(dict_eval_buf);
    DICT_EVAL_CONTEXT ctxt = {dict_name, dict_eval_buf, recursive};
    if (msg_verbose > 1) msg_info("%s[%d] %s", myname, dict_eval_level, text);
    mac_parse(text, dict_eval_action, (char*)&ctxt);
    VSTRING_TERMINATE(dict_eval_buf);
    if (msg_verbose > 1)
        msg_info("%s[%d] result %s", myname, dict_eval_level, vstring_str(dict_eval_buf));
    if (saved_text) myfree(saved_text);
    return vstring_str(dict_eval_buf);
}

}  // namespace vorn
