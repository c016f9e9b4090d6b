// letterkit: the program against Python's email package on a corpus of
// stored messages, its command line, robustness on hostile input, and the
// three example routines (run in-process).
#include "letterkit/letterkit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/shell_run.h"
#include "common/temp_path.h"
#include "core/vornarray.h"
#include "oster/mime.h"

using namespace vorn;

namespace {

const std::string kMailDir = std::string(VORN_TEST_DATA_DIR) + "/mail";
const std::string kLetterkit = std::string(VORN_BIN_DIR) + "/letterkit";

// What a finished command left behind. A status of -1 means the shell was never started, which no
// finished command gives, since exit codes and 128 plus a signal are never negative.
struct RunResult {
    std::string out;
    int status = -1;
};

// Runs a shell command (bounded by timeout(1)) and collects its stdout.
// A command killed by a signal gives 128 plus the signal, as the shell
// reports it.
RunResult run(const std::string& cmd) {
    RunResult r;
    const vorn_test::ShellRun p = vorn_test::run_shell("timeout 120 " + cmd);
    if (!p.started) return r;
    r.out = p.out;
    const int st = p.wait_status;
    // A crash by SIGSEGV (11) in the shell's own process would give 139, and timeout(1) itself
    // exits with 124 at its limit, so a test that expects 0 catches crashes and hangs alike.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    return r;
}

// Single quotes keep blanks, $ and * literal for the shell, and make '' of an empty string, which
// still counts as an argument. s must not hold a single quote itself.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// The three lines; subject and From never hold a line break once unfolded.
struct Lines {
    // Stays false until all three labels are found in order, so a caller must check it before
    // using the strings.
    bool ok = false;
    std::string subject, from, body;
};

// Splits the program's output at its first two line breaks; whatever follows "Body: " is body,
// however many lines it has. For "Subject: \nFrom: \nBody: \n", a is 9 and b is 16, and all three
// values come out empty with ok set.
Lines parseLines(const std::string& out) {
    Lines l;
    const size_t a = out.find('\n');
    if (out.compare(0, 9, "Subject: ") != 0 || a == std::string::npos) return l;
    const size_t b = out.find('\n', a + 1);
    if (b == std::string::npos || out.compare(a + 1, 6, "From: ") != 0) return l;
    // The label ends in a blank and the output must end in a line break, so at least one character
    // follows the label and the body length computed below cannot go below zero.
    if (out.compare(b + 1, 6, "Body: ") != 0 || out.empty() || out.back() != '\n') return l;
    l.subject = out.substr(9, a - 9);
    l.from = out.substr(a + 7, b - a - 7);
    // b + 7 skips the line break and the six characters of the label. The final 1 takes off the
    // line break printed after the body; a line break that the body itself ends with is kept.
    l.body = out.substr(b + 7, out.size() - (b + 7) - 1);
    l.ok = true;
    return l;
}

// Normalisation before comparing bodies: CRLF becomes LF (GMime's decoder
// gives LF, Python keeps the CRLF of the stored text), blanks at line ends
// and trailing empty lines are dropped.
std::string normalise(const std::string& s) {
    // This pass drops a CR only where LF follows. Of "a\r\r\n" it leaves "a\r\n", and the trimming
    // of line ends below removes the other CR; a CR in the middle of a line survives both.
    std::string t;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) t += s[i];
    std::istringstream in(t);
    std::string line, out;
    std::vector<std::string> lines;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.pop_back();
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // Each kept line gets one LF, so "x", "x\n" and "x \n\n" all become "x\n", while a text of
    // blank lines alone becomes empty.
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Turns two hex digits into one byte: "436166" gives "Caf". An odd last digit is ignored, and a
// pair that does not start with a hex number makes std::stoi throw, which fails the test.
std::string unhex(const std::string& h) {
    std::string r;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        r += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return r;
}

// One message as Python read it, with the sender split into address and display name. ok stays
// false when the script's line did not have the expected number of fields.
struct Reference {
    bool ok = false;
    std::string subject, addr, name, body;
};

// Runs the script once for all paths and reads one line per message: the path, then subject,
// address, name and body in hex, separated by tabs. Hex keeps tabs and line breaks inside the
// values from splitting a line. The result is keyed by the path exactly as passed in.
std::map<std::string, Reference> pythonReference(const std::vector<std::string>& paths) {
    std::string cmd =
        "python3 " + quote(std::string(VORN_SOURCE_DIR) + "/tests/letterkit/email_reference.py");
    for (const auto& p : paths) cmd += " " + quote(p);
    const RunResult r = run(cmd);
    std::map<std::string, Reference> refs;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::string field;
        std::istringstream ls(line);
        while (std::getline(ls, field, '\t')) f.push_back(field);
        // std::getline yields no last field when the line ends in its separator. An empty body
        // would leave four fields, as in "p\t41\t42\t43\t", so the fifth is added here.
        if (line.back() == '\t') f.push_back("");
        Reference ref;
        if (f.size() == 5) {
            ref.ok = true;
            ref.subject = unhex(f[1]);
            ref.addr = unhex(f[2]);
            ref.name = unhex(f[3]);
            ref.body = unhex(f[4]);
        }
        // Unreadable messages are entered too, with ok false, so the map's size tells whether the
        // script ran and ok tells whether a message was read.
        if (!f.empty()) refs[f[0]] = ref;
    }
    return refs;
}

