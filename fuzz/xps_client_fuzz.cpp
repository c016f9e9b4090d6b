// The XPS client reading what a server sends: the XVER exchange of a new
// connection, then XPSService::submit, one reply frame each, with a
// command whose processReply reads messages, parameters and content. The
// service's connection is the input bytes; once it is lost the service
// closes it and later submits fail (reconnecting to an empty address never
// reaches the network).
// Input: one control byte (see piece_of), then the bytes of the server.
#include <pthread.h>

#include <cstring>
#include <string>

#include "chat/chat_io.h"
#include "chat/service_connecter.h"
#include "fuzz_support.h"
#include "xps/xps_client.h"
#include "xps/xps_request.h"
#include "xps/xps_response.h"
#include "xps/xps_state.h"

using namespace vorn;

namespace {

class ReadAll : public XPSServiceCommand {
  public:
    ReadAll() : XPSServiceCommand("LIST") {}
    int buildRequest(XPSResponse& request) override {
        request.addMessage("a=1&b=2");
        return 0;
    }
    int processReply(XPSRequest& reply) override {
        XPSState& st = *reply.xpsState;
        VornString_Base value, piece;
        VornArray<VornString_Base> values, names;
        for (int i = 0; i < reply.messageCount(); ++i) {
            reply.getMessage(i, value);
            FUZZ_CHECK(value.length() == reply.getMessage(i).length(), "message copy");
            reply.getParameterValues(i, "b", values);
            int n = reply.getParameterNames(i, names);
            FUZZ_CHECK(n < 0 || static_cast<uint32_t>(n) == names.length(), std::to_string(n));
            for (uint32_t k = 0; k < names.length(); ++k) {
                int found = reply.getParameter(i, names[k].c_str(), value);
                // Every key the map lists can be looked up again (empty ones are
                // refused by contract; a key holding a NUL cannot be named).
                const bool nameable =
                    !names[k].empty() &&
                    strlen(names[k].c_str()) == static_cast<size_t>(names[k].length());
                FUZZ_CHECK(found == 0 || !nameable, names[k].c_str());
            }
        }
        long announced = st.contentLength, seen = 0;
        while (st.contentLeft > 0) {
            int got = reply.recv(piece, st.contentLeft < 512 ? st.contentLeft : 512);
            if (got < 1) break;
            seen += got;
        }
        FUZZ_CHECK(seen <= announced, std::to_string(seen));
        return result;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorn_fuzz::init_quiet();
    if (size < 1) return 0;
    vorn_fuzz::MemStream m;
    m.piece = vorn_fuzz::piece_of(data[0]);
    m.data = data + 1;
    m.size = size - 1;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    {
        XPSService service(&mutex);
        // What ServiceConnecter::connect does once its socket is up, on the
        // input stream instead of a socket.
        service.protocol = new XPSClientProtocol(&service.state);
        service.connecter = new ServiceConnecter(&service.state, service.protocol);
        VSTREAM* stream = vorn_fuzz::mem_stream_open(&m);
        chat_timeout_setup(stream, 1);
        service.state.initState(stream, "tcp");
        if (service.protocol->afterConnect() == 0) {
            service.connected = 1;
        } else {
            service.connecter->close();
        }
        for (int i = 0; i < 32 && service.connected; ++i) {
            ReadAll command;
            int r = service.submit(command);
            FUZZ_CHECK(r == command.result || r == -1, std::to_string(r));
        }
        // The destructor sends QUIT and closes the stream when still open.
    }
    pthread_mutex_destroy(&mutex);
    return 0;
}
