// The frame writer: header forms, letter A switching to L, content rules,
// commit and flush.

#include "xps/xps_response.h"

#include <gtest/gtest.h>

#include <string>

#include "oster/coders.h"
#include "xps/xps_request.h"
#include "xps/xps_state.h"
#include "xps_wire.h"

namespace {

using namespace vorn;
using vorn_test::Wire;

// Expected texts come from the library's encoder, so these tests check where the writer applies
// URL encoding and not how each character is encoded.
std::string url(const char* s) {
    URLEncoder enc;
    VornString_Base out;
    enc.encode(VornString_Base(s), out);
    return out.c_str();
}

// With no message, lead text or content there is nothing to frame, so neither commit nor flush may
// produce a header or mark the response committed.
TEST(Writer, EmptyResponseWritesNothing) {
    Wire w;
    XPSResponse& r = *w.state.getXPSResponse();
    r.commit();
    r.flushBuffer();
    EXPECT_EQ(w.peer_read(), "");
    EXPECT_EQ(r.isCommitted(), 0);
}

TEST(Writer, FrameForms) {
    // The build step is a plain function pointer, so its lambdas cannot capture anything; each one
    // makes its own data. The writing and comparing is the same for all cases.
    struct Case {
        const char* name;
        void (*build)(XPSResponse&);
        std::string bytes;
    };
    // A frame is lead|charset.letter|count.length| and then the messages. The lead is the lead
    // text if one was set, else "+OK" for code 0 or the code's number. An empty message still
    // writes its bar, which keeps the count true.
    const Case cases[] = {
        {"one_message", [](XPSResponse& r) { r.reply(0, "%s", "1.0"); }, "+OK|GB2312.A|1.0|1.0|"},
        {"empty_text", [](XPSResponse& r) { r.reply(0, "%s", ""); }, "+OK|GB2312.A|1.0||"},
        {"error_code", [](XPSResponse& r) { r.reply(-7002, "%s", "too many errors"); },
         "-7002|GB2312.A|1.0|too many errors|"},
        {"text_cut_at_1023",
         [](XPSResponse& r) {
             static const std::string text(1500, 'x');
             // The formatted reply returns the number of characters kept, not the 1500 it was
             // given, so the cut is visible to the caller.
             EXPECT_EQ(r.reply(0, "%s", text.c_str()), 1023);
         },
         "+OK|GB2312.A|1.0|" + std::string(1023, 'x') + "|"},
        {"formatted", [](XPSResponse& r) { r.reply(-5, "%d-%s", 12, "ab"); },
         "-5|GB2312.A|1.0|12-ab|"},
        {"twelve_messages",
         [](XPSResponse& r) {
             for (int i = 0; i < 12; ++i) r.addMessage(VornString_Base(i % 2 ? "b" : "a"));
             r.commit();
         },
         "+OK|GB2312.A|12.0|a|b|a|b|a|b|a|b|a|b|a|b|"},
        {"bar_switches_to_l", [](XPSResponse& r) { r.reply(0, VornString_Base("a|b c")); },
         "+OK|GB2312.L|1.0|" + url("a|b c") + "|"},
        {"bar_with_b_stays_b",
         [](XPSResponse& r) {
             // Lower-case letters are accepted and written in upper case. Base64 turns "a|b" into
             // "YXxi", which has no bar, so this codec has no need for the switch to L that plain
             // A makes.
             r.setCharacterEncoding('b');
             r.reply(0, VornString_Base("a|b"));
         },
         "+OK|GB2312.B|1.0|YXxi|"},
        {"q_and_charset",
         [](XPSResponse& r) {
             r.setCharacterEncoding('q');
             EXPECT_EQ(r.encoding, 'q');
             r.setCharacterCharset(VornString_Base("UTF-8"));
             r.reply(0, VornString_Base("a=b"));
         },
         "+OK|UTF-8.Q|1.0|a=3Db|"},
        {"bad_letter_is_a",
         [](XPSResponse& r) {
             // An unknown letter is replaced when it is set, not when the frame is written, so the
             // field already reads 'A' here.
             r.setCharacterEncoding('x');
             EXPECT_EQ(r.encoding, 'A');
             r.reply(0, VornString_Base("v"));
         },
         "+OK|GB2312.A|1.0|v|"},
        {"lead_text_and_messages",
         [](XPSResponse& r) {
             r.leadText = "LIST";
             r.addMessage("x");
             r.addMessage("");
             r.commit();
         },
         "LIST|GB2312.A|2.0|x||"},
        {"lead_only",
         [](XPSResponse& r) {
             // Lead text alone makes the response non-empty: the frame goes out with a count of
             // zero.
             r.leadText = "XVER";
             r.commit();
         },
         "XVER|GB2312.A|0.0|"},
        // Long heads, in each place.
        {"long_lead_and_charset",
         [](XPSResponse& r) {
             r.leadText = std::string(200, 'L').c_str();
             r.setCharacterCharset(VornString_Base(std::string(150, 'c').c_str()));
             r.addMessage("m");
             r.commit();
         },
         std::string(200, 'L') + "|" + std::string(150, 'c') + ".A|1.0|m|"},
        {"lead_filling_the_head",
         [](XPSResponse& r) {
             // Lead, bar and charset come to 127 + 1 + 128 = 256 characters, before the letter and
             // the counts are added.
             r.leadText = std::string(127, 'L').c_str();
             r.setCharacterCharset(VornString_Base(std::string(128, 'c').c_str()));
             r.commit();
         },
         std::string(127, 'L') + "|" + std::string(128, 'c') + ".A|0.0|"},
        {"short_lead_long_charset",
         [](XPSResponse& r) {
             r.setCharacterCharset(VornString_Base(std::string(126, 'c').c_str()));
             // The smallest int, written as a subtraction because 2147483648 does not fit an int
             // literal. It gives an 11-character lead, sign included, ahead of the long charset.
             r.reply(-2147483647 - 1, "%s", "v");
         },
         "-2147483648|" + std::string(126, 'c') + ".A|1.0|v|"},
        {"parameter_map",
         [](XPSResponse& r) {
             Vorn_StringMap m;
             m[VornString_Base("a")] = VornString_Base("x y");
             // The map becomes one message of name=value text with the value URL-encoded. The
             // frame's letter stays A, so that encoding belongs to the message and not to the
             // codec.
             r.reply(0, m);
         },
         "+OK|GB2312.A|1.0|a=" + url("x y") + "|"},
        {"code_fixed_at_commit",
         [](XPSResponse& r) {
             // The reply commits the frame, so the header is already written when the code
             // changes, and the second commit adds nothing.
             r.reply(-7004, "%s", "unknown command");
             r.setErrorCode(0);
             r.commit();
         },
         "-7004|GB2312.A|1.0|unknown command|"},
        // Raw bytes still in the buffered writer commit the response: a
        // later reply must not append a frame header to them.
        {"raw_bytes_then_reply",
         [](XPSResponse& r) {
             r.sendBuffer("+OK", 3);
             EXPECT_EQ(r.isCommitted(), 1);
             r.reply(-3, "%s", "late");
             // The late reply is dropped whole: it writes no bytes and leaves the error code as it
             // was.
             EXPECT_EQ(r.errorCode, 0);
         },
         "+OK"},
    };
    for (const Case& c : cases) {
        Wire w;
        XPSResponse& r = *w.state.getXPSResponse();
        c.build(r);
        // A reply goes no further than the buffered writer, so the frame must be flushed before
        // the peer can read it.
        r.flushBuffer();
        EXPECT_EQ(w.peer_read(), c.bytes) << c.name;
    }
}

// Heads and messages of every length around the room a frame is gathered
// in on the stack: no byte lost, none out of order.
TEST(Writer, FramesOfEveryLengthAroundTheStackRoom) {
    for (int head = 120; head <= 320; ++head) {
        const std::string lead(static_cast<size_t>(head / 2), 'L');
        // The second half takes the odd character, so lead and charset always total exactly head:
        // 121 splits into 60 and 61.
        const std::string charset(static_cast<size_t>(head - head / 2), 'c');
        // Lengths of 0, 30, 60, 90 and 120 take turns as head grows, so the end of the room falls
        // in different parts of the frame: sometimes in the head, sometimes in a message.
        const std::string message(static_cast<size_t>((head % 5) * 30), 'm');
        Wire w;
        XPSResponse& r = *w.state.getXPSResponse();
        r.leadText = lead.c_str();
        r.setCharacterCharset(VornString_Base(charset.c_str()));
        r.addMessage(VornString_Base(message.c_str()));
        r.addMessage(VornString_Base("x"));
        r.commit();
        r.flushBuffer();
        EXPECT_EQ(w.peer_read(), lead + "|" + charset + ".A|2.0|" + message + "|x|") << head;
    }
}

TEST(Writer, NothingReachesThePeerBeforeAFlush) {
    Wire w;
    XPSResponse& r = *w.state.getXPSResponse();
    r.reply(0, "%s", "x");
    EXPECT_EQ(w.peer_read(50), "");
    r.flushBuffer();
    EXPECT_EQ(w.peer_read(), "+OK|GB2312.A|1.0|x|");
}

TEST(Writer, CommitOnFlush) {
    Wire w;
    XPSResponse& r = *w.state.getXPSResponse();
    r.addMessage("m");
    // The flag is on by default, which lets a handler add messages and flush without calling
    // commit itself.
    ASSERT_EQ(r.commitOnFlush, 1);
    r.flushBuffer();
    EXPECT_EQ(w.peer_read(), "+OK|GB2312.A|1.0|m|");

    w.state.resetChat();
    XPSResponse& s = *w.state.getXPSResponse();
    // With the flag off, a flush leaves uncommitted messages alone: the peer gets nothing, and the
    // response can still be reset.
    s.commitOnFlush = 0;
    s.addMessage("m");
    s.flushBuffer();
    EXPECT_EQ(w.peer_read(50), "");
    EXPECT_EQ(s.reset(), 1);  // not committed: messages dropped
    EXPECT_EQ(s.messages.size(), 0u);
    s.commit();
    EXPECT_EQ(w.peer_read(50), "");
}

// The response of the next exchange is the same object, restarted: nothing
// the last exchange set may show in its frame.
TEST(Writer, NextExchangeStartsFresh) {
    Wire w;
    XPSResponse& r = *w.state.getXPSResponse();
    r.leadText = "XLKP";
    r.setErrorCode(-7002);
    r.setCharacterEncoding('b');
    r.setCharacterCharset(VornString_Base("UTF-8"));
    // Set before the content is sent, because the first content commits the frame and fixes the
    // "2.3" in its header.
    r.setContentLength(3);
    r.addMessage("a");
    r.addMessage("b");
    EXPECT_EQ(r.sendContent("xyz", 3), 3);
    // The frame is committed by now, so this does not show in it; the setting is made so that the
    // check for "text/plain" after the reset means something.
    r.setContentType(VornString_Base("text/html"));
    r.flushBuffer();
    EXPECT_EQ(w.peer_read(), "XLKP|UTF-8.B|2.3|YQ==|Yg==|xyz");

    w.state.resetChat();
    // Each setting made above is looked at again here. A new field in the response that outlives
    // resetChat would leak from one exchange into the next, so it belongs in this list too.
    XPSResponse& s = *w.state.getXPSResponse();
    EXPECT_EQ(s.isCommitted(), 0);
    EXPECT_EQ(s.commitOnFlush, 1);
    EXPECT_EQ(s.contentLength, 0);
    EXPECT_STREQ(s.contentType.c_str(), "text/plain");
    EXPECT_EQ(s.writer.tellp(), 0);
    s.commit();  // still an empty response: nothing
    EXPECT_EQ(s.isCommitted(), 0);
    s.reply(0, "%s", "1.0");
    s.flushBuffer();
    EXPECT_EQ(w.peer_read(), "+OK|GB2312.A|1.0|1.0|");

    // The request side starts without the messages of the last frame.
    XPSRequest& q = *w.state.getXPSRequest();
    q.messages.push_back(XPSMessage(VornString_Base("k=v")));
    // Asking for the map makes the request derive data from its message, so the reset is tried on
    // a request that has been used and not merely filled.
    ASSERT_NE(q.getMessageParameterMap(0), nullptr);
    w.state.resetChat();
    EXPECT_EQ(w.state.getXPSRequest()->messageCount(), 0);
    EXPECT_EQ(w.state.getXPSRequest()->reader.tellp(), 0);
}

TEST(Writer, ContentRules) {
    Wire w;
    XPSResponse& r = *w.state.getXPSResponse();
    // Null data and a length of zero are refused without committing anything: the next call can
    // still choose the header.
    EXPECT_EQ(r.sendContent(nullptr, 3), -1);
    EXPECT_EQ(r.sendContent("x", 0), -1);
    // No length was set, so the first piece of content defines it. The header says "0.10", and
    // after these ten bytes there is no room for more.
    EXPECT_EQ(r.sendContent("0123456789", 10), 10);
    EXPECT_EQ(r.sendContent("x", 1), -1);  // beyond what the header announced
    // A committed response cannot be taken back: reset returns 0 and the frame goes out unchanged.
    EXPECT_EQ(r.reset(), 0);
    r.flushBuffer();
    EXPECT_EQ(w.peer_read(), "+OK|GB2312.A|0.10|0123456789");

    w.state.resetChat();
    XPSResponse& s = *w.state.getXPSResponse();
    s.setContentLength(-1);
    EXPECT_EQ(s.contentLength, 0);
    s.setContentLength(12);
    s.addMessage("m");
    // The announced 12 bytes may arrive in pieces: 6 here and 6 below bring contentLeft to zero,
    // after which even a formatted send is refused.
    EXPECT_EQ(s.sendContent("abcdef", 6), 6);
    s.setContentLength(99);  // content already counted: ignored
    EXPECT_EQ(s.sendContent(VornString_Base("ghijkl")), 6);
    EXPECT_EQ(s.contentLeft, 0);
    EXPECT_EQ(s.send("%s", "z"), -1);
    s.flushBuffer();
    EXPECT_EQ(w.peer_read(), "+OK|GB2312.A|1.12|m|abcdefghijkl");
}

TEST(Writer, LargeFrameGoesOutWhole) {
    Wire w;
    XPSResponse& r = *w.state.getXPSResponse();
    // At 10000 bytes the content exceeds the usual 4096-byte buffer, so the writer has to pass
    // some of it on before the final flush and still report the full count.
    std::string big(10000, 'q');
    r.setContentLength(static_cast<long>(big.size()));
    EXPECT_EQ(r.sendContent(big.data(), static_cast<long>(big.size())), 10000);
    r.flushBuffer();
    EXPECT_EQ(w.peer_read(), "+OK|GB2312.A|0.10000|" + big);
}

// The state lends its response a buffer of the usual size; a response made
// again, or one given another buffer size, still writes exactly its frame,
// and the other size is the one its buffered writer gets.
TEST(Writer, ResponsesOfOneStateOverManyExchanges) {
    Wire w;
    struct Step {
        const char* name;
        int recreate;    // initRequestResponse(1) first
        // The size is taken when the buffered writer is set up, so a later change would come too
        // late for the current exchange.
        int bufferSize;  // set before the first write (of a remade response); 0 leaves it
        std::string text;
    };
    const std::string big(5000, 'b');
    const Step steps[] = {
        {"first", 0, 0, "x"},         {"again", 0, 0, "yy"},
        {"remade", 1, 0, "zzz"},      {"small_buffer", 1, 16, "0123456789abcdefghij"},
        {"back_to_usual", 0, 0, "w"}, {"large", 0, 0, big},
        {"remade_large", 1, 0, big},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Remaking replaces the response object, so the reference below is fetched afterwards and
        // never carried over from an earlier step.
        if (step.recreate) w.state.initRequestResponse(1);
        XPSResponse& r = *w.state.getXPSResponse();
        if (step.bufferSize) r.bufferSize = step.bufferSize;
        r.addMessage(VornString_Base(step.text.c_str()));
        r.flushBuffer();
        ASSERT_NE(r.buffered, nullptr);
        // The step after the small buffer sets no size and expects 4096 again, so a special size
        // must not outlast its exchange. The small buffer itself is really exceeded: 17 header
        // characters, 20 of text and a bar make 38 bytes against 16.
        EXPECT_EQ(r.buffered->bufferSize(), step.bufferSize ? step.bufferSize : 4096);
        EXPECT_EQ(w.peer_read(), "+OK|GB2312.A|1.0|" + step.text + "|");
        // Without the reset the response would stay committed, and the next step's message would
        // not get a frame.
        w.state.resetChat();
    }
}

}  // namespace
