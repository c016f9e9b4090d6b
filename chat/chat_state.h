// ChatState: the per-connection state of a chat conversation, on the server
// and on the client side: the stream (not owned), a line buffer, the peer's
// identity, error counters, the end-of-conversation flag, the content budget
// of the current request and the reason text of the last failure. The
// protocol families derive their states from it; one state per connection,
// used by the one thread that runs the conversation.
#ifndef VORN_CHAT_CHAT_STATE_H
#define VORN_CHAT_CHAT_STATE_H

#include <csetjmp>

#include "core/vornstring.h"
#include "util/vstream.h"
#include "util/vstring.h"

namespace vorn {

class ChatRequest;
class ChatResponse;
struct ChatDeadline;

// Values of ChatState::chatError.
#define CHAT_ERR_NONE 0
#define CHAT_ERR_LOST 1     // lost connection or I/O error
#define CHAT_ERR_TIMEOUT 2  // I/O timeout

// Values of ChatState::peerCode.
#define CHAT_PEER_OK 2    // confirmed, or not an IPv4 peer
#define CHAT_PEER_TEMP 4  // temporary lookup failure
#define CHAT_PEER_PERM 5  // permanent failure or not verifiable

// ChatState::initStatus of an initialised derived state.
#define CHAT_INIT_DONE 3

// Arms the non-local return target of the state's stream (which must have
// gone through chat_timeout_setup) in the frame of the caller. It has to be a
// macro: a target armed inside a function that has returned cannot be jumped
// to. Expands to sigsetjmp: 0 when armed, the code of a later jump otherwise.
#define CHAT_SETJUMP(st) vstream_setjmp((st).stream)

// Entry points of the restriction list (chat/chat_check.h).
enum { CHAT_CHECK_AT_CLIENT, CHAT_CHECK_AT_COMMAND, CHAT_CHECK_AT_MAIL, CHAT_CHECK_AT_COUNT };

// How far the restriction list got on the client alone, per entry point:
// the leading elements that looked at nothing but the client's identity and
// tables that give the same answer every time, and said nothing, need not be
// evaluated again for the connection's later commands and addresses. Kept by
// chat/chat_check.cpp; cleared whenever the peer's identity is set or reset.
// The command checks of the connection's recent commands are kept too, when
// their evaluation looked at nothing else that may change.
#define CHAT_CHECK_MEMO_COMMANDS 4
struct ChatCheckMemo {
    unsigned generation = 0;               // of the lists it was made from; 0: none
    int resume[CHAT_CHECK_AT_COUNT] = {};  // the first element to evaluate, -1: unknown
    int status[CHAT_CHECK_AT_COUNT] = {};  // the status before it; non-zero decides
    struct Command {
        bool used = false;
        bool refuse = false;  // the check's outcome
        char text[32] = {};   // the command as the state gave it
    } commands[CHAT_CHECK_MEMO_COMMANDS];
    int nextCommand = 0;  // the slot a new command takes
};

class ChatState {
  public:
    int initStatus = 0;         // 3 once a derived initState has run
    int stateMode = 0;          // read only: 4 makes resetState a no-op
    int chatError = 0;          // CHAT_ERR_*
    VSTREAM* stream = nullptr;  // not owned
    VSTRING* buffer = nullptr;  // line buffer of the chat streams
    char* service = nullptr;    // owned copy of the service name
    char* name = nullptr;       // peer host name, "unknown", "localhost" or ""
    char* addr = nullptr;       // peer address, "unknown" or "127.0.0.1"
    char* namaddr = nullptr;    // name[addr], for every log line
    int port = 0;               // peer port (set by the client connector)
    int peerCode = 0;           // CHAT_PEER_*
    int errorCount = 0;         // errors over the whole connection
    VornString_Base reason;     // last failure or refusal; empty when none
    int quit = 0;               // 1: end after the current request
    int messageCount = 0;       // count announced by a counted request
    int contentLength = 0;      // declared length of the request body
    int contentLeft = 0;        // body bytes not yet read
    int contentLimited = 0;     // non-zero: reads stop when contentLeft < 1
    int responded = 0;          // 1 after the first complete chat_fputs
    // Request deadlines of a server conversation (chat/chat_deadline.h);
    // not owned, null on the client side.
    ChatDeadline* deadline = nullptr;
    ChatCheckMemo checkMemo;  // the restriction list's work on this peer

    ChatState() = default;
    ChatState(const ChatState&) = delete;
    ChatState& operator=(const ChatState&) = delete;

    // Virtual operations, in their fixed slot order.

    // Binds the state to a connection: stores the stream, copies the service
    // name, allocates the line buffer, clears the counters and looks the peer
    // up (initPeer). Does nothing when initStatus is 3.
    virtual void initState(VSTREAM* stream, const char* serviceName);
    // (Re)creates the request and response objects; does nothing here.
    virtual void initRequestResponse(int recreate);
    // resetState(), then the reason text goes.
    virtual ~ChatState();
    // Frees the service name, the line buffer and the peer texts. Does
    // nothing when stateMode is 4.
    virtual void resetState();
    // Prepares the next request of the same connection: drains the unread
    // body of the current request, then clears quit, chatError, reason and
    // the per-request counters. errorCount is kept.
    virtual void resetChat();
    // Command of the current request, or null (the default).
    virtual char* getRequestCommand();
    // Mail address of the current request, or null (the default).
    virtual char* getMailAddress();
    virtual ChatRequest* getRequest() = 0;
    virtual ChatResponse* getResponse() = 0;

    // Sets name, addr, peerCode and namaddr from the stream's peer: an IPv4
    // peer's name is looked up only when client_peer_init is on, and kept
    // only when the name's addresses include the peer (else "unknown", with
    // a warning for the failed verification). A UNIX-domain (non-IP) peer is
    // localhost[127.0.0.1]; an IPv6 peer is unknown[its address], a mapped
    // IPv4 address counting as that IPv4 peer.
    void initPeer();
    // Frees and clears name, addr and namaddr (and what the restriction
    // list remembered about them).
    void resetPeer();
    // Stores a formatted text (cut at 1023 characters) in reason.
    void setReason(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // 0 when the stream has an exception buffer (chat_timeout_setup ran), so
    // that CHAT_SETJUMP can arm a target in it; -1 otherwise. It arms nothing
    // itself: see CHAT_SETJUMP for why.
    int setJump();
};

}  // namespace vorn

#endif
