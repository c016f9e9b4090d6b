// MIME classes: reading the fixture corpus, composing and changing messages,
// header lists, addresses, files.
#include "oster/mime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/temp_path.h"
#include "oster/file.h"

using namespace vorn;

namespace {

const std::string kMailDir = std::string(VORN_TEST_DATA_DIR) + "/mail";

// Binary mode keeps CRLF line ends and raw bytes as they are. A file that cannot be opened gives
// an empty string, so a missing fixture shows up only as a failing check in the test.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

VornString_Base fixture(const char* name) {
    const std::string s = readFile(kMailDir + "/" + name);
    return VornString_Base(s.data(), static_cast<int32_t>(s.size()));
}

// Copies by length, so decoded attachments with zero bytes are compared in full.
std::string str(const VornString_Base& s) { return std::string(s.data(), s.length()); }

TEST(MimeMessage, ReadsNestedStructure) {
    MimeMessage m(fixture("nested_attachments.eml"));
    ASSERT_TRUE(m.isParsed());
    VornString_Base text, cs;
    // The last argument chooses the body: 0 for the plain text, 1 for the HTML. The text comes
    // back in the first string and its charset in the second.
    ASSERT_EQ(m.getTextPlainHtml(text, cs, 0), 0);
    EXPECT_EQ(str(text),
              "Please find the report attached.\nThe chart is inline in the HTML version.\n");
    EXPECT_STREQ(cs.c_str(), "utf-8");
    ASSERT_EQ(m.getTextPlainHtml(text, cs, 1), 0);
    EXPECT_NE(str(text).find("cid:chart1@example.com"), std::string::npos);

    VornArray<VornString_Base> names(0);
    // Only real attachments are counted, in message order. The inline chart belongs to the HTML
    // body and is reported by the related-attachment calls further down.
    ASSERT_EQ(m.getAllAttachmentFilenames(names), 2);
    EXPECT_STREQ(names[0].c_str(), "report.pdf");
    EXPECT_STREQ(names[1].c_str(), "notes.txt");

    std::string pdf;
    // The expected file is the 256 byte values four times over, 1024 bytes in all. getSize() below
    // must give the same number, so it reports the decoded size and not that of the Base64 text.
    for (int r = 0; r < 4; ++r)
        for (int i = 0; i < 256; ++i) pdf += static_cast<char>(i);
    VornString_Base data;
    ASSERT_EQ(m.getAttachment(VornString_Base("report.pdf"), data), 0);
    EXPECT_EQ(str(data), pdf);
    // Index 1 is the second attachment. It is a text part, and still must not be taken for the
    // message body.
    ASSERT_EQ(m.getAttachment(1, data), 0);
    EXPECT_EQ(str(data), "These are notes, not the body.\n");
    // An index past the end returns -1 and also empties the output, so data from the call before
    // cannot be mistaken for a result.
    EXPECT_EQ(m.getAttachment(2, data), -1);
    EXPECT_EQ(data.length(), 0);
    EXPECT_EQ(m.getAttachment(VornString_Base("nope.txt"), data), -1);

    VornArray<MimeBodyPart*> parts(0);
    ASSERT_EQ(m.getAllAttachments(parts), 2);
    VornString_Base v;
    parts[0]->getContentType(v);
    EXPECT_STREQ(v.c_str(), "application/pdf");
    parts[0]->getEncoding(v);
    EXPECT_STREQ(v.c_str(), "base64");
    EXPECT_EQ(parts[0]->getSize(), 1024);

    VornArray<VornString_Base> cids(0);
    ASSERT_EQ(m.getAllRelatedAttachmentCIDs(cids), 1);
    EXPECT_STREQ(cids[0].c_str(), "chart1@example.com");
    VornString_Base type;
    // The bare id, the form in angle brackets used by the header and the cid: form used in HTML
    // must all lead to the same part.
    for (const char* id :
         {"chart1@example.com", "<chart1@example.com>", "cid:chart1@example.com"}) {
        ASSERT_EQ(m.getRelatedAttachment(VornString_Base(id), data, type), 0) << id;
        EXPECT_EQ(str(data).substr(0, 4), "\x89PNG");
        EXPECT_STREQ(type.c_str(), "image/png");
    }
    EXPECT_EQ(m.getRelatedAttachment(VornString_Base("other@example.com"), data, type), -1);

    VornArray<InternetAddress> to(0), cc(0);
    // The first argument chooses the header: 0 is To and 1 is Cc. An unknown number such as 7 is
    // an error (-1) and not an empty list.
    ASSERT_EQ(m.getRecipients(0, to), 2);
    EXPECT_STREQ(to[1].address.c_str(), "erin@example.net");
    EXPECT_STREQ(to[1].personal.c_str(), "Erin");
    EXPECT_EQ(m.getRecipients(1, cc), 1);
    EXPECT_EQ(m.getRecipients(7, cc), -1);
    time_t when = 0;
    ASSERT_EQ(m.getSentDate(when), 0);
    // The zone is taken into account: 20:20:20 at +0100 is 19:20:20 UTC, which is the value
    // expected here.
    EXPECT_EQ(when, 1156101620);  // Sun, 20 Aug 2006 20:20:20 +0100
    m.getContentType(v);          // the message as a part: its top level
    EXPECT_STREQ(v.c_str(), "multipart/mixed");
    EXPECT_EQ(m.isMultipart(), 1);
}

TEST(MimeMessage, DecodesCharsetsToUtf8) {
    // The expected texts are UTF-8 whatever the file uses. Some literals are split after a hex
    // escape because a letter such as "a" right behind it would be read as another hex digit.
    struct Case {
        const char* file;
        const char* subject;
        const char* name;
        const char* body;
    } cases[] = {
        {"gbk_base64.eml",
         "\xE6\xB5\x8B\xE8\xAF\x95\xE9\x82\xAE\xE4\xBB\xB6\xEF\xBC\x9A\xE4\xBC\x9A\xE8\xAE\xAE\xE9"
         "\x80\x9A\xE7\x9F\xA5",
         "\xE5\xBC\xA0\xE4\xB8\x89",
         "\xE5\x90\x84\xE4\xBD\x8D\xE5\x90\x8C\xE4\xBA\x8B\xEF\xBC\x9A\n\xE6\x98\x8E\xE5\xA4\xA9"
         "\xE4\xB8\x8B\xE5\x8D\x88\xE4\xB8\x89\xE7\x82\xB9\xE5\xBC\x80\xE4\xBC\x9A\xE3\x80\x82\n"
         "\xE8\xB0\xA2\xE8\xB0\xA2\xEF\xBC\x81\n"},
        {"latin1_qp.eml", "R\xC3\xA9union \xC3\xA0 No\xC3\xABl", "Fran\xC3\xA7ois Dupr\xC3\xA9",
         "Caf\xC3\xA9 cr\xC3\xA8me \xC3\xA0 la fran\xC3\xA7"
         "aise.\n\xC3\x87"
         "a co\xC3\xBBte 3 EUR? Non, 3 EUR.\n"},
        {"gb2312_qp_subject.eml", "\xE4\xBD\xA0\xE5\xA5\xBD", "",
         "\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87\xE6\xAD\xA3\xE6\x96\x87\xE3\x80\x82\n"},
        {"wrong_charset.eml", "Label says UTF-8", "",
         "Caf\xC3\xA9 cr\xC3\xA8me in Latin-1 bytes.\n"},
        {"bad_charset_name.eml", "Unknown charset", "",
         "Plain ASCII body under an unknown charset label.\n"},
    };
    // The last two fixtures carry labels that do not help: one names UTF-8 over Latin-1 bytes, the
    // other an unknown charset. Both must still give a readable body.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        MimeMessage m(fixture(c.file));
        VornString_Base s, body, cs;
        m.getSubject(s);
        EXPECT_EQ(str(s), c.subject);
        InternetAddress from;
        m.getFrom(from);
        EXPECT_EQ(str(from.personal), c.name);
        m.getTextPlainHtml(body, cs, 0);
        EXPECT_EQ(str(body), c.body);
    }
    MimeMessage gbk(fixture("gbk_base64.eml"));
    VornString_Base prio;
    // The third argument is what the output receives when the header is missing; the return value
    // of -1 still tells the two cases apart.
    EXPECT_EQ(gbk.headers.getHeader("x-priority", prio, "none"), 0);  // any case
    EXPECT_STREQ(prio.c_str(), "3");
    EXPECT_EQ(gbk.headers.getHeader("X-Absent", prio, "none"), -1);
    EXPECT_STREQ(prio.c_str(), "none");
}

