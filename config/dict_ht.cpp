// The "internal" table type over an HTABLE.
#include "config/dict_ht.h"

#include "util/htable.h"
#include "util/mymalloc.h"

namespace vorn {

struct DICT_HT {
    DICT dict;
    HTABLE* table;
    void (*release)(char*);
};

static const char* dict_ht_lookup(DICT* dict, const char* key) {
    DICT_HT* dict_ht = (DICT_HT*)dict;
    dict_errno = 0;
    // This is the table's own value pointer, not a copy, so an update of the same key or a close
    // can invalidate it.
    return htable_find(dict_ht->table, key);
}

static void dict_ht_update(DICT* dict, const char* key, const char* value) {
    DICT_HT* dict_ht = (DICT_HT*)dict;
    // Locating the entry first lets an existing key keep its entry and change only the value; a
    // new key is entered below.
    HTABLE_INFO* ht = htable_locate(dict_ht->table, key);
    if (ht != nullptr) {
        // Both tests matter: release may be null, and an entry may hold a null value, which is not
        // handed to release.
        if (dict_ht->release && ht->value) dict_ht->release(ht->value);
        ht->value = mystrdup(value);
    } else {
        htable_enter(dict_ht->table, key, mystrdup(value));
    }
}

static void dict_ht_close(DICT* dict) {
    DICT_HT* dict_ht = (DICT_HT*)dict;
    htable_free(dict_ht->table, dict_ht->release);
    dict_free(dict);
}

DICT* dict_ht_open(const char* dict_name, HTABLE* table, void (*release)(char*)) {
    DICT_HT* dict_ht = (DICT_HT*)dict_alloc(DICT_TYPE_HT, dict_name, sizeof(*dict_ht));
    dict_ht->dict.lookup = dict_ht_lookup;
    dict_ht->dict.update = dict_ht_update;
    dict_ht->dict.close = dict_ht_close;
    dict_ht->table = table;
    dict_ht->release = release;
    return &dict_ht->dict;
}

}  // namespace vorn
