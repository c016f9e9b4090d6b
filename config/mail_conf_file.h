// Where the configuration lives, and reading the main configuration file.
//
// Owns the four location variables (configuration directory and the names
// of main.conf, master.conf and the logging properties file inside it) and
// the trust check that keeps a set-id process from reading a directory the
// invoker chose. Called at start-up, before any service work.
#ifndef VORN_CONFIG_MAIL_CONF_FILE_H
#define VORN_CONFIG_MAIL_CONF_FILE_H

#include "config/install_dirs.h"

namespace vorn {

// Environment variables naming the locations.
#define CONF_ENV_PATH "MAIL_CONFIG"
#define CONF_ENV_MAINCF "MAIL_MAINCF"
#define CONF_ENV_MASTERCF "MAIL_MASTERCF"
#define CONF_ENV_VORNLOGCF "MAIL_VORNLOGCF"

// Built-in locations: the configuration directory of the installation the
// tree was configured for (an unset MAIL_CONFIG and program default find it).
#define DEF_CONFIG_DIR VORN_INSTALL_CONFIG_DIR
#define DEF_MAIN_CONF_FILE "main.conf"
#define DEF_MASTER_CONF_FILE "master.conf"
#define DEF_VORNLOG_CONF_FILE "vornlog.properties"

// Parameter names stored or read by this module.
#define VAR_CONFIG_DIR "config_directory"
#define VAR_CONFIG_DIRS "alternate_config_directories"

// Locations in force. A program may set any of them before start-up; those
// still null are filled in by mail_conf_var_init(). var_config_dir is a heap
// string; the file names point at the environment, the program default or
// a literal. File names are relative to var_config_dir.
extern char* var_config_dir;
extern const char* var_main_conf_file;
extern const char* var_master_conf_file;
extern const char* var_vornlog_conf_file;

// Program defaults, used when the environment variable is unset (initially
// null: the built-in value applies).
extern const char* def_config_dir;
extern const char* def_main_conf_file;
extern const char* def_master_conf_file;
extern const char* def_vornlog_conf_file;

// Fills in the location variables (a set-id process ignores MAIL_MAINCF,
// MAIL_MASTERCF and MAIL_VORNLOGCF) and stores config_directory in the
// parameter dictionary. A set-id process given another directory (unless its
// real and effective user are both root) needs that directory listed in
// alternate_config_directories of the default main.conf (fatal otherwise).
void mail_conf_var_init();

// mail_conf_var_init(), then loads the main configuration file into the
// parameter dictionary (on top of what is stored). A missing or unreadable
// file is fatal.
void mail_conf_suck();

// mail_conf_suck(), then mail_params_init().
void mail_conf_read();

}  // namespace vorn

#endif