TEST(MimeMessage, NoMessageGivesEmptyResults) {
    for (const char* text : {"", "\x01\x02\x03 not a message at all"}) {
        MimeMessage m(text, static_cast<int32_t>(strlen(text)));
        // Starts non-empty because a failed getSubject() has to clear its output. getSentDate()
        // behaves differently: on failure it leaves the caller's time as it was, here 42.
        VornString_Base s("x"), cs;
        EXPECT_EQ(m.getSubject(s), -1);
        EXPECT_EQ(s.length(), 0);
        InternetAddress a;
        EXPECT_EQ(m.getFrom(a), -1);
        VornArray<VornString_Base> names(0);
        EXPECT_EQ(m.getAllAttachmentFilenames(names), 0);
        time_t t = 42;
        EXPECT_EQ(m.getSentDate(t), -1);
        EXPECT_EQ(t, 42);
        VornString_Base out;
        EXPECT_EQ(m.toString(out), 0);
    }
    // A null pointer with a length above zero must be taken as no message; the length must not
    // lead to a read.
    MimeMessage null(nullptr, 10);
    EXPECT_FALSE(null.isParsed());
}

// Subject and names in several charsets survive compose -> text -> parse,
// and come back as UTF-8.
TEST(MimeMessage, ComposeRoundTripKeepsTexts) {
    // An empty charset leaves the choice to detection, and the rows show its order: valid UTF-8
    // first, then GBK, then Latin-1. "caf\xE9" ends in a lone lead byte, so it is neither UTF-8
    // nor GBK.
    struct Case {
        const char* text;
        const char* charset;
        const char* utf8;
    } cases[] = {
        {"plain ascii subject", "", "plain ascii subject"},
        {"\xB2\xE2\xCA\xD4", "gbk", "\xE6\xB5\x8B\xE8\xAF\x95"},
        {"\xB2\xE2\xCA\xD4", "", "\xE6\xB5\x8B\xE8\xAF\x95"},  // detected as GBK
        {"na\xC3\xAFve", "", "na\xC3\xAFve"},                  // valid UTF-8 kept
        {"caf\xE9", "iso-8859-1", "caf\xC3\xA9"},
        {"caf\xE9", "", "caf\xC3\xA9"},  // neither UTF-8 nor GBK: Latin-1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        MimeMessage m;
        // The same text goes through three places that encode in different ways: the subject, the
        // display name of the sender and the body.
        ASSERT_EQ(m.setSubject(VornString_Base(c.text), VornString_Base(c.charset)), 0);
        ASSERT_EQ(m.setSender("me@example.com", c.text, c.charset), 0);
        ASSERT_EQ(m.setTextPlainHtml(VornString_Base(c.text), VornString_Base(c.charset), 0), 0);
        VornString_Base text;
        m.toString(text);
        // Whatever charset went in, the finished text has to be pure ASCII; headers and body must
        // both be encoded for that.
        for (int32_t i = 0; i < text.length(); ++i)
            ASSERT_LT(static_cast<unsigned char>(text.data()[i]), 0x80) << "8-bit byte in output";
        MimeMessage back(text);
        VornString_Base subject, body, cs;
        back.getSubject(subject);
        EXPECT_EQ(str(subject), c.utf8);
        InternetAddress from;
        back.getFrom(from);
        EXPECT_EQ(str(from.personal), c.utf8);
        EXPECT_STREQ(from.address.c_str(), "me@example.com");
        back.getTextPlainHtml(body, cs, 0);
        // An unencoded body that ends the message text gains a final line
        // break; encoded ones come back exactly.
        std::string b = str(body);
        // Takes off one line break at most, so a body that gained more than that would still fail.
        if (!b.empty() && b.back() == '\n') b.pop_back();
        EXPECT_EQ(b, c.utf8);
    }
}