// Binary mode keeps the bytes as stored, CRLF and NUL included. A file that cannot be opened gives
// an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A missing argument is no failure: the usage goes to stdout, which is all that run collects, and
// the status is 0.
TEST(Letterkit, UsageWithoutArgument) {
    const RunResult r = run(quote(kLetterkit));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Usage: letterkit [*.EML]\n       letterkit test.eml\n");
}

// An empty name is not treated like a missing one: the program prints its three lines with empty
// values instead of the usage.
TEST(Letterkit, EmptyArgumentPrintsEmptyLines) {
    const RunResult r = run(quote(kLetterkit) + " ''");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Subject: \nFrom: \nBody: \n");
}

// The second argument must have no effect. Of the two line breaks at the end, one is the body's
// own and the other is printed after it, as it is after an empty body.
TEST(Letterkit, BodyWithLineBreaksIsPrintedUnchanged) {
    const RunResult r =
        run(quote(kLetterkit) + " " + quote(kMailDir + "/plain_ascii.eml") + " ignored-extra");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Subject: Lunch on Friday\n"
              "From: Alice Example <alice@example.org>\n"
              "Body: Hi Bob,\n\nshall we meet at noon?\n  - indented line\nAlice\n\n");
}

// Every message Python reads cleanly must give the same subject, sender and
// plain body. wrong_charset.eml and bad_charset_name.eml are left out: on a
// wrong label Python substitutes U+FFFD or gives up, while the library falls
// back to another charset (see oster/mime.h); they are robustness cases.
TEST(Letterkit, AgreesWithPythonEmailPackage) {
    const std::vector<std::string> names = {
        "plain_ascii.eml",         "qp_utf8_crlf.eml",       "base64_utf8.eml",
        "latin1_qp.eml",           "gbk_base64.eml",         "gb2312_qp_subject.eml",
        "alternative.eml",         "nested_attachments.eml", "folded_subject.eml",
        "crlf_plain.eml",          "broken_multipart.eml",   "missing_boundary.eml",
        "eightbit_headers.eml",    "no_subtype.eml",         "no_blank_line.eml",
        "no_blank_line_parts.eml", "null_sender.eml",
    };
    std::vector<std::string> paths;
    for (const auto& n : names) paths.push_back(kMailDir + "/" + n);
    const auto refs = pythonReference(paths);
    // The names are distinct, so there must be as many entries as names. Without python3 the map
    // is empty and the test fails here; it is not skipped.
    ASSERT_EQ(refs.size(), names.size()) << "python3 reference did not run";
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const auto it = refs.find(path);
        ASSERT_TRUE(it != refs.end());
        const Reference& ref = it->second;
        ASSERT_TRUE(ref.ok) << "Python could not read the fixture";
        const RunResult r = run(quote(kLetterkit) + " " + quote(path));
        EXPECT_EQ(r.status, 0);
        const Lines l = parseLines(r.out);
        ASSERT_TRUE(l.ok) << r.out;
        // The subject must match byte for byte; only the bodies are normalised, since the two
        // decoders differ in line endings.
        EXPECT_EQ(l.subject, ref.subject);
        EXPECT_EQ(normalise(l.body), normalise(ref.body));
        // The printed From line combines name and address, so it is only searched for each; the
        // exact comparison is made on the separate fields below.
        EXPECT_NE(l.from.find(ref.addr), std::string::npos) << l.from;
        if (!ref.name.empty()) {
            EXPECT_NE(l.from.find(ref.name), std::string::npos) << l.from;
        }
        // The address fields themselves, through the library. Python
        // writes the null sender's empty address as "<>".
        const VornString_Base text(readFile(path).c_str(),
                                   static_cast<int32_t>(readFile(path).size()));
        MimeMessage m(text);
        InternetAddress from;
        m.getFrom(from);
        EXPECT_EQ(std::string(from.address.c_str()), ref.addr == "<>" ? "" : ref.addr);
        EXPECT_EQ(std::string(from.personal.c_str()), ref.name);
    }
}

