// XPSConverter: the codec letters of XPS frames (A plain, B Base64, L URL
// percent-encoding, Q quoted-printable, either case) mapped onto the base
// library's coders. Stateless; every call builds its coder for the occasion,
// so any thread may call it.
#ifndef VORN_XPS_XPS_CONVERTER_H
#define VORN_XPS_XPS_CONVERTER_H

#include "core/vornstring.h"

namespace vorn {

class XPSConverter {
  public:
    // 1 for A, B, L, Q in either case, else 0.
    static int isEnabledFor(char letter);
    // An enabled letter in upper case (the letters are ASCII, whatever the
    // locale).
    static char upper(char letter) {
        return letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter;
    }
    // The decoding of input by letter. An empty input empties output and
    // returns output. B, L, Q (either case) decode into output and return
    // output (a malformed input leaves what decoded before the fault); U
    // returns output unchanged; every other letter returns input itself.
    static const VornString_Base& decode(char letter, const VornString_Base& input,
                                         VornString_Base& output);
    // The same with the encoders; there is no U case, so every letter other
    // than B, L, Q returns input itself.
    static const VornString_Base& encode(char letter, const VornString_Base& input,
                                         VornString_Base& output);
};

}  // namespace vorn

#endif