TEST(MimeMessage, AttachmentsAndRelatedPartsRoundTrip) {
    MimeMessage m;
    // Holds a zero byte, a CRLF and bytes above 0x7F, which would be cut short or altered if the
    // part were treated as text anywhere on the way.
    const std::string binary("\0\x01\xFF\r\n\x80 binary", 12);
    const VornString_Base bin(binary.data(), static_cast<int32_t>(binary.size()));
    ASSERT_EQ(m.setTextPlainHtml("plain body\n", "", 0), 0);
    ASSERT_EQ(m.setTextHtml("<p>html</p>", ""), 0);
    ASSERT_EQ(m.addAttachment(bin, "a.bin", "application/x-test"), 0);
    ASSERT_EQ(m.addAttachment("second", "b.txt", "text/plain"), 0);
    // A second attachment of the same name is added and does not replace the first. Lookup by name
    // finds the earlier one; the later one can be reached by index.
    ASSERT_EQ(m.addAttachment("third", "b.txt", ""), 0);
    VornString_Base cid;
    // The id string is both input and output. Empty on entry, it receives a generated id, which is
    // kept in first for the lookups after parsing.
    ASSERT_EQ(m.addRelatedAttachment(bin, "/img/logo.png", cid, "image/png"), 0);
    const std::string first = str(cid);
    EXPECT_NE(first.find("@local"), std::string::npos);
    ASSERT_EQ(m.addRelatedAttachment("x", "/img/other.gif", cid, ""), 0);
    EXPECT_NE(str(cid), first);  // a taken id is never reused
    VornString_Base mine("mine@example.com");
    ASSERT_EQ(m.addRelatedAttachment("y", "z.gif", mine, ""), 0);
    EXPECT_STREQ(mine.c_str(), "mine@example.com");

    VornString_Base text;
    m.toString(text);
    MimeMessage back(text);
    // With attachments present the top level is multipart/mixed. cid serves only as a scratch
    // string from here on.
    m.getContentType(cid);
    EXPECT_STREQ(cid.c_str(), "multipart/mixed");
    VornString_Base body, cs, data, type;
    back.getTextPlainHtml(body, cs, 0);
    EXPECT_STREQ(body.c_str(), "plain body\n");
    back.getTextPlainHtml(body, cs, 1);
    EXPECT_STREQ(body.c_str(), "<p>html</p>");
    ASSERT_EQ(back.getAttachment(VornString_Base("a.bin"), data), 0);
    EXPECT_EQ(str(data), binary);
    ASSERT_EQ(back.getAttachment(VornString_Base("b.txt"), data), 0);
    EXPECT_STREQ(data.c_str(), "second");  // the first of that name
    ASSERT_EQ(back.getRelatedAttachment(VornString_Base(first.c_str()), data, type), 0);
    EXPECT_EQ(str(data), binary);
    EXPECT_STREQ(type.c_str(), "image/png");
    ASSERT_EQ(back.getRelatedAttachment(VornString_Base("mine@example.com"), data, type), 0);
    EXPECT_STREQ(type.c_str(), "image/gif");  // guessed from the name

    // Removal by name, by index, then everything.
    EXPECT_EQ(back.removeAttachment(VornString_Base("b.txt")), 0);
    VornArray<VornString_Base> names(0);
    ASSERT_EQ(back.getAllAttachmentFilenames(names), 2);
    EXPECT_STREQ(names[0].c_str(), "a.bin");
    EXPECT_STREQ(names[1].c_str(), "b.txt");
    EXPECT_EQ(back.removeAttachment(5), -1);
    EXPECT_EQ(back.removeAttachment(VornString_Base("zzz")), -1);
    EXPECT_EQ(back.removeAttachment(0), 0);
    // The return value is the number of parts removed. The removals by name and by index have
    // taken two of the three attachments, so one is left, and a second call finds none.
    EXPECT_EQ(back.removeAllAttachment(), 1);
    EXPECT_EQ(back.removeAllAttachment(), 0);
    EXPECT_EQ(back.removeAllRelatedAttachment(), 3);
    back.getTextPlainHtml(body, cs, 1);
    EXPECT_STREQ(body.c_str(), "<p>html</p>");  // bodies untouched
    // The structure shrinks with the content: without attachments and related parts only the two
    // bodies remain, as multipart/alternative. Once the HTML is gone too, the message is a plain
    // text/plain.
    back.getContentType(type);
    EXPECT_STREQ(type.c_str(), "multipart/alternative");
    // Removing a body: an empty text removes it.
    back.setTextHtml("", "");
    EXPECT_EQ(back.getTextPlainHtml(body, cs, 1), -1);
    back.getContentType(type);
    EXPECT_STREQ(type.c_str(), "text/plain");
}

