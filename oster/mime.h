// MIME classes of the base library: parse, read, compose and change Internet
// messages (MimeMessage), reach their parts (MimeBodyPart), addresses
// (InternetAddress) and header lists (InternetHeaders). Built on GMime; no
// GMime type shows here. A message owns its parts: part pointers and header
// lists it hands out stay valid until the message's structure next changes
// (set*/add*/remove*) or the message is destroyed. One thread per message.
//
// Text conventions (one rule for every call):
// - Every text a getter returns is UTF-8: encoded words are decoded and
//   bodies are converted from their declared charset. Data of attachments is
//   returned as raw bytes, decoded from the transfer encoding only.
// - Every text a setter takes is in the charset named beside it. An empty or
//   null charset means: US-ASCII or UTF-8 when the bytes are valid as such,
//   otherwise GBK (the charset of the library's home market) when they are
//   valid GBK, otherwise ISO-8859-1. Unknown charset names are treated like
//   an empty one. Non-ASCII header text goes out as RFC 2047 encoded words
//   in that charset.
// - Results: 0 success, -1 failure or not found; counting calls return the
//   count. Outputs are emptied first, so a failure leaves them empty.
#ifndef VORN_OSTER_MIME_H
#define VORN_OSTER_MIME_H

#include <cstdint>
#include <ctime>

#include "core/vornarray.h"
#include "core/vornstring.h"

namespace vorn {

// Opaque GMime object behind a part or a message; defined in mime.cpp.
struct MimeObjectHandle;
class MimeMessage;

// One mailbox. The fields are public: the first two are what callers read.
class InternetAddress {
  public:
    VornString_Base address;   // the bare address, e.g. "user@example.com"
    VornString_Base personal;  // display name, UTF-8; empty when none
    VornString_Base charset;   // wire charset of the display name (as found, or to use)
    VornString_Base group;     // name of the group the mailbox was listed in, or empty

    InternetAddress() {}
    InternetAddress(const char* addr, const char* name = nullptr, const char* cs = nullptr)
        : address(addr), personal(name), charset(cs) {}
    virtual ~InternetAddress() {}

    // The address for display, decoded: "Name <user@example.com>" (the
    // name quoted when it needs it), or just the address without a name.
    // Empty text for an empty address. Returns 0, or -1 when empty.
    int toString(VornString_Base& out) const;
    // The same, RFC 2047-encoded as it goes on the wire.
    int toEncodedString(VornString_Base& out) const;
};

// The header list of a message or part (not owned; lives as long as its
// owner). Names compare without regard to case.
class InternetHeaders {
  public:
    // Adds "name: value" (value in UTF-8 or GBK, see above; encoded words
    // are produced for non-ASCII text). index < 0 or beyond the end appends;
    // 0 puts the header first; other positions append. -1 for an empty or
    // malformed name.
    int addHeader(const VornString_Base& name, const VornString_Base& value, int index = -1);
    // Replaces every header of that name by one (appends when absent).
    int setHeader(const VornString_Base& name, const VornString_Base& value);
    // Value of the first header of that name, unfolded and decoded to UTF-8;
    // when absent, value = defaultValue and the result is -1.
    int getHeader(const VornString_Base& name, VornString_Base& value,
                  const VornString_Base& defaultValue) const;
    // Removes every header of that name; the number removed.
    int removeHeader(const VornString_Base& name);
    // Names of all headers in order (repeats included); the count.
    int getAllHeaderNames(VornArray<VornString_Base>& names) const;

  private:
    friend class MimeBodyPart;
    friend class MimeMessage;
    InternetHeaders() : m_handle(nullptr) {}
    MimeObjectHandle* m_handle;
};

// One part of a message, or (as the base of MimeMessage) the message's
// top-level part.
class MimeBodyPart {
  public:
    virtual ~MimeBodyPart();
    MimeBodyPart(const MimeBodyPart&) = delete;
    MimeBodyPart& operator=(const MimeBodyPart&) = delete;

    // "type/subtype", lower case; "text/plain" when the part declares none.
    int getContentType(VornString_Base& out) const;
    // The whole Content-Type value with its parameters.
    int getContentTypeHeader(VornString_Base& out) const;
    // Declared charset parameter (lower case), or empty and -1.
    int getCharset(VornString_Base& out) const;
    // File name (Content-Disposition filename, else Content-Type name),
    // decoded to UTF-8; empty and -1 when none.
    int getFileName(VornString_Base& out) const;
    // Content-ID without the angle brackets; empty and -1 when none.
    int getContentID(VornString_Base& out) const;
    // "inline" or "attachment" (as declared, lower case); empty and -1.
    int getDisposition(VornString_Base& out) const;
    // Content-Description decoded; empty and -1.
    int getDescription(VornString_Base& out) const;
    // Content-Location; empty and -1.
    int getContentLocation(VornString_Base& out) const;
    // Content-Transfer-Encoding as declared (lower case); empty and -1.
    int getEncoding(VornString_Base& out) const;
    // The content decoded from its transfer encoding (bytes, no charset
    // conversion). For a multipart or an embedded message: the part as text.
    int getContent(VornString_Base& data) const;
    // The content as UTF-8 text (text parts: converted from their charset).
    int getText(VornString_Base& text) const;
    // Size in bytes of the decoded content; -1 when it cannot be had.
    int64_t getSize() const;
    // 1 for a multipart, else 0.
    int isMultipart() const;

