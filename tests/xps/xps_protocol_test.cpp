// The frame reader: field rules, codec and count forms, the 1023-character
// pieces, and what a hostile count or length costs.

#include "xps/xps_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/timed_io.h"
#include "oster/coders.h"
#include "xps/xps_request.h"
#include "xps/xps_server.h"
#include "xps/xps_state.h"
#include "xps_wire.h"

namespace {

using namespace vorn;
using vorn_test::Wire;

// Encodes with the library's own encoder, so the expected frames carry whatever it produces.
// Returning through c_str() would cut the text at a NUL, which is harmless here because Base64
// output has none.
std::string b64(const std::string& s) {
    Base64Encoder enc;
    VornString_Base out;
    enc.encode(VornString_Base(s.data(), static_cast<int32_t>(s.size())), out);
    return out.c_str();
}

// One frame and what reading it must leave behind. The bytes are a std::string so that a NUL
// inside a frame survives. An encoding of 0 in a failing case means the codec field was not
// accepted, and the test then leaves the state's encoding and charset unchecked.
struct FrameCase {
    const char* name;
    std::string bytes;
    int result;
    const char* command;
    char encoding;
    const char* charset;
    std::vector<std::string> messages;
    int contentLength;
    const char* reason;
};

// Test names show the case name, not the object's bytes.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

// Each frame is lead|codec|count.length| followed by count messages, each ended by a bar. The
// codec is charset.letter or a letter alone, which gives GB2312. "LIST|B|2.5|" thus announces two
// Base64 messages and five content bytes; the content itself is absent from these frames, since
// doGet reads the header and messages and just records the length.
std::vector<FrameCase> frame_cases() {
    // The number cases sit on the edges of int: 4294967297 is 2^32 + 1 and would wrap to a count
    // of 1 in 32 bits, while 2147483648 is one above the largest accepted length. An empty lead or
    // message field reads as the bar itself, so in "X|A|2|||" the last two bars are two messages.
    // The NUL case passes its length of 14 explicitly because the literal would otherwise end at
    // the NUL.
    return {
        {"base64_with_content",
         "LIST|B|2.5|" + b64("hello") + "|" + b64("a|b") + "|",
         0,
         "LIST",
         'B',
         "GB2312",
         {"hello", "a|b"},
         5,
         ""},
        {"charset_and_lower_q", "X|UTF-8.q|1|a=3Db|", 0, "X", 'Q', "UTF-8", {"a=b"}, 0, ""},
        {"lower_url", "X|l|1|a%7Cb+c|", 0, "X", 'L', "GB2312", {"a|b c"}, 0, ""},
        {"plain_empty_charset", "X|.A|1|x|", 0, "X", 'A', "GB2312", {"x"}, 0, ""},
        {"count_without_length", "X|A|3|a|b|c|", 0, "X", 'A', "GB2312", {"a", "b", "c"}, 0, ""},
        {"count_with_empty_length", "X|A|3.|a|b|c|", 0, "X", 'A', "GB2312", {"a", "b", "c"}, 0, ""},
        {"lead_of_bars_keeps_one", "|A|0|", 0, "|", 'A', "GB2312", {}, 0, ""},
        {"message_of_one_bar", "X|A|2|||", 0, "X", 'A', "GB2312", {"|", "|"}, 0, ""},
        {"empty_field_reads_as_bar", "X|A|1||", 0, "X", 'A', "GB2312", {"|"}, 0, ""},
        {"codec_dot_misplaced", "X|zh_CN.GB2312.A|0|", -1, "X", 0, "", {}, 0, ""},
        {"codec_bar_alone", "X||0|", -1, "X", 0, "", {}, 0, ""},
        {"codec_unsupported", "X|X|0|", -1, "X", 0, "", {}, 0, "Not supported encoding for 'X'"},
        {"codec_unsupported_u",
         "X|utf8.U|0|",
         -1,
         "X",
         0,
         "",
         {},
         0,
         "Not supported encoding for 'U'"},
        {"numbers_end_at_a_nul",
         std::string("X|A|2.3\0z|a|b|", 14),
         0,
         "X",
         'A',
         "GB2312",
         {"a", "b"},
         3,
         ""},
        {"count_negative", "X|A|-1|", -1, "X", 'A', "GB2312", {}, 0, ""},
        {"count_bad_length", "X|A|3.x|", -1, "X", 'A', "GB2312", {}, 0, ""},
        {"count_empty", "X|A|.5|", -1, "X", 'A', "GB2312", {}, 0, ""},
        {"count_bar_alone", "X|A||", -1, "X", 'A', "GB2312", {}, 0, ""},
        {"count_too_big", "X|A|4294967297|", -1, "X", 'A', "GB2312", {}, 0, ""},
        {"length_too_big", "X|A|0.2147483648|", -1, "X", 'A', "GB2312", {}, 0, ""},
        {"length_largest", "X|A|0.2147483647|", 0, "X", 'A', "GB2312", {}, 2147483647, ""},
        {"nothing_at_all", "", -1, "", 0, "", {}, 0, "lost connection"},
    };
}

// One byte per read: no field is ever held whole before it is read, so the
// frame goes through the field-by-field reads instead of being taken in
// place from the stream's buffer.
int read_one_byte(int fd, void* buf, unsigned, int timeout, void* context) {
    // The size the stream asked for is ignored. A short read is legal for a stream, so the reader
    // has to come back for each further byte.
    return timed_read(fd, buf, 1, timeout, context);
}

class FrameReader : public ::testing::TestWithParam<FrameCase> {};

// Runs each case twice with the same expectations, so reading in place and reading field by field
// cannot drift apart. A change to one path must be matched in the other.
TEST_P(FrameReader, ReadsFieldsAsWritten) {
    const FrameCase& c = GetParam();
    for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "one byte per read" : "frame in one read");
    Wire w;
    // The read function has to be replaced before doGet takes the first byte, or the whole frame
    // could already be sitting in the stream's buffer.
    if (trickle) vstream_control(w.state.stream, VSTREAM_CTL_READ_FN, read_one_byte, VSTREAM_CTL_END);
    w.feed(c.bytes);
    // With the peer closed, a frame that lacks bytes meets the end of the connection at once
    // instead of waiting out the timeout. The empty case depends on this for its "lost connection"
    // reason.
    w.close_peer();
    XPSProtocol proto(&w.state);
    VornString_Base buffer;
    XPSRequest& req = *w.state.getXPSRequest();
    ASSERT_EQ(proto.doGet(req, buffer), c.result);
    EXPECT_STREQ(w.state.command.c_str(), c.command);
    // A frame that fails after its codec was read, such as "X|A|-1|", still leaves the letter and
    // charset in the state, so these are checked for failures as well.
    if (c.result == 0 || c.encoding) {
        EXPECT_EQ(w.state.encoding, c.encoding);
        EXPECT_STREQ(w.state.charset.c_str(), c.charset);
    }
    EXPECT_STREQ(w.state.reason.c_str(), c.reason);
    if (c.result == 0) {
        // The state keeps the frame's text exactly as it came, still encoded. Building the string
        // from the length keeps the comparison whole for the case with a NUL in its count field.
        EXPECT_EQ(std::string(w.state.requestText.c_str(), w.state.requestText.length()), c.bytes);
        ASSERT_EQ(req.messageCount(), static_cast<int>(c.messages.size()));
        for (size_t i = 0; i < c.messages.size(); ++i)
            EXPECT_EQ(std::string(req.getMessage(static_cast<int>(i)).c_str()), c.messages[i]) << i;
        // The state holds the count the header announced and the request holds the messages really
        // read. They agree here because these frames are complete; the huge-count test below shows
        // them apart.
        EXPECT_EQ(w.state.messageCount, static_cast<int>(c.messages.size()));
        EXPECT_EQ(w.state.contentLength, c.contentLength);
        // Nothing has called recv yet, so all of the announced content is still to be read.
        EXPECT_EQ(w.state.contentLeft, c.contentLength);
        EXPECT_EQ(w.state.contentLimited, 1);
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FrameReader, ::testing::ValuesIn(frame_cases()),
                         [](const ::testing::TestParamInfo<FrameCase>& i) {
                             // The case name becomes part of the test's name, so a new case needs
                             // a unique name made of letters, digits and underscores.
                             return std::string(i.param.name);
                         });

// Content follows the last message's bar directly and has no end mark of its own. The length 5 in
// "1.5" is all that separates "12345" from the lead "NEXT", so recv must take exactly that many
// bytes.
TEST(FrameReaderContent, ContentStaysForRecvAndNextFrameFollows) {
    Wire w;
    w.feed("LIST|B|1.5|" + b64("hi") + "|12345NEXT|A|0|");
    XPSProtocol proto(&w.state);
    VornString_Base buffer, content;
    XPSRequest& req = *w.state.getXPSRequest();
    ASSERT_EQ(proto.doGet(req, buffer), 0);
    EXPECT_EQ(req.recv(content, 5), 5);
    EXPECT_STREQ(content.c_str(), "12345");
    EXPECT_EQ(w.state.contentLeft, 0);
    w.state.resetChat();
    ASSERT_EQ(proto.doGet(*w.state.getXPSRequest(), buffer), 0);
    EXPECT_STREQ(w.state.command.c_str(), "NEXT");
}

// The four content bytes are never asked for. If resetChat left them in the stream, the next lead
// would read as "wxyzB" instead of "B".
TEST(FrameReaderContent, UnreadContentIsDrainedByReset) {
    Wire w;
    w.feed("A|A|0.4|wxyzB|A|0|");
    XPSProtocol proto(&w.state);
    VornString_Base buffer;
    ASSERT_EQ(proto.doGet(*w.state.getXPSRequest(), buffer), 0);
    w.state.resetChat();
    ASSERT_EQ(proto.doGet(*w.state.getXPSRequest(), buffer), 0);
    EXPECT_STREQ(w.state.command.c_str(), "B");
}

// A field must end within its 1023-character piece ('|' included): a longer
// one fails the frame and ends the conversation, so its remainder is never
// read as the next field.
TEST(FrameReaderPieces, FieldsEndWithinTheirPiece) {
    // These two lengths straddle the edge: 1022 characters and the bar fill a piece of 1023
    // exactly, while 1023 characters leave no room for the bar.
    const std::string whole(1022, 'a'), over(1023, 'b');
    struct Case {
        const char* name;
        std::string bytes;
        int result;
        int messages;
    } cases[] = {
        {"message_of_1022", "X|A|2|" + whole + "|z|", 0, 2},
        {"message_of_1023", "X|A|2|" + over + "|z|", -1, 0},
        {"lead_of_1023", over + "|A|0|", -1, 0},
        {"codec_of_1023", "X|" + over + ".A|0|", -1, 0},
        {"counts_of_1023", "X|A|" + std::string(1023, '1') + "|", -1, 0},
    };
    // The same limit is tried in each kind of field: message, lead, codec and counts. The failing
    // message case also expects zero messages, so a failed frame leaves none behind for a caller
    // to use.
    for (const Case& c : cases) {
        Wire w;
        w.feed(c.bytes);
        w.close_peer();
        XPSProtocol proto(&w.state);
        VornString_Base buffer;
        XPSRequest& req = *w.state.getXPSRequest();
        ASSERT_EQ(proto.doGet(req, buffer), c.result) << c.name;
        EXPECT_EQ(req.messageCount(), c.messages) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(std::string(req.getMessage(0).c_str()), whole) << c.name;
            EXPECT_EQ(w.state.quit, 0) << c.name;
        } else {
            EXPECT_STREQ(w.state.reason.c_str(), "field longer than 1022 characters") << c.name;
            // The quit flag matters as much as the result: without it, a caller could go on to
            // read the rest of the long field as a new frame.
            EXPECT_EQ(w.state.quit, 1) << c.name;
        }
    }
}