TEST(InternetHeaders, AddSetGetRemove) {
    MimeMessage m;
    InternetHeaders& h = m.headers;
    EXPECT_EQ(h.addHeader("X-One", "1", -1), 0);
    // The last argument is the position: -1 appends and 0 inserts at the front, which the name
    // list below confirms. A position past the end, such as 99, is accepted.
    EXPECT_EQ(h.addHeader("X-Zero", "0", 0), 0);
    EXPECT_EQ(h.addHeader("X-One", "again", 99), 0);
    // A name that is empty or contains a blank or a colon could not be read back as a header
    // field, so it is refused.
    EXPECT_EQ(h.addHeader("", "v", -1), -1);
    EXPECT_EQ(h.addHeader("Bad Name", "v", -1), -1);
    EXPECT_EQ(h.addHeader("Bad:Name", "v", -1), -1);
    VornArray<VornString_Base> names(0);
    const int n = h.getAllHeaderNames(names);
    ASSERT_GE(n, 3);
    EXPECT_STREQ(names[0].c_str(), "X-Zero");
    VornString_Base v;
    // With two headers of the same name the first one is returned, here "1" and not "again".
    EXPECT_EQ(h.getHeader("X-One", v, ""), 0);
    EXPECT_STREQ(v.c_str(), "1");
    // Replaces both X-One headers by a single one, which is why the removal below reports 1 and
    // not 2.
    EXPECT_EQ(h.setHeader("X-One", "only"), 0);
    EXPECT_EQ(h.removeHeader("X-One"), 1);
    EXPECT_EQ(h.removeHeader("X-One"), 0);
    // Non-ASCII values go out encoded and come back decoded.
    EXPECT_EQ(h.addHeader("X-Name", "\xE5\xBC\xA0\xE4\xB8\x89", -1), 0);
    VornString_Base text;
    m.toString(text);
    EXPECT_EQ(str(text).find("\xE5\xBC\xA0"), std::string::npos);
    MimeMessage back(text);
    back.headers.getHeader("X-Name", v, "");
    EXPECT_STREQ(v.c_str(), "\xE5\xBC\xA0\xE4\xB8\x89");
    // A value cannot smuggle in a header of its own.
    EXPECT_EQ(h.addHeader("X-Evil", "a\r\nBcc: victim@example.com", -1), 0);
    m.toString(text);
    MimeMessage evil(text);
    VornArray<InternetAddress> bcc(0);
    EXPECT_EQ(evil.getRecipients(2, bcc), 0);
}

