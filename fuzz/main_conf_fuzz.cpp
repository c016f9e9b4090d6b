// The main.conf reader on arbitrary text: dict_load_fp into a table, then
// dict_eval of every value (plain and recursive), and the pieces it is
// built from, split_nameval and mac_parse, on every line. A syntax error
// ends the input as the fatal error it is; only crashes, sanitizer reports
// and failed checks count.
// Input: one control byte (see piece_of), then the file's text.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "config/dict.h"
#include "fuzz_support.h"
#include "util/mac_parse.h"
#include "util/stringops.h"

using namespace vorn;

namespace {

const char* const TABLE = "fuzz";

struct Pieces {
    size_t chars = 0;
    int calls = 0;
    bool after_error = false;
};

int count_piece(int type, VSTRING* buf, char* context) {
    Pieces* p = reinterpret_cast<Pieces*>(context);
    FUZZ_CHECK(type == MAC_PARSE_LITERAL || type == MAC_PARSE_VARNAME, std::to_string(type));
    FUZZ_CHECK(VSTRING_LEN(buf) > 0, "empty piece");
    p->chars += VSTRING_LEN(buf);
    p->calls++;
    return 0;
}

void check_line(const std::string& line) {
    // mac_parse: non-empty pieces drawn from the text.
    Pieces p;
    int status = mac_parse(line.c_str(), count_piece, reinterpret_cast<char*>(&p));
    FUZZ_CHECK((status & ~MAC_PARSE_ERROR) == 0, std::to_string(status));
    FUZZ_CHECK(p.chars <= strlen(line.c_str()), line);

    // split_nameval: on success both point into the line, the name is one
    // word without '=' (empty when the text starts with '='), and neither
    // has blanks at its ends.
    std::vector<char> buf(line.c_str(), line.c_str() + strlen(line.c_str()) + 1);
    char* name = nullptr;
    char* value = nullptr;
    const char* err = split_nameval(buf.data(), &name, &value);
    if (err == nullptr) {
        FUZZ_CHECK(name >= buf.data() && name < buf.data() + buf.size(), line);
        FUZZ_CHECK(value >= buf.data() && value < buf.data() + buf.size(), line);
        FUZZ_CHECK(strchr(name, '=') == nullptr, line);
        for (const char* c = name; *c; ++c) FUZZ_CHECK(!isspace((unsigned char)*c), line);
        size_t vl = strlen(value);
        FUZZ_CHECK(vl == 0 || (!isspace((unsigned char)value[0]) &&
                               !isspace((unsigned char)value[vl - 1])),
                   line);
    } else {
        FUZZ_CHECK(strcmp(err, "missing attribute name") == 0 ||
                       strcmp(err, "missing '=' after attribute name") == 0,
                   err);
    }
}

struct Load {
    VSTREAM* fp;
    void operator()() { dict_load_fp(TABLE, fp); }
};

// How a recursive expansion of text would go: the deepest nesting (the
// outermost call is 1) and the lookups made, stopping once either passes
// its bound. Expansions that would be fatal are not run: each leaves the
// buffers of a hundred levels behind, as the exiting process would, and the
// run's memory would grow without end. Expansions that fan out (a value
// naming another several times, level after level) are not run either:
// their cost grows exponentially with the nesting, as configured.
struct Nesting {
    int level;
    int* deepest;
    int* lookups;
};

int nesting_action(int type, VSTRING* buf, char* context) {
    Nesting* n = reinterpret_cast<Nesting*>(context);
    if (type != MAC_PARSE_VARNAME) return 0;
    if (*n->deepest > 100 || ++*n->lookups > 2000) return MAC_PARSE_ERROR;
    if (const char* v = dict_lookup(TABLE, vstring_str(buf))) {
        const std::string copy(v);
        Nesting inner{n->level + 1, n->deepest, n->lookups};
        if (inner.level > *n->deepest) *n->deepest = inner.level;
        mac_parse(copy.c_str(), nesting_action, reinterpret_cast<char*>(&inner));
    }
    return 0;
}

bool expansion_bounded(const std::string& text) {
    int deepest = 1, lookups = 0;
    Nesting top{1, &deepest, &lookups};
    mac_parse(text.c_str(), nesting_action, reinterpret_cast<char*>(&top));
    return deepest <= 100 && lookups <= 2000;
}

struct Eval {
    std::string text;
    int recursive;
    void operator()() {
        const char* out = dict_eval(TABLE, text.c_str(), recursive);
        // Text without a reference comes back as it was.
        if (strchr(text.c_str(), '$') == nullptr) FUZZ_CHECK(strcmp(out, text.c_str()) == 0, text);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorn_fuzz::init_quiet();
    if (size < 1) return 0;
    vorn_fuzz::MemStream m;
    m.piece = vorn_fuzz::piece_of(data[0]);
    m.data = data + 1;
    m.size = size - 1;
    Load load{vorn_fuzz::mem_stream_open(&m)};
    vorn_fuzz::run_guarded(load);
    vstream_fclose(load.fp);

    // Every value of the table (the names come from the lines; the loaded
    // table has no sequence operation), expanded both ways.
    std::vector<std::string> values;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        std::vector<char> buf(line.c_str(), line.c_str() + strlen(line.c_str()) + 1);
        char *name, *value;
        if (dict_handle(TABLE) != nullptr && split_nameval(buf.data(), &name, &value) == nullptr)
            if (const char* v = dict_lookup(TABLE, name)) values.push_back(v);
        start = end + 1;
    }
    for (const std::string& v : values) {
        for (int recursive = 0; recursive < 2; ++recursive) {
            if (recursive && !expansion_bounded(v)) continue;
            Eval eval{v, recursive};
            vorn_fuzz::run_guarded(eval);
        }
    }

    // Line by line, as the readers see them (NUL ends a line's text).
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        check_line(text.substr(start, end - start));
        start = end + 1;
    }
    if (dict_handle(TABLE) != nullptr) dict_unregister(TABLE);
    return 0;
}
