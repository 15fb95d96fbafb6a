// Blocking IPv4 TCP sockets: sarn::CStreamSocket (receive, line receive,
// send, wait), sarn::CClientSocket (connects to a target) and
// sarn::CServerSocket (bound to a port on all interfaces, accepts clients).
// Every operation answers true on success and false on failure.
#ifndef SARN_SOCKETS_H
#define SARN_SOCKETS_H

#include <netinet/in.h>

#include "sarn/string.h"

namespace sarn {

class CStreamSocket {
public:
    explicit CStreamSocket(unsigned short port);
    // Leaves the descriptor open: callers Close first.
    virtual ~CStreamSocket() {}

    bool Init() { return true; }
    void Uninit() {}
    // Sockets stay blocking.
    bool SetBlocking(bool) { return true; }
    // True only when the descriptor becomes readable within the time.
    bool WaitForInput(unsigned milliseconds);
    // Closes the descriptor, if any; a socket never created closes nothing.
    void Close();
    // Exactly length bytes, in receives of at most 256 bytes; false when the
    // peer closes or a receive fails first (what arrived stays in buffer).
    bool Recv(char* buffer, int length);
    // Appends bytes up to a newline (not stored; a carriage return is kept)
    // or the end of the stream. False only when a receive failed.
    bool RecvLine(CString& line);
    // Sends all length bytes (looping over partial sends).
    bool Send(const char* buffer, int length);

    int Descriptor() const { return m_socket; }
    unsigned short Port() const { return m_port; }

protected:
    int m_socket;            // -1 when there is none
    unsigned short m_port;   // host byte order
};

class CClientSocket : public CStreamSocket {
public:
    explicit CClientSocket(unsigned short port);

    // Create a TCP socket and set the target.
    bool CreateClient(unsigned address);            // network byte order
    bool CreateClient(const sockaddr_in& target);
    bool CreateClient(const CString& host);

    void SetSockAddr(unsigned address);
    void SetSockAddr(const sockaddr_in& target);
    // A host lookup by name (dotted text works too); false when nothing is
    // found.
    bool SetSockAddr(const CString& host);
    void GetSockAddr(sockaddr_in& target) const;
    void GetSockAddr(unsigned& address) const;

    bool Connect();

private:
    friend class CServerSocket;
    bool CreateSocket();

    sockaddr_in m_target;
};

class CServerSocket : public CStreamSocket {
public:
    explicit CServerSocket(unsigned short port);

    // A TCP socket bound to the port on all interfaces. With port 0 the
    // system picks one, and Port() answers it afterwards.
    bool CreateServer();
    bool Listen(unsigned backlog);
    // On success the client holds the new connection and the peer's address
    // as its target; on failure its descriptor is -1.
    bool Accept(CClientSocket& client);
};

} // namespace sarn

#endif
