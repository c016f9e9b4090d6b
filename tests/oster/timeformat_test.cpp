// Time, TimeFormat and Locale: RFC 822 dates with zones, the milliseconds
// conversion, locale texts and the fallback to the C locale.
#include "oster/timeformat.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/vornarray.h"
#include "oster/locale.h"

namespace vorn {
namespace {

// Runs a test body under a fixed TZ and restores the previous one.
class ZoneGuard {
  public:
    // The old value is copied into a string before setenv, because setenv may invalidate the
    // pointer that getenv returned. tzset then makes the C library pick up the new zone.
    explicit ZoneGuard(const char* tz) {
        const char* old = getenv("TZ");
        had = old != nullptr;
        if (old) saved = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    // Tells a TZ that was unset from one that was set but empty, so the destructor knows whether
    // to restore or unset it.
    bool had;
    std::string saved;
};

// Converts UTF-8 text to GB2312 bytes. iconv advances o as it writes, so o - out is the length of
// the result. An unknown conversion, an unconvertible character or a result over 256 bytes gives
// an empty string, which callers must check for.
std::string gb2312(const char* utf8) {
    iconv_t cd = iconv_open("GB2312", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "";
    char out[256];
    char* in = const_cast<char*>(utf8);
    size_t inleft = strlen(utf8), outleft = sizeof out;
    char* o = out;
    size_t r = iconv(cd, &in, &inleft, &o, &outleft);
    iconv_close(cd);
    return r == static_cast<size_t>(-1) ? "" : std::string(out, static_cast<size_t>(o - out));
}

// One date text with the UTC instant and the zone offset it must parse to. Offsets are in seconds
// east of UTC, so -0130 is -(3600 + 1800) = -5400.
struct DateCase {
    const char* text;
    long seconds;
    int offset;
    const char* formatted;  // mimeFormat of the parsed time
};

TEST(TimeFormat, MimeParseReadsZonesAndMimeFormatWritesThemBack) {
    // The instant is the written clock time minus the offset: 15:00 GMT is 1797606000, so 15:00
    // +0800 is 1797606000 - 28800 = 1797577200. The rows also cover a missing weekday, missing
    // seconds, a zone name and a two-digit year, which mimeFormat writes back in the full numeric
    // form.
    const DateCase cases[] = {
        {"Fri, 18 Dec 2026 15:00:00 +0800", 1797577200, 28800, "Fri, 18 Dec 2026 15:00:00 +0800"},
        {"Fri, 18 Dec 2026 15:00:00 GMT", 1797606000, 0, "Fri, 18 Dec 2026 15:00:00 +0000"},
        {"18 Dec 2026 15:00 EST", 1797624000, -18000, "Fri, 18 Dec 2026 15:00:00 -0500"},
        {"Sun, 06 Nov 1994 08:49:37 -0130", 784117177, -5400, "Sun, 06 Nov 1994 08:49:37 -0130"},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777, 0, "Sun, 06 Nov 1994 08:49:37 +0000"},
        {"Thu, 01 Jan 1970 00:00:00 +0000", 0, 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
    };
    // The pattern has no influence on the expected texts here; mimeFormat writes its own fixed
    // layout.
    TimeFormat tf("%c");
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.text);
        Time t;
        ASSERT_EQ(0, tf.mimeParse(VornString_Base(c.text), t));
        EXPECT_EQ(c.seconds, t.getTime());
        EXPECT_EQ(1, t.hasZone());
        EXPECT_EQ(c.offset, t.getZoneOffset());
        VornString_Base out;
        ASSERT_EQ(0, tf.mimeFormat(t, out));
        EXPECT_STREQ(c.formatted, out.c_str());
        Time again;
        ASSERT_EQ(0, tf.mimeParse(out, again));
        EXPECT_EQ(c.seconds, again.getTime());
    }
}

TEST(TimeFormat, MalformedDatesLeaveTheTimeAlone) {
    TimeFormat tf("%c");
    for (const char* bad : {"", "garbage", "Fri, 18 Foo", "12345"}) {
        Time t;
        // A recognisable value, so that a failed parse which had already stored something would
        // show.
        t.setTime(42);
        EXPECT_EQ(-1, tf.mimeParse(VornString_Base(bad), t)) << bad;
        EXPECT_EQ(42, t.getTime());
        EXPECT_EQ(0, t.hasZone());
    }
    Time t;
    EXPECT_EQ(-1, tf.mimeParse(static_cast<const char*>(nullptr), t));
    // The explicit length of 31 takes in the 29 characters of a valid date, the NUL and the x.
    // Text after an embedded NUL must make the parse fail rather than be cut off.
    EXPECT_EQ(-1, tf.mimeParse(VornString_Base("Fri, 18 Dec 2026 15:00:00 GMT\0x", 31), t));
}

// In a POSIX TZ value the sign is reversed: CST-8 lies eight hours east of UTC, so 15:00 UTC
// becomes 23:00 +0800.
TEST(TimeFormat, MimeFormatUsesTheLocalZoneForPlainTimes) {
    ZoneGuard zone("CST-8");  // POSIX form: needs no zone files
    Time t;
    t.setTime(1797606000);
    VornString_Base out;
    ASSERT_EQ(0, TimeFormat("%c").mimeFormat(t, out));
    EXPECT_STREQ("Fri, 18 Dec 2026 23:00:00 +0800", out.c_str());
}

TEST(TimeFormat, ANewZoneIsTakenAtOnceForTheSameInstant) {
    // The same second formatted again under other zones, TZ changed without
    // a tzset of the caller's: neither a kept text nor a kept zone may show.
    const char* restore = getenv("TZ");
    // Copied before the loop, since its setenv calls may invalidate the pointer; afterwards
    // restore is only tested for null.
    const std::string saved = restore ? restore : "";
    // The first zone comes back in the last row, so returning to an earlier zone is checked as
    // well as moving to a new one.
    const struct {
        const char* tz;
        const char* mime;
        const char* hour;
    } cases[] = {{"CST-8", "Fri, 18 Dec 2026 23:00:00 +0800", "23"},
                 {"UTC0", "Fri, 18 Dec 2026 15:00:00 +0000", "15"},
                 {"EST5", "Fri, 18 Dec 2026 10:00:00 -0500", "10"},
                 {"CST-8", "Fri, 18 Dec 2026 23:00:00 +0800", "23"}};
    Time t;
    t.setTime(1797606000);
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        VornString_Base out;
        // Each TimeFormat lives for one statement, so anything carried from row to row would have
        // to be kept outside the object.
        ASSERT_EQ(0, TimeFormat("%c").mimeFormat(t, out));
        EXPECT_STREQ(c.mime, out.c_str()) << c.tz;
        ASSERT_EQ(0, TimeFormat("%H").format(t, out));
        EXPECT_STREQ(c.hour, out.c_str()) << c.tz;
    }
    if (restore)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(TimeFormat, FormatWithMilliseconds) {
    ZoneGuard zone("UTC");
    Time t;
    t.setTime(1797606000, 42);
    // %q gives three digits padded with zeros, so 42 becomes 042. A doubled percent sign is
    // consumed first: %%q leaves a plain %q, while %%%q is a percent sign followed by the
    // milliseconds.
    struct {
        const char* pattern;
        const char* expected;
    } cases[] = {
        {"%Y-%m-%d %H:%M:%S.%q", "2026-12-18 15:00:00.042"},
        {"%q", "042"},
        {"%%q and %%%q", "%q and %042"},
        {"%A %B %d %z", "Friday December 18 +0000"},
        {"", ""},
    };
    for (auto& c : cases) {
        VornString_Base out("stale");
        EXPECT_EQ(0, TimeFormat(c.pattern).format(t, out)) << c.pattern;
        EXPECT_STREQ(c.expected, out.c_str()) << c.pattern;
    }
    t.setTime(1797606000, 1007);  // taken modulo 1000
    VornString_Base out;
    TimeFormat("%q").format(t, out);
    EXPECT_STREQ("007", out.c_str());
    // A parsed time is formatted in its own zone.
    Time z;
    // The guard sets UTC, where this instant would read 07:00 +0000; 15:00 +0800 shows that the
    // parsed zone wins over the local one.
    ASSERT_EQ(0, TimeFormat("%c").mimeParse("Fri, 18 Dec 2026 15:00:00 +0800", z));
    TimeFormat("%H:%M %z").format(z, out);
    EXPECT_STREQ("15:00 +0800", out.c_str());
}

TEST(TimeFormat, OversizedResultFails) {
    // On failure format empties the output instead of leaving the old text, unlike mimeParse,
    // which leaves its Time untouched.
    Time t;
    VornString_Base out("stale");
    EXPECT_EQ(-1, TimeFormat(std::string(70000, 'x').c_str()).format(t, out));
    EXPECT_EQ(0, out.length());
}

TEST(TimeFormat, UnknownLocaleFallsBackToC) {
    ZoneGuard zone("UTC");
    Time t;
    t.setTime(1797606000);
    VornString_Base out;
    TimeFormat tf("%A %B", "xx_YY.nonexistent");
    EXPECT_EQ(1, tf.getLocale().isFallback());
    ASSERT_EQ(0, tf.format(t, out));
    EXPECT_STREQ("Friday December", out.c_str());
    // The fallback changes only the texts used: toString still returns the name that was asked
    // for, not C.
    Locale bad("../../etc/passwd");
    EXPECT_EQ(1, bad.isFallback());
    EXPECT_STREQ("../../etc/passwd", bad.toString().c_str());
}

TEST(TimeFormat, ChineseLocaleInGb2312) {
    Locale zh("zh_CN.gb2312");
    if (zh.isFallback())
        GTEST_SKIP() << "locale zh_CN.gb2312 is not installed (scripts/setup makes it)";
    ZoneGuard zone("CST-8");  // POSIX form: needs no zone files
    Time t;
    t.setTime(1797606000, 250);
    // The default page's pattern, stored in GB2312.
    std::string pattern = gb2312("%G %Y年%B%d日 %A %H时%M分%S秒%q豪秒 时区%z");
    // Without this check a failed conversion would leave both the pattern and the expected text
    // empty, and the comparison below could pass without testing anything.
    ASSERT_FALSE(pattern.empty());
    VornString_Base out;
    ASSERT_EQ(0, TimeFormat(pattern.c_str(), "zh_CN.gb2312").format(t, out));
    EXPECT_EQ(gb2312("2026 2026年十二月18日 星期五 23时00分00秒250豪秒 时区+0800"),
              std::string(out.c_str()));
}

TEST(Time, GettimeofdayHasMilliseconds) {
    // time(2) reads a coarse clock that may lag the precise one by a tick, so
    // the bounds come from the same clock as the value under test.
    Time t;
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    time_t before = tv.tv_sec;
    ASSERT_EQ(0, t.gettimeofday(nullptr));
    ::gettimeofday(&tv, nullptr);
    time_t after = tv.tv_sec;
    // Both bounds are inclusive because they are whole seconds, and all three readings usually
    // fall within the same one.
    EXPECT_GE(t.getTime(), static_cast<long>(before));
    EXPECT_LE(t.getTime(), static_cast<long>(after));
    EXPECT_GE(t.getMilliseconds(), 0);
    EXPECT_LT(t.getMilliseconds(), 1000);
    EXPECT_EQ(0, t.hasZone());
}

TEST(Locale, DefaultNamesCopiesAndArrays) {
    EXPECT_STREQ("C", Locale().toString().c_str());
    // Asking for C by default is not a fallback; the flag marks only a requested locale that could
    // not be used.
    EXPECT_EQ(0, Locale().isFallback());
    Locale a("en-us;q=0.5");  // a language tag, not a glibc name
    VornString_Base s;
    a.toString(s);
    EXPECT_STREQ("en-us;q=0.5", s.c_str());
    EXPECT_EQ(1, a.isFallback());
    Locale b;
    b = a;
    EXPECT_STREQ("en-us;q=0.5", b.toString().c_str());
    // The elements start as default locales. Copying the array must carry over both the name and
    // the fallback state of the replaced element, and leave its neighbour at C.
    VornArray<Locale> arr(3);
    arr[1] = Locale(VornString_Base("C.UTF-8"));
    VornArray<Locale> copy(arr);
    EXPECT_STREQ("C", copy[0].toString().c_str());
    EXPECT_STREQ("C.UTF-8", copy[1].toString().c_str());
    EXPECT_EQ(0, copy[1].isFallback());
    EXPECT_EQ(1, Locale("").isFallback());
}

}  // namespace
}  // namespace vorn
