// Locating the configuration directory and files, the trust check for
// set-id processes, and loading main.conf into the parameter dictionary.

#include "config/mail_conf_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config/dict.h"
#include "config/mail_conf.h"
#include "config/mail_params.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/readlline.h"
#include "util/safe.h"
#include "util/stringops.h"
#include "util/vstream.h"
#include "util/vstring.h"

namespace vorn {

char* var_config_dir;
const char* var_main_conf_file;
const char* var_master_conf_file;
const char* var_vornlog_conf_file;

const char* def_config_dir;
const char* def_main_conf_file;
const char* def_master_conf_file;
const char* def_vornlog_conf_file;

// A set-id process ignores the file-name variables: its invoker could
// otherwise point the trust check below at a file of his own.
static const char* conf_file_name(const char* env_name, const char* program_default,
                                  const char* builtin) {
    const char* value = safe_getenv(env_name);
    if (value != nullptr) return value;
    return program_default != nullptr ? program_default : builtin;
}

// A set-id process may read another configuration directory only when the
// default main.conf, which its invoker cannot change, lists that directory.
static void mail_conf_check_dir(const char* config_dir) {
    char* path = concatenate(def_config_dir, "/", var_main_conf_file, (char*)0);
    VSTREAM* fp = vstream_fopen(path, O_RDONLY, 0);
    if (fp == nullptr) msg_fatal("open file %s: %m", path);

    VSTRING* buf = vstring_alloc(1);
    int found = 0;
    while (!found && readlline(buf, fp, nullptr) != nullptr) {
        char* name;
        char* value;
        if (split_nameval(vstring_str(buf), &name, &value) != nullptr) continue;
        if (strcmp(name, VAR_CONFIG_DIRS) != 0) continue;
        char* cp = value;
        char* word;
        while (!found && (word = mystrtok(&cp, ", \t\r\n")) != nullptr)
            if (strcmp(word, config_dir) == 0) found = 1;
    }
    if (vstream_fclose(fp)) msg_fatal("read file %s: %m", path);
    vstring_free(buf);

    if (!found) {
        msg_error("untrusted configuration directory name: %s", config_dir);
        msg_fatal("specify \"%s = %s\" in %s", VAR_CONFIG_DIRS, config_dir, path);
    }
    myfree(path);
}

void mail_conf_var_init() {
    dict_unknown_allowed = 1;

    if (var_main_conf_file == nullptr)
        var_main_conf_file =
            conf_file_name(CONF_ENV_MAINCF, def_main_conf_file, DEF_MAIN_CONF_FILE);
    if (var_master_conf_file == nullptr)
        var_master_conf_file =
            conf_file_name(CONF_ENV_MASTERCF, def_master_conf_file, DEF_MASTER_CONF_FILE);
    if (var_vornlog_conf_file == nullptr)
        var_vornlog_conf_file =
            conf_file_name(CONF_ENV_VORNLOGCF, def_vornlog_conf_file, DEF_VORNLOG_CONF_FILE);

    if (var_config_dir == nullptr) {
        if (def_config_dir == nullptr) def_config_dir = DEF_CONFIG_DIR;
        const char* config_dir = getenv(CONF_ENV_PATH);
        if (config_dir == nullptr) config_dir = def_config_dir;
        var_config_dir = mystrdup(config_dir);
        set_mail_conf_str(VAR_CONFIG_DIR, var_config_dir);

        // Only root itself is exempt: a set-uid-root process run by another
        // user is checked like any set-id process.
        if (strcmp(var_config_dir, def_config_dir) != 0 && safe_getenv(CONF_ENV_PATH) == nullptr &&
            (geteuid() != 0 || getuid() != 0))
            mail_conf_check_dir(var_config_dir);
    }
}

void mail_conf_suck() {
    mail_conf_var_init();
    dict_unknown_allowed = 1;
    char* path = concatenate(var_config_dir, "/", var_main_conf_file, (char*)0);
    dict_load_file(CONFIG_DICT, path);
    myfree(path);
}

void mail_conf_read() {
    mail_conf_suck();
    mail_params_init();
}

}  // namespace vorn
