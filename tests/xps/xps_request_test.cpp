// Messages and their parameter maps, the request accessors, the converter.

#include "xps/xps_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "xps/xps_converter.h"
#include "xps/xps_state.h"

namespace {

using namespace vorn;

// Checks how a message's text turns into parameters, how the request hands them out, and how the
// converter encodes and decodes by letter. No connection is involved: Holder puts texts straight
// into a request's message list, as if a frame had been read. A message keeps its raw text and
// builds its parameter map on the first demand, so the tests look at both the map's contents and
// who holds it. The accessors differ in their case rules and in whether a failed call touches the
// output, and the tests fix both.
std::map<std::string, std::string> as_std(const Vorn_StringMap& m) {
    std::map<std::string, std::string> out;
    for (Vorn_StringMap::const_iterator it = m.begin(); it != m.end(); ++it)
        out[it->first.c_str()] = it->second.c_str();
    return out;
}

std::vector<std::string> as_std(const VornArray<VornString_Base>& a) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < a.length(); ++i) out.push_back(a[i].c_str());
    return out;
}

// A request holding the given message texts.
struct Holder {
    // Declared before request, which takes the address of state when it is initialised.
    XPSState state;
    XPSRequest request{&state};
    explicit Holder(std::initializer_list<const char*> texts) {
        for (const char* t : texts) request.messages.push_back(XPSMessage(VornString_Base(t)));
    }
};

struct MapCase {
    const char* text;
    std::map<std::string, std::string> pairs;
};

TEST(ParameterMap, BuildRules) {
    // Splitting comes before decoding, so "%26" and "%3D" end up inside a name or value. An '=' in
    // first place belongs to the name: "=a=b" gives "=a" and "b". A repeated name is joined with a
    // comma unless the value so far is empty: "a=&a=2" gives "2", while "a=1&a=&a=2" grows from
    // "1" to "1," and then "1,,2".
    const MapCase cases[] = {
        {"a=1&&b=2&a=3", {{"a", "1,3"}, {"b", "2"}}},
        {"=x", {{"=x", ""}}},
        {"=a=b", {{"=a", "b"}}},
        {"a=&a=2", {{"a", "2"}}},
        {"a=1&a=", {{"a", "1,"}}},
        {"a=1&a=&a=2", {{"a", "1,,2"}}},
        {"k%26y=v%3D1+2&plain", {{"k&y", "v=1 2"}, {"plain", ""}}},
        {"&&&", {}},
        {"", {}},
    };
    for (const MapCase& c : cases) {
        Holder h{c.text};
        Vorn_StringMap* map = h.request.getMessageParameterMap(0);
        // Empty text gives an empty map, not null; null is the answer for an index out of range.
        ASSERT_NE(map, nullptr) << c.text;
        EXPECT_EQ(as_std(*map), c.pairs) << c.text;
        EXPECT_EQ(map->bucket_count(), 193u);
        // Built once and kept.
        EXPECT_EQ(h.request.getMessageParameterMap(0), map);
    }
}

TEST(ParameterMap, CopiesGetTheirOwnMap) {
    XPSMessage a(VornString_Base("x=1"));
    ASSERT_NE(a.parameterMap(), nullptr);
    XPSMessage b(a);
    // The copy has its map at once, without a call to parameterMap, because the source had already
    // built one.
    ASSERT_NE(b.parameters, nullptr);
    EXPECT_NE(b.parameters, a.parameters);
    EXPECT_EQ(as_std(*b.parameters), as_std(*a.parameters));
    XPSMessage c(VornString_Base("y=2"));
    // Gives the target a map of its own before the assignment. The old entry "y" must be gone
    // afterwards, not merged with "x".
    c.parameterMap();
    c = a;
    EXPECT_STREQ(c.text.c_str(), "x=1");
    ASSERT_NE(c.parameters, nullptr);
    EXPECT_EQ(as_std(*c.parameters), (std::map<std::string, std::string>{{"x", "1"}}));
    XPSMessage d(VornString_Base("z"));
    c = d;
    // The source had no map yet, so the target must lose its own; otherwise the old map of "x=1"
    // would answer for the text "z".
    EXPECT_EQ(c.parameters, nullptr);
}