// Hostile or broken input: each run ends with status 0 and the three lines.
TEST(Letterkit, SurvivesBrokenAndHostileInput) {
    const vorn_test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string& d = dir.path();

    // 50 MB attachment (base64) behind a short body.
    {
        // The inner blocks close each stream, and so flush it, before the program opens the file.
        std::ofstream f(d + "/big.eml", std::ios::binary);
        f << "From: big@example.com\nSubject: Big one\nMIME-Version: 1.0\n"
             "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\n"
             "small body\n--b\nContent-Type: application/octet-stream\n"
             "Content-Transfer-Encoding: base64\nContent-Disposition: attachment; "
             "filename=big.bin\n\n";
        // The size counts encoded text, 77 bytes a line with its line break. Each line of 76
        // characters decodes to 57 bytes, so 680894 lines make an attachment of about 38.8 million
        // bytes.
        const std::string line(76, 'A');
        for (size_t written = 0; written < 50u * 1024 * 1024; written += 77) f << line << "\n";
        f << "--b--\n";
    }
    // Deep nesting of multiparts that never close.
    {
        std::ofstream f(d + "/deep.eml", std::ios::binary);
        f << "From: deep@example.com\nSubject: Deep\nMIME-Version: 1.0\n";
        // Each round writes the header that declares boundary l0, l1 and so on, then opens its
        // first part. The next round's Content-Type is the header of that part, which nests the
        // multiparts 3000 deep.
        for (int i = 0; i < 3000; ++i)
            f << "Content-Type: multipart/mixed; boundary=\"l" << i << "\"\n\n--l" << i << "\n";
        f << "Content-Type: text/plain\n\nbottom\n";
    }
    // One header line of 4 MB and a NUL-laden body.
    {
        std::ofstream f(d + "/longheader.eml", std::ios::binary);
        f << "From: long@example.com\nSubject: " << std::string(4 << 20, 'x')
          << "\n\nbody\0with\0nuls\n";
    }
    { std::ofstream f(d + "/empty.eml"); }
    // A path that exists but cannot be read as a file; the missing path in the list covers the
    // other case.
    mkdir((d + "/a_directory").c_str(), 0755);

    std::vector<std::string> paths = {d + "/big.eml",   d + "/deep.eml",    d + "/longheader.eml",
                                      d + "/empty.eml", d + "/a_directory", d + "/missing.eml"};
    for (const char* n : {"not_a_message.bin", "wrong_charset.eml", "bad_charset_name.eml",
                          "broken_multipart.eml", "missing_boundary.eml"})
        paths.push_back(kMailDir + "/" + n);
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        const RunResult r = run(quote(kLetterkit) + " " + quote(p));
        EXPECT_EQ(r.status, 0);
        // The message is cut to 200 characters because the long header alone makes output of
        // several megabytes.
        EXPECT_TRUE(parseLines(r.out).ok) << r.out.substr(0, 200);
    }
    // The line break before a boundary belongs to the boundary.
    EXPECT_EQ(parseLines(run(quote(kLetterkit) + " " + quote(d + "/big.eml")).out).body,
              "small body");
    EXPECT_EQ(run(quote(kLetterkit) + " " + quote(d + "/a_directory")).out,
              "Subject: \nFrom: \nBody: \n");
    // The expected text is UTF-8, with é as C3 A9 and è as C3 A8. Its last line break is the
    // body's own, since parseLines removes just the one printed after it.
    EXPECT_EQ(
        parseLines(run(quote(kLetterkit) + " " + quote(kMailDir + "/wrong_charset.eml")).out).body,
        "Caf\xC3\xA9 cr\xC3\xA8me in Latin-1 bytes.\n");
}