TEST(FrameReaderPieces, NulStaysInTheField) {
    Wire w;
    w.feed(std::string("X|A|2|ab\0cd|e|", 15));
    XPSProtocol proto(&w.state);
    VornString_Base buffer;
    XPSRequest& req = *w.state.getXPSRequest();
    ASSERT_EQ(proto.doGet(req, buffer), 0);
    const VornString_Base& m = req.getMessage(0);
    // Compared by data and length, since c_str() would show just "ab" and hide a lost tail.
    EXPECT_EQ(std::string(m.data(), static_cast<size_t>(m.length())), std::string("ab\0cd", 5));
    EXPECT_STREQ(req.getMessage(1).c_str(), "e");
}

// Bytes a caller has already taken from the stream are handed back through the buffer and count as
// the start of the frame. "LOOK" plus "UP|" gives the lead "LOOKUP", and the request text includes
// the four characters that did not come from this read.
TEST(FrameReaderPieces, ReadAheadBufferStartsTheLead) {
    Wire w;
    w.feed("UP|A|1|k|");
    XPSProtocol proto(&w.state);
    VornString_Base buffer("LOOK");
    XPSRequest& req = *w.state.getXPSRequest();
    ASSERT_EQ(proto.doGet(req, buffer), 0);
    EXPECT_STREQ(w.state.command.c_str(), "LOOKUP");
    EXPECT_STREQ(w.state.requestText.c_str(), "LOOKUP|A|1|k|");
    // This buffer ends beyond the lead, inside the codec field: "AB" is complete, and the "A" must
    // be joined with the "|0|" still to come from the wire.
    VornString_Base buffer2("AB|A");
    w.state.resetChat();
    w.feed("|0|");
    ASSERT_EQ(proto.doGet(*w.state.getXPSRequest(), buffer2), 0);
    EXPECT_STREQ(w.state.command.c_str(), "AB");
    EXPECT_EQ(w.state.encoding, 'A');
}

