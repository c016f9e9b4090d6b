// MIME classes on GMime 3. The message keeps its GMime tree; reading walks
// it, changing it sorts the tree's parts into bodies, related parts and
// attachments and assembles a fresh canonical tree from them.
#include "oster/mime.h"

#include <gio/gio.h>
#include <gmime/gmime.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "oster/gmime_support.h"

namespace vorn {

// Message text is parsed into a GMime message held by MimeMessage::Impl; readers hand out headers
// and decoded part bytes as UTF-8, and writers encode text back to a wire charset. The body and
// attachment methods first call sort(), which fills borrowed pointers to the tree's pieces. A
// change passes those pieces plus the new part to assemble(), then calls attachTopLevel() so that
// the inherited body-part view follows the new root. assemble() ends by dropping the sort, which
// deletes the part views handed out earlier. A MimeObjectHandle is the cell through which part and
// header methods share one GMime object.
struct MimeObjectHandle {
    GMimeObject* object = nullptr;  // holds a reference when non-null
};

namespace {

// Parts nested deeper than this are not looked at: a hostile message must
// not run the walk out of stack.
const int kMaxDepth = 64;

// Offsets of the lines the parser found where a header field should start
// and could not read as one; collected only while this thread parses.
thread_local std::vector<gint64>* t_badHeaderLines = nullptr;

// GMime calls this during the parse, on the parsing thread, so the thread-local vector is the one
// parseOnce set up. Outside parseOnce the pointer is null and warnings are ignored, for instance
// those from an address list parsed with the same options.
void onParserWarning(gint64 offset, GMimeParserWarning code, const gchar*, gpointer) {
    if (code == GMIME_CRIT_INVALID_HEADER_NAME && offset >= 0 && t_badHeaderLines)
        t_badHeaderLines->push_back(offset);
}

// Shared by every message: headers keep a pointer to the options they were
// parsed with, so the options live as long as the process.
GMimeParserOptions* parserOptions() {
    static GMimeParserOptions* options = nullptr;
    static std::once_flag once;
    // Concurrent first callers wait here until the options are complete. The library is
    // initialised before its first object is made, which is why the constructors of MimeMessage
    // call this function without using its result.
    std::call_once(once, [] {
        oster_gmime_init();
        options = g_mime_parser_options_new();
        // Raw 8-bit header text: UTF-8 first, then the Chinese superset,
        // then Latin-1, which accepts anything.
        const char* fallback[] = {"UTF-8", "GB18030", "ISO-8859-1", nullptr};
        g_mime_parser_options_set_fallback_charsets(options, fallback);
        g_mime_parser_options_set_warning_callback(options, onParserWarning, nullptr);
    });
    return options;
}

// Returns a message the caller must unref, or null when the parser gives none. badLines ends up
// with the offsets of this run alone, counted from the start of data.
GMimeMessage* parseOnce(const char* data, size_t n, std::vector<gint64>& badLines) {
    badLines.clear();
    GMimeParserOptions* options = parserOptions();
    // The memory stream takes a copy of the bytes, so the message may outlive data.
    // parseMessageText depends on this when it goes on to change its text buffer.
    GMimeStream* st = g_mime_stream_mem_new_with_buffer(data, n);
    GMimeParser* parser = g_mime_parser_new_with_stream(st);
    g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
    // The vector belongs to the caller, so the pointer is set just around the parse and cleared
    // straight after; left in place it would dangle once the caller returns.
    t_badHeaderLines = &badLines;
    GMimeMessage* msg = g_mime_parser_construct_message(parser, options);
    t_badHeaderLines = nullptr;
    g_object_unref(parser);
    g_object_unref(st);
    return msg;
}

// A header section that runs into a line that is no header field, with no
// blank line between, is read the way mail readers do: the body starts at
// that line. The parser would take every line up to the next blank line as
// broken headers and drop them, so a blank line is put in front of the
// first such line and the text parsed again, once per header section that
// needs it (bounded: each round is a whole parse).
const int kMaxHeaderRepairs = 16;

// Example: in "Subject: x\nHello\n\n" the second line starts at offset 11. When the parser reports
// it, "\n" is inserted at 11, the text becomes "Subject: x\n\nHello\n\n", and the next parse sees
// "Hello" as body. The result is the last parse made, owned by the caller, and may be null.
GMimeMessage* parseMessageText(const char* data, size_t n) {
    std::vector<gint64> bad;
    GMimeMessage* msg = parseOnce(data, n, bad);
    std::string text;  // the repaired copy, made on the first repair
    size_t from = 0;   // lines before this were already looked at
    for (int round = 0; round < kMaxHeaderRepairs; ++round) {
        const char* cur = text.empty() ? data : text.data();
        const size_t len = text.empty() ? n : text.size();
        // One past the length means that nothing was found: an accepted offset is below len, so
        // the loop ends at the first round without a usable line.
        size_t at = len + 1;
        for (gint64 off : bad) {
            const size_t o = static_cast<size_t>(off);
            // Of the reported offsets the smallest counts, provided it is the start of a line and
            // not before from. Later ones wait for the next round, because an insertion shifts
            // them and may turn their lines into body text.
            if (o >= from && o < len && (o == 0 || cur[o - 1] == '\n') && o < at) at = o;
        }
        if (at > len) break;
        if (text.empty()) text.assign(data, n);
        // When at is above 0, text[at - 1] is the newline ending the previous line, so the byte
        // before it shows whether the message uses CRLF. The inserted line copies that style; at
        // offset 0 there is nothing to copy and a bare "\n" is used.
        const char* blank = at >= 2 && text[at - 2] == '\r' ? "\r\n" : "\n";
        text.insert(at, blank);
        // The next parse reports offsets in the lengthened text, so the lower bound moves past the
        // inserted bytes too. Each round therefore looks further on than the last.
        from = at + std::strlen(blank);
        if (msg) g_object_unref(msg);
        msg = parseOnce(text.data(), text.size(), bad);
    }
    return msg;
}

void setOut(VornString_Base& out, const char* s) {
    if (s)
        out.set(s);
    else
        out.clear();
}

// Lengths are 32-bit in VornString_Base, so longer data is cut to INT32_MAX - 1 bytes rather than
// wrapping to a negative length.
void setOut(VornString_Base& out, const char* s, size_t n) {
    out.set(s, static_cast<int32_t>(n > static_cast<size_t>(INT32_MAX - 1) ? INT32_MAX - 1 : n));
}

bool isAscii(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

// Null gives an empty string, which lets callers pass optional GMime results straight in. The cast
// to signed char gives vorn_tolower the same value for bytes above 127 whether or not plain char
// is signed.
std::string lower(const char* s) {
    std::string r = s ? s : "";
    for (char& c : r) c = static_cast<char>(vorn_tolower(static_cast<signed char>(c)));
    return r;
}

// iconv name for a declared charset; GB2312 and GBK labels decode as their
// superset GB18030, as mail readers do for mislabelled Chinese text.
std::string decodeName(const std::string& cs) {
    const std::string l = lower(cs.c_str());
    if (l == "gb2312" || l == "gbk" || l == "x-gbk" || l == "cp936" || l == "euc-cn" ||
        l == "gb18030")
        return "GB18030";
    // A name GMime has no mapping for is passed on as it is; whether it can be used is then
    // settled by the iconv open or conversion that follows.
    const char* n = g_mime_charset_iconv_name(cs.c_str());
    return n ? n : cs;
}

// Strict means that one byte sequence invalid in the source charset fails the whole conversion and
// leaves out unchanged, so toUtf8 can try its next candidate. The null bytes-read argument makes a
// character cut off at the end an error as well.
bool convertStrict(const char* s, size_t n, const char* from, std::string& out) {
    gsize written = 0;
    GError* err = nullptr;
    gchar* r = g_convert(s, static_cast<gssize>(n), "UTF-8", from, nullptr, &written, &err);
    if (!r) {
        if (err) g_error_free(err);
        return false;
    }
    // The length comes from written, not from a terminator, so zero bytes inside the text survive.
    out.assign(r, written);
    g_free(r);
    return true;
}

// Bytes in the declared charset to UTF-8. A wrong or missing label falls
// back to UTF-8 (when valid), then GB18030, then ISO-8859-1.
std::string toUtf8(const char* s, size_t n, const std::string& declared) {
    // Example: bytes C4 E3 labelled us-ascii are not valid UTF-8, so they are read as GB18030 and
    // give one Chinese character. The same bytes labelled iso-8859-1 convert at the first attempt
    // and give two Latin letters; the fallbacks run only when the label fails or says nothing
    // useful.
    std::string out;
    if (n == 0) return out;
    const std::string l = lower(declared.c_str());
    // These labels skip the conversion because validation below answers the same question, and
    // because text wrongly marked as ASCII should still reach the other candidates.
    const bool utf8Label =
        l.empty() || l == "us-ascii" || l == "ascii" || l == "utf-8" || l == "utf8";
    if (!utf8Label && convertStrict(s, n, decodeName(declared).c_str(), out)) return out;
    if (g_utf8_validate(s, static_cast<gssize>(n), nullptr)) return std::string(s, n);
    if (convertStrict(s, n, "GB18030", out)) return out;
    if (convertStrict(s, n, "ISO-8859-1", out)) return out;
    // Reached when even the Latin-1 conversion failed. Invalid bytes are replaced, so the caller
    // still gets valid UTF-8.
    gchar* v = g_utf8_make_valid(s, static_cast<gssize>(n));
    out = v;
    g_free(v);
    return out;
}

// The charset a caller's text is in: the one named when iconv knows it,
// otherwise detected (us-ascii, utf-8, GBK, iso-8859-1).
std::string effectiveCharset(const char* s, size_t n, const char* named) {
    if (named && *named) {
        // The converter is opened only as a probe and closed at once. The caller's own spelling is
        // returned, not the iconv name: "GBK" is probed as GB18030 but still appears as "GBK" in
        // the message.
        GIConv cd = g_iconv_open("UTF-8", decodeName(named).c_str());
        if (cd != reinterpret_cast<GIConv>(-1)) {
            g_iconv_close(cd);
            return named;
        }
    }
    // The order matters. ASCII text is also valid UTF-8 and valid GB18030, so the narrowest
    // charset has to be tested first; Latin-1 comes last because it accepts every byte and needs
    // no test.
    if (isAscii(s, n)) return "us-ascii";
    if (g_utf8_validate(s, static_cast<gssize>(n), nullptr)) return "utf-8";
    std::string tmp;
    if (convertStrict(s, n, "GB18030", tmp)) return "GBK";
    return "iso-8859-1";
}

// Caller's text to UTF-8 plus the charset to encode it in on the wire
// (null: let GMime choose the smallest fitting one).
struct WireText {
    std::string utf8;
    std::string charset;
    // The pointer refers to this object's own string, so the WireText must stay alive, and
    // unchanged, until the GMime call that takes the pointer has returned.
    const char* cs() const { return charset.empty() ? nullptr : charset.c_str(); }
};

WireText wireText(const char* s, size_t n, const char* named) {
    WireText w;
    if (!s) s = "";
    const std::string cs = effectiveCharset(s, n, named);
    w.utf8 = toUtf8(s, n, cs);
    // A detected us-ascii or utf-8 is left out so that GMime can choose. When the caller named the
    // charset and it was accepted, the line after puts it back: "utf-8" by detection gives null,
    // "utf-8" by request gives "utf-8".
    if (cs != "us-ascii" && cs != "utf-8") w.charset = cs;
    if (named && *named && cs == named) w.charset = named;
    return w;
}

WireText wireText(const VornString_Base& s, const char* named) {
    return wireText(s.data(), static_cast<size_t>(s.length()), named);
}

// Decoded content bytes of a leaf part.
bool partBytes(GMimePart* part, std::string& out) {
    out.clear();
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return false;
    GMimeStream* mem = g_mime_stream_mem_new();
    const ssize_t n = g_mime_data_wrapper_write_to_stream(content, mem);
    GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    // The byte array belongs to the memory stream, so the bytes are copied out before the stream
    // is released.
    if (arr && arr->len) out.assign(reinterpret_cast<const char*>(arr->data), arr->len);
    g_object_unref(mem);
    return n >= 0;
}

// Serialises an object as it would go on the wire, headers included and transfer encodings left in
// place. This is the counterpart of partBytes for things that are not leaf parts.
void objectText(GMimeObject* obj, VornString_Base& out) {
    GMimeStream* mem = g_mime_stream_mem_new();
    g_mime_object_write_to_stream(obj, nullptr, mem);
    GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    if (arr && arr->len)
        setOut(out, reinterpret_cast<const char*>(arr->data), arr->len);
    else
        out.clear();
    g_object_unref(mem);
}

// A token is printable ASCII without space and without the separators of MIME headers. Zero is
// excluded too, so a scan with this test stops at the end of a string.
bool tokenChar(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && !std::strchr("()<>@,;:\\\"/[]?=", c);
}

// A Content-Type that is there but not "type/subtype" ("text" alone, say).
// Such a part is read as text/plain; charset=us-ascii (RFC 2045, 5.2). The
// parser leaves a half of those empty or gives them application/octet-stream;
// only then is the header looked at, so every type the parser did read
// stands.
bool invalidContentType(GMimeObject* obj) {
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    if (!ct) return false;
    const char* type = g_mime_content_type_get_media_type(ct);
    const char* subtype = g_mime_content_type_get_media_subtype(ct);
    // Either half missing is enough to call the type invalid; the raw header need not be read for
    // that.
    if (!type || !*type || !subtype || !*subtype) return true;
    if (!g_mime_content_type_is_type(ct, "application", "octet-stream")) return false;
    const char* raw = g_mime_object_get_header(obj, "Content-Type");
    // No header at all means that nothing malformed was declared, so the type GMime supplies is
    // accepted.
    if (!raw) return false;
    const char* p = raw;
    auto blanks = [&p] {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    };
    auto token = [&p] {
        const char* start = p;
        while (*p && tokenChar(*p)) ++p;
        return p > start;
    };
    blanks();
    if (!token()) return true;
    blanks();
    // Example: "text" alone ends after the first token, so the character here is the terminator
    // and the type is invalid. The increment does no harm then, because p is not used again.
    if (*p++ != '/') return true;
    blanks();
    if (!token()) return true;
    blanks();
    // After the subtype only the end, a parameter list or a comment may follow.
    // "application/octet-stream; name=x" passes, while "application/octet stream" stops at the
    // second word and counts as invalid.
    return *p != '\0' && *p != ';' && *p != '(';
}

// An empty result means that no charset was declared, which makes toUtf8 detect it. A malformed
// Content-Type yields us-ascii even if it carries a charset parameter.
std::string partCharset(GMimeObject* obj) {
    if (invalidContentType(obj)) return "us-ascii";
    const char* cs = g_mime_object_get_content_type_parameter(obj, "charset");
    return cs ? cs : "";
}

bool hasDispositionAttachment(GMimeObject* obj) {
    GMimeContentDisposition* d = g_mime_object_get_content_disposition(obj);
    return d && g_mime_content_disposition_is_attachment(d);
}

// A part with a malformed type matches text/plain and no other type, in line with getContentType
// and partCharset. Testing GMime's own type first would sort such a part among the attachments.
bool isType(GMimeObject* obj, const char* type, const char* subtype) {
    if (invalidContentType(obj))
        return std::strcmp(type, "text") == 0 && std::strcmp(subtype, "plain") == 0;
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    return ct && g_mime_content_type_is_type(ct, type, subtype);
}

// Reduces the ways a content ID is written to the bare form that GMime returns, so both sides can
// be compared: "cid:<a1>", "<a1>" and "a1" all give "a1". The scheme goes first because it stands
// outside the brackets.
std::string stripCid(const char* s) {
    std::string c = s ? s : "";
    if (c.size() >= 4 && lower(c.substr(0, 4).c_str()) == "cid:") c = c.substr(4);
    if (!c.empty() && c.front() == '<') c.erase(0, 1);
    if (!c.empty() && c.back() == '>') c.pop_back();
    return c;
}

// Returns a part the caller must unref. The DEFAULT encoding on the wrapper says that the bytes
// are plain content; how they are encoded on the wire is set separately by chooseEncoding.
GMimePart* newLeaf(const char* type, const char* subtype, const char* data, size_t n) {
    GMimePart* part = g_mime_part_new_with_type(type, subtype);
    GMimeStream* st = g_mime_stream_mem_new_with_buffer(data, n);
    GMimeDataWrapper* w = g_mime_data_wrapper_new_with_stream(st, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(part, w);
    g_object_unref(w);
    g_object_unref(st);
    return part;
}

// GMime scans the part's content to pick an encoding that fits 7-bit transport, so the content
// must be set before this is called.
void chooseEncoding(GMimePart* part) {
    g_mime_part_set_content_encoding(
        part, g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT));
}

// "type/subtype" split, defaulting to application/octet-stream.
void splitType(const std::string& t, std::string& type, std::string& sub) {
    const size_t slash = t.find('/');
    if (t.empty() || slash == std::string::npos || slash == 0 || slash + 1 == t.size()) {
        type = "application";
        sub = "octet-stream";
        return;
    }
    type = t.substr(0, slash);
    sub = t.substr(slash + 1);
}

std::string guessType(const std::string& filename) {
    gboolean uncertain = FALSE;
    // Only the name is given, no data, so the guess rests on the file extension and identical
    // bytes under another name may get another type.
    gchar* ct = g_content_type_guess(filename.c_str(), nullptr, 0, &uncertain);
    std::string r;
    if (ct) {
        gchar* mime = g_content_type_get_mime_type(ct);
        if (mime) {
            r = mime;
            g_free(mime);
        }
        g_free(ct);
    }
    // A text/plain that GLib itself marks as uncertain is not kept, so content of unknown kind is
    // labelled as binary rather than text.
    if (r.empty() || r.find('/') == std::string::npos || (r == "text/plain" && uncertain))
        r = "application/octet-stream";
    return r;
}

// Refusing blanks, control characters and the colon keeps a name from ending its field early or
// starting a new line in the header section. Zero bytes are refused too, so c_str() later yields
// the full name.
bool validHeaderName(const VornString_Base& name) {
    if (name.length() == 0) return false;
    for (int32_t i = 0; i < name.length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name.data()[i]);
        if (c <= 32 || c >= 127 || c == ':') return false;
    }
    return true;
}

template <class T>
void fillArray(VornArray<T>& out, const std::vector<T>& items) {
    // The elements are put into a temporary of the exact size and out is changed in one step at
    // the end. An empty vector is passed on in the same way.
    VornArray<T> tmp(static_cast<uint32_t>(items.size()));
    for (uint32_t i = 0; i < tmp.length(); ++i) tmp[i] = items[i];
    out.copyFrom(tmp, -1);
}

// A body part looking at one piece of a message's tree. It takes its own reference, which the base
// class destructor releases, so the GMime object lives at least as long as the view. The view
// itself belongs to Impl and is deleted by dropSort().
class MimePartView : public MimeBodyPart {
  public:
    explicit MimePartView(GMimeObject* obj) {
        MimeObjectHandle* h = new MimeObjectHandle;
        h->object = obj;
        g_object_ref(obj);
        setHandle(h);
    }
};

}  // namespace

// ------------------------------------------------------------ InternetAddress

namespace {
// A GMime mailbox from a UTF-8 display name (may be null) and the charset to
// encode that name in on the wire (null: GMime's choice).
::InternetAddress* newMailbox(const char* addr, const char* utf8Name, const char* wireCharset) {
    ::InternetAddress* ia =
        internet_address_mailbox_new(utf8Name && *utf8Name ? utf8Name : nullptr, addr ? addr : "");
    if (wireCharset && *wireCharset) internet_address_set_charset(ia, wireCharset);
    return ia;
}

// The fields of an InternetAddress hold the display name in UTF-8 and, in
// charset, only the wire charset; a name that is not UTF-8 is converted as
// caller text.
::InternetAddress* newMailbox(const InternetAddress& a) {
    std::string name(a.personal.data(), static_cast<size_t>(a.personal.length()));
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
        name = wireText(a.personal, nullptr).utf8;
    return newMailbox(a.address.c_str(), name.c_str(),
                      a.charset.length() ? a.charset.c_str() : nullptr);
}

// With encode set, a non-ASCII display name is written as encoded words; otherwise it stays
// readable UTF-8. An address with neither mailbox nor name gives -1 and an empty string.
int addressText(const InternetAddress& a, VornString_Base& out, gboolean encode) {
    out.clear();
    if (a.address.length() == 0 && a.personal.length() == 0) return -1;
    // An InternetAddress can be used before any message exists, so the library is initialised here
    // as well.
    oster_gmime_init();
    ::InternetAddress* ia = newMailbox(a);
    gchar* s = internet_address_to_string(ia, nullptr, encode);
    setOut(out, s);
    g_free(s);
    g_object_unref(ia);
    return 0;
}
}  // namespace

int InternetAddress::toString(VornString_Base& out) const { return addressText(*this, out, FALSE); }

int InternetAddress::toEncodedString(VornString_Base& out) const {
    return addressText(*this, out, TRUE);
}

// ------------------------------------------------------------ InternetHeaders

int InternetHeaders::addHeader(const VornString_Base& name, const VornString_Base& value,
                               int index) {
    if (!m_handle || !m_handle->object || !validHeaderName(name)) return -1;
    const WireText v = wireText(value, nullptr);
    // Only index 0 is special and puts the field at the top; any other value appends. Existing
    // fields of the same name stay, unlike in setHeader, which replaces the value.
    if (index == 0)
        g_mime_object_prepend_header(m_handle->object, name.c_str(), v.utf8.c_str(), v.cs());
    else
        g_mime_object_append_header(m_handle->object, name.c_str(), v.utf8.c_str(), v.cs());
    return 0;
}

int InternetHeaders::setHeader(const VornString_Base& name, const VornString_Base& value) {
    if (!m_handle || !m_handle->object || !validHeaderName(name)) return -1;
    const WireText v = wireText(value, nullptr);
    g_mime_object_set_header(m_handle->object, name.c_str(), v.utf8.c_str(), v.cs());
    return 0;
}

int InternetHeaders::getHeader(const VornString_Base& name, VornString_Base& value,
                               const VornString_Base& defaultValue) const {
    const char* v = nullptr;
    if (m_handle && m_handle->object && name.length() > 0)
        v = g_mime_object_get_header(m_handle->object, name.c_str());
    if (!v) {
        // A caller may pass the same string as value and default; it then already holds the right
        // text and the self-assignment is skipped.
        if (&value != &defaultValue) value = defaultValue;
        return -1;
    }
    value.set(v);
    return 0;
}

int InternetHeaders::removeHeader(const VornString_Base& name) {
    if (!m_handle || !m_handle->object || name.length() == 0) return 0;
    // A name can occur several times, so removal is repeated until GMime finds no more and the
    // number removed is returned. Zero also covers an empty name and a missing object.
    int n = 0;
    while (g_mime_object_remove_header(m_handle->object, name.c_str())) ++n;
    return n;
}

int InternetHeaders::getAllHeaderNames(VornArray<VornString_Base>& names) const {
    std::vector<VornString_Base> v;
    if (m_handle && m_handle->object) {
        GMimeHeaderList* hl = g_mime_object_get_header_list(m_handle->object);
        const int n = hl ? g_mime_header_list_get_count(hl) : 0;
        for (int i = 0; i < n; ++i) {
            GMimeHeader* h = g_mime_header_list_get_header_at(hl, i);
            // Names are listed in header order with repeats, so a message with three Received
            // fields gives that name three times.
            if (h) v.emplace_back(g_mime_header_get_name(h));
        }
    }
    fillArray(names, v);
    return static_cast<int>(v.size());
}

// ------------------------------------------------------------ MimeBodyPart

MimeBodyPart::MimeBodyPart() : m_part(new MimeObjectHandle) { m_headers.m_handle = m_part; }

// Takes ownership of the handle and of the reference inside it. m_headers points at the same
// handle, so both see the same object when it is replaced.
MimeBodyPart::MimeBodyPart(MimeObjectHandle* handle) : m_part(handle) {
    m_headers.m_handle = m_part;
}

MimeBodyPart::~MimeBodyPart() {
    if (m_part->object) g_object_unref(m_part->object);
    delete m_part;
}

// The new handle must already hold its reference; it is taken over, not counted again. m_headers
// has to be redirected as well, since the handle it pointed to has just been deleted.
void MimeBodyPart::setHandle(MimeObjectHandle* handle) {
    if (m_part->object) g_object_unref(m_part->object);
    delete m_part;
    m_part = handle;
    m_headers.m_handle = m_part;
}

int MimeBodyPart::getContentType(VornString_Base& out) const {
    out.clear();
    GMimeObject* obj = m_part->object;
    if (!obj) return -1;
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    // A malformed type is reported as text/plain, the same reading that isType and the sort use,
    // so callers see a type that matches how the part was classified.
    if (!ct || invalidContentType(obj)) {
        out.set("text/plain");
        return 0;
    }
    gchar* t = g_mime_content_type_get_mime_type(ct);
    out.set(lower(t).c_str());
    g_free(t);
    return 0;
}

// Gives the full field with its parameters, such as "text/html; charset=utf-8", where
// getContentType gives just "text/html". Without such a field it falls back to the latter.
int MimeBodyPart::getContentTypeHeader(VornString_Base& out) const {
    out.clear();
    GMimeObject* obj = m_part->object;
    if (!obj) return -1;
    const char* h = g_mime_object_get_header(obj, "Content-Type");
    if (h) {
        out.set(h);
        return 0;
    }
    return getContentType(out);
}

int MimeBodyPart::getCharset(VornString_Base& out) const {
    out.clear();
    if (!m_part->object) return -1;
    const std::string cs = lower(partCharset(m_part->object).c_str());
    out.set(cs.c_str());
    return cs.empty() ? -1 : 0;
}

int MimeBodyPart::getFileName(VornString_Base& out) const {
    out.clear();
    // File names live on leaf parts. Multiparts and embedded messages are other GMime classes, so
    // the test comes before the cast and they report -1.
    if (!m_part->object || !GMIME_IS_PART(m_part->object)) return -1;
    const char* f = g_mime_part_get_filename(GMIME_PART(m_part->object));
    setOut(out, f);
    return f && *f ? 0 : -1;
}

int MimeBodyPart::getContentID(VornString_Base& out) const {
    out.clear();
    if (!m_part->object) return -1;
    const char* c = g_mime_object_get_content_id(m_part->object);
    setOut(out, c);
    return c && *c ? 0 : -1;
}

int MimeBodyPart::getDisposition(VornString_Base& out) const {
    out.clear();
    if (!m_part->object) return -1;
    const char* d = g_mime_object_get_disposition(m_part->object);
    out.set(lower(d).c_str());
    return d && *d ? 0 : -1;
}

int MimeBodyPart::getDescription(VornString_Base& out) const {
    out.clear();
    if (!m_part->object || !GMIME_IS_PART(m_part->object)) return -1;
    const char* d = g_mime_part_get_content_description(GMIME_PART(m_part->object));
    setOut(out, d);
    return d && *d ? 0 : -1;
}

int MimeBodyPart::getContentLocation(VornString_Base& out) const {
    out.clear();
    if (!m_part->object || !GMIME_IS_PART(m_part->object)) return -1;
    const char* l = g_mime_part_get_content_location(GMIME_PART(m_part->object));
    setOut(out, l);
    return l && *l ? 0 : -1;
}

int MimeBodyPart::getEncoding(VornString_Base& out) const {
    out.clear();
    if (!m_part->object || !GMIME_IS_PART(m_part->object)) return -1;
    const GMimeContentEncoding e = g_mime_part_get_content_encoding(GMIME_PART(m_part->object));
    // DEFAULT is GMime's value for a part that declares no transfer encoding, so it is reported as
    // absent instead of being given a name.
    if (e == GMIME_CONTENT_ENCODING_DEFAULT) return -1;
    setOut(out, g_mime_content_encoding_to_string(e));
    return 0;
}

// What comes back depends on the kind of object: a leaf gives its decoded bytes, an embedded
// message its full text, a multipart its own headers and all its parts in wire form. For a leaf
// whose decoding fails, -1 is returned with the bytes obtained so far.
int MimeBodyPart::getContent(VornString_Base& data) const {
    data.clear();
    GMimeObject* obj = m_part->object;
    if (!obj) return -1;
    if (GMIME_IS_PART(obj)) {
        std::string bytes;
        const bool ok = partBytes(GMIME_PART(obj), bytes);
        setOut(data, bytes.data(), bytes.size());
        return ok ? 0 : -1;
    }
    if (GMIME_IS_MESSAGE_PART(obj)) {
        GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
        if (!m) return -1;
        objectText(GMIME_OBJECT(m), data);
        return 0;
    }
    objectText(obj, data);
    return 0;
}

int MimeBodyPart::getText(VornString_Base& text) const {
    text.clear();
    GMimeObject* obj = m_part->object;
    if (!obj) return -1;
    // Only leaf parts have one charset. Containers may mix several, so their serialised text is
    // returned without conversion.
    if (!GMIME_IS_PART(obj)) return getContent(text);
    std::string bytes;
    if (!partBytes(GMIME_PART(obj), bytes)) return -1;
    const std::string u = toUtf8(bytes.data(), bytes.size(), partCharset(obj));
    setOut(text, u.data(), u.size());
    return 0;
}

// Counts the content after decoding, not its size on the wire, and decodes the part on each call;
// callers that need the data too should fetch it once and take its length.
int64_t MimeBodyPart::getSize() const {
    VornString_Base data;
    if (getContent(data) < 0) return -1;
    return data.length();
}

int MimeBodyPart::isMultipart() const {
    return m_part->object && GMIME_IS_MULTIPART(m_part->object) ? 1 : 0;
}

// ------------------------------------------------------------ MimeMessage

struct MimeMessage::Impl {
    // Owns the message reference. Both constructors leave it non-null, falling back to an empty
    // message, so the methods of MimeMessage use it without a check.
    GMimeMessage* msg = nullptr;
    MimeObjectHandle msgHandle;  // borrowed pointer to msg for the header list

