#include "http_fetch.h"

#include "http_body.h"

#include <netdb.h>
#include <netinet/in.h>

#include <arpa/inet.h>

namespace HTTPSOCK_NAMESPACE {

uint32_t Resolve(const std::string& name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res)
        return 0;
    uint32_t a = 0;
    for (addrinfo* p = res; p; p = p->ai_next)
        if (p->ai_family == AF_INET) {
            a = ntohl(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
            break;
        }
    freeaddrinfo(res);
    return a;
}

bool ParseResponse(CHttpSock& http, XML_Parser parser)
{
    bool ok = true;
    CHttpBody body;
    bool first = true;
    do {
        const char* data = nullptr;
        int n = 0;
        body.Piece(http, first, &data, &n);
        first = false;
        if (XML_Parse(parser, data, n, 0) == XML_STATUS_ERROR) {
            ok = false;
            break;
        }
    } while (http.GetMore());
    http.FreeData();
    return ok && XML_Parse(parser, "", 0, 1) != XML_STATUS_ERROR;
}

}  // namespace HTTPSOCK_NAMESPACE
