// XASService against a scripted peer on loopback that reads and writes
// packets built by hand here, so that the client's wire bytes, its body
// pacing and its reading of every response shape are checked without our
// own server; and the xas program against the same peer.

#include "xas/xas_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/loopback.h"
#include "common/shell_run.h"
#include "config/mail_params.h"
#include "util/msg.h"

namespace {

using namespace vorn;
using std::string;

// One packet as the peer sees it; code -1 when none could be read.
struct Packet {
    // Wider than a char so that -1 stays apart from every byte value: read_packet fills it from an
    // unsigned char, so a packet that was read has a code from 0 to 255.
    int code;
    string payload;
    bool operator==(const Packet& o) const { return code == o.code && payload == o.payload; }
};

// Lets gtest print packets, and vectors of them, when a comparison fails. It sits in the same
// namespace as Packet so that argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const Packet& p) {
    if (p.code < 0) return os << "(none)";
    return os << static_cast<char>(p.code) << "\"" << p.payload << "\"";
}

// The packet header written out byte by byte: code, then the length in
// three bytes, most significant first.
string pk(char code, const string& payload = "") {
    // Example: a payload of 10000 bytes is 0x002710, so the three length bytes are 00, 27 and 10.
    // The masks keep 24 bits, so a payload must not exceed 16777215 bytes.
    const size_t n = payload.size();
    string s;
    s += code;
    s += static_cast<char>((n >> 16) & 0xff);
    s += static_cast<char>((n >> 8) & 0xff);
    s += static_cast<char>(n & 0xff);
    return s + payload;
}

// A response head and body as our server would send it.
string response(const string& status, const std::vector<std::pair<string, string>>& headers,
                const string& body) {
    // The closing Z is left out on purpose: callers append it, send it separately or omit it,
    // depending on how the exchange is to end.
    string s = pk('S', status);
    for (const auto& h : headers) s += pk('H', h.first) + pk('V', h.second);
    s += pk('G');
    // Cuts the body into pieces of at most 4092 bytes, 4096 with the packet header. A body of
    // 10000 bytes becomes packets of 4092, 4092 and 1816 bytes; an empty body gives no D packet at
    // all.
    for (size_t off = 0; off < body.size(); off += 4092) s += pk('D', body.substr(off, 4092));
    return s + pk('F');
}

// The peer's end of one connection.
class Conn {
  public:
    // Takes ownership of the descriptor, which the destructor closes. Pass a Conn on by reference:
    // a copy would close the same descriptor a second time.
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn() { close(fd_); }

    // Reads exactly n bytes within 3 seconds; false on end of input.
    bool read_exact(char* buf, size_t n) {
        size_t got = 0;
        while (got < n) {
            // A stream socket may deliver a packet in pieces, so the loop asks for what is still
            // missing. The 3000 ms start anew for each piece.
            struct pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 3000) <= 0) return false;
            ssize_t k = read(fd_, buf + got, n - got);
            if (k <= 0) return false;
            got += static_cast<size_t>(k);
        }
        return true;
    }
    Packet read_packet() {
        unsigned char h[4];
        if (!read_exact(reinterpret_cast<char*>(h), 4)) return {-1, ""};
        // The bytes are unsigned, so a length byte of 0x80 or more does not turn negative before
        // the shift. 00 27 10 is read as 0x27 << 8 | 0x10 = 10000.
        const size_t n = (static_cast<size_t>(h[1]) << 16) | (h[2] << 8) | h[3];
        string payload(n, '\0');
        // A payload that breaks off counts as no packet, so neither it nor its header reaches
        // seen. An empty payload skips the read, since there is nothing to wait for.
        if (n > 0 && !read_exact(&payload[0], n)) return {-1, ""};
        Packet p{h[0], payload};
        seen.push_back(p);
        return p;
    }
    // Reads packets through the first one whose code is in codes.
    Packet read_through(const string& codes) {
        // Also stops when no packet can be read, so the loop ends if the client closes or falls
        // silent. Packets passed over on the way are still recorded in seen by read_packet.
        for (;;) {
            Packet p = read_packet();
            if (p.code < 0 || codes.find(static_cast<char>(p.code)) != string::npos) return p;
        }
    }
    // The negation uses the result of write, which a plain cast to void does not do for GCC when
    // the function is declared warn_unused_result.
    void send(const string& bytes) { (void)!write(fd_, bytes.data(), bytes.size()); }
    // True when nothing arrives within ms: the client is waiting.
    bool quiet(int ms) {
        struct pollfd pfd = {fd_, POLLIN, 0};
        // poll gives 0 only when the time runs out. Data and a closed connection both make the
        // socket readable, so either one makes this false.
        return poll(&pfd, 1, ms) == 0;
    }
    // True when the client closed its end without sending more.
    bool at_end() {
        char c;
        struct pollfd pfd = {fd_, POLLIN, 0};
        // A readable socket from which read returns 0 is an orderly close; a further byte from the
        // client would give 1 and so false. Scripts also call this last to keep their end open,
        // since returning from a script closes the socket.
        return poll(&pfd, 1, 3000) == 1 && read(fd_, &c, 1) == 0;
    }

    std::vector<Packet> seen;  // every packet read, in order

  private:
    int fd_;
};