    // The tree sorted into its pieces (borrowed; the tree holds them).
    bool sorted = false;
    GMimeObject* plain = nullptr;
    GMimeObject* html = nullptr;
    std::vector<GMimeObject*> related;
    std::vector<GMimeObject*> attachments;
    // Wrappers handed out by getAll*; rebuilt with the sort.
    std::vector<MimePartView*> relatedViews;
    std::vector<MimePartView*> attachmentViews;

    ~Impl() {
        dropSort();
        if (msg) g_object_unref(msg);
    }

    // Deleting the views invalidates the pointers that getAllAttachments and
    // getAllRelatedAttachments gave to callers. The tree is untouched, and the next sort() builds
    // everything again.
    void dropSort() {
        for (MimePartView* v : relatedViews) delete v;
        for (MimePartView* v : attachmentViews) delete v;
        relatedViews.clear();
        attachmentViews.clear();
        related.clear();
        attachments.clear();
        plain = html = nullptr;
        sorted = false;
    }

    // Example: mixed[related[alternative[plain, html], png], pdf] sorts into plain, html, related
    // = {png} and attachments = {pdf}. Containers are not recorded themselves; assemble() makes
    // new ones.
    void walk(GMimeObject* obj, bool inRelated, int depth) {
        if (!obj || depth > kMaxDepth) return;
        // A non-root child of multipart/related is kept whole, even if it is a container, so its
        // inner text cannot be mistaken for the message body.
        if (inRelated) {
            related.push_back(obj);
            return;
        }
        if (GMIME_IS_MULTIPART(obj)) {
            GMimeMultipart* mp = GMIME_MULTIPART(obj);
            const int n = g_mime_multipart_get_count(mp);
            if (isType(obj, "multipart", "related")) {
                // The root of multipart/related is its first child unless the start parameter
                // names another by content ID. A start that matches no child leaves the first one
                // in place.
                int root = 0;
                const std::string start =
                    stripCid(g_mime_object_get_content_type_parameter(obj, "start"));
                if (!start.empty()) {
                    for (int i = 0; i < n; ++i) {
                        const char* cid =
                            g_mime_object_get_content_id(g_mime_multipart_get_part(mp, i));
                        if (cid && start == cid) {
                            root = i;
                            break;
                        }
                    }
                }
                // The root is walked as an ordinary part, so an alternative inside it is still
                // split into plain and HTML; its siblings are recorded as related.
                for (int i = 0; i < n; ++i)
                    walk(g_mime_multipart_get_part(mp, i), i != root, depth + 1);
            } else {
                for (int i = 0; i < n; ++i)
                    walk(g_mime_multipart_get_part(mp, i), false, depth + 1);
            }
            return;
        }
        if (GMIME_IS_PART(obj) && !hasDispositionAttachment(obj)) {
            // The first inline part of each text type becomes the body. A second text/plain finds
            // plain already set and is listed as an attachment, as are parts marked as attachments
            // and embedded messages.
            if (!plain && isType(obj, "text", "plain")) {
                plain = obj;
                return;
            }
            if (!html && isType(obj, "text", "html")) {
                html = obj;
                return;
            }
        }
        attachments.push_back(obj);
    }