TEST(InternetAddress, ToString) {
    // A name with a comma has to be quoted, since a comma separates addresses in a list.
    // toString() leaves non-ASCII names readable, and with neither address nor name it returns -1
    // and empties the output.
    struct Case {
        const char* addr;
        const char* name;
        const char* expect;
        int rc;
    } cases[] = {
        {"j@example.com", "John", "John <j@example.com>", 0},
        {"j@example.com", "Doe, John", "\"Doe, John\" <j@example.com>", 0},
        {"j@example.com", nullptr, "j@example.com", 0},
        {"j@example.com", "\xE5\xBC\xA0\xE4\xB8\x89", "\xE5\xBC\xA0\xE4\xB8\x89 <j@example.com>",
         0},
        {"", nullptr, "", -1},
    };
    for (const Case& c : cases) {
        InternetAddress a(c.addr, c.name);
        VornString_Base out("stale");
        EXPECT_EQ(a.toString(out), c.rc);
        EXPECT_STREQ(out.c_str(), c.expect);
    }
    InternetAddress gbk("j@example.com", "\xE5\xBC\xA0\xE4\xB8\x89", "gbk");
    VornString_Base enc;
    // This form is meant for a header. The name, given in UTF-8, is converted first: 1cXI/Q==
    // stands for the four GBK bytes D5 C5 C8 FD.
    gbk.toEncodedString(enc);
    EXPECT_STREQ(enc.c_str(), "=?gbk?b?1cXI/Q==?= <j@example.com>");
}

