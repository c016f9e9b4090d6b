// Syntax checks for host names, numeric addresses and bracketed literals.
//
// Used by configuration checks and by the chat layer to vet peer names.
// With `gripe` set a rejection logs one warning naming the function and the
// reason; with it clear the checks are silent. Stateless.
#ifndef VORN_CONFIG_VALID_HOSTNAME_H
#define VORN_CONFIG_VALID_HOSTNAME_H

namespace vorn {

constexpr int VALID_HOSTNAME_LEN = 255;  // longest acceptable name
constexpr int VALID_LABEL_LEN = 63;      // longest acceptable label

// 1 when `name` is a syntactically valid host name, else 0. An all-numeric
// name is accepted but draws a warning when complaining.
int valid_hostname(const char* name, int gripe);

// 1 when `addr` is a dotted quad (or a text of IPv6 address characters),
// else 0.
int valid_hostaddr(const char* addr, int gripe);

// 1 when `addr` is "[" address "]" with a valid address, else 0.
int valid_hostliteral(const char* addr, int gripe);

}  // namespace vorn

#endif