// Listens on a loopback port; a thread accepts up to `connections`
// connections and runs the script on each. Checks on what the script saw
// happen in the test after finish().
class ScriptedPeer {
  public:
    using Script = std::function<void(Conn&)>;
    // The constructor returns with the socket listening and port filled in, so a test can connect
    // at once. A connection made before the thread reaches accept waits in the listen queue.
    explicit ScriptedPeer(Script script, int connections = 1) : script_(std::move(script)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still zero here, which makes the kernel choose a free port; getsockname
        // below reads back which one.
        bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        listen(fd_, 4);
        socklen_t len = sizeof(sin);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
        port = ntohs(sin.sin_port);
        // Started last, because the thread uses fd_ and script_. It serves the connections one
        // after another, so a second one is not accepted until the script has returned for the
        // first.
        thread_ = std::thread([this, connections] {
            for (int i = 0; i < connections; ++i) {
                struct pollfd pfd = {fd_, POLLIN, 0};
                // Bounds the wait for a connection that does not come, so that finish() cannot
                // hang on it. The test then sees the gap in accepted.
                if (poll(&pfd, 1, 5000) <= 0) return;
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                // Lives for one round of the loop. Its destructor closes the socket after the
                // script returns and the packets are copied out, which is how a script without
                // at_end makes the client lose its connection.
                Conn conn(c);
                script_(conn);
                // No lock guards this vector: the thread writes it, and the test reads it after
                // finish() has joined the thread.
                seen.push_back(conn.seen);
                ++accepted;
            }
        });
    }
    ~ScriptedPeer() {
        // The join must come before the close, since the thread still polls and accepts on fd_. It
        // also keeps script_, and what the script captured by reference, alive until the script is
        // done.
        finish();
        close(fd_);
    }
    void finish() {
        // A thread can be joined once; the check makes a later call harmless, so tests may call
        // finish() themselves before the destructor does.
        if (thread_.joinable()) thread_.join();
    }

    int port = 0;
    std::atomic<int> accepted{0};
    std::vector<std::vector<Packet>> seen;  // per connection

  private:
    Script script_;
    int fd_;
    std::thread thread_;
};

// Reads one request through its end and answers it.
ScriptedPeer::Script answer(const string& reply) {
    // Captures the reply by value, because the script runs on the peer's thread after the argument
    // may be gone. Waiting in at_end leaves it to the client to close, so a test can check that
    // the connection was kept.
    return [reply](Conn& c) {
        c.read_through("ZX");
        c.send(reply + pk('Z'));
        c.at_end();
    };
}

// Records the order of the hooks.
class Recorder : public XASExchange {
  public:
    string events;
    void onHead() override {
        // The number is how many header names were stored when the hook ran, so "head(2)" shows
        // that both headers were in place before onHead. Each override then calls the base
        // version, so that the exchange still collects its result.
        events += "head(" + std::to_string(responseNames.size()) + ")";
        XASExchange::onHead();
    }
    void onBody(const char* data, int len) override {
        events += "body(" + std::to_string(len) + ")";
        XASExchange::onBody(data, len);
    }
};

// Sets the two facts without which exchange refuses a request; everything else keeps the defaults
// of a new XASExchange.
void get(XASExchange& ex, const char* uri = "/x") {
    ex.method = "GET";
    ex.uri = uri;
}

string str(const VornString_Base& s) { return string(s.data(), static_cast<size_t>(s.length())); }

class XasClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        initNolog();
        // connect with a positive timeout overwrites this global, so it is saved here and put back
        // in TearDown; otherwise the short timeout of one test would carry over to the next.
        saved_timeout_ = var_chat_timeout;
    }
    void TearDown() override { var_chat_timeout = saved_timeout_; }
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    int saved_timeout_ = 0;
};

TEST_F(XasClientTest, ConnectSetsChatTimeoutOnlyWhenPositive) {
    // Each script waits for the client to close. The peer reaches the second connection only once
    // the second connect has closed the first, within the 3 seconds of at_end.
    ScriptedPeer peer([](Conn& c) { c.at_end(); }, 2);
    XASService service(&mutex);
    // A value unlike either argument: after connect with 0 it must still be 11, and after connect
    // with 7 it must be 7.
    var_chat_timeout = 11;
    service.connect("127.0.0.1", peer.port, 0);
    ASSERT_EQ(service.connected, 1);
    EXPECT_EQ(var_chat_timeout, 11);
    EXPECT_EQ(service.state.port, peer.port);
    service.connect("127.0.0.1", peer.port, 7);  // closes the first connection
    ASSERT_EQ(service.connected, 1);
    EXPECT_EQ(var_chat_timeout, 7);
    EXPECT_EQ(service.timeout, 7);
    service.close();
    EXPECT_EQ(service.connected, 0);
    peer.finish();
    EXPECT_EQ(peer.accepted.load(), 2);
    // The client protocol's hooks say nothing on either connection.
    EXPECT_TRUE(peer.seen[0].empty());
    EXPECT_TRUE(peer.seen[1].empty());
}