TEST(Letterkit, LoadEmailFileReadsExactlyWhatIsThere) {
    const vorn_test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string& d = dir.path();
    // The length is given because the constructor from a plain literal would stop at the first NUL
    // and keep 4 of the 24 bytes.
    const std::string content("line\0with\0nuls\nand more\n", 24);
    {
        std::ofstream f(d + "/m.eml", std::ios::binary);
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    // The target starts out filled, and is filled again before each failing load, so a load that
    // returned without touching it would show. A failed load must leave it empty.
    VornString_Base text("stale");
    loademailfile(VornString_Base((d + "/m.eml").c_str()), text);
    EXPECT_EQ(std::string(text.data(), text.length()), content);
    text.set("stale");
    loademailfile(VornString_Base(d.c_str()), text);  // a directory
    EXPECT_EQ(text.length(), 0);
    text.set("stale");
    loademailfile(VornString_Base((d + "/none").c_str()), text);
    EXPECT_EQ(text.length(), 0);
    text.set("stale");
    loademailfile(VornString_Base(), text);
    EXPECT_EQ(text.length(), 0);
    // A file whose announced length exceeds its content (procfs): what is
    // read, never uninitialised bytes.
    loademailfile(VornString_Base("/proc/self/status"), text);
    EXPECT_EQ(text.length(), static_cast<int32_t>(strlen(text.c_str())));
}

// Runs parseMessage in this process and returns what it printed. The text goes in as pointer and
// length. GoogleTest allows one stdout capture at a time, so calls must not be nested.
std::string captureParse(const VornString_Base& text) {
    testing::internal::CaptureStdout();
    parseMessage(text.data(), text.length());
    // Moves what stdio still holds into the capture before it is read and stdout is restored.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Both names are UTF-8, three bytes a character, which is how the library must return them
// although the message carries them in GBK.
const std::string kSenderName = "\xE6\xB5\x8B\xE8\xAF\x95\xE5\xB8\x90\xE5\x8F\xB7";  // test account
const std::string kRecipientName = "\xE6\x94\xB6\xE4\xBB\xB6\xE4\xBA\xBA";           // recipient

TEST(Letterkit, CreateThenParseRoundTrip) {
    VornString_Base text;
    createMessage(text);
    ASSERT_GT(text.length(), 0);

    // The whole listing is compared, so a change in its order or labels fails here. It shows the
    // two recipients of kind 0 twice; those of kinds 1 and 2 are checked through the library
    // below.
    EXPECT_EQ(captureParse(text),
              "Subject: test mail\n"
              "From: \"" +
                  kSenderName +
                  "\" <sender@letterkit.test>\n"
                  "To: \"\" <recipient1@letterkit.test>\n"
                  "To: \"" +
                  kRecipientName +
                  "2\" <recipient2@letterkit.test>\n"
                  "To: \"\" <recipient1@letterkit.test>\n"
                  "To: \"" +
                  kRecipientName +
                  "2\" <recipient2@letterkit.test>\n"
                  "X-Priority: \n"
                  "BodyTextPlain: text plain\n"
                  "BodyTextHtml: <HTML><BODY>This is a mail encoded by gbk</BODY></HTML>\n");

    MimeMessage m(text);
    InternetAddress from;
    ASSERT_EQ(m.getFrom(from), 0);
    EXPECT_EQ(std::string(from.personal.c_str()), kSenderName);
    // Case is ignored because the encoded word in the message spells the charset GBK while the
    // body's charset is reported as gbk.
    EXPECT_STRCASEEQ(from.charset.c_str(), "gbk");
    // The display name goes out as a GBK encoded word: the original bytes.
    EXPECT_NE(std::string(text.c_str()).find("=?GBK?b?suLK1NXKusU=?="), std::string::npos);

    // Each kind holds two recipients, numbered on from the kind before: kind 2 gives recipient5
    // and recipient6. The first of each pair has no display name; the second has the common name
    // with its number appended.
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        VornArray<InternetAddress> to(0);
        ASSERT_EQ(m.getRecipients(kind, to), 2);
        EXPECT_EQ(std::string(to[0].address.c_str()),
                  "recipient" + std::to_string(2 * kind + 1) + "@letterkit.test");
        EXPECT_EQ(to[0].personal.length(), 0);
        EXPECT_EQ(std::string(to[1].address.c_str()),
                  "recipient" + std::to_string(2 * kind + 2) + "@letterkit.test");
        EXPECT_EQ(std::string(to[1].personal.c_str()),
                  kRecipientName + std::to_string(2 * kind + 2));
    }
    VornString_Base mailer;
    EXPECT_EQ(m.headers.getHeader("X-Mailer", mailer, ""), 0);
    EXPECT_STREQ(mailer.c_str(), "Pellum 2.0");

    VornString_Base body, cs;
    // The last argument picks the body: 0 for plain text, 1 for HTML. The call returns 0 when it
    // finds one.
    ASSERT_EQ(m.getTextPlainHtml(body, cs, 0), 0);
    EXPECT_STREQ(body.c_str(), "text plain");
    EXPECT_STREQ(cs.c_str(), "gbk");
    ASSERT_EQ(m.getTextPlainHtml(body, cs, 1), 0);
    EXPECT_STREQ(body.c_str(), "<HTML><BODY>This is a mail encoded by gbk</BODY></HTML>");

    // All four attachments have the same filename, so they can be told apart only by position, and
    // names and parts are read with the same index.
    VornArray<VornString_Base> names(0);
    ASSERT_EQ(m.getAllAttachmentFilenames(names), 4);
    VornArray<MimeBodyPart*> parts(0);
    ASSERT_EQ(m.getAllAttachments(parts), 4);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_STREQ(names[i].c_str(), "attr1.jpg");
        VornString_Base type, disp;
        parts[i]->getContentType(type);
        parts[i]->getDisposition(disp);
        // The last two had no content type: guessed from the name.
        EXPECT_STREQ(type.c_str(), "image/jpeg") << i;
        EXPECT_STREQ(disp.c_str(), "attachment");
    }
    VornArray<VornString_Base> cids(0);
    ASSERT_EQ(m.getAllRelatedAttachmentCIDs(cids), 4);
    // The related parts are looked up by content ID, so no two may share one; all six pairs are
    // compared.
    for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t j = i + 1; j < 4; ++j) EXPECT_STRNE(cids[i].c_str(), cids[j].c_str());
    VornArray<MimeBodyPart*> related(0);
    ASSERT_EQ(m.getAllRelatedAttachments(related), 4);
    VornString_Base loc, type;
    related[3]->getContentLocation(loc);
    related[3]->getContentType(type);
    EXPECT_STREQ(loc.c_str(), "/images/attr1.jpg");
    EXPECT_STREQ(type.c_str(), "image/jpeg");
    VornString_Base data;
    // A content ID taken from the listing above must find its part again.
    EXPECT_EQ(m.getRelatedAttachment(cids[2], data, type), 0);
}

