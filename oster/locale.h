// Locale: a named set of C library conventions (month and day names, time
// and number formats, character encoding), e.g. "zh_CN.gb2312". A name the
// system does not know falls back to the C locale; the object still keeps
// and reports the name it was given. Copies share the loaded data; a Locale
// is immutable, so copies may be used from any thread.
#ifndef VORN_OSTER_LOCALE_H
#define VORN_OSTER_LOCALE_H

#include <memory>

#include "core/vornstring.h"

namespace vorn {

class Locale {
  public:
    // The C locale, named "C".
    Locale();
    // The locale of that name (an installed glibc locale such as
    // "zh_CN.GB2312", "zh_CN.gb2312" or "en_US.UTF-8"); an unknown,
    // malformed or empty name gives the C locale under the given name.
    explicit Locale(const char* name);
    explicit Locale(const VornString_Base& name);
    Locale(const Locale& other);
    Locale& operator=(const Locale& other);
    ~Locale();

    // The name given at construction ("C" for the default).
    void toString(VornString_Base& out) const;
    VornString_Base toString() const;
    // Non-zero when the name was not found and the C locale is used.
    int isFallback() const;

    struct Impl;
    // For the library's own formatters.
    const Impl& impl() const { return *m_impl; }

  private:
    std::shared_ptr<const Impl> m_impl;
};

}  // namespace vorn

#endif  // VORN_OSTER_LOCALE_H
