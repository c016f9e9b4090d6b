// Request deadlines installed on a stream whose own read and write functions
// use the stream's context: both must still receive that context.
#include "chat/chat_deadline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "chat_test_util.h"
#include "util/vstream.h"

using namespace vorn;

namespace {

// Backs a stream with memory: the read function hands out bytes of `in` from `pos`, the write
// function appends to `out`, and both find the Memory through the context pointer the stream
// passes them. The test sets up that pair, installs a deadline on top, does one read and one
// flushed write, then removes the deadline and checks that context and write function are the ones
// it had set.
struct Memory {
    std::string in;
    size_t pos = 0;
    std::string out;
};

int memory_read(int, void* buf, unsigned len, int, void* context) {
    Memory* m = static_cast<Memory*>(context);
    // Once `pos` reaches the end of `in` this is 0, and a return of 0 means end of input.
    size_t n = std::min<size_t>(len, m->in.size() - m->pos);
    memcpy(buf, m->in.data() + m->pos, n);
    m->pos += n;
    return static_cast<int>(n);
}

int memory_write(int, void* buf, unsigned len, int, void* context) {
    static_cast<Memory*>(context)->out.append(static_cast<const char*>(buf), len);
    return static_cast<int>(len);
}

TEST(ChatDeadline, StreamFunctionsKeepTheirContextWhileInstalled) {
    Memory m;
    m.in = "ping\n";
    VSTREAM* stream = vstream_fdopen(open("/dev/null", O_RDWR), O_RDWR);
    vstream_control(stream, VSTREAM_CTL_READ_FN, memory_read, VSTREAM_CTL_WRITE_FN, memory_write,
                    VSTREAM_CTL_CONTEXT, static_cast<void*>(&m), VSTREAM_CTL_DOUBLE,
                    VSTREAM_CTL_END);
    vorn_test::TestState state;
    state.stream = stream;
    ChatDeadline deadline;
    chat_deadline_install(state, deadline);
    EXPECT_EQ('p', VSTREAM_GETC(stream));
    vstream_fputs("pong\n", stream);
    EXPECT_EQ(0, vstream_fflush(stream));
    EXPECT_EQ("pong\n", m.out);
    chat_deadline_remove(state);
    EXPECT_EQ(static_cast<void*>(&m), stream->context);
    EXPECT_EQ(reinterpret_cast<void*>(memory_write), reinterpret_cast<void*>(stream->write_fn));
    state.stream = nullptr;
    vstream_fclose(stream);
}

}  // namespace
