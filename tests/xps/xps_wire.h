// Test support of the xps suite: an XPSState bound to one end of a
// socketpair, so that frames can be fed to the reader and the writer's bytes
// read back exactly as a peer would see them.
#ifndef VORN_TESTS_XPS_XPS_WIRE_H
#define VORN_TESTS_XPS_XPS_WIRE_H

#include <string>

#include "common/state_wire.h"
#include "xps/xps_state.h"

namespace vorn_test {

using Wire = StateWire<vorn::XPSState>;

}  // namespace vorn_test

#endif
