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

const VornString_Base& XPSConverter::decode(char letter, const VornString_Base& input,
                                            VornString_Base& output) {
    if (input.empty()) {
        output.clear();
        return output;
    }
    switch (letter) {
        case 'B':
        case 'b': {
            Base64Decoder coder;
            coder.decode(input, output);
            return output;
        }
        case 'L':
        case 'l': {
            URLDecoder coder;
            coder.decode(input, output);
            return output;
        }
        case 'Q':
        case 'q': {
            QPDecoder coder;
            coder.decode(input, output);
            return output;
        }
        case 'U':
        case 'u':
            return output;
        default:
            return input;
    }
}

const VornString_Base& XPSConverter::encode(char letter, const VornString_Base& input,
                                            VornString_Base& output) {
    if (input.empty()) {
        output.clear();
        return output;
    }
    switch (letter) {
        case 'B':
        case 'b': {
            Base64Encoder coder;
            coder.encode(input, output);
            return output;
        }
        case 'L':
        case 'l': {
            URLEncoder coder;
            coder.encode(input, output);
            return output;
        }
        case 'Q':
        case 'q': {
            QPEncoder coder;
            coder.encode(input, output);
            return output;
        }
        default:
            return input;
    }
}

}  // namespace vorn
