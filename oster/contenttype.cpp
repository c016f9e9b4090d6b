// ContentType on GMime's header parser. GMime never fails a parse: for a
// value it cannot read it reports application/octet-stream. A media type
// that is malformed must come out empty here, so the type/subtype part is
// checked first, and only a well-formed one is handed to GMime.
#include "oster/contenttype.h"

#include <gmime/gmime.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "oster/gmime_support.h"

namespace vorn {

// Checks a media type's text before GMime sees it, then keeps type, subtype and parameters as
// members of its own, from which the text form is rebuilt. parse runs well_formed_media_type first
// and fills the members from GMime's result. Each ParameterList owns one heap block holding
// name/value pairs in order; set searches with find before appending, so a name has at most one
// entry whatever its case. For output, toString writes the base type and then the parameters, with
// append_value deciding on quotes.
struct ParameterList::Impl {
    std::vector<std::pair<std::string, std::string>> params;

    int find(const char* name) const {
        for (size_t i = 0; i < params.size(); ++i)
            if (strcasecmp(params[i].first.c_str(), name) == 0) return static_cast<int>(i);
        return -1;
    }
};

namespace {

// strchr also matches the terminating zero of its set, so without the test of c a zero byte would
// count as special.
bool is_tspecial(unsigned char c) { return c && strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }

// A zero byte fails c > 32, which is what stops token_length at the end of the text.
bool is_token_char(unsigned char c) { return c > 32 && c < 127 && !is_tspecial(c); }

// Skips blanks and (possibly nested) comments. False on an open comment.
bool skip_cfws(const char*& p) {
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
        if (*p != '(') return true;
        int depth = 0;
        // Starts on the '(' itself, so depth is 1 after the first round; "(a(b)c)" goes 1, 2, 1,
        // 0. A backslash steps onto the character it quotes, so "\)" closes nothing.
        do {
            if (*p == '\\' && p[1])
                ++p;
            else if (*p == '(')
                ++depth;
            else if (*p == ')')
                --depth;
            // Tested before stepping on, so p never moves beyond the terminating zero.
            if (!*p) return false;
            ++p;
        } while (depth > 0);
    }
}

size_t token_length(const char* p) {
    size_t n = 0;
    while (is_token_char(static_cast<unsigned char>(p[n]))) ++n;
    return n;
}

// True when text starts with a well-formed "type/subtype", followed by the
// end or by ';'.
bool well_formed_media_type(const char* p) {
    // For "text/plain; charset=x" the tokens are 4 and 5 characters long and the scan ends at ';',
    // giving true. "text" fails for want of a '/', "text/" for its empty second token, and
    // "text/plain x" at the 'x'.
    if (!skip_cfws(p)) return false;
    size_t n = token_length(p);
    if (n == 0) return false;
    p += n;
    if (!skip_cfws(p) || *p != '/') return false;
    ++p;
    if (!skip_cfws(p)) return false;
    n = token_length(p);
    if (n == 0) return false;
    p += n;
    if (!skip_cfws(p)) return false;
    // What follows the ';' is not looked at, so faulty parameters do not reject the type.
    return *p == '\0' || *p == ';';
}

bool needs_quotes(const std::string& v) {
    // A token has at least one character, so an empty value can only be written as "".
    if (v.empty()) return true;
    for (unsigned char c : v)
        if (!is_token_char(c)) return true;
    return false;
}

void append_value(VornString_Base& out, const std::string& v) {
    if (!needs_quotes(v)) {
        out.append(v.data(), static_cast<int32_t>(v.size()));
        return;
    }
    out.append('"');
    for (char c : v) {
        // The text form is one line: a line break cannot be part of it.
        if (c == '\r' || c == '\n') continue;
        // The value a"b comes out as "a\"b". Line breaks are not token characters, so a value
        // holding one always takes this quoted path, where they are dropped.
        if (c == '"' || c == '\\') out.append('\\');
        out.append(c);
    }
    out.append('"');
}

}  // namespace

// ParameterList

ParameterList::ParameterList() : m_impl(new Impl) {}

// Copies the entries, not the pointer: each destructor deletes its own block, and a shared one
// would be deleted twice.
ParameterList::ParameterList(const ParameterList& other) : m_impl(new Impl(*other.m_impl)) {}

ParameterList& ParameterList::operator=(const ParameterList& other) {
    if (this != &other) *m_impl = *other.m_impl;
    return *this;
}

ParameterList::~ParameterList() { delete m_impl; }

int ParameterList::get(const char* name, VornString_Base& value) const {
    int i = name ? m_impl->find(name) : -1;
    if (i < 0) {
        value.clear();
        return -1;
    }
    const std::string& v = m_impl->params[static_cast<size_t>(i)].second;
    value.set(v.data(), static_cast<int32_t>(v.size()));
    return 0;
}

int ParameterList::get(const VornString_Base& name, VornString_Base& value) const {
    return get(name.c_str(), value);
}

