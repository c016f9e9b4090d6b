#ifndef VORN_PROCESS_MAIL_FLOW_H
#define VORN_PROCESS_MAIL_FLOW_H

// Flow-control tokens: one zero byte per token on the pipe that the master
// hands to every service process as descriptors 3 (read) and 4 (write).
// Service processes only; the pipe itself is created by the master.

namespace vorn {

// Takes count tokens from descriptor 3. Returns count, or -1 when the pipe
// ran dry or failed. count < 1 is a panic; descriptor 4 not open is fatal.
int mail_flow_get(int count);

// Puts count tokens into descriptor 4. Returns count, or -1 on a failed
// write. count < 1 is a panic.
int mail_flow_put(int count);

// Returns the number of tokens waiting on descriptor 3, or -1 (warning).
int mail_flow_count();

}  // namespace vorn

#endif
