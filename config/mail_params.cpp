// The shared parameter set: tables, the read order, the user and group
// safety checks and the host/domain defaults.

#include "config/mail_params.h"

#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "config/get_hostname.h"
#include "config/mail_conf.h"
#include "config/own_inet_addr.h"
#include "config/valid_hostname.h"
#include "config/xcfg_params.h"
#include "util/attr.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/stringops.h"

namespace vorn {

// These start null and later hold heap strings. The table getters free a non-null old value before
// storing the new one, so a literal must not be assigned here.
char* var_syslog_facility;
char* var_myhostname;
char* var_mydomain;
char* var_mail_owner;
char* var_sgid_group;
char* var_daemon_dir;
char* var_command_dir;
char* var_queue_dir;
char* var_pid_dir;
char* var_inet_interfaces;
char* var_proxy_interfaces;
char* var_default_privs;
char* var_rcpt_delim;
char* var_mynetworks_style;
char* var_par_dom_match;
char* var_config_dirs;
char* var_xclient_hosts;
char* var_xforward_hosts;
char* var_default_client_checks;
char* var_service_client_checks;
char* var_rest_classes;
char* var_mynetworks;

int var_use_limit;
int var_line_limit;
int var_chat_soft_erlim;
int var_chat_hard_erlim;
int var_idle_limit;
int var_ipc_timeout;
int var_ipc_idle_limit;
int var_ipc_ttl_limit;
int var_daemon_timeout;
int var_in_flow_delay;
int var_chat_timeout;
int var_chat_err_sleep;
int var_chat_idle_timeout;
int var_chat_request_timeout;
int var_chat_body_timeout;
int var_chat_body_min_rate;
int var_soft_bounce;
int var_client_peer_init;

// The first mail_params_init() copies these pointers into str_table; a change made after that call
// has no effect.
const char* def_mail_owner = DEF_MAIL_OWNER;
const char* def_sgid_group = DEF_SGID_GROUP;
const char* def_daemon_dir = DEF_DAEMON_DIR;
const char* def_command_dir = DEF_COMMAND_DIR;
const char* def_queue_dir = DEF_QUEUE_DIR;
const char* def_pid_dir = DEF_PID_DIR;
const char* def_default_privs = DEF_DEFAULT_PRIVS;
const char* def_config_dirs = DEF_CONFIG_DIRS;

// The user and group ids are filled in by the check functions below, which must all run before
// check_id_overlaps() compares them.
uid_t var_default_uid;
gid_t var_default_gid;
uid_t var_owner_uid;
gid_t var_owner_gid;
gid_t var_sgid_gid;
pid_t var_pid;
time_t var_starttime;
// An alias of var_service_client_checks or var_default_client_checks, never a copy: it must not be
// freed, and each mail_params_init() has to set it again because the strings behind it are
// replaced.
char* var_client_checks;

const char* service_name;

// A table of its own, so that the logging facility is read before any other parameter.
static CONFIG_STR_TABLE first_str_table[] = {
    {VAR_SYSLOG_FACILITY, "mail", &var_syslog_facility, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// The defaults marked "run time" are filled in by the first mail_params_init()
// from the def_* globals, which a program may change before start-up; the
// service-specific row gets its name there too.
static CONFIG_STR_TABLE str_table[] = {
    {VAR_MAIL_OWNER, nullptr /* run time */, &var_mail_owner, 1, 0},
    {VAR_SGID_GROUP, nullptr /* run time */, &var_sgid_group, 1, 0},
    {VAR_DAEMON_DIR, nullptr /* run time */, &var_daemon_dir, 1, 0},
    {VAR_COMMAND_DIR, nullptr /* run time */, &var_command_dir, 1, 0},
    {VAR_QUEUE_DIR, nullptr /* run time */, &var_queue_dir, 1, 0},
    {VAR_PID_DIR, nullptr /* run time */, &var_pid_dir, 1, 0},
    {VAR_INET_INTERFACES, "all", &var_inet_interfaces, 1, 0},
    {VAR_PROXY_INTERFACES, "", &var_proxy_interfaces, 0, 0},
    {VAR_DEFAULT_PRIVS, nullptr /* run time */, &var_default_privs, 1, 0},
    {VAR_RCPT_DELIM, "", &var_rcpt_delim, 0, 1},
    {VAR_MYNETWORKS_STYLE, "subnet", &var_mynetworks_style, 1, 0},
    {VAR_PAR_DOM_MATCH, "mynetworks", &var_par_dom_match, 0, 0},
    {VAR_CONFIG_DIRS, nullptr /* run time */, &var_config_dirs, 0, 0},
    {VAR_XCLIENT_HOSTS, "", &var_xclient_hosts, 0, 0},
    {VAR_XFORWARD_HOSTS, "", &var_xforward_hosts, 0, 0},
    {VAR_CLIENT_CHECKS, "", &var_default_client_checks, 0, 0},
    {nullptr /* run time */, "", &var_service_client_checks, 0, 0},
    {VAR_REST_CLASSES, "", &var_rest_classes, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// myhostname before mydomain: mydomain's default derives from myhostname.
static CONFIG_STR_FN_TABLE function_str_defaults[] = {
    {VAR_MYHOSTNAME, check_myhostname, &var_myhostname, 1, 0},
    {VAR_MYDOMAIN, check_mydomainname, &var_mydomain, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// Read last: the default needs inet_interfaces and mynetworks_style.
static CONFIG_STR_FN_TABLE function_str_defaults_2[] = {
    {VAR_MYNETWORKS, mynetworks, &var_mynetworks, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// Columns are name, default, target, lower and upper bound. line_length_limit, for example,
// accepts 512 but 511 is fatal, and its upper bound of 0 sets no maximum. The last row's target is
// a variable of the attribute library, so reading this table also configures that library.
static CONFIG_INT_TABLE int_table[] = {
    {VAR_MAX_USE, 100, &var_use_limit, 1, 0},
    {VAR_LINE_LIMIT, 2048, &var_line_limit, 512, 0},
    {VAR_CHAT_SOFT_ERLIM, 0, &var_chat_soft_erlim, 0, 0},
    {VAR_CHAT_HARD_ERLIM, 0, &var_chat_hard_erlim, 0, 0},
    {VAR_CHAT_BODY_MIN_RATE, 500, &var_chat_body_min_rate, 0, 0},
    {VAR_ATTR_LENGTH_LIMIT, DEF_ATTR_LENGTH_LIMIT, &var_attr_length_limit, 1, 0},
    {nullptr, 0, nullptr, 0, 0},
};

// The unit of a default also applies to configured values that have none: max_idle = 5 means 5
// seconds because the default is "100s". in_flow_delay has an upper bound as well, so 11s is fatal
// there.
static CONFIG_TIME_TABLE time_table[] = {
    {VAR_MAX_IDLE, "100s", &var_idle_limit, 1, 0},
    {VAR_IPC_TIMEOUT, "3600s", &var_ipc_timeout, 1, 0},
    {VAR_IPC_IDLE, "100s", &var_ipc_idle_limit, 1, 0},
    {VAR_IPC_TTL, "1000s", &var_ipc_ttl_limit, 1, 0},
    {VAR_DAEMON_TIMEOUT, "18000s", &var_daemon_timeout, 1, 0},
    {VAR_IN_FLOW_DELAY, "1s", &var_in_flow_delay, 0, 10},
    {VAR_CHAT_TIMEOUT, "300s", &var_chat_timeout, 1, 0},
    {VAR_CHAT_ERR_SLEEP, "0s", &var_chat_err_sleep, 0, 0},
    // Shorter than chat_timeout: that one bounds a single read, these a
    // whole wait or request, so a drip-feeding client cannot hold a process.
    {VAR_CHAT_IDLE_TIMEOUT, "30s", &var_chat_idle_timeout, 0, 0},
    {VAR_CHAT_REQUEST_TIMEOUT, "60s", &var_chat_request_timeout, 0, 0},
    {VAR_CHAT_BODY_TIMEOUT, "60s", &var_chat_body_timeout, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

static CONFIG_BOOL_TABLE bool_table[] = {
    {VAR_SOFT_BOUNCE, 0, &var_soft_bounce},
    {VAR_CLIENT_PEER_INIT, 0, &var_client_peer_init},
    {nullptr, 0, nullptr},
};

// Computed once: the listing registry refers to the table row.
static char* service_checks_name;

// With service_name "web" this gives "web_client_restrictions". A null or empty service_name gives
// plain "client_restrictions", and then two rows of str_table read the same parameter. The first
// result is kept for the life of the process, so a later change of service_name is ignored.
static const char* service_client_checks_name() {
    if (service_checks_name == nullptr) {
        if (service_name != nullptr && *service_name != 0)
            service_checks_name = concatenate(service_name, "_", VAR_CLIENT_CHECKS, (char*)0);
        else
            service_checks_name = mystrdup(VAR_CLIENT_CHECKS);
    }
    return service_checks_name;
}

// A host name "mx" with mydomain set to "example.com" becomes "mx.example.com"; a name that
// already has a dot is used as it is. Without mydomain the short name is kept after the warning.
// The result stays cached, so a mydomain changed later does not alter it.
const char* check_myhostname() {
    static char* name;

    if (name != nullptr) return name;

    const char* host = get_hostname();
    if (strchr(host, '.') == nullptr) {
        // The dictionary is asked because var_mydomain is not read yet: its row follows the one
        // for myhostname, and its own default is derived from var_myhostname.
        const char* domain = mail_conf_lookup_eval(VAR_MYDOMAIN);
        if (domain != nullptr) {
            // Besides joining the parts, this copies the domain out of the shared expansion
            // buffer, which the next expansion overwrites.
            name = concatenate(host, ".", domain, (char*)0);
            return name;
        }
        msg_warn("My hostname %s is not a fully qualified name - set %s or %s in %s/%s", host,
                 VAR_MYHOSTNAME, VAR_MYDOMAIN, var_config_dir, var_main_conf_file);
    }
    name = mystrdup(host);
    return name;
}

// "mx.example.com" gives "example.com", while "example.com" has a single dot and is returned
// whole, so that the default never shrinks to a bare "com". var_myhostname must be set already.
// The result points into that string and lives only as long as it does; the getter makes its own
// copy.
const char* check_mydomainname() {
    const char* dot = strchr(var_myhostname, '.');
    if (dot != nullptr && strchr(dot + 1, '.') != nullptr) return dot + 1;
    return var_myhostname;
}

// Each check names the file, the parameter and the offending value.
#define CONF_FILE_ARGS var_config_dir, var_main_conf_file

// Looks up the default_privs account and stores its ids for check_id_overlaps(). An unknown name,
// user id 0 or group id 0 ends the process, and since msg_fatal() does not return, pwd is not null
// past the first test.
static void check_default_privs() {
    struct passwd* pwd = getpwnam(var_default_privs);
    if (pwd == nullptr)
        msg_fatal("file %s/%s: parameter %s: unknown user name value: %s", CONF_FILE_ARGS,
                  VAR_DEFAULT_PRIVS, var_default_privs);
    if ((var_default_uid = pwd->pw_uid) == 0)
        msg_fatal("file %s/%s: parameter %s: user %s has privileged user ID", CONF_FILE_ARGS,
                  VAR_DEFAULT_PRIVS, var_default_privs);
    if ((var_default_gid = pwd->pw_gid) == 0)
        msg_fatal("file %s/%s: parameter %s: user %s has privileged group ID", CONF_FILE_ARGS,
                  VAR_DEFAULT_PRIVS, var_default_privs);
}

// Stores the ids of the mail_owner account after checks like those for default_privs. The name
// "root" is let through with a warning and skips the lookup, which leaves var_owner_uid and
// var_owner_gid at their initial 0.
static void check_mail_owner() {
    if (strcmp(var_mail_owner, "root") == 0) {
        msg_warn("file %s/%s: parameter %s: should not use user name value: %s", CONF_FILE_ARGS,
                 VAR_MAIL_OWNER, var_mail_owner);
        return;
    }
    struct passwd* pwd = getpwnam(var_mail_owner);
    if (pwd == nullptr)
        msg_fatal("file %s/%s: parameter %s: unknown user name value: %s", CONF_FILE_ARGS,
                  VAR_MAIL_OWNER, var_mail_owner);
    // Both ids are saved before getpwuid() is called below, because that call may overwrite the
    // static record that pwd points at.
    if ((var_owner_uid = pwd->pw_uid) == 0)
        msg_fatal("file %s/%s: parameter %s: user %s has privileged user ID", CONF_FILE_ARGS,
                  VAR_MAIL_OWNER, var_mail_owner);
    if ((var_owner_gid = pwd->pw_gid) == 0)
        msg_fatal("file %s/%s: parameter %s: user %s has privileged group ID", CONF_FILE_ARGS,
                  VAR_MAIL_OWNER, var_mail_owner);
    // Another account with the same uid could own, and tamper with, our files.
    if ((pwd = getpwuid(var_owner_uid)) != nullptr && strcmp(pwd->pw_name, var_mail_owner) != 0)
        msg_fatal("file %s/%s: parameter %s: user %s has same user ID as %s", CONF_FILE_ARGS,
                  VAR_MAIL_OWNER, var_mail_owner, pwd->pw_name);
}

// Stores the group id of setgid_group for check_id_overlaps(); an unknown group or group id 0 is
// fatal.
static void check_sgid_group() {
    struct group* grp = getgrnam(var_sgid_group);
    if (grp == nullptr)
        msg_fatal("file %s/%s: parameter %s: unknown group name: %s", CONF_FILE_ARGS,
                  VAR_SGID_GROUP, var_sgid_group);
    if ((var_sgid_gid = grp->gr_gid) == 0)
        msg_fatal("file %s/%s: parameter %s: group %s has privileged group ID", CONF_FILE_ARGS,
                  VAR_SGID_GROUP, var_sgid_group);
    // The reverse lookup finds a shared group id: if two groups both have id 120 and getgrgid()
    // returns the other one, the names differ and the process ends. The id was saved first because
    // this call may reuse the record.
    if ((grp = getgrgid(var_sgid_gid)) != nullptr && strcmp(grp->gr_name, var_sgid_group) != 0)
        msg_fatal("file %s/%s: parameter %s: group %s has same group ID as %s", CONF_FILE_ARGS,
                  VAR_SGID_GROUP, var_sgid_group, grp->gr_name);
}

// Compares the ids stored by the three checks before it. When mail_owner is "root" the owner ids
// are 0, and the comparisons still pass, since the other checks have already refused id 0 for
// default_privs and setgid_group.
static void check_id_overlaps() {
    if (strcmp(var_default_privs, var_mail_owner) == 0)
        msg_fatal("file %s/%s: parameters %s and %s specify the same user %s", CONF_FILE_ARGS,
                  VAR_DEFAULT_PRIVS, VAR_MAIL_OWNER, var_default_privs);
    // Different names can still share a number: two accounts that both have user id 1001 pass the
    // name test above and are stopped here.
    if (var_default_uid == var_owner_uid)
        msg_fatal("file %s/%s: parameters %s and %s: users %s and %s have the same user ID: %ld",
                  CONF_FILE_ARGS, VAR_DEFAULT_PRIVS, VAR_MAIL_OWNER, var_default_privs,
                  var_mail_owner, (long)var_owner_uid);
    if (var_default_gid == var_owner_gid)
        msg_fatal("file %s/%s: parameters %s and %s: users %s and %s have the same group ID: %ld",
                  CONF_FILE_ARGS, VAR_DEFAULT_PRIVS, VAR_MAIL_OWNER, var_default_privs,
                  var_mail_owner, (long)var_owner_gid);
    if (var_default_gid == var_sgid_gid)
        msg_fatal(
            "file %s/%s: parameters %s and %s: user %s and group %s have the same group ID: %ld",
            CONF_FILE_ARGS, VAR_DEFAULT_PRIVS, VAR_SGID_GROUP, var_default_privs, var_sgid_group,
            (long)var_sgid_gid);
    if (var_owner_gid == var_sgid_gid)
        msg_fatal(
            "file %s/%s: parameters %s and %s: user %s and group %s have the same group ID: %ld",
            CONF_FILE_ARGS, VAR_MAIL_OWNER, VAR_SGID_GROUP, var_mail_owner, var_sgid_group,
            (long)var_sgid_gid);
}

// May be called again to re-read the dictionary: only step 1 is limited to the first call. Each
// call replaces the string parameters, so a pointer saved from an earlier call is no longer valid.
// The order of the steps matters, as later ones use values stored by earlier ones.
void mail_params_init() {
    static int first_call = 1;

    // 1. Run-time defaults and the service-specific row name.
    if (first_call) {
        // Pairs each default with the address of its variable, which serves as the key for finding
        // the row, so rows of str_table can be reordered freely. A new row marked "run time" also
        // needs an entry here, or its default stays null.
        const struct {
            char** target;
            const char* defval;
        } run_time_defaults[] = {
            {&var_mail_owner, def_mail_owner},       {&var_sgid_group, def_sgid_group},
            {&var_daemon_dir, def_daemon_dir},       {&var_command_dir, def_command_dir},
            {&var_queue_dir, def_queue_dir},         {&var_pid_dir, def_pid_dir},
            {&var_default_privs, def_default_privs}, {&var_config_dirs, def_config_dirs},
        };
        // The service row has no name yet: it ends the table until it gets one.
        CONFIG_STR_TABLE* row = str_table;
        while (row->name != nullptr) row++;
        // The first nameless row must be the service row. If it were removed, the loop would stop
        // at the real end of the table, whose target is null, and naming that record would leave
        // the table without an end.
        if (row->target != &var_service_client_checks)
            msg_panic("mail_params_init: service restriction row missing");
        // The name goes in before the loop below, so that the loop also reaches the rows after
        // this one, up to the real end of the table.
        row->name = service_client_checks_name();
        for (row = str_table; row->name != nullptr; row++)
            for (const auto& d : run_time_defaults)
                if (row->target == d.target) row->defval = d.defval;
        first_call = 0;
    }

    // 2. Register for the listing, in listing order.
    add_xcfg_params_table(XCFG_STR_TABLE, first_str_table);
    // This has to come after step 1, since a walk to the null name would otherwise stop at the
    // service row and miss restriction_classes.
    add_xcfg_params_table(XCFG_STR_TABLE, str_table);
    add_xcfg_params_table(XCFG_STR_FN_TABLE, function_str_defaults);
    add_xcfg_params_table(XCFG_STR_FN_TABLE, function_str_defaults_2);
    add_xcfg_params_table(XCFG_INT_TABLE, int_table);
    add_xcfg_params_table(XCFG_TIME_TABLE, time_table);
    add_xcfg_params_table(XCFG_BOOL_TABLE, bool_table);

    // 3-5. Logging facility, then host and domain names, checked.
    get_mail_conf_str_table(first_str_table);
    // Runs before str_table is read so that values there can refer to $myhostname and $mydomain:
    // the getters write computed defaults back to the dictionary, where later expansions find
    // them.
    get_mail_conf_str_fn_table(function_str_defaults);
    if (!valid_hostname(var_myhostname, 1))
        msg_fatal("file %s/%s: parameter %s: bad parameter value: %s", CONF_FILE_ARGS,
                  VAR_MYHOSTNAME, var_myhostname);
    if (!valid_hostname(var_mydomain, 1))
        msg_fatal("file %s/%s: parameter %s: bad parameter value: %s", CONF_FILE_ARGS, VAR_MYDOMAIN,
                  var_mydomain);

    // 6. Everything else but mynetworks.
    get_mail_conf_str_table(str_table);
    get_mail_conf_int_table(int_table);
    get_mail_conf_bool_table(bool_table);
    get_mail_conf_time_table(time_table);

    // 7. User and group ids must be unprivileged and distinct.
    check_default_privs();
    // Comes before the group and overlap checks so that the first message names the single
    // parameter at fault, not a clash between two.
    check_mail_owner();
    check_sgid_group();
    check_id_overlaps();

    // 8. mynetworks, whose default needs the interface parameters.
    get_mail_conf_str_fn_table(function_str_defaults_2);

    // 9. Process id and start time.
    var_pid = getpid();
    // Puts the id in the dictionary as text for $process_id references. The tables have been read
    // by now, so only later expansions see the value stored here.
    set_mail_conf_int(VAR_PROCID, (int)var_pid);
    var_starttime = time(nullptr);

    // 10. The client restrictions in force.
    if (*var_service_client_checks != 0) {
        // An empty service list counts as not set: giving web_client_restrictions an empty value
        // selects client_restrictions and does not turn the checks off.
        var_client_checks = var_service_client_checks;
        if (msg_verbose)
            msg_info("mail_params_init: client_checks use $%s: %s", service_client_checks_name(),
                     var_client_checks);
    } else {
        // This may be an empty string too, the default of client_restrictions, but it is not null,
        // so readers can test its first character directly.
        var_client_checks = var_default_client_checks;
        if (msg_verbose)
            msg_info("mail_params_init: client_checks use $client_restrictions: %s",
                     var_client_checks);
    }
}

}  // namespace vorn
