// SecondText: the formatted text of one second, kept by the servlet code
// that formats the current time on every request (date headers, the default
// page), so that the formatting runs once a second rather than per request.
// One object per thread (thread_local); nothing here is shared.
#ifndef VORN_SERVLET_SECOND_TEXT_H
#define VORN_SERVLET_SECOND_TEXT_H

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/vornstring.h"

namespace vorn {

class SecondText {
  public:
    // The text stored for seconds, or null when another second (or nothing)
    // is stored, or when TZ has changed since: a zone change must show at
    // once, as it does without this cache.
    const VornString_Base* find(long seconds) const {
        if (!m_valid || seconds != m_seconds) return nullptr;
        const char* tz = getenv("TZ");
        if ((tz != nullptr) != m_hasZone || (tz && m_zone != tz)) return nullptr;
        return &m_text;
    }
    void store(long seconds, const VornString_Base& text) {
        const char* tz = getenv("TZ");
        m_hasZone = tz != nullptr;
        m_zone = tz ? tz : "";
        m_seconds = seconds;
        m_text = text;
        m_valid = true;
    }

  private:
    bool m_valid = false;
    long m_seconds = 0;
    bool m_hasZone = false;
    std::string m_zone;
    VornString_Base m_text;
};

}  // namespace vorn

#endif