// Lifts the message cap for a test of the uncapped reader.
struct NoMessageLimit {
    // The limit is a global shared by all tests of the program, so the old value is kept and put
    // back by the destructor, which also runs when a failed ASSERT leaves the test early.
    int saved = var_xps_message_limit;
    NoMessageLimit() { var_xps_message_limit = 0; }
    ~NoMessageLimit() { var_xps_message_limit = saved; }
};

TEST(FrameReaderHostile, CountAboveTheLimitFailsTheFrame) {
    Wire w;
    // The frame is complete, with one bar for each of its 4097 messages, so the failure can come
    // from the limit alone and not from missing bytes.
    std::string frame = "X|A|4097|";
    for (int i = 0; i < 4097; i++) frame += "|";
    w.feed(frame);
    XPSProtocol proto(&w.state);
    VornString_Base buffer;
    XPSRequest& req = *w.state.getXPSRequest();
    ASSERT_EQ(DEF_XPS_MESSAGE_LIMIT, var_xps_message_limit);
    EXPECT_EQ(proto.doGet(req, buffer), -1);
    EXPECT_STREQ(w.state.reason.c_str(), "message count 4097 exceeds limit 4096");
    EXPECT_EQ(req.messageCount(), 0);  // not one message was made

    // The limit itself is still allowed: 4096 bars give 4096 messages.
    Wire ok;
    ok.feed("X|A|4096|" + std::string(4096, '|'));
    XPSProtocol proto2(&ok.state);
    VornString_Base buffer2;
    ASSERT_EQ(proto2.doGet(*ok.state.getXPSRequest(), buffer2), 0);
    EXPECT_EQ(ok.state.getXPSRequest()->messageCount(), 4096);
}

