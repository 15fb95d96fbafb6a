// Both sides of the console handshake over socket pairs, with a relay in the
// middle that records (and can alter) every byte on the wire.
#include <qen/qen.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char* kPassword = "correct horse battery staple";

std::string Verifier(const char* pw, const char* like = nullptr) {
    char buf[QEN_VERIFIER_TEXT];
    EXPECT_EQ(QenMakeVerifier(pw, static_cast<int>(strlen(pw)), like, QEN_MIN_ITERATIONS, buf, sizeof buf), 0);
    return buf;
}

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool Contains(const std::vector<uint8_t>& hay, const std::string& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// client <-> [c] relay [s] <-> agent
struct Link {
    int client = -1, relayC = -1, relayS = -1, agent = -1;
    std::vector<uint8_t> toAgent, toClient;  // everything that crossed
    // alters bytes going to the client (offset within the whole stream)
    std::function<void(std::vector<uint8_t>&, size_t)> tamperToClient;
    bool closed = false;

    Link() {
        int a[2], b[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
        client = a[0];
        relayC = a[1];
        relayS = b[0];
        agent = b[1];
        NonBlocking(relayC);
        NonBlocking(relayS);
        NonBlocking(agent);
    }
    ~Link() {
        for (int fd : {client, relayC, relayS, agent})
            if (fd >= 0)
                close(fd);
    }
    // Moves what is waiting in both directions; returns bytes moved.
    size_t Pump() {
        size_t moved = 0;
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = recv(relayC, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 && relayS >= 0) {
                shutdown(relayS, SHUT_WR);
            }
            if (n <= 0)
                break;
            toAgent.insert(toAgent.end(), buf, buf + n);
            send(relayS, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
            moved += static_cast<size_t>(n);
        }
        for (;;) {
            ssize_t n = recv(relayS, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0)
                shutdown(relayC, SHUT_WR);
            if (n <= 0)
                break;
            std::vector<uint8_t> chunk(buf, buf + n);
            if (tamperToClient)
                tamperToClient(chunk, toClient.size());
            toClient.insert(toClient.end(), buf, buf + n);
            send(relayC, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            moved += static_cast<size_t>(n);
        }
        return moved;
    }
};

struct Session {
    Link link;
    QEN_T client{}, agent{};
    int clientResult = QEN_HS_PENDING, agentResult = QEN_HS_PENDING;
    std::vector<std::string> clientPasswords;  // handed out on each password request
    int passwordRequests = 0;

    Session() {
        EXPECT_EQ(QenNew(&client, 0), 0);
        EXPECT_EQ(QenNewServer(&agent), 0);
        QenSetSock(&client, link.client, link.client);
        QenSetSock(&agent, link.agent, link.agent);
    }
    ~Session() {
        QenFree(&client);
        QenFree(&agent);
    }
    static bool Final(int r) { return r != QEN_HS_PENDING && r != QEN_HS_PASSWORD; }

    // Runs both sides until neither moves; the client gets the next listed
    // password whenever it asks for one.
    void Run(int minSecurity = 1) {
        ASSERT_EQ(QenBeginHandshake(&client, minSecurity, minSecurity, minSecurity), 0);
        for (int idle = 0, i = 0; idle < 3 && i < 1000; ++i) {
            size_t moved = link.Pump();
            bool progress = moved > 0;
            if (!Final(agentResult)) {
                agentResult = QenEndHandshake(&agent);
                progress = progress || QenWantWrite(&agent);
            }
            moved = link.Pump();
            progress = progress || moved > 0;
            if (!Final(clientResult)) {
                int r = QenEndHandshake(&client);
                if (r == QEN_HS_PASSWORD) {
                    ++passwordRequests;
                    if (!clientPasswords.empty()) {
                        std::string pw = clientPasswords.front();
                        clientPasswords.erase(clientPasswords.begin());
                        EXPECT_EQ(QenSetPassword(&client, pw.data(), static_cast<int>(pw.size())), 0);
                        progress = true;
                    }
                }
                if (r != QEN_HS_PENDING || clientResult != QEN_HS_PASSWORD)
                    clientResult = r;
            }
            idle = progress ? 0 : idle + 1;
        }
    }

    // Client closes after a final failure, as agent-console does, so the
    // agent can finish its refusal.
    void ClientCloses() {
        shutdown(link.client, SHUT_RDWR);
        for (int i = 0; i < 20 && !Final(agentResult); ++i) {
            link.Pump();
            agentResult = QenEndHandshake(&agent);
        }
    }

    // Everything the other side sent, read until nothing more comes.
    std::string Drain(QEN_T* ctx) {
        std::string got;
        for (int idle = 0; idle < 3;) {
            link.Pump();
            if (QenWantWrite(&agent))
                QenFlush(&agent);
            char buf[8191];
            int n;
            bool any = false;
            do {
                n = QenRecv(ctx, buf, sizeof buf);
                if (n > 0) {
                    got.append(buf, static_cast<size_t>(n));
                    any = true;
                }
            } while (n > 0 && QenRecv(ctx, nullptr, 0));
            idle = any ? 0 : idle + 1;
        }
        return got;
    }
};

struct ModeCase {
    const char* name;
    int clientMin;
    bool agentRequires;
    bool encrypted;
};

class HandshakeModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(HandshakeModes, RightPasswordOpensSessionAndCarriesData) {
    const ModeCase& c = GetParam();
    Session s;
    ASSERT_EQ(QenServerAddVerifier(&s.agent, Verifier(kPassword).c_str()), 0);
    QenServerSetRequireEncryption(&s.agent, c.agentRequires);
    ASSERT_EQ(QenSetPassword(&s.client, kPassword, static_cast<int>(strlen(kPassword))), 0);
    s.Run(c.clientMin);
    ASSERT_EQ(s.clientResult, QEN_HS_DONE) << QenGetLastError(&s.client);
    ASSERT_EQ(s.agentResult, QEN_HS_DONE) << QenGetLastError(&s.agent);
    EXPECT_EQ(s.passwordRequests, 0);
    EXPECT_EQ(QenServerVerifierIndex(&s.agent), 0);

    char sec[QEN_SECURITY_TEXT];
    EXPECT_EQ(QenGetSecurity(&s.client, sec, sizeof sec) != 0, c.encrypted);
    if (c.encrypted)
        EXPECT_NE(std::string(sec).find("TLSv1.3"), std::string::npos) << sec;
    else
        EXPECT_STREQ(sec, "");

    // Client line to the agent, output and markers back.
    const std::string secretLine = "snmp get .1.3.6.1.2.1.1.1.0 zqxj";
    ASSERT_EQ(QenSendLine(&s.client, secretLine.data(), static_cast<int>(secretLine.size())),
              static_cast<int>(secretLine.size()));
    s.link.Pump();
    char line[QEN_MAX_LINE];
    int n = 0;
    for (int i = 0; i < 10 && (n = QenRecvLine(&s.agent, line, sizeof line)) == 0; ++i)
        s.link.Pump();
    ASSERT_EQ(n, static_cast<int>(secretLine.size()));
    EXPECT_EQ(std::string(line), secretLine);

    const std::string text = "value \x01! is not a marker\n";
    ASSERT_EQ(QenSendText(&s.agent, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    ASSERT_EQ(QenSendMarker(&s.agent, QEN_MARK_PROMPT), 2);
    std::string got = s.Drain(&s.client);
    EXPECT_EQ(got, std::string("value .! is not a marker\n\x01") + "C");
    EXPECT_EQ(Contains(s.link.toAgent, secretLine), !c.encrypted);

    // The password never crosses, in either mode.
    EXPECT_FALSE(Contains(s.link.toAgent, kPassword));
    EXPECT_FALSE(Contains(s.link.toClient, kPassword));
}

INSTANTIATE_TEST_SUITE_P(Modes, HandshakeModes,
                         ::testing::Values(ModeCase{"Clear", 1, false, false},
                                           ModeCase{"ClientDemandsTls", -2, false, true},
                                           ModeCase{"AgentDemandsTls", 1, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class PasswordRetry : public ::testing::TestWithParam<int> {};

TEST_P(PasswordRetry, WrongPasswordIsRetriedThenRefused) {
    const int clientMin = GetParam();
    {
        // wrong, then right: the second attempt gets in
        Session s;
        ASSERT_EQ(QenServerAddVerifier(&s.agent, Verifier(kPassword).c_str()), 0);
        s.clientPasswords = {"wrong one", kPassword};
        s.Run(clientMin);
        EXPECT_EQ(s.clientResult, QEN_HS_DONE) << QenGetLastError(&s.client);
        EXPECT_EQ(s.agentResult, QEN_HS_DONE) << QenGetLastError(&s.agent);
        EXPECT_EQ(s.passwordRequests, 2);
        EXPECT_FALSE(Contains(s.link.toAgent, "wrong one"));
    }
    {
        // three wrong ones: refused as incorrect too many times
        Session s;
        ASSERT_EQ(QenServerAddVerifier(&s.agent, Verifier(kPassword).c_str()), 0);
        ASSERT_EQ(QenSetPassword(&s.client, "bad1", 4), 0);
        s.clientPasswords = {"bad2", "bad3", kPassword};
        s.Run(clientMin);
        EXPECT_EQ(s.clientResult, QEN_HS_REFUSED);
        EXPECT_EQ(QenGetRefusalReason(&s.client), QEN_REFUSE_TOO_MANY);
        EXPECT_STREQ(QenRefusalText(QenGetRefusalReason(&s.client)),
                     "Console password is incorrect too many times");
        s.ClientCloses();
        EXPECT_EQ(s.agentResult, QEN_HS_REFUSED);
        EXPECT_EQ(QenGetRefusalReason(&s.agent), QEN_REFUSE_TOO_MANY);
        EXPECT_EQ(s.passwordRequests, 2);  // the first was given up front
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PasswordRetry, ::testing::Values(1, -2),
                         [](const auto& info) { return info.param < 0 ? "Tls" : "Clear"; });

TEST(Handshake, NoPasswordAsksForOneAndAgentAcceptsEitherVerifier) {
    const std::string configured = Verifier("configured secret");
    const std::string temporary = Verifier("0123abcd", configured.c_str());
    for (int clientMin : {1, -2}) {
        Session s;
        ASSERT_EQ(QenServerAddVerifier(&s.agent, configured.c_str()), 0);
        ASSERT_EQ(QenServerAddVerifier(&s.agent, temporary.c_str()), 0);
        s.clientPasswords = {"0123abcd"};
        s.Run(clientMin);
        EXPECT_EQ(s.passwordRequests, 1);
        EXPECT_EQ(s.clientResult, QEN_HS_DONE) << QenGetLastError(&s.client);
        EXPECT_EQ(s.agentResult, QEN_HS_DONE);
        EXPECT_EQ(QenServerVerifierIndex(&s.agent), 1);
    }
    // A verifier with another salt cannot join the list.
    QEN_T agent{};
    ASSERT_EQ(QenNewServer(&agent), 0);
    ASSERT_EQ(QenServerAddVerifier(&agent, configured.c_str()), 0);
    EXPECT_EQ(QenServerAddVerifier(&agent, Verifier("0123abcd").c_str()), -1);
    QenFree(&agent);
}

TEST(Handshake, RefusalsCarryTheirReason) {
    {
        Session s;  // no verifier at all
        ASSERT_EQ(QenSetPassword(&s.client, "x", 1), 0);
        s.Run();
        EXPECT_EQ(s.clientResult, QEN_HS_REFUSED);
        EXPECT_EQ(QenGetRefusalReason(&s.client), QEN_REFUSE_NO_PASSWORD);
        s.ClientCloses();
        EXPECT_EQ(s.agentResult, QEN_HS_REFUSED);
    }
    {
        Session s;  // busy: refused before the client said anything
        ASSERT_EQ(QenServerAddVerifier(&s.agent, Verifier(kPassword).c_str()), 0);
        ASSERT_EQ(QenServerRefuse(&s.agent, QEN_REFUSE_IN_USE), 0);
        s.Run();
        EXPECT_EQ(s.clientResult, QEN_HS_REFUSED);
        EXPECT_EQ(QenGetRefusalReason(&s.client), QEN_REFUSE_IN_USE);
        EXPECT_STREQ(QenRefusalText(1), "Console connection is in use");
        s.ClientCloses();
        EXPECT_EQ(s.agentResult, QEN_HS_REFUSED);
    }
    EXPECT_STREQ(QenRefusalText(0), "");
    EXPECT_STREQ(QenRefusalText(2), "Console protocol is incompatible with agent");
    EXPECT_STREQ(QenRefusalText(3), "Console password is undefined");
    EXPECT_STREQ(QenRefusalText(99), "");
}

// A hand-made peer: writes raw frames to one side.
void WriteFrame(int fd, char type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f = {static_cast<uint8_t>(type), static_cast<uint8_t>(payload.size() >> 8),
                              static_cast<uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
}

TEST(Handshake, AgentRefusesAnotherProtocolVersion) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    QEN_T agent{};
    ASSERT_EQ(QenNewServer(&agent), 0);
    QenSetSock(&agent, sv[1], sv[1]);
    ASSERT_EQ(QenServerAddVerifier(&agent, Verifier(kPassword).c_str()), 0);
    std::vector<uint8_t> hello = {'Q', 'E', 'N', 9, 2};
    hello.resize(5 + 32, 7);
    WriteFrame(sv[0], 'H', hello);
    EXPECT_EQ(QenEndHandshake(&agent), QEN_HS_PENDING);
    uint8_t reply[8];
    ASSERT_EQ(read(sv[0], reply, sizeof reply), 4);
    EXPECT_EQ(reply[0], 'R');
    EXPECT_EQ(reply[3], QEN_REFUSE_INCOMPATIBLE);
    close(sv[0]);
    EXPECT_EQ(QenEndHandshake(&agent), QEN_HS_REFUSED);
    QenFree(&agent);
    close(sv[1]);
}

TEST(Handshake, ClientDemandingEncryptionRejectsAClearChallenge) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    QEN_T client{};
    ASSERT_EQ(QenNew(&client, 0), 0);
    QenSetSock(&client, sv[0], sv[0]);
    ASSERT_EQ(QenSetPassword(&client, kPassword, static_cast<int>(strlen(kPassword))), 0);
    ASSERT_EQ(QenBeginHandshake(&client, -2, -2, -2), 0);
    std::vector<uint8_t> ch = {1, 0, 0, 0, 0x03, 0xe8, 16};  // clear mode, 1000 iterations
    ch.resize(7 + 16 + 32, 5);
    WriteFrame(sv[1], 'C', ch);
    EXPECT_EQ(QenEndHandshake(&client), QEN_HS_NO_CIPHER);
    QenFree(&client);
    close(sv[0]);
    close(sv[1]);
}

TEST(Handshake, ClientNoticesAnAgentThatCannotProveThePassword) {
    Session s;
    ASSERT_EQ(QenServerAddVerifier(&s.agent, Verifier(kPassword).c_str()), 0);
    ASSERT_EQ(QenSetPassword(&s.client, kPassword, static_cast<int>(strlen(kPassword))), 0);
    // Flip a bit of the accept frame's signature (sent alone: type, length 32, signature).
    s.link.tamperToClient = [](std::vector<uint8_t>& chunk, size_t) {
        if (chunk.size() == 35 && chunk[0] == 'A' && chunk[1] == 0 && chunk[2] == 32)
            chunk.back() ^= 1;
    };
    s.Run();
    EXPECT_EQ(s.clientResult, QEN_HS_AGENT_UNPROVEN);
}

struct HostileCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool closeAfter;
    int want;
};

TEST(Handshake, AgentRejectsHostileOpenings) {
    const std::vector<HostileCase> cases = {
        {"garbage", {'G', 'E', 'T', ' ', '/', ' ', 'H'}, false, QEN_HS_INCOMPATIBLE},
        {"oversized frame", {'H', 0xff, 0xff}, false, QEN_HS_INCOMPATIBLE},
        {"data before auth", {'D', 0, 1, 'x'}, false, QEN_HS_INCOMPATIBLE},
        {"short hello", {'H', 0, 2, 'Q', 'E'}, false, QEN_HS_INCOMPATIBLE},
        {"half a frame then close", {'H', 0, 37, 'Q'}, true, QEN_HS_ABORTED},
        {"nothing then close", {}, true, QEN_HS_ABORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        NonBlocking(sv[1]);
        QEN_T agent{};
        ASSERT_EQ(QenNewServer(&agent), 0);
        QenSetSock(&agent, sv[1], sv[1]);
        ASSERT_EQ(QenServerAddVerifier(&agent, Verifier(kPassword).c_str()), 0);
        if (!c.bytes.empty()) {
            ASSERT_EQ(write(sv[0], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        }
        if (c.closeAfter)
            close(sv[0]);
        EXPECT_EQ(QenEndHandshake(&agent), c.want);
        EXPECT_EQ(QenEndHandshake(&agent), c.want);  // stays failed
        QenFree(&agent);
        if (!c.closeAfter)
            close(sv[0]);
        close(sv[1]);
    }
}

TEST(Handshake, ClientSeesAgentGoneAndGarbage) {
    for (bool garbage : {false, true}) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        QEN_T client{};
        ASSERT_EQ(QenNew(&client, 0), 0);
        QenSetSock(&client, sv[0], sv[0]);
        ASSERT_EQ(QenBeginHandshake(&client, 1, 1, 1), 0);
        EXPECT_EQ(QenEndHandshake(&client), QEN_HS_PENDING);
        if (garbage)
            WriteFrame(sv[1], 'C', {1, 2, 3});
        else
            close(sv[1]);
        EXPECT_EQ(QenEndHandshake(&client), garbage ? QEN_HS_INCOMPATIBLE : QEN_HS_ABORTED);
        QenFree(&client);
        close(sv[0]);
        if (garbage)
            close(sv[1]);
    }
}

TEST(Handshake, ClientRejectsHostileChallenges) {
    auto challenge = [](uint32_t iter, uint8_t saltLen, size_t total) {
        std::vector<uint8_t> c = {1, 0, static_cast<uint8_t>(iter >> 24), static_cast<uint8_t>(iter >> 16),
                                  static_cast<uint8_t>(iter >> 8), static_cast<uint8_t>(iter), saltLen};
        c.resize(total, 3);
        return c;
    };
    const std::vector<std::vector<uint8_t>> cases = {
        challenge(QEN_MAX_ITERATIONS + 1, 16, 7 + 16 + 32),  // would keep the client busy for long
        challenge(10, 16, 7 + 16 + 32),
        challenge(1000, 0, 7 + 32),
        challenge(1000, 16, 7 + 16 + 31),  // nonce cut short
        challenge(1000, 16, 7 + 16 + 33),
        {2, 0, 0, 0, 3, 0xe8, 16},         // another version
    };
    for (const auto& c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        QEN_T client{};
        ASSERT_EQ(QenNew(&client, 0), 0);
        QenSetSock(&client, sv[0], sv[0]);
        ASSERT_EQ(QenSetPassword(&client, kPassword, static_cast<int>(strlen(kPassword))), 0);
        ASSERT_EQ(QenBeginHandshake(&client, 1, 1, 1), 0);
        WriteFrame(sv[1], 'C', c);
        EXPECT_EQ(QenEndHandshake(&client), QEN_HS_INCOMPATIBLE);
        QenFree(&client);
        close(sv[0]);
        close(sv[1]);
    }
}

TEST(Session, AgentNeverBlocksOnASlowClient) {
    Session s;
    ASSERT_EQ(QenServerAddVerifier(&s.agent, Verifier(kPassword).c_str()), 0);
    ASSERT_EQ(QenSetPassword(&s.client, kPassword, static_cast<int>(strlen(kPassword))), 0);
    s.Run(-2);
    ASSERT_EQ(s.agentResult, QEN_HS_DONE);
    // Nobody reads: the agent's socket fills and the rest queues, up to the limit.
    std::string chunk(60000, 'x');
    int sent = 0, result = 0;
    while ((result = QenSend(&s.agent, chunk.data(), static_cast<int>(chunk.size()))) > 0 && sent < 4000000)
        sent += result;
    EXPECT_EQ(result, -1);
    EXPECT_GT(sent, 1000000);
    EXPECT_LT(sent, 4000000);
    EXPECT_TRUE(QenWantWrite(&s.agent));
    EXPECT_EQ(QenFlush(&s.agent), 1);
}

TEST(Session, LinesAndEndOfConnection) {
    Session s;
    ASSERT_EQ(QenServerAddVerifier(&s.agent, Verifier(kPassword).c_str()), 0);
    ASSERT_EQ(QenSetPassword(&s.client, kPassword, static_cast<int>(strlen(kPassword))), 0);
    s.Run();
    ASSERT_EQ(s.agentResult, QEN_HS_DONE);
    const std::string raw = "one\r\ntwo\n\nthree-not-ended";
    ASSERT_EQ(QenSend(&s.client, raw.data(), static_cast<int>(raw.size())), static_cast<int>(raw.size()));
    s.link.Pump();
    char line[8];
    EXPECT_EQ(QenRecvLine(&s.agent, line, sizeof line), 3);
    EXPECT_STREQ(line, "one");
    EXPECT_EQ(QenRecvLine(&s.agent, line, sizeof line), 3);
    EXPECT_STREQ(line, "two");
    EXPECT_EQ(QenRecvLine(&s.agent, line, sizeof line), 0);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(QenRecvLine(&s.agent, line, sizeof line), -2);  // longer than the buffer
    char big[64];
    EXPECT_EQ(QenRecvLine(&s.agent, big, sizeof big), 0);  // no newline yet
    // The agent ends politely; the client sees the end.
    ASSERT_EQ(QenShutdown(&s.agent), 0);
    s.link.Pump();
    char buf[16];
    EXPECT_EQ(QenRecv(&s.client, buf, sizeof buf), -1);
}

}  // namespace
