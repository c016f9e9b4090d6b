// Handing the logging properties file to the base library's logger.

#include <unistd.h>

#include "config/mail_conf_file.h"
#include "config/mail_params.h"
#include "core/vornstring.h"
#include "oster/logger.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/stringops.h"

namespace vorn {

void vornlog_conf_suck() {
    mail_conf_var_init();
    char* path = concatenate(var_config_dir, "/", var_vornlog_conf_file, (char*)0);
    if (access(path, R_OK) < 0) msg_fatal("cannot open vornlog configuration file: %s", path);
    VornString_Base vpath;
    vpath.set(path);
    // The file may vanish between the check and the read; routing messages
    // to an unconfigured logger would lose them.
    if (PropertyConfigurator::doConfigure(vpath, Logger::getDefaultHierarchy()) < 0)
        msg_fatal("cannot open vornlog configuration file: %s", path);
    myfree(path);
    msg_log_opened = 1;
}

}  // namespace vorn