TEST(RequestAccessors, CaseRulesAndOutOfRange) {
    Holder h{"a=1&A=2&noeq&b%20c=d+e"};
    VornString_Base out("keep");
    EXPECT_EQ(h.request.getParameter(0, "a", out), 0);
    EXPECT_STREQ(out.c_str(), "1");
    // getParameter tells "a" from "A", whereas getParameterValues below treats them as one name
    // and returns both values in text order.
    EXPECT_EQ(h.request.getParameter(0, "A", out), 0);
    EXPECT_STREQ(out.c_str(), "2");
    EXPECT_EQ(h.request.getParameter(0, "b", out), -1);
    // A name that is not found empties the output. An empty name or a bad index returns before the
    // output is touched.
    EXPECT_STREQ(out.c_str(), "");
    out = "keep";
    EXPECT_EQ(h.request.getParameter(0, "", out), -1);
    EXPECT_STREQ(out.c_str(), "keep");
    EXPECT_EQ(h.request.getParameter(1, "a", out), -1);
    EXPECT_STREQ(out.c_str(), "keep");

    VornArray<VornString_Base> values;
    EXPECT_EQ(h.request.getParameterValues(0, "a", values), 2);
    EXPECT_EQ(as_std(values), (std::vector<std::string>{"1", "2"}));
    // The name is compared with the decoded "b c", and the array is replaced, not added to.
    EXPECT_EQ(h.request.getParameterValues(0, "B C", values), 1);
    EXPECT_EQ(as_std(values), (std::vector<std::string>{"d e"}));
    EXPECT_EQ(h.request.getParameterValues(0, "noeq", values), 0);  // no '=': skipped
    // Without a name, each piece is returned whole and decoded, including the one without '='.
    EXPECT_EQ(h.request.getParameterValues(0, values), 4);
    EXPECT_EQ(as_std(values), (std::vector<std::string>{"a=1", "A=2", "noeq", "b c=d e"}));
    EXPECT_EQ(h.request.getParameterValues(1, values), -1);
    EXPECT_EQ(h.request.getParameterValues(-1, "a", values), -1);

    Vorn_StringMap target;
    target[VornString_Base("a")] = VornString_Base("old");
    target[VornString_Base("z")] = VornString_Base("kept");
    // Merges into the target: "a" is overwritten and "z" stays. The result counts the message's 4
    // parameters, not the 5 entries now in the target.
    EXPECT_EQ(h.request.getParameterMap(0, target), 4);
    EXPECT_EQ(as_std(target),
              (std::map<std::string, std::string>{
                  {"a", "1"}, {"A", "2"}, {"noeq", ""}, {"b c", "d e"}, {"z", "kept"}}));
    EXPECT_EQ(h.request.getParameterMap(5, target), -1);

    VornArray<VornString_Base> names;
    EXPECT_EQ(h.request.getParameterNames(0, names), 4);
    std::vector<std::string> n = as_std(names);
    // Sorted because a hash map yields its names in no fixed order.
    std::sort(n.begin(), n.end());
    EXPECT_EQ(n, (std::vector<std::string>{"A", "a", "b c", "noeq"}));
    EXPECT_EQ(h.request.getParameterNames(1, names), -1);

    // The addresses are compared: a bad index yields the request's own emptyString, so the
    // reference stays valid as long as the request does.
    EXPECT_EQ(&h.request.getMessage(-1), &h.request.emptyString);
    EXPECT_EQ(&h.request.getMessage(1), &h.request.emptyString);
    EXPECT_EQ(h.request.getMessageParameterMap(-1), nullptr);
    EXPECT_EQ(h.request.getMessageParameterMap(1), nullptr);
    out = "keep";
    EXPECT_EQ(h.request.getMessage(1, out), -1);
    EXPECT_STREQ(out.c_str(), "keep");
    EXPECT_EQ(h.request.getMessage(0, out), 0);
    EXPECT_STREQ(out.c_str(), "a=1&A=2&noeq&b%20c=d+e");
}

TEST(Converter, LettersAndIdentity) {
    const VornString_Base plain("x|y =z\n");
    for (char letter : {'B', 'b', 'L', 'l', 'Q', 'q'}) {
        VornString_Base enc, dec;
        const VornString_Base& e = XPSConverter::encode(letter, plain, enc);
        EXPECT_EQ(&e, &enc) << letter;
        // Encoded text must not hold a bar, or it would end its field in a frame early.
        EXPECT_LT(e.indexOf('|'), 0) << letter;
        const VornString_Base& d = XPSConverter::decode(letter, e, dec);
        EXPECT_EQ(&d, &dec) << letter;
        EXPECT_STREQ(d.c_str(), plain.c_str()) << letter;
        EXPECT_EQ(XPSConverter::isEnabledFor(letter), 1);
    }
    VornString_Base out("old");
    // Letter 'A' changes nothing and returns the input itself, leaving out alone. The caller must
    // therefore use the returned reference, not out.
    EXPECT_EQ(&XPSConverter::encode('A', plain, out), &plain);
    EXPECT_EQ(&XPSConverter::decode('A', plain, out), &plain);
    // For an unsupported letter the two directions differ: decode returns out with its old
    // contents, encode returns the input.
    EXPECT_EQ(&XPSConverter::decode('U', plain, out), &out);
    EXPECT_STREQ(out.c_str(), "old");
    EXPECT_EQ(&XPSConverter::encode('U', plain, out), &plain);
    const VornString_Base empty;
    EXPECT_EQ(&XPSConverter::decode('B', empty, out), &out);
    EXPECT_TRUE(out.empty());
    // The backquote is the character just before 'a', which catches a range check that is off by
    // one.
    for (char letter : {'U', 'X', '`', '\0'}) EXPECT_EQ(XPSConverter::isEnabledFor(letter), 0);
    EXPECT_EQ(XPSConverter::isEnabledFor('a'), 1);
}

}  // namespace