TEST(Letterkit, ModifyRemovesBodiesAttachmentsAndRelatedParts) {
    VornString_Base text;
    createMessage(text);
    // Rewrites the text in place, so the MimeMessage has to be built after this call to see the
    // result.
    modifyMessage(text);
    MimeMessage m(text);
    VornString_Base body, cs, subject;
    // With the HTML part gone the call reports -1. For plain text only the empty body is required,
    // whatever the call returns.
    EXPECT_EQ(m.getTextPlainHtml(body, cs, 1), -1);
    m.getTextPlainHtml(body, cs, 0);
    EXPECT_EQ(body.length(), 0);
    VornArray<VornString_Base> names(0), cids(0);
    EXPECT_EQ(m.getAllAttachmentFilenames(names), 0);
    EXPECT_EQ(m.getAllRelatedAttachmentCIDs(cids), 0);
    // The rest of the message stays.
    m.getSubject(subject);
    EXPECT_STREQ(subject.c_str(), "test mail");
    VornArray<InternetAddress> bcc(0);
    EXPECT_EQ(m.getRecipients(2, bcc), 2);
    // parseMessage must still print both body labels, with nothing after them, when the bodies are
    // gone.
    const std::string out = captureParse(text);
    EXPECT_NE(out.find("BodyTextPlain: \n"), std::string::npos);
    EXPECT_NE(out.find("BodyTextHtml: \n"), std::string::npos);
}

}  // namespace
