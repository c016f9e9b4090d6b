// Test helper: a read stream over a pipe that holds the given text and then
// reports end of input. The text must fit the pipe buffer.
#ifndef VORN_TESTS_COMMON_PIPE_STREAM_H
#define VORN_TESTS_COMMON_PIPE_STREAM_H

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "util/vstream.h"

namespace vorn_test {

// The stream, or null when the pipe could not be made or filled.
inline vorn::VSTREAM* stream_over(const std::string& text) {
    int p[2];
    if (pipe(p) < 0) return nullptr;
    if (!text.empty() && write(p[1], text.data(), text.size()) != (ssize_t)text.size())
        return nullptr;
    close(p[1]);
    return vorn::vstream_fdopen(p[0], O_RDONLY);
}

}  // namespace vorn_test

#endif