    // The result is kept until dropSort(), so repeated reads walk the tree once. Const getters
    // call this too and thereby change Impl, which matters when one message is shared between
    // threads.
    void sort() {
        if (sorted) return;
        dropSort();
        if (msg) walk(g_mime_message_get_mime_part(msg), false, 0);
        sorted = true;
    }

    // Builds the canonical tree from the pieces and makes it the message's.
    void assemble(GMimeObject* newPlain, GMimeObject* newHtml, const std::vector<GMimeObject*>& rel,
                  const std::vector<GMimeObject*>& att) {
        // Each object made here starts with a reference of its own, and the container it is added
        // to takes another. The list lets the first ones be given back once the tree is in place.
        std::vector<GMimeObject*> made;  // containers created here
        GMimeObject* body = nullptr;
        if (newPlain && newHtml) {
            GMimeMultipart* alt = g_mime_multipart_new_with_subtype("alternative");
            // In multipart/alternative the later part is the preferred one, so plain text goes
            // before HTML.
            g_mime_multipart_add(alt, newPlain);
            g_mime_multipart_add(alt, newHtml);
            body = GMIME_OBJECT(alt);
            made.push_back(body);
        } else {
            body = newPlain ? newPlain : newHtml;
        }
        if (!rel.empty()) {
            // multipart/related needs a root part. With related files but no body, an empty text
            // part takes that place, and the next sort finds it as the plain body.
            if (!body) {
                GMimePart* root = newLeaf("text", "plain", "", 0);
                body = GMIME_OBJECT(root);
                made.push_back(body);
            }
            GMimeMultipart* r = g_mime_multipart_new_with_subtype("related");
            gchar* rootType =
                g_mime_content_type_get_mime_type(g_mime_object_get_content_type(body));
            // multipart/related carries a type parameter naming the media type of its root, so a
            // reader knows it before opening the parts. With both bodies present it is
            // multipart/alternative.
            g_mime_object_set_content_type_parameter(GMIME_OBJECT(r), "type", rootType);
            g_free(rootType);
            g_mime_multipart_add(r, body);
            for (GMimeObject* o : rel) g_mime_multipart_add(r, o);
            body = GMIME_OBJECT(r);
            made.push_back(body);
        }
        // Attachments go into the outermost layer. With every piece present the result is
        // mixed[related[alternative[plain, html], files], attachments]; layers with nothing to
        // hold are left out.
        if (!att.empty()) {
            GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
            if (body) g_mime_multipart_add(mixed, body);
            for (GMimeObject* o : att) g_mime_multipart_add(mixed, o);
            body = GMIME_OBJECT(mixed);
            made.push_back(body);
        }
        if (!body) {
            // A message keeps a body, if an empty one.
            GMimeTextPart* empty = g_mime_text_part_new_with_subtype("plain");
            g_mime_text_part_set_text(empty, "");
            body = GMIME_OBJECT(empty);
            made.push_back(body);
        }
        // This releases the old tree. The pieces taken from it survive because the new containers
        // already hold references to them, so the new tree must be complete before this call;
        // pieces that were left out go with the old tree.
        g_mime_message_set_mime_part(msg, body);
        for (GMimeObject* o : made) g_object_unref(o);
        // The old containers are gone and the sorted pointers may refer to released parts, so they
        // are discarded and the next reader sorts the new tree.
        dropSort();
    }
};

MimeMessage::MimeMessage() : m_impl(new Impl), m_parsed(0) {
    parserOptions();
    m_impl->msg = g_mime_message_new(FALSE);
    m_impl->msgHandle.object = GMIME_OBJECT(m_impl->msg);
    headers.m_handle = &m_impl->msgHandle;
    // A new message has no body yet, so the inherited part stays empty and its getters return -1
    // until text or an attachment is set.
    attachTopLevel();
}

MimeMessage::MimeMessage(const VornString_Base& text) : MimeMessage(text.data(), text.length()) {}

MimeMessage::MimeMessage(const char* data, int32_t n) : m_impl(new Impl), m_parsed(0) {
    parserOptions();
    if (data && n > 0) m_impl->msg = parseMessageText(data, static_cast<size_t>(n));
    // Records whether the text was parsed. With null data, a length of zero or less, or a parser
    // failure it is 0, and the object then works as an empty message.
    m_parsed = m_impl->msg != nullptr;
    // No placeholder headers: a message reports only the headers it has.
    if (!m_impl->msg) m_impl->msg = g_mime_message_new(FALSE);
    m_impl->msgHandle.object = GMIME_OBJECT(m_impl->msg);
    headers.m_handle = &m_impl->msgHandle;
    attachTopLevel();
}

MimeMessage::~MimeMessage() {
    // headers points into Impl, which is deleted next but before the headers member itself is
    // destroyed, so the pointer is cleared first. The base class later releases its own reference
    // to the top part.
    headers.m_handle = nullptr;
    delete m_impl;
}

// Makes the inherited MimeBodyPart stand for the message's current root and hold its own reference
// to it. It must follow each assemble(), otherwise those methods would keep reading the replaced
// tree.
void MimeMessage::attachTopLevel() {
    GMimeObject* top = g_mime_message_get_mime_part(m_impl->msg);
    if (m_part->object == top) return;
    if (m_part->object) g_object_unref(m_part->object);
    m_part->object = top;
    if (top) g_object_ref(top);
}

int MimeMessage::getSubject(VornString_Base& subject) const {
    const char* s = g_mime_message_get_subject(m_impl->msg);
    setOut(subject, s);
    // A subject that is present but empty returns 0; -1 means that there is none.
    return s ? 0 : -1;
}

int MimeMessage::setSubject(const VornString_Base& subject, const VornString_Base& charset) {
    // charset describes the caller's bytes and is also used on the wire when iconv knows it. An
    // empty or unknown name leads to detection.
    const WireText w = wireText(subject, charset.c_str());
    g_mime_message_set_subject(m_impl->msg, w.utf8.c_str(), w.cs());
    return 0;
}

namespace {
void fillAddress(::InternetAddress* ia, InternetAddress& out, const char* group) {
    out.address.clear();
    out.personal.clear();
    out.charset.clear();
    // Null clears the field, so mailboxes outside a group get an empty group name.
    setOut(out.group, group);
    if (INTERNET_ADDRESS_IS_MAILBOX(ia))
        setOut(out.address, internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia)));
    setOut(out.personal, internet_address_get_name(ia));
    setOut(out.charset, internet_address_get_charset(ia));
}

