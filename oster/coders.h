// Coders: Base64 and quoted-printable (RFC 2045) and URL percent-encoding,
// each a Converter from one string into another. Encoded text never holds
// the character '|' (frames that end fields with '|' rely on this). Coders
// keep no state between calls; any thread may use its own coder objects.
#ifndef VORN_OSTER_CODERS_H
#define VORN_OSTER_CODERS_H

#include "core/vornstring.h"

namespace vorn {

// Common contract of every coder:
// - `output` is replaced by the result; `input` is not changed (the two may
//   be the same object);
// - an empty input gives an empty output and 0;
// - encoders return 0; decoders return 0 for well-formed input and -1 for
//   malformed input, in which case `output` holds the decoding of the input
//   up to the first fault (nothing is skipped silently);
// - when memory for the result cannot be had, -1 and `output` empty;
// - decoding an encoding gives the input back, for any bytes.
class Converter {
  public:
    virtual ~Converter();
    virtual int convert(const VornString_Base& input, VornString_Base& output) = 0;
};

// Base64 with lines of at most 76 characters ended by "\n" (no line end
// after the last line, so short input gives one bare line: "foobar" ->
// "Zm9vYmFy").
class Base64Encoder : public Converter {
  public:
    int convert(const VornString_Base& input, VornString_Base& output) override;
    int encode(const VornString_Base& input, VornString_Base& output) {
        return convert(input, output);
    }
};

// Accepts the Base64 alphabet, '=' padding and blanks, tabs, CR and LF
// (which are skipped). Malformed: any other character (decoding stops
// before it), text after the padding, a missing or excess padding, a
// dangling single character. Complete bytes before the fault are kept,
// including those of an unpadded final group.
class Base64Decoder : public Converter {
  public:
    int convert(const VornString_Base& input, VornString_Base& output) override;
    int decode(const VornString_Base& input, VornString_Base& output) {
        return convert(input, output);
    }
};

// Quoted-printable: printable ASCII stays; '=', '|', CR and every other byte
// become "=XX"; "\n" is a hard line break; a blank or tab before a line
// break or at the end is encoded; lines are at most 76 characters with "="
// soft breaks, none after the last line. Any bytes (CRLF included) decode
// back exactly.
class QPEncoder : public Converter {
  public:
    int convert(const VornString_Base& input, VornString_Base& output) override;
    int encode(const VornString_Base& input, VornString_Base& output) {
        return convert(input, output);
    }
};

// Decodes "=XX" (either case of hex digit), removes soft line breaks ("="
// before LF or CRLF, and a final "=" at the very end), and keeps every
// other byte as it is. Malformed: an "=" followed by anything else;
// decoding stops before that "=".
class QPDecoder : public Converter {
  public:
    int convert(const VornString_Base& input, VornString_Base& output) override;
    int decode(const VornString_Base& input, VornString_Base& output) {
        return convert(input, output);
    }
};

// Percent-encoding for form data: letters, digits and "-._~" stay, a blank
// becomes '+', every other byte "%XX" (upper-case hex).
class URLEncoder : public Converter {
  public:
    int convert(const VornString_Base& input, VornString_Base& output) override;
    int encode(const VornString_Base& input, VornString_Base& output) {
        return convert(input, output);
    }
};

// '+' becomes a blank, "%XX" (either case) the byte, every other byte stays.
// Malformed: a '%' not followed by two hex digits; decoding stops before it.
class URLDecoder : public Converter {
  public:
    int convert(const VornString_Base& input, VornString_Base& output) override;
    int decode(const VornString_Base& input, VornString_Base& output) {
        return convert(input, output);
    }
};

}  // namespace vorn

#endif  // VORN_OSTER_CODERS_H