    // The part's own header list.
    InternetHeaders& getHeaders() { return m_headers; }

  protected:
    MimeBodyPart();
    explicit MimeBodyPart(MimeObjectHandle* handle);
    void setHandle(MimeObjectHandle* handle);

    MimeObjectHandle* m_part;  // owned (holds a reference)
    InternetHeaders m_headers;
    friend class MimeMessage;
};

// A whole message. Structure built by the setters: multipart/mixed holding
// (multipart/related holding (multipart/alternative of text/plain and
// text/html, then the related parts), then the attachments); levels with
// nothing to hold are left out. Parsed messages are read as they are and
// take that structure only once they are changed.
class MimeMessage : public MimeBodyPart {
  public:
    // A new, empty message.
    MimeMessage();
    // Parses text; a text that is no message gives an empty message (every
    // getter then reports -1 and empty outputs). The text is not changed.
    // A header section that ends without a blank line, at a line that is no
    // header field, ends there and the body starts at that line (at the top
    // and in the parts of a multipart). A Content-Type that is not
    // "type/subtype" is read as text/plain; charset=us-ascii.
    explicit MimeMessage(const VornString_Base& text);
    // Parses n bytes at data (null or n < 1: an empty message).
    MimeMessage(const char* data, int32_t n);
    ~MimeMessage() override;

    // The message's header list (Subject, From, X-Mailer, ...).
    InternetHeaders headers;

    // 1 when the text given at construction parsed as a message.
    int isParsed() const { return m_parsed; }

    int getSubject(VornString_Base& subject) const;
    int setSubject(const VornString_Base& subject, const VornString_Base& charset);

    // The first mailbox of From; -1 (address empty) when none. The null
    // sender ("Name <>") is a mailbox with an empty address and its name.
    int getFrom(InternetAddress& from) const;
    // Replaces From by one mailbox; personal may be null (no display name).
    int setSender(const VornString_Base& address, const char* personal,
                  const char* charset = nullptr);

    // Recipient kinds: 0 To, 1 Cc, 2 Bcc. Bcc is kept in the stored text.
    enum { RECIPIENT_TO = 0, RECIPIENT_CC = 1, RECIPIENT_BCC = 2 };
    // Adds one mailbox to the list of that kind; -1 for another kind or an
    // empty address.
    int addRecipients(int kind, const VornString_Base& address, const char* personal,
                      const char* charset);
    // All mailboxes of that kind (group members flattened, group named in
    // each); the count, or -1 for an unknown kind.
    int getRecipients(int kind, VornArray<InternetAddress>& out) const;

    // Date header as seconds since the epoch; -1 (when untouched) if absent
    // or unparsable.
    int getSentDate(time_t& when) const;
    int setSentDate(time_t when);

    // The first text/plain (html = 0) or text/html (html != 0) body that is
    // not an attachment, decoded and converted to UTF-8; charset receives
    // the charset the part declared. -1 and empty outputs when there is none.
    int getTextPlainHtml(VornString_Base& text, VornString_Base& charset, int html) const;
    // Sets the plain (html = 0) or HTML body to text in charset; an empty
    // text removes that body.
    int setTextPlainHtml(const VornString_Base& text, const VornString_Base& charset, int html);
    int setTextHtml(const VornString_Base& text, const VornString_Base& charset);

    // Attachments: the parts that are neither the bodies nor related parts,
    // in message order. Names and parts come in the same order, so an index
    // means the same attachment in every call (a part without a name has an
    // empty name).
    int getAllAttachmentFilenames(VornArray<VornString_Base>& names) const;
    int getAllAttachments(VornArray<MimeBodyPart*>& parts) const;
    // Data of the first attachment with that file name / at that index.
    int getAttachment(const VornString_Base& filename, VornString_Base& data) const;
    int getAttachment(int index, VornString_Base& data) const;
    // Adds an attachment of data named filename; an empty content type is
    // guessed from the file name (application/octet-stream when unknown).
    int addAttachment(const VornString_Base& data, const VornString_Base& filename,
                      const VornString_Base& contentType);
    // Removes the first attachment with that name / at that index.
    int removeAttachment(const VornString_Base& filename);
    int removeAttachment(int index);
    // Removes every attachment; the number removed.
    int removeAllAttachment();

    // Related parts: the parts of a multipart/related other than its root,
    // found by Content-ID.
    int getAllRelatedAttachmentCIDs(VornArray<VornString_Base>& cids) const;
    int getAllRelatedAttachments(VornArray<MimeBodyPart*>& parts) const;
    // Data of the related part with that content id (with or without "<>"
    // or "cid:"); contentType receives its content type.
    int getRelatedAttachment(const VornString_Base& cid, VornString_Base& data,
                             VornString_Base& contentType) const;
    // Adds a related part of data, named after the last component of path
    // (Content-Location path). cid is in and out: when it is empty or already
    // names another part of this message, a fresh unique id is generated;
    // either way cid holds the id used.
    int addRelatedAttachment(const VornString_Base& data, const VornString_Base& path,
                             VornString_Base& cid, const VornString_Base& contentType);
    // Removes every related part; the number removed.
    int removeAllRelatedAttachment();

    // The whole message in Internet message format (LF line ends).
    int toString(VornString_Base& out) const;

    // Internal state; defined in mime.cpp.
    struct Impl;

  private:
    Impl* m_impl;
    int m_parsed;
    void attachTopLevel();
};

}  // namespace vorn

#endif  // VORN_OSTER_MIME_H
