// The incoming side of an XPS frame: XPSMessage (one decoded message text
// with its key=value parameter map, parsed on first use and owned) and
// XPSRequest (the messages of the current frame and their accessors), read
// by XPSProtocol::doGet. A request belongs to one XPSState and is used by
// the thread that runs that conversation.
#ifndef VORN_XPS_XPS_REQUEST_H
#define VORN_XPS_XPS_REQUEST_H

#include "chat/chat_request.h"
#include "core/vornarray.h"
#include "core/vornhashmap.h"
#include "core/vornstring.h"

namespace vorn {

class XPSState;

class XPSMessage {
  public:
    VornString_Base text;
    Vorn_StringMap* parameters = nullptr;  // null until first asked for; owned

    XPSMessage() = default;
    explicit XPSMessage(const VornString_Base& t) : text(t) {}
    // Copies the text and, when the source has a map, its pairs into a
    // fresh map of this message's own.
    XPSMessage(const XPSMessage& other);
    XPSMessage& operator=(const XPSMessage& other);
    ~XPSMessage();

    // The parameter map of the text, built on the first call: items split
    // at '&' (empty items skipped); "key=value" with both sides URL-decoded
    // when '=' stands after the first character, else the whole item is the
    // key and the value is empty. Repeated keys collect their values joined
    // by ','. Null only when no map can be had.
    Vorn_StringMap* parameterMap();
};

class XPSRequest : public ChatRequest {
  public:
    XPSState* xpsState;               // the same object as ChatRequest::state
    VornVector<XPSMessage> messages;  // decoded message fields; grows as they arrive
    VornString_Base emptyString;      // returned for indexes out of range

    explicit XPSRequest(XPSState* st = nullptr);
    ~XPSRequest() override;

    // Number of messages held.
    int messageCount() const { return static_cast<int>(messages.size()); }

    // Text of message index; emptyString when index < 0 or >= messageCount().
    const VornString_Base& getMessage(int index) const;
    // 0 and the text copied into out; -1 (out untouched) when out of range.
    int getMessage(int index, VornString_Base& out) const;
    // The message's parameter map, built on first use and kept in the
    // message; null when out of range.
    Vorn_StringMap* getMessageParameterMap(int index);
    // Case-sensitive map lookup. 0 and the value in out when name is a key;
    // -1 with out emptied when it is not; -1 with out untouched when there
    // is no such message or name is empty.
    int getParameter(int index, const char* name, VornString_Base& out);
    // The decoded values of the items whose decoded key equals name
    // ignoring case (items without '=' after their first character are
    // skipped), in message order; their number, or -1 (out untouched) when
    // there is no such message. Re-splits the text each time.
    int getParameterValues(int index, const char* name, VornArray<VornString_Base>& out) const;
    // Every '&'-separated item URL-decoded whole; their number, or -1 (out
    // untouched) when there is no such message.
    int getParameterValues(int index, VornArray<VornString_Base>& out) const;
    // Stores every pair of the message's map into out (replacing the value
    // of a key already there); the number of pairs, or -1 when no map.
    int getParameterMap(int index, Vorn_StringMap& out);
    // The keys of the message's map in map order; their number, or -1 (out
    // untouched) when no map.
    int getParameterNames(int index, VornArray<VornString_Base>& out);

    // As a new request: no messages (their maps freed), the reader's count
    // and closed flag cleared. The message storage is kept for the next
    // exchange.
    void restart();
};

}  // namespace vorn

#endif
