// XPS messages, their parameter maps, and the request accessors.
#include "xps/xps_request.h"

#include <new>

#include "core/tokenizer.h"
#include "oster/coders.h"
#include "xps/xps_state.h"

namespace vorn {

// Turns the text of received messages into parameters and answers lookups by message index. Text
// is split at '&', then at '=', and decoded last, so an escaped separator such as "%26" stays
// data. The map-based lookups share one map per message, parsed on first use and kept, in which
// repeated names are joined with commas. The getParameterValues pair parses the text again at each
// call and keeps repeats apart. restart() empties the messages between frames, because doGet
// appends to them.
static void url_decode(const VornString_Base& in, VornString_Base& out) {
    if (in.empty()) {
        out.clear();
        return;
    }
    URLDecoder decoder;
    decoder.decode(in, out);
}

// Splits an item at its first '=' after the first character: 1 with the raw
// key and value, 0 when there is no such '='.
static int split_item(const VornString_Base& item, VornString_Base& key, VornString_Base& value) {
    // Starting at 1 keeps the key from being empty: "=x" does not split, while "=a=b" gives the
    // key "=a" and the value "b".
    const int32_t eq = item.indexOf('=', 1);
    if (eq < 1) return 0;
    item.substring(key, 0, eq);
    item.substring(value, eq + 1, -1);
    return 1;
}

// Null when the map object cannot be allocated. A message left without a map loses nothing, as
// parameterMap() can parse its text again.
static Vorn_StringMap* new_map() {
    if (vorn_core_alloc_fails(sizeof(Vorn_StringMap))) return nullptr;
    return new (std::nothrow) Vorn_StringMap();
}

// Each message deletes its own map, so a copy needs a separate one; sharing the pointer would free
// it twice.
XPSMessage::XPSMessage(const XPSMessage& other) : text(other.text) {
    if (other.parameters) {
        parameters = new_map();
        if (parameters) *parameters = *other.parameters;
    }
}

XPSMessage& XPSMessage::operator=(const XPSMessage& other) {
    // Without this test, self-assignment would delete the map it is about to copy.
    if (this == &other) return *this;
    delete parameters;
    parameters = nullptr;
    text = other.text;
    if (other.parameters) {
        parameters = new_map();
        if (parameters) *parameters = *other.parameters;
    }
    return *this;
}

XPSMessage::~XPSMessage() { delete parameters; }

// The map stays owned by the message. It reflects text as it was at the first call, so text must
// be final by then; a later change to it is not picked up.
Vorn_StringMap* XPSMessage::parameterMap() {
    if (parameters) return parameters;
    parameters = new_map();
    if (!parameters) return nullptr;
    StringTokenizer tokens(text, "&");
    VornString_Base rawKey, rawValue, key, value;
    while (tokens.hasNextToken()) {
        VornString_Base item = tokens.nextToken();
        if (split_item(item, rawKey, rawValue)) {
            url_decode(rawKey, key);
            url_decode(rawValue, value);
        } else {
            // An item without a usable '=' becomes a name with an empty value.
            url_decode(item, key);
            value.clear();
        }
        Vorn_StringMap::value_type& pair =
            parameters->find_or_insert(Vorn_StringMap::value_type(key, VornString_Base()));
        // "a=1&a=2" ends as "1,2" and "a=1&a=" as "1,". An empty value so far is replaced, not
        // joined, so "a=&a=2" gives "2".
        if (pair.second.empty()) {
            pair.second = value;
        } else {
            pair.second.append(',');
            if (!value.empty()) pair.second.append(value);
        }
    }
    return parameters;
}

// The message vector grows with the messages that arrive; an exchange
// without messages allocates nothing for it.
XPSRequest::XPSRequest(XPSState* st) : ChatRequest(st), xpsState(st) {}

XPSRequest::~XPSRequest() {}

void XPSRequest::restart() {
    messages.clear();
    reader.restart();
}

const VornString_Base& XPSRequest::getMessage(int index) const {
    if (index < 0 || index >= messageCount()) return emptyString;
    return messages[static_cast<uint32_t>(index)].text;
}

int XPSRequest::getMessage(int index, VornString_Base& out) const {
    if (index < 0 || index >= messageCount()) return -1;
    out = messages[static_cast<uint32_t>(index)].text;
    return 0;
}

Vorn_StringMap* XPSRequest::getMessageParameterMap(int index) {
    if (index < 0 || index >= messageCount()) return nullptr;
    return messages[static_cast<uint32_t>(index)].parameterMap();
}

// A missing name clears out, but a null or empty name, a bad index or a failed map leaves it as it
// was.
int XPSRequest::getParameter(int index, const char* name, VornString_Base& out) {
    if (!name || !*name) return -1;
    Vorn_StringMap* map = getMessageParameterMap(index);
    if (!map) return -1;
    Vorn_StringMap::iterator it = map->find(VornString_Base(name));
    if (it == map->end()) {
        out.clear();
        return -1;
    }
    out = it->second;
    return 0;
}

// Names match without regard to case and items without '=' are skipped: for "a=1&A=2&a" the name
// "a" yields "1" and "2". A null name matches nothing and returns 0, while a bad index returns -1
// with out untouched.
int XPSRequest::getParameterValues(int index, const char* name,
                                   VornArray<VornString_Base>& out) const {
    if (index < 0 || index >= messageCount()) return -1;
    const VornString_Base& text = messages[static_cast<uint32_t>(index)].text;
    VornVector<VornString_Base> found;
    StringTokenizer tokens(text, "&");
    VornString_Base rawKey, rawValue, key, value;
    while (tokens.hasNextToken()) {
        VornString_Base item = tokens.nextToken();
        if (!split_item(item, rawKey, rawValue)) continue;
        url_decode(rawKey, key);
        if (!name || key.length() == 0 || !key.equals(name, 0, 1)) continue;
        // equals() with icase stops at a NUL: compare the lengths too.
        if (key.length() != static_cast<int32_t>(strlen(name))) continue;
        url_decode(rawValue, value);
        found.push_back(value);
    }
    found.copyInto(out);
    return static_cast<int>(found.size());
}

// Returns whole items, names included: "a=1&b%20c" yields "a=1" and "b c".
int XPSRequest::getParameterValues(int index, VornArray<VornString_Base>& out) const {
    if (index < 0 || index >= messageCount()) return -1;
    const VornString_Base& text = messages[static_cast<uint32_t>(index)].text;
    VornVector<VornString_Base> found;
    StringTokenizer tokens(text, "&");
    VornString_Base decoded;
    while (tokens.hasNextToken()) {
        VornString_Base item = tokens.nextToken();
        url_decode(item, decoded);
        found.push_back(decoded);
    }
    found.copyInto(out);
    return static_cast<int>(found.size());
}

// Merges into out: entries under the same names are overwritten and others stay. The result counts
// this message's names, not the size of out.
int XPSRequest::getParameterMap(int index, Vorn_StringMap& out) {
    Vorn_StringMap* map = getMessageParameterMap(index);
    if (!map) return -1;
    int n = 0;
    for (Vorn_StringMap::iterator it = map->begin(); it != map->end(); ++it) {
        out.find_or_insert(Vorn_StringMap::value_type(it->first, VornString_Base())).second =
            it->second;
        ++n;
    }
    return n;
}

// A repeated name is listed once, so "a=1&a=2&b=3" returns 2.
int XPSRequest::getParameterNames(int index, VornArray<VornString_Base>& out) {
    Vorn_StringMap* map = getMessageParameterMap(index);
    if (!map) return -1;
    VornVector<VornString_Base> names;
    for (Vorn_StringMap::iterator it = map->begin(); it != map->end(); ++it)
        names.push_back(it->first);
    names.copyInto(out);
    return static_cast<int>(names.size());
}

}  // namespace vorn
