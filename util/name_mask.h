// NAME_MASK: mapping between flag words and names, for options such as
// "debug_peer_level" or service flags given as lists of words. The table is
// the caller's; str_name_mask returns a process-wide buffer (not thread-safe).
#ifndef VORN_UTIL_NAME_MASK_H
#define VORN_UTIL_NAME_MASK_H

namespace vorn {

struct NAME_MASK {
    const char* name;  // null ends the table
    int mask;
};

// ORs the masks of the words of names (split at ", \t\r\n", matched exactly
// and case-sensitively). An unknown word is fatal; context names the option
// in that message.
int name_mask(const char* context, const NAME_MASK* table, const char* names);

// The names of the table entries covering mask, in table order, separated by
// single blanks. Bits that no entry covers are a panic. The result is
// overwritten by the next call.
const char* str_name_mask(const char* context, const NAME_MASK* table, int mask);

}  // namespace vorn

#endif
