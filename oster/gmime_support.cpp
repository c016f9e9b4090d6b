// GMime is initialised once and never shut down: objects of the library may
// be used until the process ends.
#include "oster/gmime_support.h"

#include <gmime/gmime.h>

#include <mutex>

namespace vorn {

void oster_gmime_init() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

}  // namespace vorn
