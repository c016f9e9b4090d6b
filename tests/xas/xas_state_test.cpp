// The packet header and the lifetime of the XAS session objects.

#include "xas/xas_state.h"

#include <gtest/gtest.h>

#include <string>

#include "xas_wire.h"

namespace {

using namespace vorn;
using vorn_test::pk;
using vorn_test::XasWire;

// The cases give each length byte a value of its own: 66051 is 1 * 65536 + 2 * 256 + 3, so swapped
// bytes would show, and 4092 is 15 * 256 + 252. The largest length sets all 24 bits.
TEST(XaspHeader, LengthIsTwentyFourBitsMostSignificantFirst) {
    struct Case {
        int length;
        unsigned char b1, b2, b3;
    } cases[] = {{0, 0, 0, 0},
                 {1, 0, 0, 1},
                 {66051, 1, 2, 3},
                 {4092, 0, 0x0F, 0xFC},
                 {XASP_MAX_LENGTH, 0xFF, 0xFF, 0xFF}};
    for (const Case& c : cases) {
        unsigned char h[4];
        xasp_put_header(h, XASP_DATA, c.length);
        EXPECT_EQ('D', h[0]);
        EXPECT_EQ(c.b1, h[1]) << c.length;
        EXPECT_EQ(c.b2, h[2]) << c.length;
        EXPECT_EQ(c.b3, h[3]) << c.length;
        EXPECT_EQ(c.length, xasp_get_length(h));
        // The test's own packet builder agrees byte for byte.
        EXPECT_EQ(pk('D', std::string(static_cast<size_t>(c.length), 'x')).substr(0, 4),
                  std::string(reinterpret_cast<char*>(h), 4));
    }
}

// The request, the response, and the streams inside their reader and writer each hold a pointer
// back to the state. If one of them pointed elsewhere, its input or output would miss this
// connection.
TEST(XASState, InitCreatesObjectsOnceAndBindsThemToTheState) {
    XasWire w;
    XASState& st = w.state;
    ASSERT_EQ(CHAT_INIT_DONE, st.initStatus);
    ASSERT_NE(nullptr, st.request);
    ASSERT_NE(nullptr, st.response);
    EXPECT_EQ(&st, st.request->owner);
    EXPECT_EQ(&st, st.request->state);
    EXPECT_EQ(&st, st.request->reader.in.state);
    EXPECT_EQ(&st, st.response->owner);
    EXPECT_EQ(&st, st.response->writer.out.state);
    EXPECT_STREQ("text/plain", st.response->contentType.c_str());
    EXPECT_EQ(4096, st.response->bufferSize);
    EXPECT_EQ(st.request, st.getRequest());
    EXPECT_EQ(st.response, st.getResponse());
    EXPECT_EQ(vstream_fileno(st.stream), st.logFd());

    // A second initState changes nothing: the objects stay.
    XASRequest* req = st.request;
    st.request->reader.close();
    st.initState(st.stream, "other");
    EXPECT_EQ(req, st.request);
    // The name passed to the second call, "other", is ignored as well.
    EXPECT_STREQ("test", st.service);
}

TEST(XASState, EveryExchangeGetsFreshObjects) {
    XasWire w;
    XASState& st = w.state;
    // Marks on the old objects: the allocator may hand out the same
    // addresses again, so pointers alone would prove nothing.
    st.getXASRequest()->reader.close();
    st.getXASResponse()->contentType = "marked";
    st.quit = 1;
    // The reset replaces both objects and clears quit, so a quit asked for in one exchange does
    // not end the next.
    st.resetChat();
    ASSERT_NE(nullptr, st.request);
    ASSERT_NE(nullptr, st.response);
    // An open reader and the default content type show that neither mark was carried over.
    EXPECT_EQ(1, st.request->reader.ready());
    EXPECT_STREQ("text/plain", st.response->contentType.c_str());
    EXPECT_EQ(0, st.quit);
}

// This state has no stream and initState was not called, so the log descriptor is -1 and the
// objects come into being on first use. Asking for the request creates the response too, and the
// later getter returns that one instead of making another.
TEST(XASState, ObjectsAreCreatedWhenMissing) {
    XASState st;
    EXPECT_EQ(-1, st.logFd());
    EXPECT_EQ(nullptr, st.request);
    XASRequest* req = st.getXASRequest();
    ASSERT_NE(nullptr, req);
    EXPECT_EQ(req, st.request);
    ASSERT_NE(nullptr, st.response);  // initRequestResponse(0) made both
    EXPECT_EQ(st.response, st.getXASResponse());
}

// The same state is reset twice. In mode 4 the first reset must leave the request and the service
// name in place, so that the second, in mode 0, has something to release. It also nulls the
// pointers, so later code can see that the objects are gone.
TEST(XASState, ResetStateReleasesUnlessModeFour) {
    XasWire w;
    XASState& st = w.state;
    st.stateMode = 4;
    st.resetState();
    EXPECT_NE(nullptr, st.request);
    EXPECT_NE(nullptr, st.service);
    st.stateMode = 0;
    st.resetState();
    EXPECT_EQ(nullptr, st.request);
    EXPECT_EQ(nullptr, st.response);
    EXPECT_EQ(nullptr, st.service);
    EXPECT_EQ(0, st.initStatus);  // may be bound to a new connection
}

}  // namespace
