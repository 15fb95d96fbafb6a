/*
 * Resolves server names, escapes query text and streams a fetched response through expat.
 * ParseResponse drives the loop: CHttpBody drops the header bytes from each chunk, the parser
 * takes what is left, and GetMore refills the same buffer until it returns false.
 */
#include "http_fetch.h"

#include "http_body.h"

#include <netdb.h>
#include <netinet/in.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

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

std::string UrlEncode(const std::string& s)
{
    static const char kSafe[] = "-_.!~*'()";
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        // strchr also matches the NUL that ends kSafe, so a zero byte is ruled out first and comes
        // out as %00, just as a space becomes %20.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            (c != 0 && std::strchr(kSafe, c))) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "%%%02x", c);
            out += buf;
        }
    }
    return out;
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
    // GetMore returns false on a time-out as well as at the end, so this final call is what turns
    // a document cut short into a failure.
    return ok && XML_Parse(parser, "", 0, 1) != XML_STATUS_ERROR;
}

}  // namespace HTTPSOCK_NAMESPACE