TEST_F(XasClientTest, SubmitWithoutConnectionLeavesTheCommandAlone) {
    const int port = vorn_test::free_port();
    XASService service(&mutex);
    service.connect("127.0.0.1", port, 2);
    EXPECT_EQ(service.connected, 0);
    XASServiceCommand command;
    // A mark that submit must not touch. On an open connection the same call sets result to -1, as
    // the next test shows, so 42 tells the two paths apart.
    command.result = 42;
    EXPECT_EQ(service.submit(command), -1);
    EXPECT_EQ(command.result, 42);
    // close on a service that is not connected does nothing.
    EXPECT_EQ(service.close(), 0);
    EXPECT_EQ(service.connected, 0);
    EXPECT_EQ(service.state.stream, nullptr);

    XASExchange ex;
    get(ex);
    EXPECT_EQ(service.exchange(ex), -1);
    EXPECT_EQ(str(ex.error), "not connected");
}

TEST_F(XasClientTest, SubmitPreparesFreshObjectsAndSendsNothing) {
    ScriptedPeer peer([](Conn& c) { c.at_end(); });
    XASService service(&mutex);
    service.connect("127.0.0.1", peer.port, 5);
    ASSERT_EQ(service.connected, 1);
    // Mark the current objects: fresh ones have open streams.
    service.state.getXASRequest()->reader.close();
    service.state.getXASResponse()->writer.close();
    XASServiceCommand command;
    EXPECT_EQ(service.submit(command), -1);
    EXPECT_EQ(command.result, -1);
    // Reads the objects through state again after the call. Had submit kept the old ones as they
    // were, the streams closed above would show here.
    EXPECT_EQ(service.state.request->reader.ready(), 1);
    EXPECT_EQ(service.state.response->writer.out.isClosed(), 0);
    EXPECT_EQ(service.connected, 1);
    service.close();
    peer.finish();
    ASSERT_EQ(peer.accepted.load(), 1);
    EXPECT_TRUE(peer.seen[0].empty());
}

TEST_F(XasClientTest, GetSendsTheRequestFactsAndReadsTheResponse) {
    const string reply = response(
        "HTTP/1.1 200 OK", {{"Content-Type", "text/html"}, {"Content-Length", "5"}}, "hello");
    ScriptedPeer peer(answer(reply));
    XASService service(&mutex);
    service.connect("127.0.0.1", peer.port, 5);
    ASSERT_EQ(service.connected, 1);
    Recorder ex;
    get(ex, "/x");
    ex.queryString = "a=1&b=%3C";
    ex.protocol = "HTTP/1.1";
    ex.serverName = "www.example";
    ex.serverPort = 8080;
    ex.remoteHost = "client.example";
    ex.remoteAddr = "127.0.0.9";
    // Accept is added twice, with another header in between, to show that repeated names are
    // neither merged nor moved together. X-Empty shows that an empty value still gets its own V
    // packet.
    ex.addHeader("Accept", "*/*");
    ex.addHeader("X-Empty", "");
    ex.addHeader("Accept", "text/html");
    ASSERT_EQ(service.exchange(ex), 0) << str(ex.error);
    EXPECT_EQ(ex.status, 200);
    EXPECT_EQ(str(ex.statusLine), "HTTP/1.1 200 OK");
    ASSERT_EQ(ex.responseNames.size(), 2u);
    EXPECT_EQ(str(ex.responseNames[0]), "Content-Type");
    EXPECT_EQ(str(ex.responseValues[0]), "text/html");
    // Asked for in lower case while the peer sent "Content-Length": the lookup ignores case.
    ASSERT_NE(ex.responseHeader("content-length"), nullptr);
    EXPECT_EQ(str(*ex.responseHeader("content-length")), "5");
    EXPECT_EQ(str(ex.responseBody), "hello");
    EXPECT_EQ(ex.flushes, 1);
    EXPECT_EQ(ex.events, "head(2)body(5)");
    EXPECT_EQ(service.connected, 1);  // kept for the next exchange
    service.close();
    peer.finish();
    ASSERT_EQ(peer.accepted.load(), 1);
    // The exact order on the wire: request facts first, then the headers as name and value pairs
    // in the order they were added, then the end. The port travels as decimal text.
    const std::vector<Packet> want = {
        {'d', "GET"},
        {'o', "/x"},
        {'e', "a=1&b=%3C"},
        {'c', "HTTP/1.1"},
        {'f', "www.example"},
        {'g', "8080"},
        {'h', "client.example"},
        {'i', "127.0.0.9"},
        {'H', "Accept"},
        {'V', "*/*"},
        {'H', "X-Empty"},
        {'V', ""},
        {'H', "Accept"},
        {'V', "text/html"},
        {'Z', ""},
    };
    EXPECT_EQ(peer.seen[0], want);
    // Every packet costs 4 header bytes plus its payload: "GET" is 7, "/x" is 6, the empty value
    // and the end 4 each. The fifteen packets come to 151 bytes.
    long sent = 0;
    for (const Packet& p : want) sent += 4 + static_cast<long>(p.payload.size());
    EXPECT_EQ(ex.bytesSent, sent);
    // The extra 4 bytes are the Z packet that answer() appends to the reply.
    EXPECT_EQ(ex.bytesReceived, static_cast<long>(reply.size()) + 4);
}

