// Stand-ins for the open functions of the built-in file and service table
// types until their implementations are part of the build: each one refuses
// to open and names the type. Remove this file when the real ones land.
#include "config/dict_cidr.h"
#include "config/dict_db.h"
#include "config/dict_env.h"
#include "config/dict_static.h"
#include "config/dict_unix.h"
#include "util/msg.h"

namespace vorn {

[[noreturn]] static void dict_type_missing(const char* type, const char* name) {
    msg_fatal("table type %s is not implemented in this build: cannot open %s:%s", type, type,
              name);
}

DICT* dict_hash_open(const char* name, int, int) { dict_type_missing(DICT_TYPE_HASH, name); }
DICT* dict_btree_open(const char* name, int, int) { dict_type_missing(DICT_TYPE_BTREE, name); }
DICT* dict_cidr_open(const char* name, int, int) { dict_type_missing(DICT_TYPE_CIDR, name); }
DICT* dict_static_open(const char* name, int, int) { dict_type_missing(DICT_TYPE_STATIC, name); }
DICT* dict_env_open(const char* name, int, int) { dict_type_missing(DICT_TYPE_ENVIRON, name); }
DICT* dict_unix_open(const char* name, int, int) { dict_type_missing(DICT_TYPE_UNIX, name); }

}  // namespace vorn
