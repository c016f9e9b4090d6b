// A client stream to a local service that connects on demand and closes
// itself when idle for `timeout` seconds, when older than `ttl` seconds, or
// when the server closes its end. The timers and the disconnect detection
// run from the event loop; single-threaded.
#ifndef VORN_CONFIG_CLNT_STREAM_H
#define VORN_CONFIG_CLNT_STREAM_H

#include "util/vstream.h"

namespace vorn {

struct CLNT_STREAM {
    VSTREAM* vstream;  // null while disconnected
    int timeout;       // idle seconds
    int ttl;           // maximal connection age in seconds
    char* sock_class;  // socket directory, owned
    char* service;     // service name, owned
};

// A disconnected stream; copies the names.
CLNT_STREAM* clnt_stream_create(const char* sock_class, const char* service, int timeout,
                                int ttl);
// The open connection, reconnecting first when there is none or the server
// closed it (mail_connect_wait: ends the process when the service stays away).
VSTREAM* clnt_stream_access(CLNT_STREAM* cs);
// Closes the connection if one is open, so the next access reconnects.
void clnt_stream_recover(CLNT_STREAM* cs);
// Closes an open connection and frees the object.
void clnt_stream_free(CLNT_STREAM* cs);

}  // namespace vorn

#endif
