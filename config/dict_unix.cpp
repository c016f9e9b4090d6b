// unix tables: "unix:passwd.byname" and "unix:group.byname" over the system
// databases. A miss while the database was never seen working in this
// process is probed once (uid/gid 0), so an unreachable database is reported
// as a temporary failure (dict_errno 1) instead of "no such key".
#include "config/dict_unix.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>

#include "config/dict_debug.h"
#include "util/msg.h"
#include "util/vstring.h"

namespace vorn {

namespace {

struct DICT_UNIX {
    DICT dict;
    VSTRING* result;  // reused by the next lookup
};

// A miss before the database was ever seen working: look up id 0 once, and
// when that fails too report the database as unreachable.
void probe_after_miss(int* sanity_checked, bool (*id0_found)(), const char* database) {
    if (*sanity_checked) return;
    *sanity_checked = 1;
    errno = 0;
    if (!id0_found()) {
        msg_warn("cannot access UNIX %s database: %m", database);
        dict_errno = 1;
    }
}

bool root_in_passwd() { return getpwuid(0) != nullptr; }
bool root_in_group() { return getgrgid(0) != nullptr; }

const char* dict_unix_getpwnam(DICT* dict, const char* key) {
    static int sanity_checked;
    DICT_UNIX* du = (DICT_UNIX*)dict;
    dict_errno = 0;
    errno = 0;
    struct passwd* pwd = getpwnam(key);
    if (pwd == nullptr) {
        probe_after_miss(&sanity_checked, root_in_passwd, "password");
        return nullptr;
    }
    sanity_checked = 1;
    vstring_sprintf(du->result, "%s:%s:%ld:%ld:%s:%s:%s", pwd->pw_name, pwd->pw_passwd,
                    (long)pwd->pw_uid, (long)pwd->pw_gid, pwd->pw_gecos, pwd->pw_dir,
                    pwd->pw_shell);
    return vstring_str(du->result);
}

const char* dict_unix_getgrnam(DICT* dict, const char* key) {
    static int sanity_checked;
    DICT_UNIX* du = (DICT_UNIX*)dict;
    dict_errno = 0;
    errno = 0;
    struct group* grp = getgrnam(key);
    if (grp == nullptr) {
        probe_after_miss(&sanity_checked, root_in_group, "group");
        return nullptr;
    }
    sanity_checked = 1;
    vstring_sprintf(du->result, "%s:%s:%ld:", grp->gr_name, grp->gr_passwd, (long)grp->gr_gid);
    for (char** member = grp->gr_mem; *member; member++) {
        vstring_strcat(du->result, *member);
        if (member[1]) VSTRING_ADDCH(du->result, ',');
    }
    VSTRING_TERMINATE(du->result);
    return vstring_str(du->result);
}

void dict_unix_close(DICT* dict) {
    vstring_free(((DICT_UNIX*)dict)->result);
    dict_free(dict);
}

}  // namespace

DICT* dict_unix_open(const char* map, int, int dict_flags) {
    struct MapEntry {
        const char* name;
        const char* (*lookup)(DICT*, const char*);
    };
    static const MapEntry maps[] = {
        {"passwd.byname", dict_unix_getpwnam},
        {"group.byname", dict_unix_getgrnam},
    };
    const MapEntry* found = nullptr;
    for (const MapEntry& entry : maps)
        if (strcmp(map, entry.name) == 0) found = &entry;
    if (found == nullptr) msg_fatal("dict_unix_open: unknown map name: %s", map);

    DICT_UNIX* du = (DICT_UNIX*)dict_alloc(DICT_TYPE_UNIX, map, sizeof(*du));
    du->dict.lookup = found->lookup;
    du->dict.close = dict_unix_close;
    du->dict.flags = dict_flags | DICT_FLAG_FIXED;
    du->result = vstring_alloc(10);
    if (dict_flags & DICT_FLAG_DEBUG) return dict_debug(&du->dict);
    return &du->dict;
}

}  // namespace vorn
