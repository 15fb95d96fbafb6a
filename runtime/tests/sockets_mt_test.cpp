// sarn::CClientSocket and sarn::CServerSocket over loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake_hosts.h"
#include "sarn/sockets.h"

using namespace std::chrono;
using sarn::CClientSocket;
using sarn::CServerSocket;
using sarn::CString;

namespace {

// Kept in network byte order, the form GetSockAddr returns, so the tests compare without
// converting.
const unsigned kLoopback = htonl(INADDR_LOOPBACK);

// A listening server on an ephemeral port and one accepted connection.
class Pair : public ::testing::Test {
protected:
    // The order matters. The ephemeral port is known only after CreateServer, and the client needs
    // it in its constructor. Connect can finish before Accept is called because the kernel
    // completes the connection in the listen queue, so one thread can play both sides.
    void SetUp() override
    {
        ASSERT_TRUE(server.CreateServer());
        ASSERT_NE(server.Port(), 0);
        ASSERT_TRUE(server.Listen(4));
        client = std::make_unique<CClientSocket>(server.Port());
        ASSERT_TRUE(client->CreateClient(kLoopback));
        ASSERT_TRUE(client->Connect());
        ASSERT_TRUE(server.Accept(peer));
    }
    void TearDown() override
    {
        client->Close();
        peer.Close();
        server.Close();
    }

    CServerSocket server{0};
    std::unique_ptr<CClientSocket> client;
    CClientSocket peer{0};
};

} // namespace

TEST_F(Pair, AcceptGivesThePeerAddress)
{
    unsigned addr = 0;
    peer.GetSockAddr(addr);
    EXPECT_EQ(addr, kLoopback);
    EXPECT_GE(peer.Descriptor(), 0);
}

TEST_F(Pair, RecvCollectsExactlyTheRequestedBytes)
{
    std::vector<char> out(600);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(client->Send(out.data(), 600));
    std::vector<char> in(600, 0);
    EXPECT_TRUE(peer.Recv(in.data(), 600));
    EXPECT_EQ(in, out);
    // A request for zero bytes succeeds at once, although nothing is left to read.
    EXPECT_TRUE(peer.Recv(in.data(), 0));

    // The peer closes after 10 bytes of 20: false, the 10 stay.
    ASSERT_TRUE(client->Send("0123456789", 10));
    client->Close();
    std::vector<char> part(20, 'x');
    EXPECT_FALSE(peer.Recv(part.data(), 20));
    EXPECT_EQ(std::string(part.data(), 10), "0123456789");
}

TEST_F(Pair, RecvLineKeepsCarriageReturnsAndAcceptsTheEnd)
{
    // Both lines arrive in one send, so whatever the first RecvLine reads past its newline must
    // still be there for the second call. The newline itself is dropped.
    ASSERT_TRUE(client->Send("abc\r\nxy\n", 8));
    CString line;
    EXPECT_TRUE(peer.RecvLine(line));
    EXPECT_EQ(line, "abc\r");
    line = "pre-";
    EXPECT_TRUE(peer.RecvLine(line));
    EXPECT_EQ(line, "pre-xy") << "appends, does not clear";

    ASSERT_TRUE(client->Send("ab", 2));
    client->Close();
    line.clear();
    EXPECT_TRUE(peer.RecvLine(line)) << "the end of the stream is success";
    EXPECT_EQ(line, "ab");
}

TEST_F(Pair, SendDeliversLargeBuffersWhole)
{
    const int size = 4 * 1024 * 1024;
    std::vector<char> out(size);
    // The pattern repeats every 251 bytes, which does not divide the power-of-two sizes common for
    // buffers, so a block that is lost or delivered twice shifts the data and is noticed.
    for (int i = 0; i < size; ++i)
        out[i] = static_cast<char>(i % 251);
    std::vector<char> in(size, 0);
    bool received = false;
    // Send may block once the socket buffers are full, so the peer has to read at the same time.
    // received is a plain bool and may be read only after the join.
    std::thread reader([&] { received = peer.Recv(in.data(), size); });
    EXPECT_TRUE(client->Send(out.data(), size));
    reader.join();
    EXPECT_TRUE(received);
    EXPECT_EQ(in, out);
}

TEST_F(Pair, SendToAClosedPeerFailsWithoutSignal)
{
    peer.Close();
    std::vector<char> chunk(65536, 'z');
    bool failed = false;
    // The first sends can still succeed, because the kernel takes the data before it learns that
    // the peer is gone. The loop therefore goes on until one fails. A SIGPIPE would by default end
    // the whole test process.
    for (int i = 0; i < 200 && !failed; ++i)
        failed = !client->Send(chunk.data(), static_cast<int>(chunk.size()));
    EXPECT_TRUE(failed);
}

