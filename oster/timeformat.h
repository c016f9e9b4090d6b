// Time and TimeFormat: a point in time with milliseconds, formatted through
// a strftime-style pattern in a chosen locale, and written or read as an
// RFC 822 date ("Fri, 18 Dec 2026 15:00:00 +0800"). A TimeFormat is
// immutable after construction: one object may be shared by many threads.
#ifndef VORN_OSTER_TIMEFORMAT_H
#define VORN_OSTER_TIMEFORMAT_H

#include <cstdint>

#include "core/vornstring.h"
#include "oster/locale.h"

namespace vorn {

class Time {
  public:
    // The epoch (0 seconds), in the local time zone.
    Time() : m_seconds(0), m_millis(0), m_offset(0), m_hasZone(0) {}

    // Seconds since the epoch; milliseconds become 0 and the zone local.
    void setTime(long seconds);
    // The same with milliseconds (taken modulo 1000, negative as 0).
    void setTime(long seconds, int millis);
    long getTime() const { return static_cast<long>(m_seconds); }
    int getMilliseconds() const { return m_millis; }
    // Sets the current time with millisecond precision in the local zone.
    // `calendar` is reserved and must be null. Returns 0, or -1 when the
    // clock cannot be read (the time is then unchanged).
    int gettimeofday(void* calendar = nullptr);

    // Zone of a time read by TimeFormat::mimeParse: its offset from UTC in
    // seconds (east positive). Other times use the local zone (hasZone 0).
    int hasZone() const { return m_hasZone; }
    int getZoneOffset() const { return m_offset; }
    void setZoneOffset(int seconds) {
        m_offset = seconds;
        m_hasZone = 1;
    }

  private:
    int64_t m_seconds;
    int m_millis;
    int m_offset;
    int m_hasZone;
};

class TimeFormat {
  public:
    // The pattern takes the conversions of strftime(3) plus %q, the
    // milliseconds as three digits; "%%" is a percent sign. Texts such as
    // month names come from the locale (C without one, or when the name is
    // unknown). Pattern bytes other than conversions are copied unchanged,
    // so a pattern in the locale's own encoding (e.g. GB2312) works.
    explicit TimeFormat(const char* pattern);
    TimeFormat(const char* pattern, const char* localeName);
    explicit TimeFormat(const VornString_Base& pattern);
    TimeFormat(const VornString_Base& pattern, const VornString_Base& localeName);
    TimeFormat(const char* pattern, const Locale& locale);

    // Formats the time (in its own zone when it has one, else the local
    // zone) into out. Returns 0, or -1 (out emptied) when the time cannot be
    // broken down or the result exceeds 64 KiB.
    int format(const Time& time, VornString_Base& out) const;
    // RFC 822 date in English, "Fri, 18 Dec 2026 15:00:00 +0800", in the
    // time's own zone when it has one, else the local zone. Returns 0 or -1
    // (out emptied).
    int mimeFormat(const Time& time, VornString_Base& out) const;
    // Reads an RFC 822 date (also the obsolete forms: two-digit years, zone
    // names such as GMT or EST, a missing weekday, asctime layout). On
    // success `time` holds the instant and the date's zone offset and the
    // result is 0; a malformed text gives -1 and leaves `time` unchanged.
    int mimeParse(const VornString_Base& text, Time& time) const;
    int mimeParse(const char* text, Time& time) const;

    void getPattern(VornString_Base& out) const { out = m_pattern; }
    const Locale& getLocale() const { return m_locale; }

  private:
    VornString_Base m_pattern;
    Locale m_locale;
};

}  // namespace vorn

#endif  // VORN_OSTER_TIMEFORMAT_H
