// The base library's coders on arbitrary bytes. Each decoder reads the raw
// input (0 or -1, never more output than a decoding can give); each
// encoder's output decodes back to exactly the input, holds no '|', and
// keeps within its line length; decoding in place gives what decoding into
// another string gives.
// Input: the bytes to decode and to encode.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "oster/coders.h"

using namespace vorn;

namespace {

std::string str(const VornString_Base& s) { return std::string(s.data(), s.length()); }

// Longest line of text, line ends ("\n", with or without a CR) not counted.
size_t longest_line(const std::string& text) {
    size_t longest = 0;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        size_t len = end - start;
        if (len > 0 && text[end - 1] == '\r') len--;
        if (len > longest) longest = len;
        start = end + 1;
    }
    return longest;
}

template <class Enc, class Dec>
void check_pair(const char* name, const VornString_Base& input, size_t line_limit) {
    Enc enc;
    Dec dec;
    VornString_Base raw, inplace(input);
    int r = dec.decode(input, raw);
    FUZZ_CHECK(r == 0 || r == -1, name);
    // No coder's decoding is longer than its input.
    FUZZ_CHECK(raw.length() <= input.length(), name);
    int r2 = dec.decode(inplace, inplace);
    FUZZ_CHECK(r2 == r && str(inplace) == str(raw), name);

    VornString_Base encoded, back;
    FUZZ_CHECK(enc.encode(input, encoded) == 0, name);
    const std::string e = str(encoded);
    FUZZ_CHECK(e.find('|') == std::string::npos, name);
    if (line_limit) FUZZ_CHECK(longest_line(e) <= line_limit, e.substr(0, 200));
    FUZZ_CHECK(dec.decode(encoded, back) == 0, std::string(name) + " " + e.substr(0, 200));
    FUZZ_CHECK(str(back) == str(input), std::string(name) + " " + e.substr(0, 200));
    if (input.length() == 0) FUZZ_CHECK(encoded.length() == 0, name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorn_fuzz::init_quiet();
    VornString_Base input(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
    check_pair<Base64Encoder, Base64Decoder>("base64", input, 76);
    check_pair<QPEncoder, QPDecoder>("qp", input, 76);
    check_pair<URLEncoder, URLDecoder>("url", input, 0);
    return 0;
}