TEST_F(Pair, WaitForInputOnAHighDescriptor)
{
    // Push the next descriptors above 31.
    std::vector<int> filler;
    // open returns the lowest free number, so holding 40 descriptors pushes the next sockets past
    // 31. The fillers can be closed once both sockets exist, as an open descriptor keeps its
    // number.
    for (int i = 0; i < 40; ++i)
        filler.push_back(open("/dev/null", O_RDONLY));
    CClientSocket high(server.Port());
    ASSERT_TRUE(high.CreateClient(kLoopback));
    EXPECT_GT(high.Descriptor(), 31);
    ASSERT_TRUE(high.Connect());
    CClientSocket highPeer(0);
    ASSERT_TRUE(server.Accept(highPeer));
    for (int fd : filler)
        close(fd);

    auto t0 = steady_clock::now();
    // Nothing has been sent, so the call has to run out its 150 ms; the lower bound allows 10 ms
    // of rounding.
    EXPECT_FALSE(high.WaitForInput(150));
    const auto ms = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    EXPECT_GE(ms, 140);
    EXPECT_LT(ms, 2000);

    std::thread writer([&] {
        std::this_thread::sleep_for(milliseconds(30));
        highPeer.Send("x", 1);
    });
    EXPECT_TRUE(high.WaitForInput(5000));
    writer.join();
    high.Close();
    highPeer.Close();
}

TEST(Sockets, NeverCreatedSocketClosesNothing)
{
    // The constructor argument is not taken for a descriptor: Descriptor stays -1 until the socket
    // is created.
    sarn::CStreamSocket s(7);
    EXPECT_EQ(s.Descriptor(), -1);
    // fcntl gives -1 for a closed descriptor, so if 0 was open, closing it by mistake would change
    // this result.
    const int before = fcntl(0, F_GETFD);
    s.Close();
    EXPECT_EQ(fcntl(0, F_GETFD), before) << "standard input is untouched";
    EXPECT_FALSE(s.WaitForInput(0));
    char c;
    EXPECT_FALSE(s.Recv(&c, 1));
    EXPECT_FALSE(s.Send("x", 1));
    // Without a descriptor, Init and SetBlocking still report success, unlike the wait, Recv and
    // Send above.
    EXPECT_TRUE(s.Init());
    EXPECT_TRUE(s.SetBlocking(false));
}

TEST(Sockets, TargetAddresses)
{
    CClientSocket c(8161);
    // inet_addr returns network order, and so does GetSockAddr. The port is passed in host order
    // and converted for the sockaddr.
    const unsigned addr = inet_addr("10.1.2.3");
    c.SetSockAddr(addr);
    unsigned back = 0;
    c.GetSockAddr(back);
    EXPECT_EQ(back, addr);
    sockaddr_in sa{};
    c.GetSockAddr(sa);
    EXPECT_EQ(sa.sin_family, AF_INET);
    EXPECT_EQ(ntohs(sa.sin_port), 8161);

    EXPECT_TRUE(c.SetSockAddr(CString("localhost")));
    c.GetSockAddr(back);
    EXPECT_EQ(back, kLoopback);
    EXPECT_TRUE(c.SetSockAddr(CString("alpha")));
    c.GetSockAddr(back);
    EXPECT_EQ(back, inet_addr("10.20.30.1"));
    EXPECT_FALSE(c.SetSockAddr(CString("missing.test")));
    c.GetSockAddr(back);
    EXPECT_EQ(back, inet_addr("10.20.30.1")) << "a failed lookup keeps the target";
    EXPECT_FALSE(c.CreateClient(CString("missing.test")));
    c.Close();
    // None of the name lookups above, failed ones included, may have raised this counter.
    EXPECT_EQ(fakehosts::nonReentrantCalls.load(), 0);
}

TEST(Sockets, ConnectToAClosedPortFails)
{
    CServerSocket s(0);
    ASSERT_TRUE(s.CreateServer());
    // The port has to be read while the socket is open; after Close nothing listens there, and the
    // connection is refused.
    const unsigned short port = s.Port();
    s.Close();
    CClientSocket c(port);
    ASSERT_TRUE(c.CreateClient(CString("127.0.0.1")));
    EXPECT_FALSE(c.Connect());
    c.Close();
    CClientSocket notCreated(port);
    EXPECT_FALSE(notCreated.Connect());
}

TEST(Sockets, AcceptFailureLeavesNoDescriptor)
{
    CServerSocket s(0);   // never created
    CClientSocket c(0);
    EXPECT_FALSE(s.Accept(c));
    EXPECT_EQ(c.Descriptor(), -1);
    EXPECT_FALSE(s.Listen(1));
}
