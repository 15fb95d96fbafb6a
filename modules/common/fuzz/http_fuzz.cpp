// Responses as the application-server monitors receive them: the input,
// after two bytes that pick the client's chunk size and the server's write
// size, is sent whole by a server on 127.0.0.1 in writes of that size,
// then read by CHttpSock (the header block found in the first chunk or
// later) and handed piece by piece to expat by ParseResponse.
#include "http_fetch.h"
#include "http_sock.h"

#include <expat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

using fuzzhttp::CHttpSock;

const int kChunks[] = {1, 2, 7, 64, 300, 1024, 4096, 4096};
const size_t kWrites[] = {1, 3, 16, 100, 1000, 65536, 65536, 65536};

int g_listener = -1;
unsigned short g_port = 0;

void Listen()
{
    g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(g_listener, 4) != 0 || getsockname(g_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        abort();
    g_port = ntohs(a.sin_port);
}

bool Ready(int fd, short events)
{
    pollfd p{fd, events, 0};
    return poll(&p, 1, 2000) == 1;
}

// One connection: the request read up to its blank line, the reply written
// in pieces, then closed.
void Serve(std::string_view reply, size_t piece)
{
    if (!Ready(g_listener, POLLIN))
        return;
    const int fd = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    std::string request;
    char buf[512];
    while (request.find("\r\n\r\n") == std::string::npos && Ready(fd, POLLIN)) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        request.append(buf, size_t(n));
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (size_t done = 0; done < reply.size();) {
        const size_t want = reply.size() - done < piece ? reply.size() - done : piece;
        const ssize_t n = send(fd, reply.data() + done, want, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    close(fd);
}

void XMLCALL Start(void* user, const XML_Char*, const XML_Char**)
{
    ++*static_cast<int*>(user);
}

void XMLCALL End(void*, const XML_Char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_listener < 0)
        Listen();
    if (size < 2)
        return 0;
    const int chunk = kChunks[data[0] % 8];
    const size_t piece = kWrites[data[1] % 8];
    const std::string_view reply(reinterpret_cast<const char*>(data + 2), size - 2);
    std::thread server(Serve, reply, piece);
    CHttpSock http;
    if (http.Get(0x7f000001, g_port, "/perf?x=1", 2, chunk, 2 * chunk)) {
        int elements = 0;
        XML_Parser parser = XML_ParserCreate("UTF-8");
        XML_SetUserData(parser, &elements);
        XML_SetElementHandler(parser, Start, End);
        fuzzhttp::ParseResponse(http, parser);
        XML_ParserFree(parser);
    }
    server.join();
    return 0;
}
