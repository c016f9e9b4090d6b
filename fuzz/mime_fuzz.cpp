// letterkit's reading of a stored message (parseMessage: the MIME parse of
// the base library, headers, bodies, dates, attachments and related parts)
// on arbitrary bytes, and the change-and-store path (modifyMessage) on the
// same text. Only crashes and sanitizer reports count: any bytes are a
// message of some sort.
// Input: the message.
#include <string>

#include "core/vornstring.h"
#include "fuzz_support.h"
#include "letterkit/letterkit.h"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorn_fuzz::init_quiet();
    parseMessage(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
    VornString_Base text(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
    modifyMessage(text);
    // What was stored back is a message the reader takes again.
    parseMessage(text.data(), text.length());
    return 0;
}