TEST(MimeMessage, SurvivesDeepNestingAndTruncation) {
    std::string deep = "From: a@example.com\nSubject: deep\nMIME-Version: 1.0\n";
    // Opens 2000 multiparts, each inside the one before, and closes none. Code that follows them
    // by recursion needs a depth limit, or it would run out of stack.
    for (int i = 0; i < 2000; ++i)
        deep += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" +
                std::to_string(i) + "\n";
    deep += "Content-Type: text/plain\n\nbottom\n";
    MimeMessage m(deep.data(), static_cast<int32_t>(deep.size()));
    VornString_Base s, body, cs;
    m.getSubject(s);
    // The top-level headers must stay readable even though the parts below are nested too deeply.
    EXPECT_STREQ(s.c_str(), "deep");
    m.getTextPlainHtml(body, cs, 0);  // too deep to look at: no body, no crash
    VornArray<VornString_Base> names(0);
    m.getAllAttachmentFilenames(names);
    VornString_Base text;
    m.toString(text);
    EXPECT_GT(text.length(), 0);

    const std::string full = readFile(kMailDir + "/nested_attachments.eml");
    // Cuts the message at every 97th byte, starting with an empty one, so it ends inside headers,
    // boundaries and encoded data. The results are not checked; the calls only have to return.
    for (size_t cut = 0; cut < full.size(); cut += 97) {
        MimeMessage t(full.data(), static_cast<int32_t>(cut));
        t.getSubject(s);
        t.getTextPlainHtml(body, cs, 0);
        t.getAllAttachmentFilenames(names);
        VornArray<MimeBodyPart*> parts(0);
        t.getAllAttachments(parts);
        // The parts are read before removeAttachment() changes the message they were taken from.
        for (uint32_t i = 0; i < parts.length(); ++i) parts[i]->getContent(s);
        t.removeAttachment(0);
        t.toString(text);
    }
}

