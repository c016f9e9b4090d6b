// ContentType: a MIME media type ("type/subtype; name=value; ...", RFC 2045)
// parsed from a header value, with its parameter list, and its text form.
// Value objects; one owner thread each.
#ifndef VORN_OSTER_CONTENTTYPE_H
#define VORN_OSTER_CONTENTTYPE_H

#include "core/vornstring.h"

namespace vorn {

// Parameters of a media type, in their order. Names compare ignoring case.
class ParameterList {
  public:
    ParameterList();
    ParameterList(const ParameterList& other);
    ParameterList& operator=(const ParameterList& other);
    ~ParameterList();

    // 0 and the value in `value` when the parameter is present; -1 and
    // `value` emptied when it is not.
    int get(const char* name, VornString_Base& value) const;
    int get(const VornString_Base& name, VornString_Base& value) const;
    // Replaces the value of a parameter of that name, or appends one. An
    // empty or null name is ignored.
    void set(const char* name, const char* value);
    void set(const VornString_Base& name, const VornString_Base& value);
    // 0 when removed, -1 when there was none.
    int remove(const char* name);
    int size() const;
    // "; name=value" for each parameter, values quoted where RFC 2045
    // requires it; empty for an empty list.
    void toString(VornString_Base& out) const;

  private:
    friend class ContentType;
    struct Impl;
    Impl* m_impl;
};

class ContentType {
  public:
    // Empty: no type, no subtype, no parameters.
    ContentType();
    // Parses a header value such as `text/plain; charset="gb2312"` (quoted
    // strings, comments and RFC 2231 parameters are understood). A text
    // whose type/subtype part is malformed or missing gives an empty type
    // and subtype (getBaseType then yields the empty text); parameters that
    // follow a well-formed type are kept.
    explicit ContentType(const char* text);
    explicit ContentType(const VornString_Base& text);
    ContentType(const char* primaryType, const char* subType);
    ContentType(const ContentType& other);
    ContentType& operator=(const ContentType& other);
    ~ContentType();

    // "type/subtype" as given (case kept); empty when either part is empty.
    void getBaseType(VornString_Base& out) const;
    VornString_Base getBaseType() const;
    void getPrimaryType(VornString_Base& out) const;
    void getSubType(VornString_Base& out) const;
    void setPrimaryType(const char* type);
    void setPrimaryType(const VornString_Base& type);
    void setSubType(const char* subType);
    void setSubType(const VornString_Base& subType);

    ParameterList& getParameterList() { return m_params; }
    const ParameterList& getParameterList() const { return m_params; }
    // Shortcuts for getParameterList().get / set.
    int getParameter(const char* name, VornString_Base& value) const {
        return m_params.get(name, value);
    }
    void setParameter(const char* name, const char* value) { m_params.set(name, value); }

    // Non-zero when the base types are equal ignoring case.
    int match(const ContentType& other) const;
    int match(const char* baseType) const;

    // One line, no line breaks: "type/subtype; name=value; ..."; empty when
    // the base type is empty.
    void toString(VornString_Base& out) const;
    VornString_Base toString() const;

  private:
    void parse(const char* text);

    VornString_Base m_primary;
    VornString_Base m_sub;
    ParameterList m_params;
};

}  // namespace vorn

#endif  // VORN_OSTER_CONTENTTYPE_H
