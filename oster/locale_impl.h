// Private to liboster: what a Locale holds. Never include from outside
// oster/.
#ifndef VORN_OSTER_LOCALE_IMPL_H
#define VORN_OSTER_LOCALE_IMPL_H

#include <locale.h>

#include <string>

#include "oster/locale.h"

namespace vorn {

struct Locale::Impl {
    std::string name;  // as given
    locale_t handle;   // the named locale, or the shared C locale
    bool fallback;     // name unknown: handle is the C locale
    bool owned;        // handle was made by newlocale for this Impl

    Impl(const std::string& n, locale_t h, bool f, bool o)
        : name(n), handle(h), fallback(f), owned(o) {}
    ~Impl() {
        if (owned) freelocale(handle);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
};

}  // namespace vorn

#endif  // VORN_OSTER_LOCALE_IMPL_H
