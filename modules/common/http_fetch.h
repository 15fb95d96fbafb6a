// What the application-server monitors' poll threads share around CHttpSock:
// the server's address and the parse of a response as it arrives. Compiled
// into each monitor's own namespace like http_sock.
#pragma once

#ifndef HTTPSOCK_NAMESPACE
#error "define HTTPSOCK_NAMESPACE to the module's namespace"
#endif

#include "http_sock.h"

#include <expat.h>

#include <cstdint>
#include <string>

namespace HTTPSOCK_NAMESPACE {

// The first IPv4 address of the name in host byte order, 0 when it does
// not resolve.
uint32_t Resolve(const std::string& name);

// Query texts: letters, digits and -_.!~*'() as they are, every other byte
// as %xx in lower-case hexadecimal.
std::string UrlEncode(const std::string& s);

// After a successful Get: feeds the body of every chunk to the parser and
// ends the document. True when the whole document parsed. The socket's data
// is freed either way.
bool ParseResponse(CHttpSock& http, XML_Parser parser);

}  // namespace HTTPSOCK_NAMESPACE
