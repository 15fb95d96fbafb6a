// CHttpSock: the HTTP/1.0 GET client of the application-server monitors.
// One source, compiled into each monitor's own namespace: the module's
// CMakeLists defines HTTPSOCK_NAMESPACE (lumbra, weblogic).
//
// Get opens a connection, sends "GET <path> HTTP/1.0" and returns the first
// chunk; GetMore returns the next chunk in the same buffer. After a
// successful call the bytes from BodyOffset() to Length() are the next
// piece of the document.
//
// Threads: one reading thread calls Get and GetMore; any other thread may
// call Abort. Abort only shuts the connection down; the reading thread is
// the one that closes the descriptor, so it never waits on or reads from a
// descriptor number that was closed and reused behind its back.
#pragma once

#ifndef HTTPSOCK_NAMESPACE
#error "define HTTPSOCK_NAMESPACE to the module's namespace"
#endif

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace HTTPSOCK_NAMESPACE {

class CHttpSock {
public:
    CHttpSock() = default;
    ~CHttpSock();
    CHttpSock(const CHttpSock&) = delete;
    CHttpSock& operator=(const CHttpSock&) = delete;

    // address: IPv4 in host byte order. The request is sent whole, however
    // long the path. False on every failure.
    bool Get(long address, unsigned short port, const char* path, int waitSeconds, int chunkBytes,
             int bufferBytes);
    // The next chunk; true when this call received at least one byte.
    bool GetMore();
    // Makes a running Get or GetMore end after its current wait, and every
    // later one fail at once until ResetAbort.
    void Abort();
    // The reading thread takes up work again (new settings to poll with).
    void ResetAbort() { m_aborted.store(false, std::memory_order_release); }
    // Releases the buffer; the socket and body offset stay.
    void FreeData();

    const char* Buffer() const { return m_buffer; }
    int64_t Capacity() const { return m_capacity; }
    int64_t BodyOffset() const { return m_bodyOffset; }
    int Length() const { return m_length; }
    bool IsOpen() const;

private:
    // Waits for the socket; false on a time-out or error. *readable and
    // *writable tell what is ready. ms < 0: the full wait time.
    bool Wait(bool wantWrite, int ms, bool* readable, bool* writable);
    // Closes the socket (reading thread only).
    void Close();
    bool Aborted() const { return m_aborted.load(std::memory_order_acquire); }

    char* m_buffer = nullptr;
    int64_t m_capacity = 0;
    int64_t m_bodyOffset = 0;
    int m_length = 0;
    int m_socket = -1;
    int m_waitTime = -1;
    int m_chunkSize = 0;
    std::atomic<bool> m_aborted{false};
    mutable std::mutex m_socketLock;   // the descriptor between reader and Abort
};

}  // namespace HTTPSOCK_NAMESPACE
