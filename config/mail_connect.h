// Connecting to a local service over its UNIX-domain socket class/service.
// Used by clients of local servers (the table proxy, client streams).
#ifndef VORN_CONFIG_MAIL_CONNECT_H
#define VORN_CONFIG_MAIL_CONNECT_H

#include "util/vstream.h"

namespace vorn {

// Connects to the socket class + "/" + service (blocking mode as for
// unix_connect). Returns a read-write stream with the IPC timeout, named
// after the socket path plus " socket", or null with errno set.
VSTREAM* mail_connect(const char* sock_class, const char* service, int block_mode);

// Like mail_connect, trying up to 11 times 10 seconds apart; warns about each
// of the first 10 failures and ends the process on the 11th.
VSTREAM* mail_connect_wait(const char* sock_class, const char* service);

// Seconds between the attempts of mail_connect_wait (10); tests shorten it.
extern int mail_connect_retry_delay;

}  // namespace vorn

#endif