void flatten(InternetAddressList* list, std::vector<InternetAddress>& out, const char* group,
             int depth) {
    if (!list || depth > 4) return;
    const int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i) {
        ::InternetAddress* ia = internet_address_list_get_address(list, i);
        // A group is replaced by its members, each carrying the group's name: "Team: A, B;" gives
        // two entries with group "Team". A group without members adds nothing, and nesting is
        // followed to a fixed depth.
        if (INTERNET_ADDRESS_IS_GROUP(ia)) {
            flatten(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out,
                    internet_address_get_name(ia), depth + 1);
        } else {
            out.emplace_back();
            fillAddress(ia, out.back(), group);
        }
    }
}

// The parser drops a mailbox whose address is empty ("Name <>", the null
// sender of delivery reports), display name and all. Such a header is read
// again with a placeholder in each empty "<>", and the placeholder's
// address is emptied afterwards.
const char kNullAddress[] = "null-address@null-address.invalid";

// Copies the header and fills in empty angle brackets outside quoted strings and comments.
// Example: in "\"a <> b\" <>" the first pair is part of the quoted name and stays; the second gets
// the placeholder. Returns false when nothing was filled in.
bool withNullPlaceholders(const std::string& raw, std::string& out) {
    out.clear();
    bool found = false, quoted = false;
    int comment = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        out += c;
        // An escaped character is copied together with its backslash, so \" does not end a string
        // and \) does not close a comment.
        if (c == '\\' && (quoted || comment) && i + 1 < raw.size()) {
            out += raw[++i];
        } else if (quoted) {
            if (c == '"') quoted = false;
        } else if (comment) {
            // Comments may nest, so the depth is counted and normal scanning resumes only when the
            // outermost one closes.
            if (c == '(') ++comment;
            if (c == ')') --comment;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            comment = 1;
        } else if (c == '<') {
            // Blanks between the brackets still make an empty address, so "< >" is treated like
            // "<>". If anything else follows, just the "<" has been copied and the scan goes on
            // with the next character.
            size_t j = i + 1;
            while (j < raw.size() && std::strchr(" \t\r\n", raw[j])) ++j;
            if (j < raw.size() && raw[j] == '>') {
                out += kNullAddress;
                out += '>';
                // The closing bracket has been written already, so the scan continues after it.
                i = j;
                found = true;
            }
        }
    }
    return found;
}

