// The client of a table server ("proxy:type:name"): lookups are sent over
// the attribute protocol to the proxymap service, which opens the real table
// in its own process. Not built into the type registry: a program that wants
// it calls dict_open_register(DICT_TYPE_PROXY, dict_proxy_open).
// Single-threaded; all proxy tables of a process share one connection.
#ifndef VORN_CONFIG_DICT_PROXY_H
#define VORN_CONFIG_DICT_PROXY_H

#include "config/dict.h"

namespace vorn {

#define DICT_TYPE_PROXY "proxy"

// Request names and reply status codes of the table server protocol.
#define PROXY_REQ_OPEN "open"
#define PROXY_REQ_LOOKUP "lookup"
#define PROXY_STAT_OK 0     // found / done
#define PROXY_STAT_NOKEY 1  // no such key
#define PROXY_STAT_RETRY 2  // try again later
#define PROXY_STAT_BAD 3    // bad request
#define PROXY_STAT_DENY 4   // table not allowed

#define MAIL_ATTR_REQ "request"
#define MAIL_ATTR_TABLE "table"
#define MAIL_ATTR_FLAGS "flags"
#define MAIL_ATTR_KEY "key"
#define MAIL_ATTR_STATUS "status"
#define MAIL_ATTR_VALUE "value"

#define PROXYMAP_SERVICE "proxymap"

// Opens `map` ("type:name") read-only through the table server. Non-read-only
// open flags are fatal. Communication failures are retried every second
// until the server answers; "bad request" and "not allowed" are fatal.
// With DICT_FLAG_NO_PROXY the table is opened directly in this process.
DICT* dict_proxy_open(const char* map, int open_flags, int dict_flags);

// Seconds between retries after a communication failure (1); tests shorten it.
extern int dict_proxy_retry_delay;

}  // namespace vorn

#endif
