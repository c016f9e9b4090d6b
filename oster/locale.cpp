// Locale on glibc's newlocale. The C locale is made once and shared by
// every default Locale and every fallback; copies share one handle.
#include "oster/locale.h"

#include <cstring>

#include "oster/locale_impl.h"

namespace vorn {

namespace {

// Never freed: Locales may outlive static destruction in exit handlers.
locale_t c_locale() {
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
}

std::shared_ptr<const Locale::Impl> default_impl() {
    static std::shared_ptr<const Locale::Impl>* d = new std::shared_ptr<const Locale::Impl>(
        std::make_shared<Locale::Impl>("C", c_locale(), false, false));
    return *d;
}

std::shared_ptr<const Locale::Impl> make_impl(const char* name, size_t len) {
    std::string n(name ? name : "", name ? len : 0);
    // An embedded NUL would make glibc see another name than the one kept.
    if (!n.empty() && n.size() < 256 && n.find('\0') == std::string::npos) {
        locale_t h = newlocale(LC_ALL_MASK, n.c_str(), static_cast<locale_t>(0));
        if (h) return std::make_shared<Locale::Impl>(n, h, false, true);
    }
    return std::make_shared<Locale::Impl>(n, c_locale(), true, false);
}

}  // namespace

Locale::Locale() : m_impl(default_impl()) {}

Locale::Locale(const char* name) : m_impl(make_impl(name, name ? strlen(name) : 0)) {}

Locale::Locale(const VornString_Base& name)
    : m_impl(make_impl(name.data(), static_cast<size_t>(name.length()))) {}

Locale::Locale(const Locale& other) : m_impl(other.m_impl) {}

Locale& Locale::operator=(const Locale& other) {
    m_impl = other.m_impl;
    return *this;
}

Locale::~Locale() {}

void Locale::toString(VornString_Base& out) const {
    out.set(m_impl->name.data(), static_cast<int32_t>(m_impl->name.size()));
}

VornString_Base Locale::toString() const {
    VornString_Base out;
    toString(out);
    return out;
}

int Locale::isFallback() const { return m_impl->fallback ? 1 : 0; }

}  // namespace vorn
