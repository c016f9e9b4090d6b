// The form parser (FormParser) on arbitrary bytes: as a query string, as a
// form body read from a stream, and each URL-encoded character through
// readChar. Then a round trip: names and values cut from the input at NUL
// bytes, URL-encoded and joined as "name=value&...", parse back to exactly
// those names and values (a name repeated collects its values in order).
// Input: the bytes.
#include <map>
#include <string>
#include <vector>

#include "core/vornhashmap.h"
#include "core/vornstring.h"
#include "fuzz_support.h"
#include "oster/coders.h"
#include "oster/streams.h"
#include "servlet/form_parser.h"

using namespace vorn;

namespace {

std::string str(const VornString_Base& s) { return std::string(s.data(), s.length()); }

// An input stream over bytes.
class BytesInput : public InputStream {
  public:
    BytesInput(const uint8_t* d, size_t n) : data_(d), size_(n) {}
    int read() override { return pos_ < size_ ? data_[pos_++] : -1; }
    using InputStream::read;

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

using Model = std::map<std::string, std::vector<std::string>>;

Model model_of(Vorn_StringArrayMap& map) {
    Model out;
    for (Vorn_StringArrayMap::iterator it = map.begin(); it != map.end(); ++it) {
        std::vector<std::string>& values = out[str(it->first)];
        for (uint32_t i = 0; i < it->second.length(); ++i) values.push_back(str(it->second[i]));
    }
    return out;
}

void round_trip(const uint8_t* data, size_t size) {
    std::vector<std::string> items;
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            items.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    items.push_back(cur);
    URLEncoder enc;
    VornString_Base query, encoded;
    Model want;
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
        if (items[i].empty()) continue;  // a pair without a name is dropped
        if (query.length() > 0) query.append('&');
        enc.encode(VornString_Base(items[i].data(), static_cast<int32_t>(items[i].size())),
                   encoded);
        query.append(encoded);
        query.append('=');
        enc.encode(VornString_Base(items[i + 1].data(), static_cast<int32_t>(items[i + 1].size())),
                   encoded);
        query.append(encoded);
        want[items[i]].push_back(items[i + 1]);
    }
    FormParser parser;
    Vorn_StringArrayMap map;
    parser.parseQueryString(map, query, VornString_Base("UTF-8"));
    FUZZ_CHECK(model_of(map) == want, str(query).substr(0, 300));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorn_fuzz::init_quiet();
    const VornString_Base text(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
    {
        FormParser parser;
        Vorn_StringArrayMap map;
        parser.parseQueryString(map, text, VornString_Base("UTF-8"));
        // Decoding never makes text longer than what it decodes, except
        // "%uWXYZ" (six characters, at most three bytes).
        size_t total = 0;
        for (Vorn_StringArrayMap::iterator it = map.begin(); it != map.end(); ++it) {
            FUZZ_CHECK(it->first.length() > 0, "empty name kept");
            total += it->first.length();
            for (uint32_t i = 0; i < it->second.length(); ++i) total += it->second[i].length();
        }
        FUZZ_CHECK(total <= size, std::to_string(total));
    }
    {
        FormParser parser;
        Vorn_StringArrayMap map;
        BytesInput source(data, size);
        parser.parsePostData(map, source, VornString_Base("UTF-8"));
    }
    round_trip(data, size);
    return 0;
}
