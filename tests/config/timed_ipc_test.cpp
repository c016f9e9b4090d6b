// The I/O timeout of streams between local processes.
#include "config/timed_ipc.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "common/msg_regex.h"
#include "common/pipe_stream.h"
#include "config/mail_params.h"
#include "util/vstream.h"

using namespace vorn;

namespace {

TEST(TimedIpc, SetsTheStreamTimeout) {
    VSTREAM* stream = vorn_test::stream_over("");
    ASSERT_NE(nullptr, stream);
    var_ipc_timeout = 7;
    timed_ipc_setup(stream);
    EXPECT_EQ(7, stream->timeout);
    vstream_fclose(stream);
}

// A timeout of 0 is what a process has before it reads its parameters (the
// parameter itself is at least 1): the panic says so.
TEST(TimedIpcDeathTest, TimeoutBelowOnePanics) {
    struct {
        int timeout;
        const char* message;
    } cases[] = {
        {0,
         "timed_ipc_setup: bad ipc_timeout 0 (the parameter set is not read: call "
         "mail_params_init first)"},
        {-5, "timed_ipc_setup: bad ipc_timeout -5"},
    };
    for (auto& tc : cases) {
        VSTREAM* stream = vorn_test::stream_over("");
        ASSERT_NE(nullptr, stream);
        EXPECT_EXIT(
            {
                var_ipc_timeout = tc.timeout;
                timed_ipc_setup(stream);
            },
            testing::KilledBySignal(SIGABRT), vorn_test::msg_only(tc.message))
            << tc.timeout;
        vstream_fclose(stream);
    }
}

}  // namespace