// The mailboxes of every header of that name, null addresses included;
// parsed is the parser's list for them.
void headerMailboxes(GMimeMessage* msg, const char* name, InternetAddressList* parsed,
                     std::vector<InternetAddress>& out) {
    std::string raw;
    GMimeHeaderList* hl = g_mime_object_get_header_list(GMIME_OBJECT(msg));
    const int n = hl ? g_mime_header_list_get_count(hl) : 0;
    for (int i = 0; i < n; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(hl, i);
        const char* value = h ? g_mime_header_get_raw_value(h) : nullptr;
        if (!value || g_ascii_strcasecmp(g_mime_header_get_name(h), name) != 0) continue;
        // Repeated fields of one name are joined with commas into a single address list, in header
        // order, so each mailbox is found whichever field holds it.
        if (!raw.empty()) raw += ',';
        raw += value;
    }
    std::string fixed;
    // The second parse happens only when an empty address was found. In other cases, or if that
    // parse gives no list, the list the parser already built is used.
    InternetAddressList* again = withNullPlaceholders(raw, fixed)
                                     ? internet_address_list_parse(parserOptions(), fixed.c_str())
                                     : nullptr;
    if (!again) {
        flatten(parsed, out, nullptr, 0);
        return;
    }
    flatten(again, out, nullptr, 0);
    g_object_unref(again);
    for (InternetAddress& a : out)
        if (std::strcmp(a.address.c_str(), kNullAddress) == 0) a.address.clear();
}

