// File size limit and closing inherited descriptors.
//
// get/set_file_limit() read and change the file size resource limit (fatal
// on system refusal); closefrom() closes what a process inherited above the
// descriptors it keeps. Stateless; any process may call them.
#ifndef VORN_UTIL_FILE_LIMIT_H
#define VORN_UTIL_FILE_LIMIT_H

namespace vorn {

// The soft file size limit in bytes; unlimited, negative or larger values
// are reported as 2147483647.
long get_file_limit();

// Sets both the soft and the hard file size limit to `limit` bytes.
void set_file_limit(long limit);

// Closes every descriptor from `fd` up to, not including, the smaller of the
// open-file limit and 500. Returns 0, or -1 with errno EBADF for a negative
// `fd`. Descriptors at 500 and above are left alone. (Outside the namespace
// qualify the call as vorn::closefrom: glibc declares a closefrom of its own.)
int closefrom(int fd);

}  // namespace vorn

#endif
