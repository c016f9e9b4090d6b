// letterkit: prints the subject, sender and plain-text body of a stored
// message, and carries three worked examples of the base library's MIME
// classes (compose, read, change). Single-threaded; writes only to stdout.
// The routines are built into the program and into its tests.
#ifndef VORN_LETTERKIT_LETTERKIT_H
#define VORN_LETTERKIT_LETTERKIT_H

#include <cstdint>

#include "core/vornstring.h"

namespace vorn {

// Empties text, then loads into it the file named by path: exactly the
// bytes that could be read (a directory, a missing or unreadable path, or an
// empty path give an empty text).
void loademailfile(const VornString_Base& path, VornString_Base& text);

// Composes a sample message (subject, GBK sender name, six recipients of
// three kinds, X-Mailer, plain and HTML bodies, four attachments, four
// related parts) and stores its text in `text`, so it can be read back.
void createMessage(VornString_Base& text);

// Prints, from the message in the n bytes at data: Subject, From, the To
// list (twice), X-Priority, the plain and HTML bodies; then exercises the
// date, attachment and related-part queries without printing them.
void parseMessage(const char* data, int32_t n);

// Clears both bodies and removes attachments and related parts from the
// message in text, and stores the changed message back into text.
void modifyMessage(VornString_Base& text);

// The entry point: letterkit <file>.
int letterkit_main(int argc, char** argv);

}  // namespace vorn

#endif  // VORN_LETTERKIT_LETTERKIT_H
