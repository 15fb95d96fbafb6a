// The body of a response as CHttpSock hands it over in chunks, for a
// header block of any length: bytes up to the blank line that ends the
// header are skipped, also when that line lies beyond the first chunk.
#pragma once

#ifndef HTTPSOCK_NAMESPACE
#error "define HTTPSOCK_NAMESPACE to the module's namespace"
#endif

#include "http_sock.h"

namespace HTTPSOCK_NAMESPACE {

class CHttpBody {
public:
    // The body bytes of the chunk just received (after Get or GetMore).
    void Piece(const CHttpSock& h, bool first, const char** data, int* len)
    {
        const char* buf = h.Buffer();
        int from = static_cast<int>(h.BodyOffset());
        if (first) {
            m_inHeader = from == 0;
            m_matched = 0;
        }
        if (m_inHeader) {
            static const char kEnd[] = "\r\n\r\n";
            from = h.Length();
            for (int i = 0; i < h.Length(); ++i) {
                m_matched = buf[i] == kEnd[m_matched] ? m_matched + 1 : (buf[i] == '\r' ? 1 : 0);
                if (m_matched == 4) {
                    m_inHeader = false;
                    from = i + 1;
                    break;
                }
            }
        }
        *data = buf + from;
        *len = h.Length() - from;
    }

private:
    bool m_inHeader = false;
    int m_matched = 0;
};

}  // namespace HTTPSOCK_NAMESPACE