void ParameterList::set(const char* name, const char* value) {
    if (!name || !*name) return;
    if (!value) value = "";
    // An existing entry keeps its position and the spelling of its name; only the value changes.
    int i = m_impl->find(name);
    if (i >= 0)
        m_impl->params[static_cast<size_t>(i)].second = value;
    else
        m_impl->params.emplace_back(name, value);
}

void ParameterList::set(const VornString_Base& name, const VornString_Base& value) {
    if (name.length() == 0) return;
    // Built from pointer and length, so a zero byte inside the value is stored, whereas the const
    // char* overload ends at the first one. The lookup below still compares names only up to a
    // zero byte.
    std::string n(name.data(), static_cast<size_t>(name.length()));
    std::string v(value.data(), static_cast<size_t>(value.length()));
    int i = m_impl->find(n.c_str());
    if (i >= 0)
        m_impl->params[static_cast<size_t>(i)].second = v;
    else
        m_impl->params.emplace_back(n, v);
}

int ParameterList::remove(const char* name) {
    int i = name ? m_impl->find(name) : -1;
    if (i < 0) return -1;
    m_impl->params.erase(m_impl->params.begin() + i);
    return 0;
}

int ParameterList::size() const { return static_cast<int>(m_impl->params.size()); }

void ParameterList::toString(VornString_Base& out) const {
    out.clear();
    for (const auto& p : m_impl->params) {
        // Every entry brings its own leading separator, so ContentType::toString can append the
        // result straight to the base type.
        out.append("; ");
        out.append(p.first.data(), static_cast<int32_t>(p.first.size()));
        out.append('=');
        append_value(out, p.second);
    }
}

// ContentType

ContentType::ContentType() {}

ContentType::ContentType(const char* text) { parse(text); }

ContentType::ContentType(const VornString_Base& text) { parse(text.c_str()); }

// Takes both parts as given; well_formed_media_type is not applied here, nor in the setters.
ContentType::ContentType(const char* primaryType, const char* subType)
    : m_primary(primaryType), m_sub(subType) {}

ContentType::ContentType(const ContentType& other)
    : m_primary(other.m_primary), m_sub(other.m_sub), m_params(other.m_params) {}

ContentType& ContentType::operator=(const ContentType& other) {
    if (this != &other) {
        m_primary = other.m_primary;
        m_sub = other.m_sub;
        m_params = other.m_params;
    }
    return *this;
}

ContentType::~ContentType() {}

void ContentType::parse(const char* text) {
    // Only constructors call parse, so returning early leaves the type, subtype and parameters
    // empty.
    if (!text || !well_formed_media_type(text)) return;
    oster_gmime_init();
    GMimeContentType* ct = g_mime_content_type_parse(nullptr, text);
    if (!ct) return;
    m_primary.set(g_mime_content_type_get_media_type(ct));
    m_sub.set(g_mime_content_type_get_media_subtype(ct));
    GMimeParamList* list = g_mime_content_type_get_parameters(ct);
    int n = list ? g_mime_param_list_length(list) : 0;
    for (int i = 0; i < n; ++i) {
        GMimeParam* param = g_mime_param_list_get_parameter_at(list, i);
        const char* name = param ? g_mime_param_get_name(param) : nullptr;
        // Going through set turns a null value into an empty one and lets a later duplicate
        // replace an earlier entry.
        if (name) m_params.set(name, g_mime_param_get_value(param));
    }
    // The strings and the parameter list read above belong to ct, so it is released only after the
    // loop.
    g_object_unref(ct);
}

void ContentType::getBaseType(VornString_Base& out) const {
    out.clear();
    if (m_primary.length() == 0 || m_sub.length() == 0) return;
    out.append(m_primary).append('/').append(m_sub);
}

VornString_Base ContentType::getBaseType() const {
    VornString_Base out;
    getBaseType(out);
    return out;
}

void ContentType::getPrimaryType(VornString_Base& out) const { out = m_primary; }

void ContentType::getSubType(VornString_Base& out) const { out = m_sub; }

void ContentType::setPrimaryType(const char* type) { m_primary.set(type); }

void ContentType::setPrimaryType(const VornString_Base& type) { m_primary = type; }

void ContentType::setSubType(const char* subType) { m_sub.set(subType); }

void ContentType::setSubType(const VornString_Base& subType) { m_sub = subType; }

int ContentType::match(const ContentType& other) const {
    VornString_Base a, b;
    getBaseType(a);
    other.getBaseType(b);
    // Parameters play no part. The length test keeps two empty types from matching each other.
    return a.length() > 0 && a.equals(b.c_str(), b.length(), 1) ? 1 : 0;
}

int ContentType::match(const char* baseType) const {
    if (!baseType || !*baseType) return 0;
    // The argument is parsed like a header value, so parameters in it are ignored and malformed
    // text matches nothing.
    return match(ContentType(baseType));
}

void ContentType::toString(VornString_Base& out) const {
    getBaseType(out);
    // Without a base type the parameters are left out too, rather than giving text that starts
    // with "; ".
    if (out.length() == 0) return;
    VornString_Base params;
    m_params.toString(params);
    out.append(params);
}

VornString_Base ContentType::toString() const {
    VornString_Base out;
    toString(out);
    return out;
}

}  // namespace vorn