// False means an unknown kind and leaves type unset, so callers must test the result before using
// it.
bool addressType(int kind, GMimeAddressType& type) {
    switch (kind) {
        case MimeMessage::RECIPIENT_TO:
            type = GMIME_ADDRESS_TYPE_TO;
            return true;
        case MimeMessage::RECIPIENT_CC:
            type = GMIME_ADDRESS_TYPE_CC;
            return true;
        case MimeMessage::RECIPIENT_BCC:
            type = GMIME_ADDRESS_TYPE_BCC;
            return true;
        default:
            return false;
    }
}
}  // namespace

int MimeMessage::getFrom(InternetAddress& from) const {
    std::vector<InternetAddress> all;
    headerMailboxes(m_impl->msg, "From", g_mime_message_get_from(m_impl->msg), all);
    if (all.empty()) {
        // Overwriting the result keeps a caller from reading an address left over from an earlier
        // call.
        from = InternetAddress();
        return -1;
    }
    from = all.front();
    return 0;
}

int MimeMessage::setSender(const VornString_Base& address, const char* personal,
                           const char* charset) {
    if (address.length() == 0) return -1;
    // The list belongs to the message, so clearing and filling it changes the From header directly
    // and it must not be released here. Clearing first makes this a replacement, where
    // addRecipients adds to what is there.
    InternetAddressList* list = g_mime_message_get_from(m_impl->msg);
    internet_address_list_clear(list);
    const WireText name = wireText(personal, personal ? std::strlen(personal) : 0, charset);
    ::InternetAddress* ia =
        newMailbox(address.c_str(), personal ? name.utf8.c_str() : nullptr, name.cs());
    internet_address_list_add(list, ia);
    g_object_unref(ia);
    return 0;
}

