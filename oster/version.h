// Version texts of the installation, reported to clients by the XVER and
// XBLD commands: fixed at build time from the project version, the build
// date and the compiler. Read-only; any thread.
#ifndef VORN_OSTER_VERSION_H
#define VORN_OSTER_VERSION_H

namespace vorn {

// The project version, e.g. "0.1.0". Never contains '|'.
extern const char* const var_server_version;
// e.g. "vornserver 0.1.0 built Dec 18 2026 15:30:00 with GNU 12.2.0".
extern const char* const var_server_build_info;

}  // namespace vorn

#endif  // VORN_OSTER_VERSION_H