// Without the cap, a count of 10^9 with nothing behind it must not make the
// reader loop or allocate a billion messages: it stops once the connection
// has ended.
TEST(FrameReaderHostile, HugeCountOnEndedConnectionCostsNothing) {
    NoMessageLimit no_limit;
    Wire w;
    w.feed("X|A|1000000000|only|");
    w.close_peer();
    XPSProtocol proto(&w.state);
    VornString_Base buffer;
    XPSRequest& req = *w.state.getXPSRequest();
    // A frame cut short in its messages still returns 0. A caller has to look at chatError, or
    // compare the two counts, to learn that messages are missing.
    ASSERT_EQ(proto.doGet(req, buffer), 0);
    EXPECT_EQ(w.state.messageCount, 1000000000);
    EXPECT_EQ(req.messageCount(), 1);
    // The small capacity shows that storage grows with the messages that arrive and is not
    // reserved from the announced count.
    EXPECT_LE(req.messages.capacity(), 32u);
    EXPECT_EQ(w.state.chatError, CHAT_ERR_LOST);
}

// The peer stays open here, so the end of the connection cannot stop the reader; the first
// timed-out wait has to. The result is again 0, with the error left in chatError.
TEST(FrameReaderHostile, HugeCountOnSilentConnectionStopsAtTheTimeout) {
    NoMessageLimit no_limit;
    Wire w;
    w.feed("X|A|1000000000|");
    XPSProtocol proto(&w.state);
    VornString_Base buffer;
    XPSRequest& req = *w.state.getXPSRequest();
    ASSERT_EQ(proto.doGet(req, buffer), 0);  // after one 2-second wait, not 10^9 of them
    EXPECT_EQ(w.state.chatError, CHAT_ERR_TIMEOUT);
    EXPECT_EQ(req.messageCount(), 0);
}

TEST(FrameReaderHostile, EndlessFieldFailsTheFrame) {
    Wire w;
    // A lead without '|': its first piece fails the frame; nothing more is
    // read.
    w.feed(std::string(3000, 'z'));
    // The connection is still open, so what ends this read is the length of the first piece. The
    // 1023 characters of that piece remain in the request text, but none of them becomes a
    // command.
    XPSProtocol proto(&w.state);
    VornString_Base buffer;
    ASSERT_EQ(proto.doGet(*w.state.getXPSRequest(), buffer), -1);
    EXPECT_EQ(w.state.command.length(), 0);
    EXPECT_EQ(w.state.requestText.length(), 1023);
}

// Built-in commands are recognised from their first four characters.
struct QueryCase {
    const char* name;
    const char* bytes;
    XPS_COMMAND_FN handler;
    const char* next_command;  // lead of the frame read after it, or null
};