int MimeMessage::addRecipients(int kind, const VornString_Base& address, const char* personal,
                               const char* charset) {
    GMimeAddressType type;
    if (!addressType(kind, type) || address.length() == 0) return -1;
    const WireText name = wireText(personal, personal ? std::strlen(personal) : 0, charset);
    ::InternetAddress* ia =
        newMailbox(address.c_str(), personal ? name.utf8.c_str() : nullptr, name.cs());
    // The mailbox is appended without looking for the same address, so adding it twice lists it
    // twice. The list takes its own reference.
    internet_address_list_add(g_mime_message_get_addresses(m_impl->msg, type), ia);
    g_object_unref(ia);
    return 0;
}

int MimeMessage::getRecipients(int kind, VornArray<InternetAddress>& out) const {
    GMimeAddressType type;
    std::vector<InternetAddress> all;
    if (!addressType(kind, type)) {
        // An unknown kind empties the array and returns -1, so it can be told from a valid kind
        // without recipients, which returns 0.
        fillArray(out, all);
        return -1;
    }
    static const char* const names[] = {"To", "Cc", "Bcc"};
    // names is indexed by kind, so the RECIPIENT_ values must be 0, 1 and 2 in the order To, Cc,
    // Bcc; addressType has turned away other values before this point.
    headerMailboxes(m_impl->msg, names[kind], g_mime_message_get_addresses(m_impl->msg, type), all);
    fillArray(out, all);
    return static_cast<int>(all.size());
}

int MimeMessage::getSentDate(time_t& when) const {
    GDateTime* dt = g_mime_message_get_date(m_impl->msg);
    // Without a usable date, when keeps the caller's value.
    if (!dt) return -1;
    when = static_cast<time_t>(g_date_time_to_unix(dt));
    return 0;
}

int MimeMessage::setSentDate(time_t when) {
    // The date is built in the local time zone, so the header shows local time with its offset;
    // the instant is the same one that getSentDate returns.
    GDateTime* dt = g_date_time_new_from_unix_local(static_cast<gint64>(when));
    if (!dt) return -1;
    g_mime_message_set_date(m_impl->msg, dt);
    g_date_time_unref(dt);
    return 0;
}

int MimeMessage::getTextPlainHtml(VornString_Base& text, VornString_Base& charset, int html) const {
    text.clear();
    charset.clear();
    m_impl->sort();
    GMimeObject* part = html ? m_impl->html : m_impl->plain;
    if (!part) return -1;
    std::string bytes;
    partBytes(GMIME_PART(part), bytes);
    // The text comes back as UTF-8, but charset reports what the part declared, in lower case; it
    // is empty when nothing was declared.
    const std::string cs = partCharset(part);
    const std::string u = toUtf8(bytes.data(), bytes.size(), cs);
    setOut(text, u.data(), u.size());
    charset.set(lower(cs.c_str()).c_str());
    return 0;
}

int MimeMessage::setTextPlainHtml(const VornString_Base& text, const VornString_Base& charset,
                                  int html) {
    m_impl->sort();
    GMimeObject* made = nullptr;
    // Empty text leaves made null, so that body is removed from the message while the other one
    // stays.
    if (text.length() > 0) {
        // The bytes are stored as the caller gave them, without conversion, so the label must
        // match them: the named charset if iconv knows it, otherwise the detected one.
        const std::string cs = effectiveCharset(text.data(), text.length(), charset.c_str());
        GMimeTextPart* tp = g_mime_text_part_new_with_subtype(html ? "html" : "plain");
        GMimeStream* st =
            g_mime_stream_mem_new_with_buffer(text.data(), static_cast<size_t>(text.length()));
        GMimeDataWrapper* w =
            g_mime_data_wrapper_new_with_stream(st, GMIME_CONTENT_ENCODING_DEFAULT);
        g_mime_part_set_content(GMIME_PART(tp), w);
        g_object_unref(w);
        g_object_unref(st);
        g_mime_text_part_set_charset(tp, cs.c_str());
        chooseEncoding(GMIME_PART(tp));
        made = GMIME_OBJECT(tp);
    }
    const std::vector<GMimeObject*> rel = m_impl->related, att = m_impl->attachments;
    // The body not being set is handed back unchanged together with both lists, because assemble()
    // builds the whole tree from its arguments and anything not passed is lost.
    if (html)
        m_impl->assemble(m_impl->plain, made, rel, att);
    else
        m_impl->assemble(made, m_impl->html, rel, att);
    if (made) g_object_unref(made);
    attachTopLevel();
    return 0;
}

int MimeMessage::setTextHtml(const VornString_Base& text, const VornString_Base& charset) {
    return setTextPlainHtml(text, charset, 1);
}

int MimeMessage::getAllAttachmentFilenames(VornArray<VornString_Base>& names) const {
    m_impl->sort();
    std::vector<VornString_Base> v;
    for (GMimeObject* o : m_impl->attachments) {
        const char* f = GMIME_IS_PART(o) ? g_mime_part_get_filename(GMIME_PART(o)) : nullptr;
        // Nameless attachments give an empty string, which keeps the positions aligned with
        // getAllAttachments and with the index taken by getAttachment and removeAttachment.
        v.emplace_back(f ? f : "");
    }
    fillArray(names, v);
    return static_cast<int>(v.size());
}

int MimeMessage::getAllAttachments(VornArray<MimeBodyPart*>& parts) const {
    m_impl->sort();
    // Views are made once per sort and reused, so repeated calls return the same pointers. Impl
    // owns them: callers must not delete them or use them after the message has been changed.
    if (m_impl->attachmentViews.empty())
        for (GMimeObject* o : m_impl->attachments)
            m_impl->attachmentViews.push_back(new MimePartView(o));
    std::vector<MimeBodyPart*> v(m_impl->attachmentViews.begin(), m_impl->attachmentViews.end());
    fillArray(parts, v);
    return static_cast<int>(v.size());
}

namespace {
// Follows the same three cases as MimeBodyPart::getContent: decoded bytes for a leaf, full text
// for an embedded message, wire form for a multipart.
int attachmentData(GMimeObject* o, VornString_Base& data) {
    if (GMIME_IS_PART(o)) {
        std::string bytes;
        const bool ok = partBytes(GMIME_PART(o), bytes);
        setOut(data, bytes.data(), bytes.size());
        return ok ? 0 : -1;
    }
    if (GMIME_IS_MESSAGE_PART(o)) {
        GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
        if (m) objectText(GMIME_OBJECT(m), data);
        return m ? 0 : -1;
    }
    objectText(o, data);
    return 0;
}

int findByName(const std::vector<GMimeObject*>& v, const VornString_Base& name) {
    for (size_t i = 0; i < v.size(); ++i) {
        if (!GMIME_IS_PART(v[i])) continue;
        const char* f = g_mime_part_get_filename(GMIME_PART(v[i]));
        // The comparison is exact, including case, and the first match wins. An empty name matches
        // nothing, so nameless attachments can be reached only by index.
        if (f && name.length() > 0 && std::strcmp(f, name.c_str()) == 0) return static_cast<int>(i);
    }
    return -1;
}
}  // namespace

int MimeMessage::getAttachment(const VornString_Base& filename, VornString_Base& data) const {
    data.clear();
    m_impl->sort();
    const int i = findByName(m_impl->attachments, filename);
    return i < 0 ? -1 : attachmentData(m_impl->attachments[i], data);
}

int MimeMessage::getAttachment(int index, VornString_Base& data) const {
    data.clear();
    m_impl->sort();
    if (index < 0 || static_cast<size_t>(index) >= m_impl->attachments.size()) return -1;
    return attachmentData(m_impl->attachments[index], data);
}

