// attr_scan0 on arbitrary bytes from a local peer: requests one after the
// other, each read either into named number/string/long targets (then the
// rest into a hash table) or wholly into a hash table, with the flags the
// input chooses. What was read, printed again with attr_print0, must scan
// back to the same values.
// Input: a control byte (see piece_of), a byte choosing flags and form,
// then the bytes of the peer.
#include <cstring>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "util/attr.h"
#include "util/htable.h"
#include "util/mymalloc.h"
#include "util/vstring.h"

using namespace vorn;

namespace {

using Pairs = std::map<std::string, std::string>;

Pairs pairs_of(HTABLE* table) {
    Pairs out;
    HTABLE_INFO** list = htable_list(table);
    for (HTABLE_INFO** ht = list; *ht; ++ht) out[(*ht)->key] = (*ht)->value;
    myfree(reinterpret_cast<char*>(list));
    return out;
}

struct Named {
    unsigned num = 0;
    unsigned long lng = 0;
    VSTRING* str = vstring_alloc(10);
    HTABLE* rest = htable_create(13);
    ~Named() {
        vstring_free(str);
        htable_free(rest, myfree);
    }
};

int scan_named(VSTREAM* fp, int flags, Named& n) {
    return attr_scan0(fp, flags, ATTR_TYPE_NUM, "count", &n.num, ATTR_TYPE_STR, "name", n.str,
                      ATTR_TYPE_LONG, "size", &n.lng, ATTR_TYPE_HASH, n.rest, ATTR_TYPE_END);
}

// Prints what a scan stored and scans it again with the same form.
void check_named(const Named& got, int stored) {
    vorn_fuzz::MemStream w;
    VSTREAM* out = vorn_fuzz::mem_stream_open(&w);
    attr_print0(out, ATTR_FLAG_NONE, ATTR_TYPE_NUM, "count", got.num, ATTR_TYPE_STR, "name",
                vstring_str(got.str), ATTR_TYPE_LONG, "size", got.lng, ATTR_TYPE_HASH, got.rest,
                ATTR_TYPE_END);
    vstream_fclose(out);
    vorn_fuzz::MemStream r;
    r.data = reinterpret_cast<const uint8_t*>(w.out.data());
    r.size = w.out.size();
    VSTREAM* in = vorn_fuzz::mem_stream_open(&r);
    Named again;
    int n = scan_named(in, ATTR_FLAG_STRICT, again);
    vstream_fclose(in);
    FUZZ_CHECK(n == 3 + got.rest->used, std::to_string(n) + " of " + std::to_string(stored));
    FUZZ_CHECK(again.num == got.num && again.lng == got.lng, "numbers");
    FUZZ_CHECK(strcmp(vstring_str(again.str), vstring_str(got.str)) == 0, vstring_str(got.str));
    FUZZ_CHECK(pairs_of(again.rest) == pairs_of(got.rest), "hash");
}

void check_hash(HTABLE* got) {
    vorn_fuzz::MemStream w;
    VSTREAM* out = vorn_fuzz::mem_stream_open(&w);
    attr_print0(out, ATTR_FLAG_NONE, ATTR_TYPE_HASH, got, ATTR_TYPE_END);
    vstream_fclose(out);
    vorn_fuzz::MemStream r;
    r.data = reinterpret_cast<const uint8_t*>(w.out.data());
    r.size = w.out.size();
    VSTREAM* in = vorn_fuzz::mem_stream_open(&r);
    HTABLE* again = htable_create(13);
    int n = attr_scan0(in, ATTR_FLAG_NONE, ATTR_TYPE_HASH, again, ATTR_TYPE_END);
    vstream_fclose(in);
    FUZZ_CHECK(n == got->used, std::to_string(n));
    FUZZ_CHECK(pairs_of(again) == pairs_of(got), "hash");
    htable_free(again, myfree);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorn_fuzz::init_quiet();
    if (size < 2) return 0;
    vorn_fuzz::MemStream m;
    m.piece = vorn_fuzz::piece_of(data[0]);
    const int flags = data[1] & (ATTR_FLAG_MISSING | ATTR_FLAG_EXTRA);
    const bool named = (data[1] & 0x10) == 0;
    m.data = data + 2;
    m.size = size - 2;
    VSTREAM* stream = vorn_fuzz::mem_stream_open(&m);
    for (int request = 0; request < 16; ++request) {
        int n;
        if (named) {
            Named got;
            n = scan_named(stream, flags, got);
            FUZZ_CHECK(n >= -1, std::to_string(n));
            FUZZ_CHECK(got.rest->used <= ATTR_HASH_LIMIT, std::to_string(got.rest->used));
            // A complete scan that stored all three named values.
            if (n >= 3 && n == 3 + got.rest->used) check_named(got, n);
        } else {
            HTABLE* table = htable_create(13);
            n = attr_scan0(stream, flags, ATTR_TYPE_HASH, table, ATTR_TYPE_END);
            FUZZ_CHECK(n >= -1, std::to_string(n));
            FUZZ_CHECK(table->used <= ATTR_HASH_LIMIT, std::to_string(table->used));
            if (n >= 0) check_hash(table);
            htable_free(table, myfree);
        }
        if (n < 0 || m.pos == m.size) break;
    }
    vstream_fclose(stream);
    return 0;
}
