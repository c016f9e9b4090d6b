// The parameter set every process of the system shares.
//
// Declares the shared var_* parameters and their program-changeable def_*
// defaults, reads them (mail_params_init) with the user and group safety
// checks, provides the host and domain name defaults, and hands the logging
// properties file to the base library (vornlog_conf_suck). Written during
// single-threaded start-up and only read afterwards.
#ifndef VORN_CONFIG_MAIL_PARAMS_H
#define VORN_CONFIG_MAIL_PARAMS_H

#include <sys/types.h>
#include <time.h>

#include "config/mail_conf_file.h"

namespace vorn {

// Parameter names.
#define VAR_SYSLOG_FACILITY "syslog_facility"
#define VAR_MYHOSTNAME "myhostname"
#define VAR_MYDOMAIN "mydomain"
#define VAR_MAIL_OWNER "mail_owner"
#define VAR_SGID_GROUP "setgid_group"
#define VAR_DAEMON_DIR "daemon_directory"
#define VAR_COMMAND_DIR "command_directory"
#define VAR_QUEUE_DIR "queue_directory"
#define VAR_PID_DIR "process_id_directory"
#define VAR_INET_INTERFACES "inet_interfaces"
#define VAR_PROXY_INTERFACES "proxy_interfaces"
#define VAR_DEFAULT_PRIVS "default_privs"
#define VAR_RCPT_DELIM "recipient_delimiter"
#define VAR_MYNETWORKS_STYLE "mynetworks_style"
#define VAR_PAR_DOM_MATCH "parent_domain_matches_subdomains"
#define VAR_XCLIENT_HOSTS "xclient_hosts"
#define VAR_XFORWARD_HOSTS "xforward_hosts"
#define VAR_CLIENT_CHECKS "client_restrictions"
#define VAR_REST_CLASSES "restriction_classes"
#define VAR_MYNETWORKS "mynetworks"
#define VAR_MAX_USE "max_use"
#define VAR_LINE_LIMIT "line_length_limit"
#define VAR_CHAT_SOFT_ERLIM "chat_soft_error_limit"
#define VAR_CHAT_HARD_ERLIM "chat_hard_error_limit"
#define VAR_MAX_IDLE "max_idle"
#define VAR_IPC_TIMEOUT "ipc_timeout"
#define VAR_IPC_IDLE "ipc_idle"
#define VAR_IPC_TTL "ipc_ttl"
#define VAR_DAEMON_TIMEOUT "daemon_timeout"
#define VAR_IN_FLOW_DELAY "in_flow_delay"
#define VAR_CHAT_TIMEOUT "chat_timeout"
#define VAR_CHAT_ERR_SLEEP "chat_error_sleep_time"
// Request deadlines of every chat service (chat/chat_deadline.h).
#define VAR_CHAT_IDLE_TIMEOUT "chat_idle_timeout"
#define VAR_CHAT_REQUEST_TIMEOUT "chat_request_timeout"
#define VAR_CHAT_BODY_TIMEOUT "chat_body_timeout"
#define VAR_CHAT_BODY_MIN_RATE "chat_body_min_rate"
#define VAR_SOFT_BOUNCE "soft_bounce"
#define VAR_CLIENT_PEER_INIT "client_peer_init"
#define VAR_PROCID "process_id"
#define VAR_PROCNAME "process_name"

// Built-in values of the defaults a program may change (def_* below). The
// service programs are looked for where the installation puts them.
#define DEF_MAIL_OWNER "root"
#define DEF_SGID_GROUP "root"
#define DEF_DAEMON_DIR VORN_INSTALL_DAEMON_DIR
#define DEF_COMMAND_DIR "."
#define DEF_QUEUE_DIR "."
#define DEF_PID_DIR "."
#define DEF_DEFAULT_PRIVS "nobody"
#define DEF_CONFIG_DIRS ""

// String parameters (heap copies, replaced by each mail_params_init()).
extern char* var_syslog_facility;
extern char* var_myhostname;
extern char* var_mydomain;
extern char* var_mail_owner;
extern char* var_sgid_group;
extern char* var_daemon_dir;
extern char* var_command_dir;
extern char* var_queue_dir;
extern char* var_pid_dir;
extern char* var_inet_interfaces;
extern char* var_proxy_interfaces;
extern char* var_default_privs;
extern char* var_rcpt_delim;
extern char* var_mynetworks_style;
extern char* var_par_dom_match;
extern char* var_config_dirs;
extern char* var_xclient_hosts;
extern char* var_xforward_hosts;
extern char* var_default_client_checks;  // client_restrictions
extern char* var_service_client_checks;  // <service>_client_restrictions
extern char* var_rest_classes;
extern char* var_mynetworks;

// Integer, time (seconds) and boolean parameters.
extern int var_use_limit;
extern int var_line_limit;
extern int var_chat_soft_erlim;
extern int var_chat_hard_erlim;
extern int var_idle_limit;
extern int var_ipc_timeout;
extern int var_ipc_idle_limit;
extern int var_ipc_ttl_limit;
extern int var_daemon_timeout;
extern int var_in_flow_delay;
extern int var_chat_timeout;
extern int var_chat_err_sleep;
// Seconds a connection may wait before a request starts (between requests,
// and before its first); 0: only chat_timeout.
extern int var_chat_idle_timeout;
// Seconds from the first byte of a request until its head is complete (the
// whole request, for a protocol that marks no body); 0: no limit.
extern int var_chat_request_timeout;
// Seconds a request body may take at first; 0: no limit.
extern int var_chat_body_timeout;
// Each this many body bytes received add one second to the body's time;
// 0: no extension.
extern int var_chat_body_min_rate;
extern int var_soft_bounce;
extern int var_client_peer_init;

// Program-changeable defaults (read on the first mail_params_init()).
extern const char* def_mail_owner;
extern const char* def_sgid_group;
extern const char* def_daemon_dir;
extern const char* def_command_dir;
extern const char* def_queue_dir;
extern const char* def_pid_dir;
extern const char* def_default_privs;
extern const char* def_config_dirs;

// Values derived by mail_params_init().
extern uid_t var_default_uid;
extern gid_t var_default_gid;
extern uid_t var_owner_uid;  // stays 0 while mail_owner is "root"
extern gid_t var_owner_gid;
extern gid_t var_sgid_gid;
extern pid_t var_pid;
extern time_t var_starttime;
extern char* var_client_checks;  // points at the service or default list

// Name of the running service, set by the service skeleton before
// mail_params_init(); null or empty outside a service. It selects the
// service-specific restriction parameter <service_name>_client_restrictions.
extern const char* service_name;

// Reads, checks and derives the shared parameter set (main configuration
// file already loaded). Every bad value or unsafe user/group choice is
// fatal. The tables are registered for the XCFG listing.
void mail_params_init();

// Default of myhostname: the system host name, qualified with $mydomain
// when it has no dot (a warning when mydomain is not set either). Computed
// once per process.
const char* check_myhostname();

// Default of mydomain: myhostname after its first dot when it has two or
// more dots, else myhostname itself.
const char* check_mydomainname();

// Configures the base library's logger from <config dir>/<vornlog file>
// and routes diagnostics to it. An unreadable file is fatal.
void vornlog_conf_suck();

}  // namespace vorn

#endif
