// Codec letters of XPS frames onto the base library's coders.
#include "xps/xps_converter.h"

#include "oster/coders.h"

namespace vorn {

int XPSConverter::isEnabledFor(char letter) {
    switch (letter) {
        case 'A':
        case 'a':
        case 'B':
        case 'b':
        case 'L':
        case 'l':
        case 'Q':
        case 'q':
            return 1;
        default:
            return 0;
    }
}

namespace {

// The coder letters both directions share; Base64, Url and QP are that
// direction's coders. False for any other letter, output untouched.
template <class Base64, class Url, class QP>
bool convertByLetter(char letter, const VornString_Base& input, VornString_Base& output) {
    switch (letter) {
        case 'B':
        case 'b':
            Base64().convert(input, output);
            return true;
        case 'L':
        case 'l':
            Url().convert(input, output);
            return true;
        case 'Q':
        case 'q':
            QP().convert(input, output);
            return true;
        default:
            return false;
    }
}

}  // namespace

const VornString_Base& XPSConverter::decode(char letter, const VornString_Base& input,
                                            VornString_Base& output) {
    if (input.empty()) {
        output.clear();
        return output;
    }
    if (convertByLetter<Base64Decoder, URLDecoder, QPDecoder>(letter, input, output)) return output;
    if (letter == 'U' || letter == 'u') return output;
    return input;
}

const VornString_Base& XPSConverter::encode(char letter, const VornString_Base& input,
                                            VornString_Base& output) {
    if (input.empty()) {
        output.clear();
        return output;
    }
    if (convertByLetter<Base64Encoder, URLEncoder, QPEncoder>(letter, input, output)) return output;
    return input;
}

}  // namespace vorn