// queryRequest takes four characters and, if they name a built-in in upper or lower case, leaves
// the rest in the stream. From "QUITX|A|0|" the next call therefore reads the frame "X|A|0|", and
// from "XVER|A|0|" it reads "|A|0|", whose empty lead becomes "|".
TEST(QueryRequest, BuiltinsTakeTheFirstFourCharacters) {
    const QueryCase cases[] = {
        {"quit_with_trailing", "QUITX|A|0|", XPSServerCommands::doQUITCmd, "X"},
        {"xver_as_frame", "XVER|A|0|", XPSServerCommands::doXVERCmd, "|"},
        {"lower_case", "xcmpABC|A|0|", XPSServerCommands::doXCMPCmd, "ABC"},
    };
    for (const QueryCase& c : cases) {
        Wire w;
        w.feed(c.bytes);
        w.close_peer();
        XPSServerCommands cmds;
        XPSServerProtocol proto(&w.state, &cmds);
        VornString_Base name;
        XPS_COMMAND_FN handler = nullptr;
        ASSERT_EQ(proto.queryRequest(*w.state.getXPSRequest(), name, &handler), 0) << c.name;
        EXPECT_EQ(handler, c.handler) << c.name;
        EXPECT_EQ(w.state.requestText.length(), 4) << c.name;
        w.state.resetChat();
        // Cleared so that the handler of the first call cannot be mistaken for a result of the
        // second, which must report an ordinary command by its name and a null handler.
        handler = nullptr;
        ASSERT_EQ(proto.queryRequest(*w.state.getXPSRequest(), name, &handler), 0) << c.name;
        EXPECT_EQ(handler, nullptr) << c.name;
        EXPECT_STREQ(name.c_str(), c.next_command) << c.name;
    }
}

// A command table ends with a row whose name is null. The rows borrow built-in handlers just to
// have distinct pointers to compare.
TEST(CommandTables, LookupRules) {
    static const XPS_COMMAND own[] = {
        {"LIST", XPSServerCommands::doXCMPCmd, -1},
        {"SEND", XPSServerCommands::doXVERCmd, 0},
        {nullptr, nullptr, 0},
    };
    XPSServerCommands cmds(own);
    // Starts at a real row, so that a lookup that leaves it alone can be told from one that sets
    // it to null.
    const XPS_COMMAND* row = &own[1];
    EXPECT_EQ(cmds.queryXPSCommand("", &row), nullptr);
    EXPECT_EQ(row, &own[1]);  // untouched for an empty name
    // A built-in is found without having a row in the caller's table, so the row comes back null.
    // Code that uses the row must test it even when a handler was returned.
    EXPECT_EQ(cmds.queryXPSCommand("xcfg", &row), XPSServerCommands::doXCFGCmd);
    EXPECT_EQ(row, nullptr);
    EXPECT_EQ(cmds.queryXPSCommand("send", &row), XPSServerCommands::doXVERCmd);
    EXPECT_EQ(row, &own[1]);
    EXPECT_EQ(cmds.queryXPSCommand("NOPE", &row), nullptr);
    EXPECT_EQ(row, nullptr);
    // The whole name has to match: one character too many or too few finds nothing, unlike
    // queryRequest, which looks at four characters of the stream.
    EXPECT_EQ(XPSServerCommands::queryDefaultCommand("XCFGX"), nullptr);
    EXPECT_EQ(XPSServerCommands::queryDefaultCommand("XBL"), nullptr);
    // The near misses guard a comparison that ignores case: 0xd8 is 'X' (0x58) with the top bit
    // set, and must not be folded into it. The last name has the right four letters and one extra
    // byte.
    const struct {
        const char* name;
        XPS_COMMAND_FN handler;
    } builtin[] = {
        {"XCMP", XPSServerCommands::doXCMPCmd}, {"xver", XPSServerCommands::doXVERCmd},
        {"xBlD", XPSServerCommands::doXBLDCmd}, {"Xcfg", XPSServerCommands::doXCFGCmd},
        {"quit", XPSServerCommands::doQUITCmd}, {"QUIT", XPSServerCommands::doQUITCmd},
        {"LOOK", nullptr},  {"YVER", nullptr},  {"XVEX", nullptr},
        {"\xd8VER", nullptr}, {"xver\x01", nullptr},
    };
    for (const auto& b : builtin)
        EXPECT_EQ(XPSServerCommands::queryDefaultCommand(b.name), b.handler) << b.name;
}

}  // namespace
