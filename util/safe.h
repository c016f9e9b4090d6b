// Guards against set-id misuse of the environment.
//
// A process whose real and effective ids differ must not trust variables
// that its invoker chose. Stateless; any process may call these.
#ifndef VORN_UTIL_SAFE_H
#define VORN_UTIL_SAFE_H

namespace vorn {

// 1 when the real and effective user ids or the real and effective group
// ids differ (a set-id process), else 0.
int unsafe();

// The value of environment variable `name`, or null when it is unset or the
// process is unsafe(). The text belongs to the environment.
char* safe_getenv(const char* name);

}  // namespace vorn

#endif
