// ContentType: media types with parameters, quoting, malformed types and
// the one-line text form.
#include "oster/contenttype.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

// A row gives the input and what each accessor must return for it. A null value means that the
// parameter must not be found.
struct Parsed {
    const char* text;
    const char* base;   // getBaseType
    const char* name;   // a parameter to look up, or nullptr
    const char* value;  // its value
    const char* str;    // toString
};

TEST(ContentType, ParsesTypesAndParameters) {
    // Type and parameter names keep their spelling, while lookup ignores case. Quotes are taken
    // off for get() and put back by toString() only where the value needs them: "gb2312" loses
    // them, "a b;c" keeps them. The name*= form is decoded on reading and written back as a plain
    // quoted value.
    const Parsed cases[] = {
        {"text/html", "text/html", "charset", nullptr, "text/html"},
        {"text/plain; charset=UTF-8", "text/plain", "charset", "UTF-8",
         "text/plain; charset=UTF-8"},
        {"text/plain;charset=UTF-8", "text/plain", "charset", "UTF-8", "text/plain; charset=UTF-8"},
        {"TEXT/HTML; Charset=\"gb2312\"", "TEXT/HTML", "charset", "gb2312",
         "TEXT/HTML; Charset=gb2312"},
        {"multipart/mixed; boundary=\"a b;c\"; x=1", "multipart/mixed", "boundary", "a b;c",
         "multipart/mixed; boundary=\"a b;c\"; x=1"},
        {"text/plain; name=\"a\\\"b\"", "text/plain", "name", "a\"b",
         "text/plain; name=\"a\\\"b\""},
        {"  text/plain (a comment) ; format=flowed", "text/plain", "format", "flowed",
         "text/plain; format=flowed"},
        {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded", "charset",
         nullptr, "application/x-www-form-urlencoded"},
        {"text/plain; name*=us-ascii''a%20b", "text/plain", "name", "a b",
         "text/plain; name=\"a b\""},
        // Malformed type/subtype: nothing at all.
        {"", "", "charset", nullptr, ""},
        {"garbage", "", "charset", nullptr, ""},
        {"text/", "", "charset", nullptr, ""},
        {"/plain; charset=x", "", "charset", nullptr, ""},
        {"text/plain junk; charset=x", "", "charset", nullptr, ""},
        {"text/pl\"ain", "", "charset", nullptr, ""},
    };
    for (const Parsed& c : cases) {
        SCOPED_TRACE(c.text);
        ContentType ct(c.text);
        VornString_Base out;
        ct.getBaseType(out);
        EXPECT_STREQ(c.base, out.c_str());
        VornString_Base v("stale");
        // A failed lookup returns -1 and also empties the output string, so the old content must
        // not remain. With a malformed type the parameters are dropped too, even if they are
        // readable on their own, as in "/plain; charset=x".
        EXPECT_EQ(c.value ? 0 : -1, ct.getParameterList().get(c.name, v));
        EXPECT_STREQ(c.value ? c.value : "", v.c_str());
        EXPECT_STREQ(c.str, ct.toString().c_str());
    }
}

TEST(ContentType, SetAndReplaceParameters) {
    ContentType ct(VornString_Base("text/plain; Charset=ascii; format=fixed"));
    // The new value takes the place of the old one: the parameter keeps its first position and its
    // spelling "Charset", and no second entry appears.
    ct.getParameterList().set("charset", "UTF-8");  // names compare ignoring case
    ct.getParameterList().set(VornString_Base("name"), VornString_Base("my file.txt"));
    EXPECT_EQ(3, ct.getParameterList().size());
    EXPECT_STREQ("text/plain; Charset=UTF-8; format=fixed; name=\"my file.txt\"",
                 ct.toString().c_str());
    EXPECT_EQ(0, ct.getParameterList().remove("FORMAT"));
    // The first call already removed the parameter under another spelling, so nothing is left to
    // find and -1 is returned.
    EXPECT_EQ(-1, ct.getParameterList().remove("format"));
    EXPECT_STREQ("text/plain; Charset=UTF-8; name=\"my file.txt\"", ct.toString().c_str());
}

TEST(ContentType, EmptyTypeCanBeFilledIn) {
    // What the HTTP response does with an unreadable type.
    ContentType ct("nonsense");
    // The unreadable text left an empty type, so both halves have to be set before toString()
    // gives a full type/subtype.
    ct.setPrimaryType("text");
    ct.setSubType("html");
    ct.setParameter("charset", "gb2312");
    EXPECT_STREQ("text/html; charset=gb2312", ct.toString().c_str());
    EXPECT_EQ(1, ct.match("TEXT/HTML"));
    EXPECT_EQ(0, ct.match("text/plain"));
    // Two empty types do not match each other, so an unreadable type never counts as equal to
    // another one.
    EXPECT_EQ(0, ContentType().match(ContentType()));
}

TEST(ContentType, TextFormIsOneLine) {
    ContentType ct("text/plain");
    // The CR and LF are dropped and the text on both sides is joined, so a parameter value cannot
    // begin a header line of its own. The rest contains a blank and a colon, hence the quotes.
    ct.setParameter("name", "evil\r\nSet-Cookie: x=1");
    VornString_Base s = ct.toString();
    EXPECT_EQ(nullptr, strchr(s.c_str(), '\r'));
    EXPECT_EQ(nullptr, strchr(s.c_str(), '\n'));
    EXPECT_STREQ("text/plain; name=\"evilSet-Cookie: x=1\"", s.c_str());
    // A long parameter list is not folded.
    ContentType many("multipart/mixed");
    // The 20 parameters add about 570 characters, far beyond the length at which mail headers are
    // usually folded.
    for (int i = 0; i < 20; ++i)
        many.setParameter(("parameter" + std::to_string(i)).c_str(), "some-long-value");
    EXPECT_EQ(nullptr, strchr(many.toString().c_str(), '\n'));
}

TEST(ContentType, CopiesAreIndependent) {
    ContentType a("text/plain; charset=x");
    // One copy is made by the constructor and one by assignment, and each is then changed. All
    // three are checked only after the last change, so parameters shared between the objects would
    // show up.
    ContentType b(a);
    b.setParameter("charset", "y");
    ContentType c;
    c = b;
    c.setSubType("html");
    EXPECT_STREQ("text/plain; charset=x", a.toString().c_str());
    EXPECT_STREQ("text/plain; charset=y", b.toString().c_str());
    EXPECT_STREQ("text/html; charset=y", c.toString().c_str());
}

}  // namespace
}  // namespace vorn
