// The XASP header phase (RunnerRequest::handleConnection: header packets,
// query and form parameters, the form body) on arbitrary front-end bytes,
// exchange after exchange as the XAS dispatcher runs them, each followed by
// the request lookups a servlet makes and a body read. Checks that the
// header lists stay paired and within the size limit, that every header
// name looks up again, and that the request URI comes out escaped.
// Input: one control byte (see piece_of), then the bytes of the front end.
#include <cstring>
#include <string>

#include "chat/chat_io.h"
#include "fuzz_support.h"
#include "xas/runner_filter.h"
#include "xas/runner_request.h"
#include "xas/runner_response.h"
#include "xas/xas_servlet_adapters.h"
#include "xas/xas_state.h"

using namespace vorn;

namespace {

void servlet_lookups(RunnerRequest& request) {
    FUZZ_CHECK(request.headerCount == static_cast<int>(request.headerNames.size()) &&
                   request.headerCount == static_cast<int>(request.headerValues.size()),
               std::to_string(request.headerCount));
    if (var_xas_header_size_limit > 0)
        FUZZ_CHECK(request.headerBytes <= var_xas_header_size_limit,
                   std::to_string(request.headerBytes));
    VornString_Base out;
    VornArray<VornString_Base> list;
    for (int i = 0; i < request.headerCount; ++i) {
        const VornString_Base name = request.headerNames[i];
        FUZZ_CHECK(request.getHeaderBuffer(name, out) == 0, name.c_str());
        FUZZ_CHECK(request.getHeaderBuffers(name, list) >= 1, name.c_str());
    }
    int n = request.getHeaderNames(list);
    FUZZ_CHECK(n == (request.headerCount > 0 ? request.headerCount : -1), std::to_string(n));

    VornArray<Locale> locales;
    request.getLocales(locales);
    request.getCharacterEncoding(out);
    request.getRequestURI(out);
    FUZZ_CHECK(out.indexOf(' ') < 0 && out.indexOf('?') < 0, out.c_str());

    VornArray<VornString_Base> names, values;
    int pn = request.getParameterNames(names);
    for (int i = 0; i < pn; ++i) {
        FUZZ_CHECK(request.getParameterValues(names[i], values) >= 1, names[i].c_str());
        request.getParameter(names[i], out);
    }

    // What is left of the body, as a servlet would read it.
    if (XASHttpServletInputStream* in = request.getInputStream()) {
        char buf[512];
        for (int i = 0; i < 64 && in->read(buf, 0, sizeof(buf)) > 0; ++i) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorn_fuzz::init_quiet();
    if (size < 1) return 0;
    vorn_fuzz::MemStream m;
    m.piece = vorn_fuzz::piece_of(data[0]);
    m.data = data + 1;
    m.size = size - 1;
    VSTREAM* stream = vorn_fuzz::mem_stream_open(&m);
    chat_timeout_setup(stream, 1);
    {
        XASState st;
        st.initState(stream, "fuzz");
        for (int exchange = 0; exchange < 8; ++exchange) {
            // As XASServerProtocol::dispatchRequest, with the lookups in
            // place of the servlet.
            RunnerRequest request(st);
            RunnerResponse response(st, request);
            request.response = &response;
            response.setStatus(200);
            response.setContentType("text/html");
            request.handleConnection();
            if (st.quit && request.headerBytes == 0) {
                if (request.filter) request.filter->skipEnd = 1;
                break;
            }
            servlet_lookups(request);
            request.finishConnection();
            if (!request.keepAlive || st.quit) break;
            st.resetChat();
        }
        st.resetState();
    }
    vstream_fclose(stream);
    return 0;
}