// The body goes out in chunks: the first ends the head, the second follows
// unprompted, every later one waits for one acknowledgement; acknowledgements
// are taken wherever they come, also after the response of a servlet that
// did not read the body.
TEST_F(XasClientTest, BodyChunksFollowTheAcknowledgements) {
    struct Case {
        const char* name;
        bool answerFirst;  // the response goes out before the body is read
    };
    for (const Case& tc : {Case{"reads the body first", false}, Case{"answers first", true}}) {
        SCOPED_TRACE(tc.name);
        const string reply = response("HTTP/1.1 201 Created", {{"Content-Length", "2"}}, "ok");
        // Written by the peer's thread and read after finish(). They are declared before the peer,
        // so they outlive its thread even when an ASSERT leaves the test early.
        bool waited3 = false, waited4 = false;
        ScriptedPeer peer([&](Conn& c) {
            c.read_through("D");  // the head and the first chunk
            c.read_packet();      // the second, unprompted
            if (tc.answerFirst) c.send(reply);
            // The client has sent two chunks and no acknowledgement has gone out, so the third
            // must not arrive. 150 ms is far below the client's timeout of 5 s, so the pause does
            // not break the exchange.
            waited3 = c.quiet(150);
            c.send(pk('A'));
            c.read_packet();
            waited4 = c.quiet(150);
            c.send(pk('A'));
            c.read_packet();  // the last chunk
            c.read_packet();  // the end, sent without waiting
            // No chunk is left for this acknowledgement to release. The client has to count it
            // while it waits for the response or the end, instead of taking it for an unexpected
            // packet.
            c.send(pk('A'));  // sent before the server reads the end
            if (!tc.answerFirst) c.send(reply);
            c.send(pk('Z'));
            c.at_end();
        });
        XASService service(&mutex);
        service.connect("127.0.0.1", peer.port, 5);
        ASSERT_EQ(service.connected, 1);
        XASExchange ex;
        ex.method = "POST";
        ex.uri = "/form";
        ex.contentType = "application/x-www-form-urlencoded";
        ex.body = "aaaabbbbccccdd";
        // The 14 bytes of the body become chunks of 4, 4, 4 and 2. The first two go out unprompted
        // and the other two each wait for an A.
        ex.chunkSize = 4;
        ASSERT_EQ(service.exchange(ex), 0) << str(ex.error);
        EXPECT_EQ(ex.status, 201);
        EXPECT_EQ(str(ex.responseBody), "ok");
        // Three for four chunks: two that released the third and fourth chunk, and the one that
        // came after the last.
        EXPECT_EQ(ex.acks, 3);
        service.close();
        peer.finish();
        EXPECT_TRUE(waited3);
        EXPECT_TRUE(waited4);
        ASSERT_EQ(peer.accepted.load(), 1);
        // The body length, as decimal text, and the content type go out as packets of their own
        // before the first chunk, not as header pairs.
        const std::vector<Packet> want = {
            {'d', "POST"}, {'o', "/form"},
            {'p', "14"},   {'q', "application/x-www-form-urlencoded"},
            {'D', "aaaa"}, {'D', "bbbb"},
            {'D', "cccc"}, {'D', "dd"},
            {'Z', ""},
        };
        EXPECT_EQ(peer.seen[0], want);
    }
}

