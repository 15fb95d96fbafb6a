// Views of the headers of a captured packet. A view remembers where its
// header starts; the buffer belongs to whoever captured the packet and must
// outlive the view. The headers are in network byte order.
#ifndef SARN_PACKET_H
#define SARN_PACKET_H

namespace sarn {

class CEtherPkt {
public:
    CEtherPkt() = default;
    explicit CEtherPkt(const void* header) : m_hdr(static_cast<const unsigned char*>(header)) {}
    virtual ~CEtherPkt();
    const unsigned char* Header() const { return m_hdr; }

private:
    const unsigned char* m_hdr = nullptr;
};

class CIPPkt {
public:
    CIPPkt() = default;
    explicit CIPPkt(const void* header) : m_hdr(static_cast<const unsigned char*>(header)) {}
    virtual ~CIPPkt();
    const unsigned char* Header() const { return m_hdr; }

private:
    const unsigned char* m_hdr = nullptr;
};

class CTCPPkt {
public:
    CTCPPkt() = default;
    explicit CTCPPkt(const void* header) : m_hdr(static_cast<const unsigned char*>(header)) {}
    virtual ~CTCPPkt();
    const unsigned char* Header() const { return m_hdr; }

private:
    const unsigned char* m_hdr = nullptr;
};

class CUDPPkt {
public:
    CUDPPkt() = default;
    explicit CUDPPkt(const void* header) : m_hdr(static_cast<const unsigned char*>(header)) {}
    virtual ~CUDPPkt();
    const unsigned char* Header() const { return m_hdr; }

private:
    const unsigned char* m_hdr = nullptr;
};

} // namespace sarn

#endif
