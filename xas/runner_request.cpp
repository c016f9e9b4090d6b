// The runner request: header phase, request facts, parameters, body input.
#include "xas/runner_request.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "chat/chat_deadline.h"
#include "core/tokenizer.h"
#include "oster/contenttype.h"
#include "util/msg.h"
#include "xas/runner_filter.h"
#include "xas/runner_response.h"
#include "xas/xas_servlet_adapters.h"

namespace vorn {

namespace {

// Held as an array so that sizeof minus 1 gives its length in parseQuery, where it is matched as a
// prefix of the Content-Type.
const char FORM_TYPE[] = "application/x-www-form-urlencoded";
// Used when neither the Content-Type nor setCharacterEncoding names an encoding.
const char DEFAULT_REQUEST_ENCODING[] = "gb2312";

// Same length and the same letters ignoring ASCII case.
bool same_name(const VornString_Base& a, const char* b, size_t blen) {
    // The lengths are compared first, so a name that merely begins like the other does not match:
    // "Host" against "Hostname" is 4 against 8.
    return static_cast<size_t>(a.length()) == blen && strncasecmp(a.data(), b, blen) == 0;
}
bool same_name(const VornString_Base& a, const VornString_Base& b) {
    return same_name(a, b.data(), static_cast<size_t>(b.length()));
}

// Narrows to int, pinning values outside its range to the nearest end instead of letting them
// wrap.
int clamp_int(long long v) {
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// Leading blanks and a sign, then digits up to the first non-digit; 0 when
// there are none. Saturates instead of overflowing.
int parse_decimal(const VornString_Base& text) {
    // The scan relies on the terminating NUL of c_str: it is neither a blank nor a digit, so both
    // loops stop there.
    const char* p = text.c_str();
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    int sign = 1;
    // The increment steps over the sign whichever it is; the comparison then picks -1 for '-' and
    // 1 for '+'.
    if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1 : 1;
    long long v = 0;
    // The test runs before a digit is added, so v passes INT_MAX by at most one digit and stays
    // well inside long long. For "99999999999" v stops at 9999999999 after ten digits, the
    // eleventh is skipped, and the clamp gives 2147483647.
    for (; *p >= '0' && *p <= '9'; ++p)
        if (v <= INT_MAX) v = v * 10 + (*p - '0');
    return clamp_int(sign * v);
}

// The decimal digits of text in order, everything else skipped.
int digits_of(const VornString_Base& text) {
    long long v = 0;
    // A minus sign is skipped like other characters, so the result is not negative: "a1b22" gives
    // 122 and "-5" gives 5. Large values are bounded as in parse_decimal.
    for (int32_t i = 0; i < text.length(); ++i)
        if (text[i] >= '0' && text[i] <= '9' && v <= INT_MAX) v = v * 10 + (text[i] - '0');
    return clamp_int(v);
}

// Codes whose payload the header phase keeps; others (XASP_IS_SECURE, a
// stray XASP_VALUE, unknown codes) are read and dropped.
bool keeps_payload(int code) {
    // This list must agree with the second switch in scanHeaders: a code handled there but absent
    // here has its payload skipped and its case is not reached.
    switch (code) {
        case XASP_METHOD:
        case XASP_URI:
        case XASP_QUERY_STRING:
        case XASP_PROTOCOL:
        case XASP_SERVER_NAME:
        case XASP_SERVER_PORT:
        case XASP_REMOTE_HOST:
        case XASP_REMOTE_ADDR:
        case XASP_REMOTE_USER:
        case XASP_CLIENT_CERT:
        case XASP_CONTENT_LENGTH:
        case XASP_CONTENT_TYPE:
        case XASP_HEADER:
        case XASP_KEY:
        case XASP_SAVE_SESSION:
        case XASP_LOAD_SESSION:
        case XASP_KILL_SESSION:
        case XASP_DUMP_SESSION:
        case XASP_SESSION_SRUN:
        case XASP_SESSION_GROUP:
        case XASP_SERVER_TYPE:
            return true;
        default:
            return false;
    }
}

// Exactly len payload bytes into out; false when the connection gave fewer
// (or no memory could be had). Read straight into out's storage, grown a
// piece at a time as bytes arrive, never reserved from the announced length.
bool read_payload(ChatReader& reader, VornString_Base& out, int len) {
    const int PIECE = 4096;
    // The common case: the whole payload is in the stream's buffer.
    if (const char* held = len > 0 ? reader.in.peek(len) : nullptr) {
        // The bytes are copied before take, because held points into the stream's own buffer. The
        // length test afterwards reports a copy that did not get its memory.
        out.set(held, len);
        reader.in.take(len);
        return out.length() == len;
    }
    // A len of 0 comes here too: the loop does not run, out stays empty and the result is true.
    out.clear();
    int total = 0;
    while (total < len) {
        // A payload of 10000 bytes is asked for as 4096, 4096 and 1808 when the reads are full; a
        // short read makes the next piece start where the bytes ended.
        const int want = len - total < PIECE ? len - total : PIECE;
        // One place of the capacity is kept out of the count of usable bytes. The same test after
        // allocate is what detects that the string could not grow.
        if (out.capacity() - 1 < total + want) {
            out.allocate(total + want, 1);
            if (out.capacity() - 1 < total + want) return false;
        }
        const int got = reader.read(out.buffer(), total, want);
        if (got < 1) break;
        total += got < want ? got : want;
        // The length is set after each piece, so out covers exactly the bytes received so far
        // before it may be grown again.
        out.setLength(total);
    }
    return total == len;
}

// The pair stored under key, entered with an empty value when absent; null
// when no memory can be had.
template <class Map>
typename Map::value_type* entry_of(Map& map, const VornString_Base& key) {
    // Callers get a pointer into the map, so it must not be kept across a later insertion or
    // removal. A lookup through this function changes the map when the key is absent.
    auto it = map.find(key);
    if (it == map.end()) {
        if (!map.find_or_insert_ptr(typename Map::value_type(key, typename Map::mapped_type())))
            return nullptr;
        it = map.find(key);
    }
    return it == map.end() ? nullptr : &*it;
}

// One more value at the end of a list; lists grow geometrically.
void append_value(VornArray<VornString_Base>& list, const VornString_Base& value) {
    const uint32_t n = list.length();
    // The list grows from 0 to 4 places, then to 8, 16 and so on. When that fails the value is
    // dropped and the list stays as it was.
    if (n == list.allocated() && list.max_size(n < 4 ? 4 : 2 * n) < 0) return;
    list.set_length(n + 1);
    list[n] = value;
}

// Empties a table as a new one: a table that a busy exchange made grow
// would list its names in another order than a new table, so it is built
// anew; otherwise the buckets are kept.
template <class Map>
void restart_map(Map& map) {
    // Measured once per map type on a temporary empty map, then reused as the mark of a table that
    // has not grown.
    static const uint32_t freshBuckets = Map().bucket_count();
    if (map.bucket_count() == freshBuckets) {
        map.clear();
        return;
    }
    // The new map is built in the same storage, so the member keeps its address; nothing may use
    // the map between these two statements.
    map.~Map();
    new (&map) Map();
}

// Passes at most limit bytes of a source on; one byte more sets `over`.
class CappedInput : public InputStream {
  public:
    CappedInput(InputStream& in, long limit) : m_in(in), m_limit(limit) {}
    int read() override {
        // The byte is fetched before the limit is tested, which separates a body of exactly limit
        // bytes from a longer one. With a limit of 10, a 10-byte body ends with -1 from the source
        // and over stays false; an eleventh byte sets over and is not passed on.
        const int c = m_in.read();
        if (c == -1) return -1;
        if (count >= m_limit) {
            over = true;
            return -1;
        }
        ++count;
        return c;
    }
    // Tells the caller, once the parser has seen -1, whether the input really ended or was cut at
    // the limit.
    bool over = false;

  private:
    // Held by reference, so the source must outlive this object; parseQuery uses both within one
    // call.
    InputStream& m_in;
    long m_limit;
};

}  // namespace

// The state is kept but not owned. Reader, writer and filter are connected later, by
// handleConnection.
RunnerRequest::RunnerRequest(XASState& st) : state(&st) {}

// Deleting the filter closes it, so destruction can still drain a body and send the final packet;
// the reader and writer must still exist at this point.
RunnerRequest::~RunnerRequest() { releaseStreams(); }

// Deletes the users before what they use: the servlet reader was built on the input stream, and
// the input stream on the filter. The pointers are nulled so that a second call does nothing and
// getInputStream builds new objects.
void RunnerRequest::releaseStreams() {
    delete servletReader;
    servletReader = nullptr;
    delete inputStream;
    inputStream = nullptr;
    delete filter;
    filter = nullptr;
}

// Prepares the object for another exchange. Afterwards reader and writer are null, so
// handleConnection must run before the request is used again.
void RunnerRequest::restart() {
    // This comes before the fields are reset because deleting the filter runs its close, which may
    // still read, write and clear this object's keepAlive.
    releaseStreams();
    sessionGroup = secure = 0;
    remoteUser.clear();
    characterEncoding.clear();
    restart_map(attributes);
    // Swapping with an empty local leaves the member empty; the old list goes with the local when
    // the function returns.
    VornArray<Locale> noLocales;
    locales.swap(noLocales);
    restart_map(parameters);
    // Without this parseQuery would return at once and the next exchange would have no parameters.
    parametersParsed = 0;
    formParser.stream.reset();
    method.clear();
    uri.clear();
    queryString.clear();
    protocol.clear();
    protocolVersion = 0;
    remoteAddr.clear();
    remoteHost.clear();
    serverName.clear();
    serverPort = 0;
    clientCert.clear();
    headerNames.clear();
    headerValues.clear();
    headerCount = 0;
    memset(packetHeader, 0, sizeof(packetHeader));
    serverType = 0;
    reader = nullptr;
    writer = nullptr;
    firstDataLength = 0;
    keyText.clear();
    valueText.clear();
    keepAlive = srun = 0;
    response = nullptr;
    endCode = headerBytes = 0;
    gathered = nullptr;
}

// Connects the request to the streams of its state, runs the header phase and then parses the
// parameters. The response and the body streams are made elsewhere or on demand.
void RunnerRequest::handleConnection() {
    reader = &state->getXASRequest()->reader;
    writer = &state->getXASResponse()->writer;
    // The filter must exist before handleRequest, which opens the body on it; without a filter an
    // announced body would not be drained.
    if (!filter) filter = new RunnerFilter(state, this, reader, writer);
    if (msg_verbose) msg_info("start runner request");
    handleRequest(*reader, *writer);
    // Parsing happens right away, so the body of a form POST is read here, before other code asks
    // for the input stream.
    parseQuery(parameters);
    if (msg_verbose) msg_info("end runner request");
}

// The return value is 0 on each path, so it tells the caller nothing: the outcome is in method,
// keepAlive and endCode.
int RunnerRequest::handleRequest(ChatReader& rd, ChatWriter& /*wr*/) {
    if (msg_verbose) msg_info("[%d] start request", state->logFd());
    serverType = 0;
    start();
    // Remembers the read position, so that a failure before the first byte can be told from one in
    // the middle of a request.
    const long before = rd.tellp();
    const int valid = scanHeaders(rd);
    // The header phase is in: a body is held to the body deadlines now, not
    // to the one of the request head.
    if (endCode == XASP_DATA) chat_body_begin(state);
    // Even a failed phase may have announced a body: it must be read or
    // drained, or its bytes would be taken for the next exchange's packets.
    if (endCode == XASP_DATA && filter) filter->openBody(firstDataLength);
    // A front end closing an idle connection ends it before the first byte
    // of a request: a normal end, not a broken header phase.
    if (!valid && rd.tellp() == before && state->quit && state->chatError == CHAT_ERR_LOST) {
        // No exception is logged for such an end, but the connection is gone, so it is not kept
        // for another exchange.
        keepAlive = 0;
        if (msg_verbose) msg_info("[%d] end of input between exchanges", state->logFd());
        return 0;
    }
    if (!valid) {
        setException("HTTP protocol headers exception");
        keepAlive = 0;
        return 0;
    }
    // Reached when a URI arrived without a method, or with an empty one; the connection is then
    // not reused.
    if (method.empty()) {
        setException("HTTP protocol exception");
        keepAlive = 0;
    } else if (msg_verbose) {
        msg_info("[%d] complete request", state->logFd());
    }
    return 0;
}

// Resets what the header phase fills in, but not everything: queryString, remoteUser, secure,
// srun, attributes, parameters and locales are cleared in restart alone. A request object that is
// reused therefore needs restart first.
void RunnerRequest::start() {
    characterEncoding.clear();
    method.clear();
    protocol.clear();
    uri.clear();
    remoteAddr.clear();
    remoteHost.clear();
    serverName.clear();
    clientCert.clear();
    protocolVersion = headerCount = serverPort = firstDataLength = 0;
    headerNames.clear();
    headerValues.clear();
    endCode = headerBytes = 0;
    // Keeping the connection is the starting assumption; later failures clear the flag and nothing
    // in the header phase sets it again.
    keepAlive = 1;
}

// Returns XASP_HEADER_SIZE for a complete packet header, otherwise the number of bytes that came,
// with a failed read counted as 0. In the short case code and length remain 0.
int RunnerRequest::readCodeLength(ChatReader& rd, int& code, int& length) {
    code = 0;
    length = 0;
    // A header the stream already holds is copied from its buffer by the read.
    const int got = rd.read(packetHeader, 0, XASP_HEADER_SIZE);
    if (got < XASP_HEADER_SIZE) return got < 0 ? 0 : got;
    // The cast keeps codes above 127 positive, so that they compare as byte values in the
    // switches.
    code = static_cast<unsigned char>(packetHeader[0]);
    length = xasp_get_length(packetHeader);
    return XASP_HEADER_SIZE;
}

// 1 (and the phase failed) when length more bytes would pass the limit.
int RunnerRequest::headerPhaseFull(int length) {
    // A limit of 0 or less turns the check off. The sum is made in long long so that it cannot
    // overflow int. With a limit of 100 and 96 bytes counted, 4 more pass and 5 do not.
    const int limit = var_xas_header_size_limit;
    if (limit <= 0 || static_cast<long long>(headerBytes) + length <= limit) return 0;
    msg_warn("%s: XAS header phase exceeds %s %d", state->namaddr ? state->namaddr : "unknown",
             VAR_XAS_HEADER_SIZE_LIMIT, limit);
    state->setReason("header phase exceeds %s %d", VAR_XAS_HEADER_SIZE_LIMIT, limit);
    // The reason is recorded with the quit flag, so the conversation ends with an explanation and
    // not just a closed connection.
    state->quit = 1;
    keepAlive = 0;
    return 1;
}

// Reads packets in a loop until one ends the phase, and returns 1 only if an XASP_URI was seen on
// the way. A packet's payload is consumed in full before the loop goes on, since the next header
// is expected directly behind it.
int RunnerRequest::scanHeaders(ChatReader& rd) {
    int uriSeen = 0;
    const int fd = state->logFd();
    // Reused for the payload of each packet, so a case that wants to keep the text must copy it.
    VornString_Base text;
    for (;;) {
        int code = 0, len = 0;
        if (readCodeLength(rd, code, len) != XASP_HEADER_SIZE) return uriSeen;
        headerBytes += XASP_HEADER_SIZE;
        // Headers count towards the limit too, so an endless run of packets with empty payloads is
        // also stopped.
        if (headerPhaseFull(0)) return 0;
        switch (code) {
            case XASP_DATA:
                // The payload is left unread: it is the first chunk of the body, and handleRequest
                // passes its length to the filter's openBody.
                firstDataLength = len;
                endCode = code;
                if (msg_verbose) msg_info("XASP_DATA %c post-data: %d", code, len);
                return uriSeen;
            case XASP_END:
                endCode = code;
                if (msg_verbose) msg_info("XASP_END %c len=%d", code, len);
                return uriSeen;
            case XASP_CLOSE:
                endCode = code;
                keepAlive = 0;
                if (msg_verbose) msg_info("XASP_CLOSE %c close", code);
                return uriSeen;
            case XASP_PING:
                if (msg_verbose) msg_info("XASP_PING %c ping: %d", code, len);
                return 0;
            default:
                break;
        }
        // Tested on the announced length before a payload byte is read, so an oversized packet is
        // refused without being fetched or stored.
        if (headerPhaseFull(len)) return 0;
        headerBytes += len;
        // Payloads that are dropped are skipped in pieces, never stored.
        if (!keeps_payload(code)) {
            if (len > 0 && rd.skip(len) != len) return 0;
            // Packets with this code matter by their presence; the payload has been skipped above
            // and does not influence the flag.
            if (code == XASP_IS_SECURE) {
                secure = 1;
                if (msg_verbose) msg_info("XASP_IS_SECURE %c secure", code);
            } else if (msg_verbose) {
                msg_info("XASP_? %c len=%d", code, len);
            }
            continue;
        }
        if (!read_payload(rd, text, len)) return 0;
        switch (code) {
            case XASP_METHOD:
                method = text;
                if (msg_verbose) msg_info("XASP_METHOD %c method: %s", code, method.c_str());
                break;
            case XASP_URI:
                // Set even for an empty URI: what counts for the result is that the packet came.
                uriSeen = 1;
                uri = text;
                if (msg_verbose) msg_info("XASP_URI %c uri: %s", code, uri.c_str());
                break;
            case XASP_QUERY_STRING:
                queryString = text;
                if (msg_verbose)
                    msg_info("XASP_QUERY_STRING %c query_string: %s", code, queryString.c_str());
                break;
            case XASP_PROTOCOL: {
                protocol = text;
                // Digits in base 16, '.' a shift: "HTTP/1.1" is 0x101.
                uint32_t v = 0;
                // Letters and the slash change nothing. For "HTTP/1.1" v goes from 1 to 16 at the
                // dot and to 16 * 16 + 1 = 257, which is 0x101. Being unsigned, v wraps on a long
                // run of digits instead of overflowing.
                for (int32_t i = 0; i < len && i < protocol.length(); ++i) {
                    const char ch = protocol[i];
                    if (ch >= '0' && ch <= '9')
                        v = v * 16 + static_cast<uint32_t>(ch - '0');
                    else if (ch == '.')
                        v = v * 16;
                }
                protocolVersion = static_cast<int>(v);
                if (msg_verbose) msg_info("XASP_PROTOCOL %c protocol: %s", code, protocol.c_str());
                break;
            }
            case XASP_SERVER_NAME:
                serverName = text;
                if (msg_verbose)
                    msg_info("XASP_SERVER_NAME %c server-host: %s", code, serverName.c_str());
                break;
            case XASP_SERVER_PORT:
                // Text without leading digits gives port 0, the same as no port packet.
                serverPort = parse_decimal(text);
                if (msg_verbose)
                    msg_info("XASP_SERVER_PORT %c server-port: %s", code, text.c_str());
                break;
            case XASP_REMOTE_HOST:
                remoteHost = text;
                if (msg_verbose) msg_info("XASP_REMOTE_HOST %c %s", code, remoteHost.c_str());
                break;
            case XASP_REMOTE_ADDR:
                remoteAddr = text;
                if (msg_verbose) msg_info("XASP_REMOTE_ADDR %c %s", code, remoteAddr.c_str());
                break;
            case XASP_REMOTE_USER:
                remoteUser = text;
                if (msg_verbose) msg_info("XASP_REMOTE_USER %c %s", code, remoteUser.c_str());
                break;
            case XASP_CLIENT_CERT:
                clientCert = text;
                if (msg_verbose)
                    msg_info("XASP_CLIENT_CERT %c cert=%s len:%d", code, clientCert.c_str(), len);
                break;
            case XASP_CONTENT_LENGTH:
                // Length and type have packet codes of their own but are stored as ordinary
                // headers, so that header lookups, parseQuery and getCharacterEncoding find them
                // by name.
                appendHeader("Content-Length", text);
                if (msg_verbose)
                    msg_info("XASP_CONTENT_LENGTH %c Content-Length=%s", code, text.c_str());
                break;
            case XASP_CONTENT_TYPE:
                appendHeader("Content-Type", text);
                if (msg_verbose)
                    msg_info("XASP_CONTENT_LENGTH %c Content-Type=%s", code, text.c_str());
                break;
            case XASP_HEADER:
            case XASP_KEY: {
                // These two codes carry just the name, now in text. The value must be the very
                // next packet, so its header is read here and not by the loop.
                int vcode = 0, vlen = 0;
                if (readCodeLength(rd, vcode, vlen) != XASP_HEADER_SIZE) {
                    setException("protocol expected XASP_VALUE code & len");
                    keepAlive = 0;
                    return 0;
                }
                if (vcode != XASP_VALUE) {
                    // The payload of the unexpected packet is still on the connection, so the
                    // position is lost for later packets and the connection must not be kept.
                    setException("protocol expected XASP_VALUE");
                    keepAlive = 0;
                    return 0;
                }
                // The value packet bypasses the loop's accounting, so its header and payload are
                // counted and checked here in the same order.
                headerBytes += XASP_HEADER_SIZE;
                if (headerPhaseFull(vlen)) return 0;
                headerBytes += vlen;
                // A separate string, because text still holds the name that belongs to this value.
                VornString_Base value;
                if (!read_payload(rd, value, vlen)) return 0;
                if (code == XASP_HEADER) {
                    appendHeader(text, value);
                    if (msg_verbose)
                        msg_info("XASP_HEADER %c %s=%s", code, text.c_str(), value.c_str());
                } else {
                    // One pair is held at a time; a later key packet, or one of the session codes
                    // below, replaces keyText.
                    keyText = text;
                    valueText = value;
                    if (msg_verbose)
                        msg_info("XASP_VALUE %c %s -> %s", code, keyText.c_str(),
                                 valueText.c_str());
                }
                break;
            }
            case XASP_SAVE_SESSION:
            case XASP_LOAD_SESSION:
            case XASP_KILL_SESSION:
            case XASP_DUMP_SESSION:
                keyText = text;
                if (msg_verbose) {
                    const char* what = code == XASP_SAVE_SESSION   ? "XASP_SAVE_SESSION"
                                       : code == XASP_LOAD_SESSION ? "XASP_LOAD_SESSION"
                                       : code == XASP_KILL_SESSION ? "XASP_KILL_SESSION"
                                                                   : "XASP_DUMP_SESSION";
                    msg_info("%s %c session=%s", what, code, keyText.c_str());
                }
                break;
            case XASP_SESSION_SRUN:
                keyText = text;
                // The number is taken from the digits wherever they stand in the text, while
                // keyText keeps the text unchanged.
                srun = digits_of(text);
                if (msg_verbose) msg_info("XASP_SESSION_SRUN %c [%d] srun: %d", code, fd, len);
                break;
            case XASP_SESSION_GROUP:
                keyText = text;
                sessionGroup = digits_of(text);
                if (msg_verbose)
                    msg_info("XASP_SESSION_GROUP %c session_groupe=%s", code, text.c_str());
                break;
            case XASP_SERVER_TYPE:
                keyText = text;
                // The cast fixes the sign of bytes above 127 whatever the platform's plain char
                // is. An empty payload leaves the 0 set by handleRequest.
                if (!text.empty()) serverType = static_cast<signed char>(text[0]);
                if (msg_verbose) msg_info("XASP_SERVER_TYPE %c server=%s", code, text.c_str());
                break;
        }
    }
}

// Sends one packet with the given code and text, or does nothing before a writer is connected. It
// reuses packetHeader, which readCodeLength also fills, so a header read earlier is lost.
void RunnerRequest::writeString(int code, const VornString_Base& text) {
    if (!writer) return;
    if (inputStream) inputStream->close();
    // The text is cut to what one packet may carry, and the same len goes into the header and the
    // payload, so the receiver stays in step with the packets.
    const int len = text.length() < XASP_MAX_LENGTH ? text.length() : XASP_MAX_LENGTH;
    xasp_put_header(packetHeader, code, len);
    // With a gathering buffer set, the packet is added to it and not written here; whoever set the
    // buffer has to send it.
    if (gathered) {
        gathered->append(packetHeader, XASP_HEADER_SIZE);
        if (len > 0) gathered->append(text.data(), len);
    } else {
        writer->write(packetHeader, 0, XASP_HEADER_SIZE);
        if (len > 0) writer->write(text.data(), 0, len);
    }
    if (msg_verbose) msg_info("[%d] XASP write %c %s", state->logFd(), code, text.c_str());
}

// Formats and logs the message but changes no request state, so callers clear keepAlive
// themselves. Text beyond 1023 characters is cut off.
void RunnerRequest::setException(const char* format, ...) {
    char buf[1024] = {0};
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    // The finished text is passed as an argument, not as the format, so percent signs in it are
    // printed as they are.
    msg_error("Exception: %s", buf);
}

void RunnerRequest::finishConnection() {
    // The output stream is finished before the filter is closed, because the filter sends no more
    // body data once closed and its close writes the final XASP_END.
    if (response && response->outputStream) response->outputStream->finish();
    if (filter) filter->close();
}

// Fills map from the query string and then, for a form POST, from the body. The flag covers the
// request and not the map: a second call returns at once, even when it is given a different map.
void RunnerRequest::parseQuery(Vorn_StringArrayMap& map) {
    if (parametersParsed) return;
    // Set before the work starts, so an attempt that fails on the size limit is not repeated on a
    // body that has been given up.
    parametersParsed = 1;
    map.clear();
    const VornString_Base query(queryString);
    VornString_Base type, encoding;
    getHeaderBuffer("Content-Type", type);
    // This fixes the encoding used for the names and values; a later setCharacterEncoding does not
    // change parameters already parsed.
    getCharacterEncoding(encoding);
    if (query.empty() && type.empty()) return;
    formParser.parseQueryString(map, query, encoding);
    const size_t formLen = sizeof(FORM_TYPE) - 1;
    // The method is compared ignoring case, the type exactly and just as a prefix, so a type
    // followed by "; charset=..." still counts as a form.
    if (type.empty() || !same_name(method, "POST", 4) ||
        static_cast<size_t>(type.length()) < formLen ||
        memcmp(type.data(), FORM_TYPE, formLen) != 0)
        return;

    // A value of 0 or less means no limit, and the body then goes straight into map below.
    const int limit = var_xas_form_size_limit;
    VornString_Base announced;
    // A body announced as too long is refused before it is read. A missing length, or one without
    // digits, passes this test and is caught by counting. A length too large for int saturates, so
    // it still exceeds a smaller limit.
    bool over = limit > 0 && getHeaderBuffer("Content-Length", announced) == 0 &&
                parse_decimal(announced) > limit;
    if (!over) {
        XASHttpServletInputStream* in = getInputStream();
        if (limit <= 0) {
            formParser.parsePostData(map, *in, encoding);
            return;
        }
        // Parsed aside, so that a body found too long adds nothing.
        CappedInput capped(*in, limit);
        Vorn_StringArrayMap form;
        formParser.parsePostData(form, capped, encoding);
        over = capped.over;
        if (!over) {
            for (auto it = form.begin(); it != form.end(); ++it) {
                // Values from the body go behind those of the query string: a=1 in the query and
                // a=2 in the body give a the list 1, 2. An entry that gets no memory is skipped.
                auto* entry = entry_of(map, it->first);
                if (!entry) continue;
                for (uint32_t i = 0; i < it->second.length(); ++i)
                    append_value(entry->second, it->second[i]);
            }
            return;
        }
    }
    msg_warn("%s: XAS form body exceeds %s %d", state->namaddr ? state->namaddr : "unknown",
             VAR_XAS_FORM_SIZE_LIMIT, limit);
    state->setReason("form body exceeds %s %d", VAR_XAS_FORM_SIZE_LIMIT, limit);
    // Both flags are needed to end matters here: quit for the conversation, keepAlive for the
    // reuse of this connection.
    state->quit = 1;
    keepAlive = 0;
    // The conversation ends after this exchange: the rest of the body is
    // not worth reading.
    if (filter) filter->abandonBody();
    // The stream is absent when the announced length alone was enough to refuse the body.
    if (inputStream) inputStream->close();
}

// ---------------------------------------------------------------- headers

int RunnerRequest::headerBound() const {
    // Takes the smallest of the counter and the two sizes, so an index below the result is valid
    // in both vectors.
    uint32_t n = headerCount > 0 ? static_cast<uint32_t>(headerCount) : 0;
    if (headerNames.size() < n) n = headerNames.size();
    if (headerValues.size() < n) n = headerValues.size();
    return static_cast<int>(n);
}

// Both vectors or neither, so that names and values stay paired.
void RunnerRequest::appendHeader(const VornString_Base& name, const VornString_Base& value) {
    if (headerNames.push_back(name) < 0) return;
    if (headerValues.push_back(value) < 0) {
        // Removes the name just added; otherwise the values of later headers would stand one place
        // before their names.
        headerNames.erase(headerNames.size() - 1);
        return;
    }
    ++headerCount;
}

// The first header of that name wins, ignoring case. Returns 0 when found and -1 when not, with
// out left empty in the second case, so a header with an empty value can be told from a missing
// one by the result.
int RunnerRequest::getHeaderBuffer(const VornString_Base& name, VornString_Base& out) {
    out.clear();
    const int n = headerBound();
    for (int i = 0; i < n; ++i) {
        if (same_name(headerNames[i], name)) {
            out = headerValues[i];
            return 0;
        }
    }
    return -1;
}

int RunnerRequest::getHeaderBuffer(const char* name, VornString_Base& out) {
    return getHeaderBuffer(VornString_Base(name), out);
}

// Collects the values in the order the headers arrived and returns their number. When nothing
// matches the result is -1 and out is not touched.
int RunnerRequest::getHeaderBuffers(const VornString_Base& name, VornArray<VornString_Base>& out) {
    VornVector<VornString_Base> found;
    const int n = headerBound();
    for (int i = 0; i < n; ++i)
        if (same_name(headerNames[i], name)) found.push_back(headerValues[i]);
    if (found.empty()) return -1;
    found.copyInto(out);
    return static_cast<int>(out.length());
}

// A name that came several times is listed as often as it came. Without headers the result is -1
// and out is unchanged.
int RunnerRequest::getHeaderNames(VornArray<VornString_Base>& out) {
    const int n = headerBound();
    if (n < 1) return -1;
    VornArray<VornString_Base> names(static_cast<uint32_t>(n));
    // The array's own length is tested as well, in case it could not get room for n names.
    for (int i = 0; i < n && static_cast<uint32_t>(i) < names.length(); ++i)
        names[i] = headerNames[i];
    out.swap(names);
    return static_cast<int>(out.length());
}

// Adds a header and replaces nothing: if the name exists already, getHeaderBuffer goes on
// returning the earlier value and getHeaderBuffers returns both.
void RunnerRequest::setHeader(const VornString_Base& name, const VornString_Base& value) {
    appendHeader(name, value);
}

// ---------------------------------------------------------------- locales

void RunnerRequest::fillLocales() {
    // Splits each Accept-Language header at its commas and keeps the order of the text; quality
    // values do not reorder the list. For "zh-CN,en;q=0.8" the second token is "en;q=0.8", handed
    // to Locale as it stands.
    VornArray<VornString_Base> values;
    if (getHeaderBuffers("Accept-Language", values) < 1) return;
    VornVector<Locale> collected;
    for (uint32_t i = 0; i < values.length(); ++i) {
        StringTokenizer tokens(values[i], ",");
        while (tokens.hasNextToken()) {
            const VornString_Base token = tokens.nextToken();
            if (!token.empty()) collected.push_back(Locale(token));
        }
    }
    collected.copyInto(locales);
}

int RunnerRequest::getLocales(VornArray<Locale>& out) {
    // The list is built on first demand and kept until restart. Without a usable header it stays
    // empty, so the headers are searched again at the next call.
    if (locales.length() == 0) fillLocales();
    if (locales.length() == 0) return -1;
    out = locales;
    return static_cast<int>(out.length());
}

void RunnerRequest::getLocale(Locale& out) {
    // When the request names no language, out keeps what the caller had put into it, which can
    // serve as a default.
    if (locales.length() == 0) fillLocales();
    if (locales.length() > 0) out = locales[0];
}

// ---------------------------------------------------------------- attributes

void RunnerRequest::getAttribute(const VornString_Base& name, VornString_Base& out) {
    // Asking for an unknown name enters it with an empty value, so getAttributeNames lists it from
    // then on.
    auto* entry = entry_of(attributes, name);
    if (entry)
        out = entry->second;
    else
        out.clear();
}

void RunnerRequest::setAttribute(const VornString_Base& name, const VornString_Base& value) {
    auto it = attributes.find(name);
    if (it != attributes.end())
        it->second = value;
    else  // a new name is stored with its value at once (nothing when out of memory)
        attributes.find_or_insert_ptr(Vorn_StringMap::value_type(name, value));
}

void RunnerRequest::removeAttribute(const VornString_Base& name) { attributes.erase(name); }

namespace {
template <class Map>
int names_of(const Map& map, VornArray<VornString_Base>& out) {
    // An empty map gives -1 and leaves out alone, as getHeaderNames does.
    if (map.size() == 0) return -1;
    VornArray<VornString_Base> names(map.size());
    uint32_t i = 0;
    for (auto it = map.begin(); it != map.end() && i < names.length(); ++it) names[i++] = it->first;
    // Cuts the array to the names actually stored; their order is that of the table, not of
    // insertion.
    names.set_length(i);
    out.swap(names);
    return static_cast<int>(out.length());
}
}  // namespace

int RunnerRequest::getAttributeNames(VornArray<VornString_Base>& out) {
    return names_of(attributes, out);
}

// ---------------------------------------------------------------- parameters

void RunnerRequest::getParameter(const VornString_Base& name, VornString_Base& out) {
    // Normally a no-op, since handleConnection has parsed already; it does the work when a
    // parameter is asked for earlier.
    parseQuery(parameters);
    auto* entry = entry_of(parameters, name);
    if (entry && entry->second.length() > 0)
        out = entry->second[0];
    else
        out.clear();
}

int RunnerRequest::getParameterValues(const VornString_Base& name,
                                      VornArray<VornString_Base>& out) {
    parseQuery(parameters);
    auto it = parameters.find(name);
    // The length test matters because getParameter enters unknown names with an empty list; such a
    // name is still reported as absent here.
    if (it == parameters.end() || it->second.length() == 0) return -1;
    out.copyFrom(it->second, -1);
    return static_cast<int>(out.length());
}

int RunnerRequest::getParameterNames(VornArray<VornString_Base>& out) {
    parseQuery(parameters);
    return names_of(parameters, out);
}

// Copies the parameters into out without emptying it first, so entries of out under other names
// stay. The result counts this request's parameters, not the entries of out.
int RunnerRequest::getParameterMap(Vorn_StringArrayMap& out) {
    parseQuery(parameters);
    if (parameters.size() == 0) return -1;
    for (auto it = parameters.begin(); it != parameters.end(); ++it)
        if (auto* entry = entry_of(out, it->first)) entry->second.copyFrom(it->second, -1);
    return static_cast<int>(parameters.size());
}

// ---------------------------------------------------------------- the rest

void RunnerRequest::getCharacterEncoding(VornString_Base& out) {
    // A value set by setCharacterEncoding comes first, then the charset of the Content-Type, then
    // the default. The choice is stored, so the header is parsed at most once until start or
    // restart clears it.
    if (characterEncoding.empty()) {
        VornString_Base type;
        getHeaderBuffer("Content-Type", type);
        const ContentType parsed(type);
        parsed.getParameterList().get("charset", characterEncoding);
        if (characterEncoding.empty()) characterEncoding = DEFAULT_REQUEST_ENCODING;
    }
    out = characterEncoding;
}

// An empty name selects the default directly, so the charset of the Content-Type is not consulted
// afterwards.
void RunnerRequest::setCharacterEncoding(const VornString_Base& name) {
    characterEncoding = name.empty() ? VornString_Base(DEFAULT_REQUEST_ENCODING) : name;
}

// Escapes a space and a question mark and copies other characters, percent signs included,
// unchanged: "/a b?c" becomes "/a%20b%3fc". The query string is kept separately and is not
// appended.
void RunnerRequest::getRequestURI(VornString_Base& out) {
    out.clear();
    for (int32_t i = 0; i < uri.length(); ++i) {
        const char c = uri[i];
        if (c == ' ')
            out.append("%20");
        else if (c == '?')
            out.append("%3f");
        else
            out.append(c);
    }
}

// Made at first use and owned by the request until releaseStreams. Call it after handleConnection,
// as the stream is given the filter pointer of that moment.
XASHttpServletInputStream* RunnerRequest::getInputStream() {
    if (!inputStream) {
        inputStream = new XASHttpServletInputStream(this, filter, "ISO-8859-1");
        // Built together with the stream and on top of it, so the two share one read position:
        // bytes taken through one are gone for the other.
        servletReader = new ServletReader(inputStream);
    }
    return inputStream;
}

}  // namespace vorn
