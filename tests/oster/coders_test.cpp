// Base64, quoted-printable and URL coders: known vectors, round trips over
// every byte value and random data, the '|' rule and malformed input.
#include "oster/coders.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vorn {
namespace {

// The length is passed explicitly, so zero bytes inside the data do not end the string. The round
// trips need this because their input holds every byte value.
VornString_Base S(const std::string& s) {
    return VornString_Base(s.data(), static_cast<int32_t>(s.size()));
}
// Reads data() with length() rather than c_str(), so decoded data is compared past an embedded
// zero byte.
std::string T(const VornString_Base& s) {
    return std::string(s.data(), static_cast<size_t>(s.length()));
}

std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
}

// The generator is taken by reference and advances with each call, so successive calls from one
// seed give different but repeatable data.
std::string random_bytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Counts the characters between LFs; a CR would count as one. The last line may lack an LF, hence
// the final max: "ab\ncde" leaves best at 2 and cur at 3, and 3 is returned.
size_t longest_line(const std::string& s) {
    size_t best = 0, cur = 0;
    for (char c : s) {
        if (c == '\n') {
            best = std::max(best, cur);
            cur = 0;
        } else {
            ++cur;
        }
    }
    return std::max(best, cur);
}

// Ties an encoder to the decoder that must undo it. The pointers do not own anything; they refer
// to the coder members of the fixture.
struct CoderPair {
    const char* name;
    Converter* enc;
    Converter* dec;
    size_t maxLine;  // 0: no line rule
};

class RoundTrip : public ::testing::TestWithParam<int> {
  protected:
    Base64Encoder b64e;
    Base64Decoder b64d;
    QPEncoder qpe;
    QPDecoder qpd;
    URLEncoder urle;
    URLDecoder urld;
    CoderPair pairs[3] = {
        {"base64", &b64e, &b64d, 76}, {"qp", &qpe, &qpd, 76}, {"url", &urle, &urld, 0}};

    // The output strings start with old content because convert must replace it, not append to it.
    // A failing ASSERT here leaves check() only, so the calling test goes on with its next input.
    void check(const std::string& input) {
        for (const CoderPair& p : pairs) {
            SCOPED_TRACE(p.name);
            VornString_Base encoded("stale content that must go");
            VornString_Base decoded("stale");
            ASSERT_EQ(0, p.enc->convert(S(input), encoded));
            std::string e = T(encoded);
            // None of the three encoders may let a bar through, even where the encoding itself
            // would allow one.
            EXPECT_EQ(std::string::npos, e.find('|'));
            if (p.maxLine) {
                EXPECT_LE(longest_line(e), p.maxLine);
            }
            ASSERT_EQ(0, p.dec->convert(encoded, decoded)) << e;
            EXPECT_EQ(input, T(decoded));
        }
    }
};

TEST_P(RoundTrip, EveryByteValueAndRandomData) {
    std::mt19937 rng(static_cast<unsigned>(GetParam()));
    check(all_bytes());
    std::string rev = all_bytes();
    std::reverse(rev.begin(), rev.end());
    check(rev);
    // 57 bytes are 19 groups of three and so exactly one Base64 line of 76 characters; 56 and 58
    // lie on either side. 75 to 77 do the same for the line limit itself, and 70000 goes beyond
    // 16-bit lengths.
    for (size_t n : {0, 1, 2, 3, 4, 56, 57, 58, 75, 76, 77, 1000, 70000})
        check(random_bytes(rng, n));
    // Text-like data with bars, blanks at line ends and long lines.
    std::string text;
    // The test for 7 comes first, so i = 0 and i = 35 give "a|b \n" although 5 divides them too; i
    // = 5 gives the bars and i = 1 a word.
    for (int i = 0; i < 400; ++i) text += (i % 7 == 0) ? "a|b \n" : (i % 5 == 0 ? "||||" : "word ");
    check(text);
    // In quoted-printable each bar grows to three characters, so 300 of them make 900 and have to
    // be split over many lines without cutting an escape.
    check(std::string(300, '|'));
    check(std::string(300, ' '));
    check("trailing blank \ntrailing tab\t\n\r\n\r");
}

INSTANTIATE_TEST_SUITE_P(Seeds, RoundTrip, ::testing::Values(1, 2, 3));