// A header section that runs into a line that is no header field: the body
// starts at that line, at the top level and in the parts of a multipart,
// and the text stays in the message.
TEST(MimeMessage, BodyStartsWhereTheHeadersStop) {
    // "Note: still body" looks like a header, but once a line has ended the header section the
    // rest is body. In the third row the very first line does so; the From line behind it is not
    // read and no header is reported.
    struct Case {
        const char* name;
        std::string text;
        const char* subject;
        const char* body;
        int headers;  // header names reported
    } cases[] = {
        {"top_level",
         "From: a@example.org\nSubject: s\nThis line starts the body\nNote: still body\n", "s",
         "This line starts the body\nNote: still body\n", 2},
        {"crlf", "From: a@example.org\r\nSubject: s\r\nno colon here\r\nmore\r\n", "s",
         "no colon here\r\nmore\r\n", 2},
        {"no_header_at_all", "Just text\nFrom: a@example.org\n\nx\n", "",
         "Just text\nFrom: a@example.org\n\nx\n", 0},
        {"blank_line_present", "Subject: s\n\nbody\n", "s", "body\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MimeMessage m(c.text.data(), static_cast<int32_t>(c.text.size()));
        VornString_Base subject, body, cs, text;
        m.getSubject(subject);
        EXPECT_STREQ(subject.c_str(), c.subject);
        ASSERT_EQ(m.getTextPlainHtml(body, cs, 0), 0);
        // The body keeps the line ends of the input here, CRLF included. Only the message's own
        // text is normalised, which is why the comparison below first drops the CRs.
        EXPECT_EQ(str(body), c.body);
        VornArray<VornString_Base> names(0);
        EXPECT_EQ(m.headers.getAllHeaderNames(names), c.headers);
        // The text survives into the message's own text (written with LF).
        m.toString(text);
        MimeMessage back(text);
        back.getTextPlainHtml(body, cs, 0);
        std::string lf = c.body;
        lf.erase(std::remove(lf.begin(), lf.end(), '\r'), lf.end());
        EXPECT_EQ(str(body), lf);
    }

    MimeMessage parts(fixture("no_blank_line_parts.eml"));
    VornString_Base body, cs, data, text;
    ASSERT_EQ(parts.getTextPlainHtml(body, cs, 0), 0);
    // The text ends without a line break because the one in front of a boundary line belongs to
    // the boundary. The same holds for the attached "a,b\n1,2" below.
    EXPECT_EQ(str(body),
              "First line of the plain part, right under its headers.\n"
              "Second line: still the body, caf\xC3\xA9.");
    EXPECT_STREQ(cs.c_str(), "utf-8");
    ASSERT_EQ(parts.getAttachment(VornString_Base("numbers.csv"), data), 0);
    EXPECT_EQ(str(data), "a,b\n1,2");
    parts.toString(text);
    EXPECT_NE(str(text).find("First line of the plain part"), std::string::npos);
    EXPECT_NE(str(text).find("a,b\n1,2"), std::string::npos);

    // The same inside an attached message.
    const std::string outer =
        "Subject: outer\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"o\"\n\n"
        "--o\nContent-Type: text/plain\n\nouter body\n--o\nContent-Type: message/rfc822\n\n"
        "From: b@example.org\nSubject: inner\nInner body\nmore inner\n--o--\n";
    MimeMessage m(outer.data(), static_cast<int32_t>(outer.size()));
    // The attached message counts as attachment 0, and its content is the complete message text,
    // which can be parsed again as a message.
    ASSERT_EQ(m.getAttachment(0, data), 0);
    MimeMessage inner(data);
    inner.getSubject(text);
    // The inner headers have no blank line after them, so this shows that the rule also works
    // after the message was taken out of another one.
    EXPECT_STREQ(text.c_str(), "inner");
    inner.getTextPlainHtml(body, cs, 0);
    EXPECT_EQ(str(body), "Inner body\nmore inner");
}

// A Content-Type that is not "type/subtype" is read as text/plain;
// charset=us-ascii; well-formed types stay what they say.
TEST(MimeMessage, MalformedContentTypeIsPlainText) {
    // Rows with body set to true must come back as text/plain. The well-formed application and
    // image types must not, so asking for the body gives -1 and an empty string.
    struct Case {
        const char* type;
        bool body;  // read as the plain body
    } cases[] = {
        {"text; charset=us-ascii", true},
        {"text", true},
        {"text/", true},
        {"/plain", true},
        {"text plain", true},
        {"text/plain", true},
        {"application/octet-stream", false},
        {"image/png", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string text =
            std::string("Subject: s\nMIME-Version: 1.0\nContent-Type: ") + c.type + "\n\nhello\n";
        MimeMessage m(text.data(), static_cast<int32_t>(text.size()));
        VornString_Base body, cs, type;
        EXPECT_EQ(m.getTextPlainHtml(body, cs, 0), c.body ? 0 : -1);
        EXPECT_STREQ(body.c_str(), c.body ? "hello\n" : "");
        m.getContentType(type);
        if (c.body) {
            EXPECT_STREQ(type.c_str(), "text/plain");
        }
    }
    MimeMessage m(fixture("no_subtype.eml"));
    // The fixture has a type without a subtype, so the charset comes from the fallback as well.
    VornString_Base cs;
    EXPECT_EQ(m.getCharset(cs), 0);
    EXPECT_STREQ(cs.c_str(), "us-ascii");
}

// Only headers that are there are reported: neither a new message nor one
// made from text that is no message has any.
TEST(MimeMessage, ReportsOnlyTheHeadersItHas) {
    VornArray<VornString_Base> names(0);
    MimeMessage fresh;
    EXPECT_EQ(fresh.headers.getAllHeaderNames(names), 0);
    // Setting a subject adds that one header and no others, so the list has exactly one name.
    fresh.setSubject("s", "");
    ASSERT_EQ(fresh.headers.getAllHeaderNames(names), 1);
    EXPECT_STREQ(names[0].c_str(), "Subject");
    for (int32_t n : {0, 5}) {
        // Covers both ways to have no text: an empty string of length 0 and a null pointer that
        // claims 5 bytes.
        MimeMessage none(n ? nullptr : "", n);
        EXPECT_EQ(none.headers.getAllHeaderNames(names), 0) << n;
    }
    const std::string text = "X-Empty:\nSubject: s\n\nbody\n";  // an empty one is a header
    MimeMessage parsed(text.data(), static_cast<int32_t>(text.size()));
    // The same array is used for every call in this test, so getAllHeaderNames() has to replace
    // its content; added to older names the count would not be 2.
    ASSERT_EQ(parsed.headers.getAllHeaderNames(names), 2);
    EXPECT_STREQ(names[0].c_str(), "X-Empty");
}

// The null address "<>" (senders of delivery reports) keeps its display
// name; the address itself is empty.
TEST(MimeMessage, NullAddressKeepsItsName) {
    // Plain strings with an equality operator, so that whole lists of parsed mailboxes can be
    // compared in one step, order and number included.
    struct Mailbox {
        std::string name, address;
        bool operator==(const Mailbox& o) const { return name == o.name && address == o.address; }
    };
    struct Case {
        const char* header;  // From or To
        std::vector<Mailbox> mailboxes;
    } cases[] = {
        {"From: Mail Delivery System <>", {{"Mail Delivery System", ""}}},
        {"From: <>", {{"", ""}}},
        {"From: \"MAILER-DAEMON\" <>", {{"MAILER-DAEMON", ""}}},
        {"From: =?utf-8?q?Caf=C3=A9?= < >", {{"Caf\xC3\xA9", ""}}},
        {"From: \"a <> b\" <x@example.net>", {{"a <> b", "x@example.net"}}},
        {"To: Nobody <>, b@example.net", {{"Nobody", ""}, {"", "b@example.net"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        const std::string text = std::string(c.header) + "\nSubject: s\n\nbody\n";
        MimeMessage m(text.data(), static_cast<int32_t>(text.size()));
        std::vector<Mailbox> got;
        // rfind() with position 0 can only match at the start, so this asks whether the row tests
        // a From header; otherwise the To list is read.
        if (std::string(c.header).rfind("From:", 0) == 0) {
            InternetAddress from;
            EXPECT_EQ(m.getFrom(from), 0);
            got.push_back({str(from.personal), str(from.address)});
        } else {
            VornArray<InternetAddress> to(0);
            m.getRecipients(0, to);
            for (uint32_t i = 0; i < to.length(); ++i)
                got.push_back({str(to[i].personal), str(to[i].address)});
        }
        EXPECT_TRUE(got == c.mailboxes)
            << (got.empty() ? "none" : got[0].name + "|" + got[0].address);
    }
    MimeMessage m(fixture("null_sender.eml"));
    InternetAddress from;
    VornString_Base shown;
    ASSERT_EQ(m.getFrom(from), 0);
    from.toString(shown);
    // An empty address is printed as "<>" as long as there is a name.
    EXPECT_STREQ(shown.c_str(), "Mail Delivery System <>");
}

TEST(File, LengthAndReader) {
    const vorn_test::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const char* dir = tmp.path().c_str();
    const std::string path = tmp.file("f");
    // The explicit 5 counts the zero byte in the middle, so a reader that stops there would return
    // only "ab".
    const std::string content("ab\0cd", 5);
    {
        // The braces around this stream close it, so all five bytes are in the file before its
        // length is taken.
        std::ofstream f(path, std::ios::binary);
        f.write(content.data(), 5);
    }
    File f(path.c_str());
    EXPECT_EQ(f.length(), 5);
    EXPECT_EQ(f.isFile(), 1);
    // A directory exists but is not a file and has length 0. A missing path also gives 0, so
    // length() alone cannot tell whether a file is there.
    EXPECT_EQ(File(dir).length(), 0);
    EXPECT_EQ(File(dir).isFile(), 0);
    EXPECT_EQ(File(dir).exists(), 1);
    EXPECT_EQ(File("/no/such/file").length(), 0);
    FileReader r(f);
    VornString_Base s;
    // Returns the number of bytes read and not the number asked for. The next read has nothing
    // left, so it gives -1 and empties the string.
    EXPECT_EQ(r.read(s, 100), 5);  // asks for more than there is
    EXPECT_EQ(str(s), content);
    EXPECT_EQ(r.read(s, 10), -1);  // at the end
    EXPECT_EQ(s.length(), 0);
    r.close();
    EXPECT_EQ(r.ready(), 0);
    char buf[4];
    // After close() the buffer form of read() has to fail as well, and not go on with the old
    // handle.
    EXPECT_EQ(r.read(buf, 0, 4), -1);
    // Opening a missing file raises no error in the constructor; the caller learns of it from the
    // first read.
    FileReader missing("/no/such/file");
    EXPECT_EQ(missing.read(s, 10), -1);
    FileReader d(dir);
    EXPECT_EQ(d.read(s, 10), -1);  // a directory reads nothing
    EXPECT_EQ(s.length(), 0);
}

}  // namespace
