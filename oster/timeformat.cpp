// Time and TimeFormat. Patterns are expanded by strftime_l in the format's
// locale after %q has been replaced by the milliseconds; RFC 822 dates are
// read and written by GMime.
#include "oster/timeformat.h"

#include <gmime/gmime.h>
#include <time.h>

#include <cstring>
#include <string>

#include "oster/gmime_support.h"
#include "oster/locale_impl.h"

namespace vorn {

namespace {

// Largest formatted text; a pattern that would produce more fails.
constexpr size_t FORMAT_MAX = 64 * 1024;

// localtime_r reads TZ only once unless told to look again. With TZ set,
// tzset compares texts and is cheap; with TZ unset it looks at the zone
// file again (a stat) on every call, so that look is made at most once a
// second: a changed zone file is seen within a second, and a busy server
// saves a system call per formatted date.
void refresh_zone() {
    thread_local time_t checked = -1;
    const time_t now = time(nullptr);
    if (getenv("TZ")) {
        checked = -1;  // the next unset TZ is looked at at once
        tzset();
        return;
    }
    if (now == checked) return;
    tzset();
    checked = now;
}

// Breaks the time down in its own zone, or in the local zone.
bool breakdown(const Time& t, struct tm& tm) {
    memset(&tm, 0, sizeof tm);
    if (t.hasZone()) {
        time_t shifted = static_cast<time_t>(t.getTime()) + t.getZoneOffset();
        if (!gmtime_r(&shifted, &tm)) return false;
        tm.tm_gmtoff = t.getZoneOffset();
        tm.tm_zone = t.getZoneOffset() == 0 ? "UTC" : "";
        return true;
    }
    time_t secs = static_cast<time_t>(t.getTime());
    refresh_zone();
    return localtime_r(&secs, &tm) != nullptr;
}

// The pattern with each %q replaced by three digits of milliseconds; "%%"
// is kept for strftime, so "%%q" stays a literal "%q".
std::string expand_millis(const VornString_Base& pattern, int millis) {
    std::string out;
    const char* p = pattern.data();
    size_t n = static_cast<size_t>(pattern.length());
    out.reserve(n + 8);
    char digits[4] = {static_cast<char>('0' + millis / 100 % 10),
                      static_cast<char>('0' + millis / 10 % 10),
                      static_cast<char>('0' + millis % 10), 0};
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == '%' && i + 1 < n) {
            if (p[i + 1] == 'q') {
                out.append(digits, 3);
                ++i;
                continue;
            }
            out.push_back('%');
            out.push_back(p[++i]);
            continue;
        }
        out.push_back(p[i]);
    }
    return out;
}

}  // namespace

// Time

void Time::setTime(long seconds) {
    m_seconds = seconds;
    m_millis = 0;
    m_offset = 0;
    m_hasZone = 0;
}

void Time::setTime(long seconds, int millis) {
    setTime(seconds);
    m_millis = millis < 0 ? 0 : millis % 1000;
}

int Time::gettimeofday(void*) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    m_seconds = ts.tv_sec;
    m_millis = static_cast<int>(ts.tv_nsec / 1000000);
    m_offset = 0;
    m_hasZone = 0;
    return 0;
}

// TimeFormat

TimeFormat::TimeFormat(const char* pattern) : m_pattern(pattern) {}

TimeFormat::TimeFormat(const char* pattern, const char* localeName)
    : m_pattern(pattern), m_locale(localeName) {}

TimeFormat::TimeFormat(const VornString_Base& pattern) : m_pattern(pattern) {}

TimeFormat::TimeFormat(const VornString_Base& pattern, const VornString_Base& localeName)
    : m_pattern(pattern), m_locale(localeName) {}

TimeFormat::TimeFormat(const char* pattern, const Locale& locale)
    : m_pattern(pattern), m_locale(locale) {}

int TimeFormat::format(const Time& time, VornString_Base& out) const {
    out.clear();
    struct tm tm;
    if (!breakdown(time, tm)) return -1;
    if (m_pattern.length() == 0) return 0;
    // A trailing blank tells an empty result (legal, e.g. "%p" in some
    // locales) from a buffer that was too small (also 0 from strftime).
    std::string pat = expand_millis(m_pattern, time.getMilliseconds());
    pat.push_back(' ');
    locale_t loc = m_locale.impl().handle;
    std::string buf;
    for (size_t size = 256; size <= FORMAT_MAX; size *= 4) {
        buf.resize(size);
        size_t n = loc ? strftime_l(&buf[0], size, pat.c_str(), &tm, loc)
                       : strftime(&buf[0], size, pat.c_str(), &tm);
        if (n > 0) {
            out.set(buf.data(), static_cast<int32_t>(n - 1));
            return 0;
        }
    }
    return -1;
}

int TimeFormat::mimeFormat(const Time& time, VornString_Base& out) const {
    out.clear();
    struct tm tm;
    if (!breakdown(time, tm)) return -1;
    // Servers stamp many answers within one second: the last text is kept.
    thread_local long lastSeconds = 0;
    thread_local long lastOffset = 0;
    thread_local std::string lastText;
    if (!lastText.empty() && lastSeconds == time.getTime() && lastOffset == tm.tm_gmtoff) {
        out.set(lastText.data(), static_cast<int32_t>(lastText.size()));
        return 0;
    }
    oster_gmime_init();
    GTimeZone* tz = g_time_zone_new_offset(static_cast<gint32>(tm.tm_gmtoff));
    GDateTime* utc = g_date_time_new_from_unix_utc(static_cast<gint64>(time.getTime()));
    GDateTime* local = utc && tz ? g_date_time_to_timezone(utc, tz) : nullptr;
    char* text = local ? g_mime_utils_header_format_date(local) : nullptr;
    int result = -1;
    if (text) {
        out.set(text);
        result = 0;
        lastText = text;
        lastSeconds = time.getTime();
        lastOffset = tm.tm_gmtoff;
    }
    g_free(text);
    if (local) g_date_time_unref(local);
    if (utc) g_date_time_unref(utc);
    if (tz) g_time_zone_unref(tz);
    return result;
}

int TimeFormat::mimeParse(const VornString_Base& text, Time& time) const {
    // GMime reads up to the NUL; a text with an embedded NUL is not a date.
    if (static_cast<size_t>(text.length()) != strlen(text.c_str())) return -1;
    return mimeParse(text.c_str(), time);
}

int TimeFormat::mimeParse(const char* text, Time& time) const {
    if (!text || !*text) return -1;
    oster_gmime_init();
    GDateTime* dt = g_mime_utils_header_decode_date(text);
    if (!dt) return -1;
    time.setTime(static_cast<long>(g_date_time_to_unix(dt)));
    time.setZoneOffset(static_cast<int>(g_date_time_get_utc_offset(dt) / G_TIME_SPAN_SECOND));
    g_date_time_unref(dt);
    return 0;
}

}  // namespace vorn