// Response shapes a server may send: a streamed body without a length after
// an early flush, an exchange whose servlet wrote nothing, empty bodies.
TEST_F(XasClientTest, ResponseShapes) {
    struct Case {
        const char* name;
        string reply;  // everything before the final Z
        int status;
        string body;
        int flushes;
        int heads;  // onHead calls
    };
    // Longer than one D packet: response() splits it into three, which the client has to join
    // again.
    const string big(10000, 'b');
    // In the streamed case two F packets give two flushes and body data goes on after the first.
    // The case with an empty reply sends just the closing Z, which is a complete exchange with
    // status 0 and no onHead call.
    const Case cases[] = {
        {"streamed after an early flush",
         pk('S', "HTTP/1.1 200 OK") + pk('H', "X-A") + pk('V', "1") + pk('G') + pk('D', "ab") +
             pk('F') + pk('D', "cd") + pk('F'),
         200, "abcd", 2, 1},
        {"nothing but the end", "", 0, "", 0, 0},
        {"empty body", response("HTTP/1.0 204 No Content", {{"Content-Length", "0"}}, ""), 204, "",
         1, 1},
        {"body of several packets", response("HTTP/1.1 200 OK", {{"Content-Length", "10000"}}, big),
         200, big, 1, 1},
        {"acknowledgement after the head",
         pk('S', "HTTP/1.1 302 Found") + pk('G') + pk('A') + pk('F'), 302, "", 1, 1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptedPeer peer(answer(tc.reply));
        XASService service(&mutex);
        service.connect("127.0.0.1", peer.port, 5);
        ASSERT_EQ(service.connected, 1);
        Recorder ex;
        get(ex);
        ASSERT_EQ(service.exchange(ex), 0) << str(ex.error);
        EXPECT_EQ(ex.status, tc.status);
        EXPECT_EQ(str(ex.responseBody), tc.body);
        EXPECT_EQ(ex.bodyLength, static_cast<long>(tc.body.size()));
        EXPECT_EQ(ex.flushes, tc.flushes);
        // Reduces the record to whether onHead ran at all, as 1 or 0.
        EXPECT_EQ(ex.events.find("head") != string::npos ? 1 : 0, tc.heads);
        EXPECT_EQ(service.connected, 1);
    }
}

// Every way an exchange can break: -1, the reason, and the connection
// closed so that the next call starts clean.
TEST_F(XasClientTest, BrokenExchangesCloseTheConnection) {
    struct Case {
        const char* name;
        string reply;  // sent after the request's end; then the peer closes
        const char* error;
    };
    // The last two cases announce more than they send: ff ff ff promises 16777215 bytes and 3
    // come, 00 00 64 promises 100 and 4 come. Their strings are built with an explicit length of
    // 4, since a zero byte would otherwise end the literal.
    const Case cases[] = {
        {"closed after the status", pk('S', "HTTP/1.1 200 OK"), "lost connection"},
        {"header without value", pk('S', "HTTP/1.1 200 OK") + pk('H', "A") + pk('Z'),
         "the response head was cut short"},
        {"header followed by data", pk('S', "HTTP/1.1 200 OK") + pk('H', "A") + pk('D', "x"),
         "unexpected packet 'D' after a header name"},
        {"body before the head ends", pk('S', "HTTP/1.1 200 OK") + pk('D', "x"),
         "unexpected packet 'D' in the response head"},
        {"unknown code first", pk('Q', "abc"), "unexpected packet 'Q' before the status line"},
        {"second status", pk('S', "HTTP/1.1 200 OK") + pk('G') + pk('S', "HTTP/1.1 200 OK"),
         "unexpected packet 'S' in the response body"},
        {"status without a code", pk('S', "HTTP/1.1 2x0 OK"), "malformed status line"},
        {"status without protocol", pk('S', "200 OK"), "malformed status line"},
        {"short body", response("HTTP/1.1 200 OK", {{"Content-Length", "10"}}, "abc") + pk('Z'),
         "the body length differs from its Content-Length"},
        {"long body", response("HTTP/1.1 200 OK", {{"Content-Length", "1"}}, "abc") + pk('Z'),
         "the body length differs from its Content-Length"},
        {"largest status announced, three bytes sent", string("S\xff\xff\xff", 4) + "HTT",
         "lost connection"},
        {"payload cut", pk('S', "HTTP/1.1 200 OK") + pk('G') + string("D\0\0\x64", 4) + "0123",
         "lost connection"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // There is no at_end here: returning closes the socket right after the reply, which the
        // "lost connection" cases depend on. Capturing tc by reference works because the peer is
        // destroyed, and its thread joined, within the same round of the loop.
        ScriptedPeer peer([&](Conn& c) {
            c.read_through("ZX");
            c.send(tc.reply);
        });
        XASService service(&mutex);
        service.connect("127.0.0.1", peer.port, 5);
        ASSERT_EQ(service.connected, 1);
        XASExchange ex;
        get(ex);
        EXPECT_EQ(service.exchange(ex), -1);
        EXPECT_EQ(str(ex.error), tc.error);
        EXPECT_EQ(service.connected, 0);
        EXPECT_EQ(service.state.stream, nullptr);
    }
}

// The next exchange after a broken one connects again.
TEST_F(XasClientTest, EndBeforeTheBodyIsSentBreaksTheExchange) {
    // Counts the connections inside the script. A plain int is enough, since one thread serves
    // them in turn.
    int connection = 0;
    ScriptedPeer peer(
        [&](Conn& c) {
            // The first connection gets the early end below; the second is answered normally to
            // show that the client has recovered.
            if (connection++ == 1) return answer(response("HTTP/1.1 200 OK", {}, "again"))(c);
            c.read_through("D");
            c.read_packet();
            c.send(pk('Z'));  // the client still holds a third chunk
            c.at_end();
        },
        2);
    XASService service(&mutex);
    service.connect("127.0.0.1", peer.port, 5);
    ASSERT_EQ(service.connected, 1);
    XASExchange ex;
    ex.method = "POST";
    ex.uri = "/";
    ex.body = "aaaabbbbcccc";
    // Twelve bytes make three chunks. Two go out at once and the third waits for an
    // acknowledgement, in whose place the Z arrives.
    ex.chunkSize = 4;
    EXPECT_EQ(service.exchange(ex), -1);
    EXPECT_EQ(str(ex.error), "the server ended the exchange before the request body was sent");
    EXPECT_EQ(service.connected, 0);

    XASExchange next;
    get(next);
    // connect is not called again: exchange itself opens a new connection to the address given to
    // the earlier connect.
    ASSERT_EQ(service.exchange(next), 0) << str(next.error);
    EXPECT_EQ(str(next.responseBody), "again");
    EXPECT_EQ(service.connected, 1);
    service.close();
    peer.finish();
    ASSERT_EQ(peer.accepted.load(), 2);
    // The second chunk is the last thing the first connection carried, so neither the third chunk
    // nor an end packet followed the early Z.
    EXPECT_EQ(peer.seen[0].back(), (Packet{'D', "bbbb"}));
}

TEST_F(XasClientTest, SilentServerTimesOut) {
    ScriptedPeer peer([](Conn& c) {
        c.read_through("ZX");
        c.at_end();  // says nothing until the client gives up
    });
    XASService service(&mutex);
    // Must stay below the 3 seconds that at_end waits. With a longer timeout the peer would close
    // first and the error would be a lost connection.
    service.connect("127.0.0.1", peer.port, 1);  // chat_timeout 1 s
    ASSERT_EQ(service.connected, 1);
    XASExchange ex;
    get(ex);
    EXPECT_EQ(service.exchange(ex), -1);
    EXPECT_EQ(str(ex.error), "timeout");
    EXPECT_EQ(service.connected, 0);
}

// A request that cannot be put into packets sends nothing and keeps the
// connection for the next one.
TEST_F(XasClientTest, UnsendableRequestsKeepTheConnection) {
    ScriptedPeer peer(answer(response("HTTP/1.1 200 OK", {}, "fine")));
    XASService service(&mutex);
    service.connect("127.0.0.1", peer.port, 5);
    ASSERT_EQ(service.connected, 1);
    struct Case {
        const char* name;
        std::function<void(XASExchange&)> set;
        const char* error;
    };
    // Each case starts from a new XASExchange and leaves out or spoils one thing, so the error
    // text can be tied to that one check.
    const Case cases[] = {
        {"no method", [](XASExchange& e) { e.uri = "/"; }, "no method"},
        {"no URI", [](XASExchange& e) { e.method = "GET"; }, "no URI"},
        {"chunk size 0",
         [](XASExchange& e) {
             get(e);
             e.chunkSize = 0;
         },
         "body chunk size out of range"},
        {"empty header name",
         [](XASExchange& e) {
             get(e);
             e.addHeader("", "x");
         },
         "empty header name"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        XASExchange ex;
        tc.set(ex);
        EXPECT_EQ(service.exchange(ex), -1);
        EXPECT_EQ(str(ex.error), tc.error);
        EXPECT_EQ(service.connected, 1);
    }
    XASExchange ok;
    get(ok, "/ok");
    ASSERT_EQ(service.exchange(ok), 0) << str(ok.error);
    EXPECT_EQ(str(ok.responseBody), "fine");
    service.close();
    peer.finish();
    ASSERT_EQ(peer.accepted.load(), 1);
    ASSERT_FALSE(peer.seen[0].empty());
    // The "no URI" case also has the method GET, so this packet alone does not prove that nothing
    // was sent before. The next check does: a stray GET would push "/ok" out of second place.
    EXPECT_EQ(peer.seen[0].front(), (Packet{'d', "GET"}));  // nothing of the others
    EXPECT_EQ(peer.seen[0][1], (Packet{'o', "/ok"}));
}

// Exchanges follow one another on one connection; the last one says it is
// the last (X) and the service closes after it.
TEST_F(XasClientTest, ExchangesShareTheConnectionUntilTheLast) {
    bool ended = false;
    ScriptedPeer peer([&](Conn& c) {
        for (int i = 0; i < 3; ++i) {
            Packet end = c.read_through("ZX");
            const string n = std::to_string(i);
            c.send(response("HTTP/1.1 200 OK", {{"Content-Length", "1"}}, n) + pk('Z'));
            // The client's last request ends with X in place of Z. The script answers it like the
            // others, then leaves the loop to watch for the close.
            if (end.code == 'X') break;
        }
        ended = c.at_end();
    });
    XASService service(&mutex);
    service.connect("127.0.0.1", peer.port, 5);
    ASSERT_EQ(service.connected, 1);
    for (int i = 0; i < 3; ++i) {
        XASExchange ex;
        get(ex);
        // True for the third exchange, so connected is 1, 1 and then 0 after the three calls,
        // without any call to close.
        ex.closeAfter = i == 2;
        ASSERT_EQ(service.exchange(ex), 0) << str(ex.error);
        EXPECT_EQ(str(ex.responseBody), std::to_string(i));
        EXPECT_EQ(service.connected, i == 2 ? 0 : 1);
    }
    peer.finish();
    EXPECT_TRUE(ended);
    ASSERT_EQ(peer.accepted.load(), 1);
    EXPECT_EQ(peer.seen[0].back(), (Packet{'X', ""}));
}

TEST_F(XasClientTest, ThreadsShareOneService) {
    // The peer answers each request with its URI.
    ScriptedPeer peer([](Conn& c) {
        for (;;) {
            string uri;
            for (;;) {
                Packet p = c.read_packet();
                // The way out of the endless loop: once the client closes, no packet can be read
                // and the script returns.
                if (p.code < 0) return;
                if (p.code == 'o') uri = p.payload;
                if (p.code == 'Z') break;
            }
            c.send(response("HTTP/1.1 200 OK", {}, uri) + pk('Z'));
        }
    });
    XASService service(&mutex);
    service.connect("127.0.0.1", peer.port, 5);
    ASSERT_EQ(service.connected, 1);
    std::atomic<int> wrong{0}, done{0};
    // The tags make each URI unique, "/a0" to "/a199" and "/b0" to "/b199". As the peer echoes the
    // URI as the body, a response handed to the wrong thread, or requests mixed on the wire, would
    // show as a mismatch.
    auto worker = [&](const string& tag) {
        for (int i = 0; i < 200; ++i) {
            const string uri = "/" + tag + std::to_string(i);
            XASExchange ex;
            get(ex, uri.c_str());
            if (service.exchange(ex) != 0 || str(ex.responseBody) != uri)
                ++wrong;
            else
                ++done;
        }
    };
    std::thread a(worker, "a"), b(worker, "b");
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    // Two threads with 200 exchanges each. Checking done as well as wrong shows that both workers
    // ran to their end.
    EXPECT_EQ(done.load(), 400);
    service.close();
}

// The xas program against the scripted peer.
struct ToolRun {
    int status;
    string out, err;
};

ToolRun run_xas(const string& args) {
    // A writable array, because mkstemp replaces the X characters in place. Just the name is
    // needed, so the descriptor is closed at once and the shell opens the file again.
    char errPath[] = "/tmp/vorn_xas_err_XXXXXX";
    int fd = mkstemp(errPath);
    close(fd);
    // timeout ends a program that hangs, so the test fails instead of blocking. The arguments pass
    // through a shell, so quotes inside args group words as they would at a prompt.
    vorn_test::ShellRun r = vorn_test::run_shell("timeout 20 " + string(VORN_BIN_DIR) + "/xas " +
                                                 args + " 2>" + errPath);
    // Standard error goes by way of the file so that it can be checked apart from standard output;
    // it must be read before the unlink.
    vorn_test::ShellRun e = vorn_test::run_shell(string("cat ") + errPath);
    unlink(errPath);
    return {r.exit_status(), r.out, e.out};
}

TEST_F(XasClientTest, ToolPrintsTheResponseAndExitsByStatus) {
    struct Case {
        const char* name;
        string args;  // before host:port URI
        string uri;
        string reply;
        int status;
        string out;
    };
    const string page = response("HTTP/1.1 200 OK",
                                 {{"Content-Type", "text/plain"}, {"Content-Length", "3"}}, "hi\n");
    // The exit status follows the response: 0 for 200 and 302, 1 for 404, 500 and an exchange
    // without any response. With -i the status line and headers are printed with plain newlines,
    // and a blank line separates them from the body.
    const Case cases[] = {
        {"body only", "", "/", page, 0, "hi\n"},
        {"head first", "-i", "/", page, 0,
         "HTTP/1.1 200 OK\nContent-Type: text/plain\nContent-Length: 3\n\nhi\n"},
        {"redirect", "", "/", response("HTTP/1.1 302 Found", {{"Location", "/a"}}, ""), 0, ""},
        {"not found", "", "/", response("HTTP/1.1 404 Not Found", {}, "nope"), 1, "nope"},
        {"server error", "-i", "/", response("HTTP/1.1 500 Internal Server Error", {}, ""), 1,
         "HTTP/1.1 500 Internal Server Error\n\n"},
        {"no response", "", "/", "", 1, ""},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptedPeer peer(answer(tc.reply));
        ToolRun r = run_xas(tc.args + " 127.0.0.1:" + std::to_string(peer.port) + " " + tc.uri);
        EXPECT_EQ(r.status, tc.status) << r.err;
        EXPECT_EQ(r.out, tc.out);
        if (tc.reply.empty()) {
            EXPECT_NE(r.err.find("sent no response"), string::npos) << r.err;
        }
    }
}

TEST_F(XasClientTest, ToolSendsMethodHeadersQueryAndData) {
    ScriptedPeer peer(answer(response("HTTP/1.1 200 OK", {}, "")));
    const string target = "127.0.0.1:" + std::to_string(peer.port);
    ToolRun r = run_xas(
        "-X PUT -H 'X-One: 1' -H 'Content-Type: text/plain' -H 'X-Two:two  ' -d "
        "'a=1&b=2' " +
        target + " '/p/q?x=1&y=2'");
    EXPECT_EQ(r.status, 0) << r.err;
    peer.finish();
    ASSERT_EQ(peer.accepted.load(), 1);
    // The tool splits the URI at the question mark, strips the blank after "X-One:" but keeps the
    // two trailing ones of "two  ", and adds Host after the given headers. The given Content-Type
    // leaves as a q packet instead of a header pair. The end is X, since the program makes a
    // single exchange.
    const std::vector<Packet> want = {
        {'d', "PUT"},      {'o', "/p/q"},       {'e', "x=1&y=2"},
        {'c', "HTTP/1.1"}, {'f', "127.0.0.1"},  {'g', std::to_string(peer.port)},
        {'H', "X-One"},    {'V', "1"},          {'H', "X-Two"},
        {'V', "two  "},    {'H', "Host"},       {'V', target},
        {'p', "7"},        {'q', "text/plain"}, {'D', "a=1&b=2"},
        {'X', ""},
    };
    EXPECT_EQ(peer.seen[0], want);

    // -d alone is a form POST.
    ScriptedPeer form(answer(response("HTTP/1.1 200 OK", {}, "")));
    r = run_xas("-d 'k=v' 127.0.0.1:" + std::to_string(form.port) + " /form");
    EXPECT_EQ(r.status, 0) << r.err;
    form.finish();
    ASSERT_EQ(form.accepted.load(), 1);
    ASSERT_GE(form.seen[0].size(), 2u);
    EXPECT_EQ(form.seen[0][0], (Packet{'d', "POST"}));
    // Searches for the packet instead of naming its position, so this check does not depend on
    // which other facts the tool sends before it.
    bool formType = false;
    for (const Packet& p : form.seen[0])
        if (p == Packet{'q', "application/x-www-form-urlencoded"}) formType = true;
    EXPECT_TRUE(formType);
}

TEST_F(XasClientTest, ToolFailures) {
    // A broken exchange and a refused connection: status 2, reason on stderr.
    ScriptedPeer peer(answer(pk('S', "HTTP/1.1 200 OK") + pk('D', "x")));
    ToolRun r = run_xas("127.0.0.1:" + std::to_string(peer.port) + " /");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("exchange with 127.0.0.1:" + std::to_string(peer.port) +
                         " failed: unexpected packet 'D' in the response head"),
              string::npos)
        << r.err;
    const int port = vorn_test::free_port();
    r = run_xas("127.0.0.1:" + std::to_string(port) + " /");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "xas: cannot connect to 127.0.0.1:" + std::to_string(port) +
                         ": Connection refused\n");

    // Usage: --help on stdout with status 0; mistakes on stderr with 2.
    const string usage =
        "usage: xas [-X METHOD] [-H 'Name: value']... [-d data] [-i] [-t timeout] [-v] host:port "
        "URI\n";
    r = run_xas("--help");
    EXPECT_EQ(r.status, 0);
    // rfind with start position 0 can match nowhere but at the beginning, so this checks that the
    // output starts with the usage text.
    EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n  -X METHOD "), string::npos) << r.out;
    // In order: no arguments, no URI, no port, port 0, a port with trailing text, a header without
    // a colon, a Content-Length given by hand, a URI without a leading slash and an unknown
    // option.
    for (const char* bad : {"", "127.0.0.1:80", "127.0.0.1 /", "127.0.0.1:0 /", "127.0.0.1:80x /",
                            "-H 'NoColon' 127.0.0.1:80 /", "-H 'Content-Length: 3' 127.0.0.1:80 /",
                            "127.0.0.1:80 relative", "-q 127.0.0.1:80 /"}) {
        SCOPED_TRACE(bad);
        r = run_xas(bad);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(usage), string::npos) << r.err;
    }
}

}  // namespace