TEST(Base64, Rfc4648Vectors) {
    const char* vectors[][2] = {{"", ""},
                                {"f", "Zg=="},
                                {"fo", "Zm8="},
                                {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"}};
    // The same string receives both results, so decode also has to replace what encode left there.
    for (auto& v : vectors) {
        VornString_Base out;
        EXPECT_EQ(0, Base64Encoder().encode(VornString_Base(v[0]), out));
        EXPECT_STREQ(v[1], out.c_str());
        EXPECT_EQ(0, Base64Decoder().decode(VornString_Base(v[1]), out));
        EXPECT_STREQ(v[0], out.c_str());
    }
}

TEST(Base64, LinesOf76WithoutFinalLineEnd) {
    VornString_Base out;
    Base64Encoder().encode(S(std::string(57, 'x')), out);
    // 57 bytes give 19 * 4 = 76 characters, which fill the line exactly; no LF may follow. The
    // 58th byte starts a second line at offset 77, just behind the LF at 76.
    EXPECT_EQ(76, out.length());
    Base64Encoder().encode(S(std::string(58, 'x')), out);
    std::string e = T(out);
    ASSERT_EQ(76u, e.find('\n'));
    EXPECT_EQ("eA==", e.substr(77));
}

// One row for the decoders: result is 0 for accepted text and -1 for malformed text, and out is
// what must be delivered in either case.
struct Malformed {
    const char* in;
    const char* out;
    int result;
};

TEST(Base64, MalformedDecodesAsFarAsValid) {
    // Bytes that are already complete are kept on failure. "Zg" carries 12 bits, enough for "f",
    // while the lone "Y" in "Zm9vY" carries 6 bits and adds nothing to "foo".
    const Malformed cases[] = {
        {"Zm9v\r\nYmFy", "foobar", 0},  // line breaks are skipped
        {" Zg== \n", "f", 0},
        {"Zm9v!YmFy", "foo", -1},  // foreign character: stop before it
        {"Zg", "f", -1},           // missing padding, bytes kept
        {"Zm8", "fo", -1},
        {"Zm9vY", "foo", -1},   // dangling character
        {"Zg==Zg==", "f", -1},  // text after the padding
        {"Zg===", "f", -1},     // excess padding
        {"Zm9v=", "foo", -1},
        {"Zg=", "f", -1},  // short padding
        {"=", "", -1},
    };
    for (const Malformed& m : cases) {
        VornString_Base out("stale");
        EXPECT_EQ(m.result, Base64Decoder().decode(VornString_Base(m.in), out)) << m.in;
        EXPECT_STREQ(m.out, out.c_str()) << m.in;
    }
}

TEST(Base64, LargeInputWithForeignByteStopsThere) {
    std::mt19937 rng(11);
    std::string raw = random_bytes(rng, 60000);
    VornString_Base enc;
    Base64Encoder().encode(S(raw), enc);
    // CRLF line ends, blanks and tabs are all skipped.
    std::string crlf;
    for (char c : T(enc)) {
        // Puts a blank, a tab and a CR before each LF, so every line end becomes four characters
        // that the decoder has to skip.
        if (c == '\n') crlf += " \t\r";
        crlf += c;
    }
    VornString_Base dec;
    ASSERT_EQ(0, Base64Decoder().decode(S(crlf), dec));
    EXPECT_EQ(raw, T(dec));
    // A foreign byte far into the text: everything before it, and -1.
    std::string bad = T(enc);
    size_t at = 77 * 300 + 40;  // 300 lines of 76 + LF, then 40 characters
    bad[at] = '*';
    EXPECT_EQ(-1, Base64Decoder().decode(S(bad), dec));
    // The 300 whole lines hold 57 bytes each, and the 40 characters after them are 10 groups of 3
    // bytes: 17100 + 30 = 17130 bytes come before the bad character.
    EXPECT_EQ(raw.substr(0, 300 * 57 + 30), T(dec));
}

TEST(QuotedPrintable, Rfc2045Rules) {
    const char* vectors[][2] = {
        {"a=b", "a=3Db"},
        {"a|b", "a=7Cb"},
        {"abc ", "abc=20"},  // blank at the end of a line is encoded
        {"tab\t\nx", "tab=09\nx"},
        {"caf\xC3\xA9", "caf=C3=A9"},
        {"plain text", "plain text"},
    };
    for (auto& v : vectors) {
        VornString_Base out;
        EXPECT_EQ(0, QPEncoder().encode(VornString_Base(v[0]), out));
        EXPECT_STREQ(v[1], out.c_str());
        EXPECT_EQ(0, QPDecoder().decode(VornString_Base(v[1]), out));
        EXPECT_STREQ(v[0], out.c_str());
    }
}

TEST(QuotedPrintable, BarsKeepLinesWithin76) {
    // Bars at every column: the escapes must not push a line past 76.
    for (size_t lead = 0; lead < 80; ++lead) {
        // The first bar lands on each column from 1 to 80, so its three-character escape meets the
        // line limit at every possible offset. The pair of bars after the 100 letters moves along
        // with it.
        std::string in =
            std::string(lead, 'a') + "|" + std::string(100, 'b') + "||" + std::string(3, 'c');
        VornString_Base enc, dec;
        ASSERT_EQ(0, QPEncoder().encode(S(in), enc));
        std::string e = T(enc);
        ASSERT_EQ(std::string::npos, e.find('|'));
        ASSERT_LE(longest_line(e), 76u) << e;
        ASSERT_EQ(0, QPDecoder().decode(enc, dec));
        ASSERT_EQ(in, T(dec));
    }
}

TEST(QuotedPrintable, MalformedDecodesAsFarAsValid) {
    // A blank between "=" and the line end is not accepted as a soft break, so "x=3Dy= \nz" stops
    // after "x=y". An "=" as the very last character is accepted, but one followed by a single hex
    // digit is not.
    const Malformed cases[] = {
        {"a=\nb", "ab", 0},                        // soft break
        {"a=\r\nb", "ab", 0}, {"abc=", "abc", 0},  // soft break at the very end
        {"=3d=3D", "==", 0},                       // lower-case hex is read
        {"a=ZZb", "a", -1},   {"a=4", "a", -1},   {"x=3Dy= \nz", "x=y", -1},
    };
    for (const Malformed& m : cases) {
        VornString_Base out("stale");
        EXPECT_EQ(m.result, QPDecoder().decode(VornString_Base(m.in), out)) << m.in;
        EXPECT_STREQ(m.out, out.c_str()) << m.in;
    }
}

TEST(Url, EncodeAndDecode) {
    VornString_Base out;
    // A blank becomes "+", so a real plus sign has to become %2B or decoding would turn it into a
    // blank. The two UTF-8 bytes are escaped one by one.
    URLEncoder().encode(VornString_Base("a b&c=d|\xC3\xA9+-._~"), out);
    EXPECT_STREQ("a+b%26c%3Dd%7C%C3%A9%2B-._~", out.c_str());
    const Malformed cases[] = {
        {"%41%42+c", "AB c", 0}, {"%7c", "|", 0},  {"plain", "plain", 0},
        {"ab%zz", "ab", -1},     {"x%4", "x", -1}, {"%", "", -1},
    };
    for (const Malformed& m : cases) {
        VornString_Base dec("stale");
        EXPECT_EQ(m.result, URLDecoder().decode(VornString_Base(m.in), dec)) << m.in;
        EXPECT_STREQ(m.out, dec.c_str()) << m.in;
    }
}

TEST(Coders, InputMayBeTheOutput) {
    VornString_Base s("foobar");
    // Source and target are the same object here, so a coder must not clear its output before it
    // has finished reading its input.
    Base64Encoder().encode(s, s);
    EXPECT_STREQ("Zm9vYmFy", s.c_str());
    Base64Decoder().decode(s, s);
    EXPECT_STREQ("foobar", s.c_str());
    s = "a b|";
    URLEncoder().encode(s, s);
    EXPECT_STREQ("a+b%7C", s.c_str());
    QPEncoder().encode(s, s);
    QPDecoder().decode(s, s);
    EXPECT_STREQ("a+b%7C", s.c_str());
}

TEST(Coders, UsableThroughTheConverterInterface) {
    // The decoder is both called and destroyed through the base class, so Converter needs a
    // virtual destructor as well as a virtual convert().
    std::unique_ptr<Converter> c(new URLDecoder);
    VornString_Base out;
    EXPECT_EQ(0, c->convert(VornString_Base("a%20b"), out));
    EXPECT_STREQ("a b", out.c_str());
}

}  // namespace
}  // namespace vorn
