// The monitors' HTTP client against the test server on 127.0.0.1.
#include "http_sock.h"

#include "kx_http_server.h"

#include <gtest/gtest.h>
#include <kx_wait.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using kxtest::HttpReply;
using kxtest::HttpServer;
using lumbra::CHttpSock;

namespace {

// Checks the client's contract: Get delivers the first chunk, BodyOffset marks where the body
// starts in it, and GetMore replaces the buffer until it returns false. A scripted server sends
// replies whole, in delayed pieces or not at all, so chunk borders and stalls can be placed at
// will. The abort tests use a second thread and time limits to show that a blocked read ends
// early.
const long kLoopback = 0x7f000001;

// The buffer is overwritten by the next GetMore, so tests that join chunks must take this copy
// first.
std::string Piece(const CHttpSock& h)
{
    return std::string(h.Buffer() + h.BodyOffset(), size_t(h.Length() - h.BodyOffset()));
}

// With raw set, the test supplies the status line and header itself; the piece size and delay
// control how the bytes arrive.
HttpReply Raw(const std::string& bytes, int piece = 0, int delayMs = 0)
{
    HttpReply r;
    r.raw = true;
    r.body = bytes;
    r.pieceBytes = piece;
    r.pieceDelayMs = delayMs;
    return r;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

TEST(HttpSock, ReplyThenClose)
{
    HttpServer srv;
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n";
    // The header is 43 bytes long, so 157 body bytes bring the reply to exactly 200.
    const std::string body(200 - head.size(), 'b');
    srv.Route("/doc", [&](int, const std::string&) { return Raw(head + body); });
    CHttpSock h;
    ASSERT_TRUE(h.Get(kLoopback, srv.Port(), "/doc", 15, 4096, 8192));
    EXPECT_EQ(h.Length(), 200);
    EXPECT_EQ(h.BodyOffset(), int64_t(head.size()));
    EXPECT_EQ(Piece(h), body);
    EXPECT_FALSE(h.GetMore());
    EXPECT_EQ(srv.Requests(), std::vector<std::string>{"GET /doc HTTP/1.0"});
}

TEST(HttpSock, HeaderEndPastTheFirstChunkAndAtItsLastByte)
{
    HttpServer srv;
    // a header longer than the chunk: nothing marks the body in the first chunk
    const std::string longHead = "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(5000, 'p') + "\r\n\r\n<a/>";
    // The reply has 5032 bytes. The first 4096 lie entirely inside the header, so the body offset
    // is 0 and the remaining 936 bytes come from GetMore, with the end of the header still among
    // them.
    srv.Route("/long", [&](int, const std::string&) { return Raw(longHead, 4096, 300); });
    // the header block is the whole reply: it ends at the last byte received
    const std::string onlyHead = "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(100, 'q') + "\r\n\r\n";
    srv.Route("/head", [&](int, const std::string&) { return Raw(onlyHead); });

    CHttpSock h;
    ASSERT_TRUE(h.Get(kLoopback, srv.Port(), "/long", 15, 4096, 8192));
    EXPECT_EQ(h.Length(), 4096);
    EXPECT_EQ(h.BodyOffset(), 0);
    std::string rest;
    while (h.GetMore())
        rest += Piece(h);
    EXPECT_EQ(longHead.substr(4096), rest);

    ASSERT_TRUE(h.Get(kLoopback, srv.Port(), "/head", 15, 4096, 8192));
    // All 128 bytes are header, so the offset equals the length and the body is empty, which must
    // not be confused with the offset of 0 above.
    EXPECT_EQ(h.Length(), int(onlyHead.size()));
    EXPECT_EQ(h.BodyOffset(), int64_t(onlyHead.size()));
}

TEST(HttpSock, LargeDocumentInPiecesArrivesWhole)
{
    HttpServer srv;
    std::string doc;
    // The running number makes each element different, so a lost, repeated or swapped chunk shows
    // up in the comparison. At 30000 bytes the document is larger than three chunks of 8192.
    for (int i = 0; doc.size() < 30000; ++i)
        doc += "<CpdLong value=\"" + std::to_string(i) + "\"/>";
    // Pieces of 7 bytes also split the header and its closing blank line over several arrivals.
    for (int piece : {1000, 7}) {
        srv.Route("/big", [&](int, const std::string&) {
            HttpReply r = HttpServer::Document(doc);
            r.pieceBytes = piece;
            return r;
        });
        CHttpSock h;
        ASSERT_TRUE(h.Get(kLoopback, srv.Port(), "/big", 15, 4096, 8192));
        std::string got = Piece(h);
        ASSERT_GT(h.BodyOffset(), 0);
        while (h.GetMore()) {
            EXPECT_LE(h.Length(), 8192);
            got += Piece(h);
        }
        EXPECT_EQ(got, doc) << "pieces of " << piece;
    }
}

TEST(HttpSock, ClosedPortAndSilentServerFail)
{
    int port;
    {
        HttpServer gone;
        // The server is gone after this block, which leaves a port number where nothing should be
        // listening.
        port = gone.Port();
    }
    CHttpSock h;
    EXPECT_FALSE(h.Get(kLoopback, static_cast<unsigned short>(port), "/x", 15, 4096, 8192));

    HttpServer srv;
    srv.Route("/silent", [](int, const std::string&) {
        HttpReply r;
        r.never = true;
        return r;
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(h.Get(kLoopback, srv.Port(), "/silent", 1, 4096, 8192));
    // The timeout passed is 1, and the wide margin keeps a slow machine from failing the test.
    EXPECT_LT(Seconds(t0), 5.0);
    EXPECT_FALSE(h.IsOpen());
    EXPECT_FALSE(h.GetMore());
}

TEST(HttpSock, LongPathIsSentWhole)
{
    HttpServer srv;
    const std::string path = "/" + std::string(299, 'z');
    CHttpSock h;
    // Get succeeds on an error page too, so callers have to judge the content themselves.
    ASSERT_TRUE(h.Get(kLoopback, srv.Port(), path.c_str(), 15, 4096, 8192));   // a 404 page
    EXPECT_EQ(srv.Requests(), std::vector<std::string>{"GET " + path + " HTTP/1.0"});
}

TEST(HttpSock, AbortDuringGetFromAnotherThread)
{
    HttpServer srv;
    srv.Route("/never", [](int, const std::string&) {
        HttpReply r;
        r.never = true;
        return r;
    });
    CHttpSock h;
    std::thread aborter([&] {
        // Waiting for the request makes sure that the abort hits a transfer already under way.
        if (srv.WaitRequests(1, std::chrono::seconds(10)))
            h.Abort();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(h.Get(kLoopback, srv.Port(), "/never", 15, 4096, 8192));
    // Below the timeout of 15, so passing shows that the abort ended the wait.
    EXPECT_LT(Seconds(t0), 10.0);
    aborter.join();
    EXPECT_FALSE(h.IsOpen());
    // until the reader takes up work again, a new transfer fails at once
    EXPECT_FALSE(h.Get(kLoopback, srv.Port(), "/x", 15, 4096, 8192));
    h.ResetAbort();
    EXPECT_TRUE(h.Get(kLoopback, srv.Port(), "/x", 15, 4096, 8192));   // the 404 page
}

TEST(HttpSock, AbortDuringGetMoreFromAnotherThread)
{
    HttpServer srv;
    // the first chunk at once, the rest only after a minute
    const std::string reply = "HTTP/1.0 200 OK\r\n\r\n" + std::string(12000, 'd');
    // The first piece of 5000 bytes exceeds the 4096 asked for by 904. Once those are read, the
    // reader blocks for the 60-second delay.
    srv.Route("/stall", [&](int, const std::string&) { return Raw(reply, 5000, 60000); });
    CHttpSock h;
    ASSERT_TRUE(h.Get(kLoopback, srv.Port(), "/stall", 15, 4096, 8192));
    // the buffered remainder of the first piece
    // the abort once the reader is in (or about to enter) its stalled read
    std::atomic<int> calls{0};
    std::thread aborter([&] {
        kxtest::Eventually([&] { return calls.load() >= 1; }, 10000);
        h.Abort();
    });
    const auto t0 = std::chrono::steady_clock::now();
    // The counter rises before each GetMore, so the aborter acts only once the reader has reached
    // this loop.
    while (++calls, h.GetMore()) {
    }
    EXPECT_LT(Seconds(t0), 10.0);
    aborter.join();
    EXPECT_FALSE(h.GetMore());
    EXPECT_FALSE(h.IsOpen());
}
