// The cidr table reader (dict_cidr_open) on an arbitrary file, then lookups
// of fixed addresses and of each line's own pattern. A result is always one
// of the file's values: non-empty, without blanks at its ends, its words
// found in the text; the same lookup twice answers the same.
// Input: the file's text.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/dict.h"
#include "config/dict_cidr.h"
#include "fuzz_support.h"

using namespace vorn;

namespace {

const std::string& table_path() { return vorn_fuzz::scratch_file("cidr"); }

void write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0)
        vorn_fuzz::fail("cannot write", path);
}

void check_lookup(DICT* dict, const std::string& text, const std::string& key) {
    const char* got = dict->lookup(dict, key.c_str());
    if (got == nullptr) return;
    std::string value(got);
    FUZZ_CHECK(!value.empty(), key);
    FUZZ_CHECK(!isspace((unsigned char)value.front()) && !isspace((unsigned char)value.back()),
               value);
    // Continuation lines join the text of several lines: every word of the
    // value is in the text.
    for (size_t b = 0; b < value.size();) {
        if (isspace((unsigned char)value[b])) {
            b++;
            continue;
        }
        size_t e = b;
        while (e < value.size() && !isspace((unsigned char)value[e])) e++;
        FUZZ_CHECK(text.find(value.substr(b, e - b)) != std::string::npos, value);
        b = e;
    }
    const char* again = dict->lookup(dict, key.c_str());
    FUZZ_CHECK(again != nullptr && value == again, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorn_fuzz::init_quiet();
    const std::string& path = table_path();
    write_file(path, data, size);
    DICT* dict = dict_cidr_open(path.c_str(), O_RDONLY, 0);
    FUZZ_CHECK(dict != nullptr, "open");
    std::string text(reinterpret_cast<const char*>(data), size);
    static const char* const fixed[] = {"0.0.0.0",         "127.0.0.1", "10.1.2.3", "192.168.1.1",
                                        "255.255.255.255", "1.2.3",     "",         "::1",
                                        "300.1.1.1"};
    for (const char* key : fixed) check_lookup(dict, text, key);
    // Each line's first word without its mask: the address a rule names.
    size_t start = 0;
    for (int lines = 0; start < text.size() && lines < 64; ++lines) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        size_t b = line.find_first_not_of(" \t");
        if (b != std::string::npos) {
            std::string word = line.substr(b, line.find_first_of(" \t/", b) - b);
            check_lookup(dict, text, word.c_str());
        }
        start = end + 1;
    }
    dict->close(dict);
    return 0;
}