int MimeMessage::addAttachment(const VornString_Base& data, const VornString_Base& filename,
                               const VornString_Base& contentType) {
    m_impl->sort();
    std::string type, sub;
    // A type given by the caller takes precedence; the file name is consulted only when there is
    // none.
    splitType(contentType.length() ? lower(contentType.c_str()) : guessType(filename.c_str()), type,
              sub);
    GMimePart* part =
        newLeaf(type.c_str(), sub.c_str(), data.data(), static_cast<size_t>(data.length()));
    if (filename.length()) {
        const WireText name = wireText(filename, nullptr);
        g_mime_part_set_filename(part, name.utf8.c_str());
    }
    // The disposition is what makes the next sort list this part as an attachment. Without it a
    // text file could be taken for the message body when no body of that type exists.
    g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
    chooseEncoding(part);
    std::vector<GMimeObject*> att = m_impl->attachments;
    att.push_back(GMIME_OBJECT(part));
    const std::vector<GMimeObject*> rel = m_impl->related;
    m_impl->assemble(m_impl->plain, m_impl->html, rel, att);
    g_object_unref(part);
    attachTopLevel();
    return 0;
}

int MimeMessage::removeAttachment(const VornString_Base& filename) {
    m_impl->sort();
    const int i = findByName(m_impl->attachments, filename);
    // Only the first attachment of that name goes. The index stays valid because sort() does
    // nothing the second time.
    return i < 0 ? -1 : removeAttachment(i);
}

int MimeMessage::removeAttachment(int index) {
    m_impl->sort();
    if (index < 0 || static_cast<size_t>(index) >= m_impl->attachments.size()) return -1;
    std::vector<GMimeObject*> att = m_impl->attachments;
    // Later attachments move down by one: after removing index 1 of three, the former third is at
    // index 1. Callers removing several by index should go from the highest down.
    att.erase(att.begin() + index);
    const std::vector<GMimeObject*> rel = m_impl->related;
    m_impl->assemble(m_impl->plain, m_impl->html, rel, att);
    attachTopLevel();
    return 0;
}

int MimeMessage::removeAllAttachment() {
    m_impl->sort();
    const int n = static_cast<int>(m_impl->attachments.size());
    // With nothing to remove the tree is not rebuilt, so the original structure and the views
    // handed out stay as they are.
    if (n == 0) return 0;
    const std::vector<GMimeObject*> rel = m_impl->related;
    m_impl->assemble(m_impl->plain, m_impl->html, rel, {});
    attachTopLevel();
    return n;
}

int MimeMessage::getAllRelatedAttachmentCIDs(VornArray<VornString_Base>& cids) const {
    m_impl->sort();
    std::vector<VornString_Base> v;
    for (GMimeObject* o : m_impl->related) {
        const char* c = g_mime_object_get_content_id(o);
        // Parts without a content ID give an empty string, so entry i belongs to part i of
        // getAllRelatedAttachments.
        v.emplace_back(c ? c : "");
    }
    fillArray(cids, v);
    return static_cast<int>(v.size());
}

int MimeMessage::getAllRelatedAttachments(VornArray<MimeBodyPart*>& parts) const {
    m_impl->sort();
    if (m_impl->relatedViews.empty())
        for (GMimeObject* o : m_impl->related) m_impl->relatedViews.push_back(new MimePartView(o));
    std::vector<MimeBodyPart*> v(m_impl->relatedViews.begin(), m_impl->relatedViews.end());
    fillArray(parts, v);
    return static_cast<int>(v.size());
}

int MimeMessage::getRelatedAttachment(const VornString_Base& cid, VornString_Base& data,
                                      VornString_Base& contentType) const {
    data.clear();
    contentType.clear();
    m_impl->sort();
    // The caller may pass the reference as it stands in the HTML, with "cid:" or angle brackets.
    // An empty ID is refused, and the comparison after that is case-sensitive.
    const std::string want = stripCid(cid.c_str());
    if (want.empty()) return -1;
    for (GMimeObject* o : m_impl->related) {
        const char* c = g_mime_object_get_content_id(o);
        if (!c || want != c) continue;
        GMimeContentType* ct = g_mime_object_get_content_type(o);
        if (ct) {
            gchar* t = g_mime_content_type_get_mime_type(ct);
            contentType.set(lower(t).c_str());
            g_free(t);
        }
        return attachmentData(o, data);
    }
    return -1;
}

int MimeMessage::addRelatedAttachment(const VornString_Base& data, const VornString_Base& path,
                                      VornString_Base& cid, const VornString_Base& contentType) {
    m_impl->sort();
    std::string id = stripCid(cid.c_str());
    // Looks for the ID among related parts and attachments alike, since a reference has to lead to
    // one part of the message.
    auto taken = [this](const std::string& c) {
        for (GMimeObject* o : m_impl->related) {
            const char* oc = g_mime_object_get_content_id(o);
            if (oc && c == oc) return true;
        }
        for (GMimeObject* o : m_impl->attachments) {
            const char* oc = g_mime_object_get_content_id(o);
            if (oc && c == oc) return true;
        }
        return false;
    };
    static std::atomic<unsigned> counter{0};
    // A supplied ID that is already in use is replaced like an empty one, so the caller must use
    // the cid it gets back. Time, process number and a process-wide counter make up the new one,
    // and the loop repeats if even that is taken.
    while (id.empty() || taken(id)) {
        // The longest result fits: 20 digits for the time, 10 each for the process and the
        // counter, two separators, "@local" and the terminator make 49 bytes.
        char buf[96];
        snprintf(buf, sizeof(buf), "%lu$%u$%u@local", static_cast<unsigned long>(time(nullptr)),
                 static_cast<unsigned>(getpid()), ++counter);
        id = buf;
    }
    const std::string p = path.c_str();
    const size_t slash = p.find_last_of('/');
    // "img/a.png" gives the file name "a.png", while the full path goes into Content-Location so
    // that HTML referring to the part by path can be resolved too.
    const std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    std::string type, sub;
    splitType(contentType.length() ? lower(contentType.c_str()) : guessType(base), type, sub);
    GMimePart* part =
        newLeaf(type.c_str(), sub.c_str(), data.data(), static_cast<size_t>(data.length()));
    if (!base.empty())
        g_mime_part_set_filename(part, wireText(base.data(), base.size(), nullptr).utf8.c_str());
    if (!p.empty()) g_mime_part_set_content_location(part, p.c_str());
    g_mime_object_set_content_id(GMIME_OBJECT(part), id.c_str());
    g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_INLINE);
    chooseEncoding(part);
    std::vector<GMimeObject*> rel = m_impl->related;
    rel.push_back(GMIME_OBJECT(part));
    const std::vector<GMimeObject*> att = m_impl->attachments;
    m_impl->assemble(m_impl->plain, m_impl->html, rel, att);
    g_object_unref(part);
    attachTopLevel();
    // cid is both input and output: it returns without brackets or scheme, so HTML refers to the
    // part as "cid:" followed by this value.
    cid.set(id.c_str());
    return 0;
}

int MimeMessage::removeAllRelatedAttachment() {
    m_impl->sort();
    const int n = static_cast<int>(m_impl->related.size());
    if (n == 0) return 0;
    const std::vector<GMimeObject*> att = m_impl->attachments;
    // The bodies and attachments are carried over, and with an empty related list assemble()
    // leaves out the multipart/related layer.
    m_impl->assemble(m_impl->plain, m_impl->html, {}, att);
    attachTopLevel();
    return n;
}

int MimeMessage::toString(VornString_Base& out) const {
    // Changes go straight into the GMime message, so it can be serialised at any time without
    // sorting; a parsed message that was not changed still has its original tree.
    objectText(GMIME_OBJECT(m_impl->msg), out);
    return 0;
}

}  // namespace vorn
