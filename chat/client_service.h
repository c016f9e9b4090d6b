// The connection half shared by the XAS and XPS client services: the server
// address, the owned protocol and ServiceConnecter, and connect/init/close,
// every one under the creator's mutex. The services derive from it and add
// their own request operations, taking the same lock through ServiceLock.
#ifndef VORN_CHAT_CLIENT_SERVICE_H
#define VORN_CHAT_CLIENT_SERVICE_H

#include <pthread.h>

#include "chat/service_connecter.h"
#include "config/mail_params.h"
#include "core/vornstring.h"

namespace vorn {

// Holds a mutex (none when null) for a scope.
class ServiceLock {
  public:
    explicit ServiceLock(pthread_mutex_t* m) : m_(m) {
        if (m_) pthread_mutex_lock(m_);
    }
    ~ServiceLock() {
        if (m_) pthread_mutex_unlock(m_);
    }
    ServiceLock(const ServiceLock&) = delete;
    ServiceLock& operator=(const ServiceLock&) = delete;

  private:
    pthread_mutex_t* m_;
};

// State is the conversation's state; Protocol is built on a State* and runs
// the connect and close hooks.
template <class State, class Protocol>
class ClientService {
  public:
    pthread_mutex_t* mutex;  // the creator's; locked by every operation
    State state;
    Protocol* protocol = nullptr;           // owned; made by the first init
    ServiceConnecter* connecter = nullptr;  // owned; made by the first init
    VornString_Base address;
    int port = 0;
    int timeout = 0;
    int connected = 0;

    // The mutex must outlive the service.
    explicit ClientService(pthread_mutex_t* m) : mutex(m) {}
    ClientService(const ClientService&) = delete;
    ClientService& operator=(const ClientService&) = delete;
    // close(), then the protocol and connector go.
    ~ClientService() {
        close();
        delete connecter;
        delete protocol;
    }

    // close(); stores the server and the connect time limit (timeout > 0
    // also becomes the process-wide chat_timeout); init(). 0 whether or not
    // a connection was made: see connected.
    int connect(const VornString_Base& addr, int prt, int tmo) {
        close();
        {
            ServiceLock lock(mutex);
            address = addr;
            port = prt;
            timeout = tmo;
            if (tmo > 0) var_chat_timeout = tmo;
        }
        return init();
    }
    // Connects when not connected (running the protocol's connect hook). 0
    // whether or not that worked.
    int init() {
        ServiceLock lock(mutex);
        if (connected) return 0;
        if (!protocol) protocol = new Protocol(&state);
        if (!connecter) {
            connecter = new ServiceConnecter(&state, protocol);
            connecter->init();
        }
        connected = connecter->connect(address, port, timeout) == 0 ? 1 : 0;
        return 0;
    }
    // Closes (running the close hook) when connected. 0.
    int close() {
        ServiceLock lock(mutex);
        if (connected) {
            connecter->close();
            connected = 0;
        }
        return 0;
    }
};

}  // namespace vorn

#endif
