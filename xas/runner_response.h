// RunnerResponse: the HTTP response of one XAS exchange while the servlet
// builds it (status and reason phrase, content type and character encoding,
// content length, the other headers), written to the front end as XASP
// packets when the body is flushed. Built on the stack of one XAS dispatch
// beside its RunnerRequest, seen by servlets only through the response
// adapter; one thread.
#ifndef VORN_XAS_RUNNER_RESPONSE_H
#define VORN_XAS_RUNNER_RESPONSE_H

#include "core/vornarray.h"
#include "core/vornstring.h"
#include "xas/xas_state.h"

namespace vorn {

class RunnerRequest;
class ServletWriter;
class XASHttpServletOutputStream;

class RunnerResponse {
  public:
    XASState* state;         // not owned
    RunnerRequest* request;  // not owned; every packet goes through its writeString
    int status = 0;          // always a code of the status table
    VornString_Base reasonPhrase;
    VornString_Base contentType;               // as sent, parameters included
    VornString_Base baseType;                  // type/subtype
    VornString_Base characterEncoding;         // empty: the default ISO-8859-1
    VornVector<VornString_Base> headerNames;   // other headers, in the order set
    VornVector<VornString_Base> headerValues;  // parallel to headerNames
    int headerCount = 0;
    int committed = 0;                                   // 1 once the head has been written
    int contentLength = -1;                              // set by the servlet; -1 when not set
    XASHttpServletOutputStream* outputStream = nullptr;  // owned; on demand
    ServletWriter* writer = nullptr;                     // owned; with outputStream

    RunnerResponse(XASState& st, RunnerRequest& req);
    // Destroys the writer, then the output stream (whose closing sends what
    // is still unsent while the filter is open).
    virtual ~RunnerResponse();
    RunnerResponse(const RunnerResponse&) = delete;
    // Ends the exchange's objects as the destructor would (the writer, then
    // the output stream) and brings every field back to what a new response
    // holds; strings and vectors keep their storage for the next exchange.
    void restart();
    RunnerResponse& operator=(const RunnerResponse&) = delete;

    // Stores code with its reason phrase; a code not in the table becomes
    // 200 "OK".
    void setStatus(int code);
    // Parses type (an empty base type counts as text/html). An explicit
    // charset is remembered as characterEncoding; without one, a known
    // characterEncoding is added as the charset. CR and LF never reach
    // contentType.
    void setContentType(const VornString_Base& type);
    // Names ignore case. Content-Type goes to setContentType, Content-Length
    // to contentLength, Date is ignored; another name replaces the first
    // header of that name or is appended.
    void setHeader(const VornString_Base& name, const VornString_Base& value);
    // As setHeader, but another name (Content-Type included) is always
    // appended.
    void addHeader(const VornString_Base& name, const VornString_Base& value);
    // Removes every header of that name (content type and length stay).
    // Always -1.
    int removeHeader(const VornString_Base& name);
    // 1 when a header of that name exists, or it names a set content type
    // or length; else 0.
    int containsHeader(const VornString_Base& name);
    // 0 and the first value of that name (or the content type, or the
    // decimal content length, "-1" when unset) in out; -1, out unchanged,
    // for any other name without a header.
    int getHeader(const VornString_Base& name, VornString_Base& out);

    // The head: logs "RunnerResponse::writeHeaders(%d)" and sends the status
    // line, the headers and XASP_HEAD_FINISH. With length >= 0 (the whole
    // body is known) the head carries exactly one Content-Length, the body's
    // length: a value the servlet set cannot contradict the bytes sent. With
    // length < 0 (the body streams) it carries the servlet's value when one
    // was set, else none. Always 0.
    int writeHeaders(int length);
    // Status line (HTTP/1.1 for requests of version 0x101 and up, else
    // HTTP/1.0), the headers in the order set, Content-Length (the
    // servlet's value, else length when >= 0, which is then stored) and
    // Content-Type when set. Always 0.
    int writeHeadersInt(int length);
    // Content-Length = length when length >= 0, then XASP_HEAD_FINISH.
    // Always 0.
    int writeHeadFinish(int length);
    // The body stream (created on the first call, with its servlet writer).
    XASHttpServletOutputStream* getOutputStream();

    // The reason phrase of code, or null when the code is not in the table.
    static const char* reasonOf(int code);

  private:
    // The head's packets gathered for one write; its storage serves every
    // exchange of the connection.
    VornString_Base headText;

    void releaseStreams();
    int headerBound() const;
    void appendHeader(const VornString_Base& name, const VornString_Base& value);
    void writeHeader(const char* name, const VornString_Base& value);
};

}  // namespace vorn

#endif
