// cidr tables: "net/bits result" or "address result" lines, first match in
// file order. Syntax errors skip the rule with a warning; the table stays usable.
// Besides the rule list, an index holds for each prefix length in use a hash
// of the networks of that length, each with its earliest rule: a lookup
// probes at most 33 networks (the address masked to each length in use)
// whatever the number of rules, and the earliest rule among those that
// match is the first match in file order.
#include "config/dict_cidr.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include <unordered_map>

#include "config/dict_debug.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/readlline.h"
#include "util/stringops.h"
#include "util/vstream.h"
#include "util/vstring.h"

namespace vorn {

namespace {

struct DICT_CIDR_ENTRY {
    uint32_t net_bits;   // network byte order
    uint32_t mask_bits;  // network byte order
    char* value;
    DICT_CIDR_ENTRY* next;
};

struct CIDR_INDEX {
    struct Earliest {
        int32_t position;   // in file order
        const char* value;  // owned by the rule
    };
    std::unordered_map<uint32_t, Earliest> by_length[33];  // host-order network -> rule
    int lengths[33];                                       // the lengths in use
    int length_count = 0;
};

struct DICT_CIDR {
    DICT dict;
    DICT_CIDR_ENTRY* head;
    CIDR_INDEX* index;  // owned
};

int prefix_length(uint32_t mask_bits) { return __builtin_popcount(mask_bits); }

// Enters a rule at its file position; an earlier rule of the same network
// keeps the place.
void cidr_index_rule(CIDR_INDEX* index, const DICT_CIDR_ENTRY* entry, int32_t position) {
    const int len = prefix_length(entry->mask_bits);
    if (index->by_length[len].empty()) index->lengths[index->length_count++] = len;
    index->by_length[len].emplace(ntohl(entry->net_bits),
                                  CIDR_INDEX::Earliest{position, entry->value});
}

// Strict dotted quad: four decimal parts, each 0..255.
bool parse_dotted(const char* text, uint32_t* addr) {
    struct in_addr in;
    int parts = 0;
    for (const char* cp = text; *cp; cp++) {
        if (*cp == '.')
            parts++;
        else if (!isdigit((unsigned char)*cp))
            return false;
    }
    if (parts != 3 || inet_pton(AF_INET, text, &in) != 1) return false;
    *addr = in.s_addr;
    return true;
}

uint32_t mask_of(int bits) { return bits == 0 ? 0 : htonl(0xffffffffu << (32 - bits)); }

const char* dict_cidr_lookup(DICT* dict, const char* key) {
    DICT_CIDR* dict_cidr = (DICT_CIDR*)dict;
    if (msg_verbose) msg_info("dict_cidr_lookup: %s: %s", dict->name, key);
    uint32_t addr;
    if (!parse_dotted(key, &addr)) return nullptr;
    const uint32_t host = ntohl(addr);
    const CIDR_INDEX* index = dict_cidr->index;
    const CIDR_INDEX::Earliest* best = nullptr;
    for (int i = 0; i < index->length_count; i++) {
        const int len = index->lengths[i];
        const uint32_t net = len == 0 ? 0 : host & (0xffffffffu << (32 - len));
        auto it = index->by_length[len].find(net);
        if (it != index->by_length[len].end() && (!best || it->second.position < best->position))
            best = &it->second;
    }
    return best ? best->value : nullptr;
}

void dict_cidr_close(DICT* dict) {
    DICT_CIDR* dict_cidr = (DICT_CIDR*)dict;
    DICT_CIDR_ENTRY* next;
    for (DICT_CIDR_ENTRY* entry = dict_cidr->head; entry; entry = next) {
        next = entry->next;
        myfree(entry->value);
        myfree((char*)entry);
    }
    delete dict_cidr->index;
    dict_free(dict);
}

// One rule from one logical line, or null with a warning.
DICT_CIDR_ENTRY* dict_cidr_parse_rule(const char* mapname, int lineno, char* line) {
    char* p = line;
    while (*p && isspace((unsigned char)*p)) p++;
    char* pattern = p;
    while (*p && !isspace((unsigned char)*p)) p++;
    if (*p) *p++ = 0;
    while (*p && isspace((unsigned char)*p)) p++;
    char* value = p;
    trimblanks(value, 0)[0] = 0;

    if (*pattern == 0) {
        msg_warn("cidr map %s, line %d: no address pattern: skipping this rule", mapname, lineno);
        return nullptr;
    }
    if (*value == 0) {
        msg_warn("cidr map %s, line %d: no lookup result: skipping this rule", mapname, lineno);
        return nullptr;
    }

    uint32_t net;
    int bits;
    char* slash = strchr(pattern, '/');
    if (slash) {
        *slash = 0;
        const char* mask_text = slash + 1;
        if (!alldig(mask_text) || strlen(mask_text) > 2 || (bits = atoi(mask_text)) > 32 ||
            !parse_dotted(pattern, &net)) {
            msg_warn("cidr map %s, line %d: bad net/mask pattern: \"%s/%s\": skipping this rule",
                     mapname, lineno, pattern, mask_text);
            return nullptr;
        }
        uint32_t mask = mask_of(bits);
        if ((net & ~mask) != 0) {
            struct in_addr masked;
            masked.s_addr = net & mask;
            char buf[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &masked, buf, sizeof(buf));
            msg_warn(
                "cidr map %s, line %d: net/mask pattern \"%s/%s\" with non-null host "
                "portion: skipping this rule",
                mapname, lineno, pattern, mask_text);
            msg_warn("specify \"%s/%d\" if this is really what you want", buf, bits);
            return nullptr;
        }
    } else {
        if (!parse_dotted(pattern, &net)) {
            msg_warn("cidr map %s, line %d: bad address pattern: \"%s\": skipping this rule",
                     mapname, lineno, pattern);
            return nullptr;
        }
        bits = 32;
    }
    DICT_CIDR_ENTRY* entry = (DICT_CIDR_ENTRY*)mymalloc(sizeof(*entry));
    entry->net_bits = net;
    entry->mask_bits = mask_of(bits);
    entry->value = mystrdup(value);
    entry->next = nullptr;
    if (msg_verbose)
        msg_info("dict_cidr_open: %s: %lu/%d %s", mapname, (unsigned long)ntohl(net), bits, value);
    return entry;
}

}  // namespace

DICT* dict_cidr_open(const char* mapname, int open_flags, int dict_flags) {
    if ((open_flags & O_ACCMODE) != O_RDONLY)
        msg_fatal("%s:%s map requires O_RDONLY access mode", DICT_TYPE_CIDR, mapname);

    VSTREAM* map_fp = vstream_fopen(mapname, O_RDONLY, 0);
    if (map_fp == nullptr) msg_fatal("open %s: %m", mapname);

    DICT_CIDR* dict_cidr = (DICT_CIDR*)dict_alloc(DICT_TYPE_CIDR, mapname, sizeof(*dict_cidr));
    dict_cidr->dict.lookup = dict_cidr_lookup;
    dict_cidr->dict.close = dict_cidr_close;
    dict_cidr->dict.flags = (dict_flags & ~DICT_FLAG_FIXED) | DICT_FLAG_PATTERN;
    dict_cidr->head = nullptr;
    dict_cidr->index = new CIDR_INDEX;

    DICT_CIDR_ENTRY** tail = &dict_cidr->head;
    int32_t position = 0;
    VSTRING* line = vstring_alloc(100);
    int lineno = 0;
    while (readlline(line, map_fp, &lineno)) {
        DICT_CIDR_ENTRY* entry = dict_cidr_parse_rule(mapname, lineno, vstring_str(line));
        if (entry) {
            *tail = entry;
            tail = &entry->next;
            cidr_index_rule(dict_cidr->index, entry, position++);
        }
    }
    if (vstream_fclose(map_fp)) msg_fatal("cidr map %s: read error: %m", mapname);
    vstring_free(line);

    if (dict_flags & DICT_FLAG_DEBUG) return dict_debug(&dict_cidr->dict);
    return &dict_cidr->dict;
}

}  // namespace vorn
