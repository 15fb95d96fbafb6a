// The console connection: framing, the handshake state machines of both
// sides and the session data path, with TLS 1.3 on memory BIOs so that the
// socket stays ours (non-blocking on the agent side).
//
// Messages (frame type, payload):
//   'H' client hello   "QEN", version, flags (1 encryption required,
//                      2 encryption supported), client nonce
//   'C' challenge      version, mode (0 clear, 1 TLS), iterations (32-bit
//                      big-endian), salt length, salt, server nonce
//   'S' TLS start      attempt number (clear; TLS records follow in 'T')
//   'P' proof          ClientKey xor HMAC(StoredKey, AuthMessage)
//   'A' accept         HMAC(StoredKey, "qen-server-v1" + AuthMessage)
//   'Y' retry          new server nonce (the password was wrong)
//   'R' refuse         reason
//   'D' data           session bytes
//   'T' TLS            TLS records
// With TLS, 'P', 'A' and 'D' travel inside the tunnel, framed the same way.
// 'Y' and 'R' are always in the clear: they follow a tunnel that failed or
// was dropped.
#include "qen_crypto.h"

#include <qen/qen.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

using namespace qen;

namespace {

// Drives one console connection as a state machine held in QenImpl, behind the C functions at the
// end. Received bytes go from the socket into in and are cut into frames; with TLS their payload
// is decrypted into inner and cut into frames again. Session bytes end up in app, and outgoing
// frames collect in out until Flush. A caller sets the sockets and the password or verifiers,
// begins, and repeats QenEndHandshake while it is pending; sending and receiving work only once
// the state is Done.
constexpr uint8_t kVersion = 1;
constexpr uint8_t kFlagRequire = 1;
constexpr uint8_t kFlagSupport = 2;
// One type byte and a 16-bit big-endian length. A 'D' frame of 300 bytes starts with 'D', 0x01,
// 0x2C.
constexpr size_t kHeader = 3;
// Tested before each read of up to 16 KB, so the buffer can pass this by almost one read. Beyond
// it the socket is left alone and TCP flow control holds the peer back.
constexpr size_t kReadCap = 256 * 1024;   // unparsed bytes taken from the socket
constexpr size_t kAppCap = 64 * 1024;     // decoded session bytes waiting for the caller
constexpr size_t kQueueCap = 1024 * 1024; // agent side: bytes waiting for a slow peer
constexpr size_t kMaxVerifiers = 4;
// TLS_AES_256_GCM_SHA384: the pre-shared key is bound to its hash.
constexpr unsigned char kCipherId[2] = {0x13, 0x02};

// In the clear the client goes from AwaitChallenge to AwaitResult and the agent from AwaitAttempt
// to Done. With TLS both pass through TlsHandshake, the agent then through AwaitProof. A wrong
// password takes the agent back to AwaitAttempt and the client into a new attempt, by way of
// NeedPassword. Failed is final: nothing here moves on from it.
enum class St {
    Init,
    AwaitHello,      // agent
    AwaitChallenge,  // client
    NeedPassword,    // client
    AwaitAttempt,    // agent: proof (clear) or TLS start
    TlsHandshake,    // both
    AwaitResult,     // client: accept, retry or refuse
    AwaitProof,      // agent, inside the tunnel
    TlsFailed,       // client: the tunnel failed, waiting for retry or refuse
    Refusing,        // agent: refusal queued, draining
    Done,
    Failed
};

struct Frame {
    uint8_t type = 0;
    std::vector<uint8_t> payload;
};

// Splits a byte stream into frames. 1 frame taken, 0 more bytes needed, -1
// malformed.
int TakeFrame(std::vector<uint8_t>& buf, size_t& pos, Frame* f) {
    const size_t avail = buf.size() - pos;
    // Neither early return of 0 moves pos, so an incomplete frame is looked at again from its type
    // byte when more data has come.
    if (avail < kHeader)
        return 0;
    const size_t len = (static_cast<size_t>(buf[pos + 1]) << 8) | buf[pos + 2];
    // Tested before waiting for the payload, so an oversized length is rejected as soon as the
    // header is in.
    if (len > QEN_MAX_FRAME)
        return -1;
    if (avail < kHeader + len)
        return 0;
    f->type = buf[pos];
    f->payload.assign(buf.begin() + static_cast<long>(pos + kHeader),
                      buf.begin() + static_cast<long>(pos + kHeader + len));
    pos += kHeader + len;
    // A buffer read to its end is emptied without copying. Otherwise the consumed front is cut off
    // only after it passes 64 KB, so that a run of small frames does not move the remaining bytes
    // each time.
    if (pos == buf.size()) {
        buf.clear();
        pos = 0;
    } else if (pos > 64 * 1024) {
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(pos));
        pos = 0;
    }
    return 1;
}

// Tells whether TakeFrame would return something other than 0, without consuming anything. An
// oversized length counts as a frame, so the caller comes back and meets the error instead of
// waiting for more bytes.
bool HasFrame(const std::vector<uint8_t>& buf, size_t pos) {
    const size_t avail = buf.size() - pos;
    if (avail < kHeader)
        return false;
    const size_t len = (static_cast<size_t>(buf[pos + 1]) << 8) | buf[pos + 2];
    return len > QEN_MAX_FRAME || avail >= kHeader + len;
}

// The length must fit in two bytes. Send and DrainTls cut their data to QEN_MAX_FRAME before it
// gets here.
void AppendFrame(std::vector<uint8_t>& out, uint8_t type, const uint8_t* p, size_t len) {
    out.push_back(type);
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
    if (len)
        out.insert(out.end(), p, p + len);
}

// Monotonic, so that setting the wall clock can neither stretch nor shorten a write deadline. 2 s
// and 345678901 ns give 2345.
int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// The state of one connection, for either side. in, out, inner and app are each a vector with a
// read offset: bytes before the offset are used up, and size minus offset is what is left. Code
// that clears or erases such a vector must set its offset in the same step.
struct QenImpl {
    bool server = false;
    // These stay the caller's: neither Fail nor the destructor closes them.
    int fdIn = -1, fdOut = -1;
    St st = St::Init;
    int result = QEN_HS_PENDING;  // final handshake result once Failed
    // The reason sent by the agent or received by the client; 0 when there is none or the received
    // one was out of range.
    int refusal = 0;
    std::string lastError;

    std::vector<uint8_t> in;
    size_t inPos = 0;
    std::vector<uint8_t> out;
    size_t outPos = 0;
    // eof is an orderly end, from the socket or from TLS; broken is an error. Both stay set.
    // Session bytes already decoded are still handed out after either.
    bool eof = false;
    bool broken = false;
    // The wish for a half-close and the record that it was done. Flush acts on it once the queue
    // is empty, so frames queued earlier still go out.
    bool wantShutWr = false;
    bool shutWr = false;

    // handshake
    bool requireEnc = false;  // client: asked for; agent: policy
    bool tls = false;         // the session is encrypted
    // The payloads of the two opening messages exactly as they crossed the wire. ComputeAuthMsg
    // hashes them, so one differing byte between the sides makes every derived value differ.
    std::vector<uint8_t> hello, challenge;
    uint8_t snonce[kNonceLen] = {};
    // Counts up on both sides in step, once per retry. It travels and is hashed as a single byte,
    // hence the limit of 255.
    int attempt = 1;
    int failures = 0;
    int maxAttempts = QEN_DEFAULT_MAX_ATTEMPTS;
    uint8_t authMsg[kKeyLen] = {};

    // client
    std::vector<char> password;
    bool havePassword = false;
    Verifier params;  // salt and iterations from the challenge; key derived per attempt
    uint8_t clientKey[kKeyLen] = {};

    // agent
    std::vector<Verifier> verifiers;
    // Index into verifiers. FindSession sets it when a TLS identity fits, AgentProof when a proof
    // is right; it returns to -1 for a new attempt.
    int matched = -1;
    std::vector<std::string> pskIds;  // per verifier, for the current attempt

    // TLS
    SSL_CTX* sslCtx = nullptr;
    SSL* ssl = nullptr;
    BIO* wbio = nullptr;  // owned by ssl
    BIO* rbio = nullptr;  // owned by ssl
    bool tlsUp = false;
    uint8_t psk[kKeyLen] = {};
    std::string pskId;
    // Decrypted bytes, which carry frames of their own. A message may span several TLS records, so
    // it is collected here until whole.
    std::vector<uint8_t> inner;
    size_t innerPos = 0;

    // session data
    std::vector<uint8_t> app;
    size_t appPos = 0;

    ~QenImpl() {
        DropTls();
        if (sslCtx)
            SSL_CTX_free(sslCtx);
        WipeSecrets();
    }

    void WipeSecrets() {
        // Wiped before clear(), which would only set the size to zero and leave the characters in
        // the vector's storage.
        if (!password.empty())
            Wipe(password.data(), password.size());
        password.clear();
        havePassword = false;
        Wipe(clientKey, kKeyLen);
        Wipe(psk, kKeyLen);
        Wipe(authMsg, kKeyLen);
        Wipe(params.storedKey, kKeyLen);
        for (auto& v : verifiers)
            Wipe(v.storedKey, kKeyLen);
    }

    // May be called with no tunnel open. Plaintext left in inner goes too, so nothing of a failed
    // attempt is parsed in the next one, while sslCtx stays for reuse. Output still inside wbio is
    // lost, so a caller that wants it sent runs DrainTls first.
    void DropTls() {
        if (ssl)
            SSL_free(ssl);  // frees both BIOs
        ssl = nullptr;
        rbio = wbio = nullptr;
        tlsUp = false;
        inner.clear();
        innerPos = 0;
    }

    // The first failure wins: a later call keeps the state, code and message and returns the
    // original code, so it can be used at any depth of the call chain. Passing lastError itself as
    // the reason is fine.
    int Fail(int code, const std::string& why) {
        if (st != St::Failed) {
            st = St::Failed;
            result = code;
            lastError = why;
        }
        DropTls();
        return result;
    }

    // ---- socket -------------------------------------------------------------
    void ReadSocket() {
        if (eof || broken || fdIn < 0)
            return;
        uint8_t buf[16384];
        while (in.size() - inPos < kReadCap) {
            ssize_t n = recv(fdIn, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                in.insert(in.end(), buf, buf + n);
                continue;
            }
            if (n == 0) {
                // Only the flag is set here. Frames that came before the close are still in the
                // buffer, and the step functions handle them before they look at eof.
                eof = true;
                return;
            }
            if (errno == EINTR)
                continue;
            // EAGAIN only means that nothing more has arrived yet, so neither flag is set and a
            // later call reads on.
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                broken = true;
                lastError = std::string("receive failed: ") + strerror(errno);
            }
            return;
        }
    }

    // Writes the queue. The agent side never waits; the client waits for the
    // socket up to its time limit.
    int Flush() {
        // Returns 0 when the queue is empty, 1 when the agent's socket is full and bytes remain,
        // and -1 on failure. Callers mostly test for a negative value, so 1 counts as progress and
        // the rest leaves with a later Flush.
        while (outPos < out.size()) {
            if (broken || fdOut < 0)
                return -1;
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error. Without it the
            // SIGPIPE would by default end the whole process.
            ssize_t n = send(fdOut, out.data() + outPos, out.size() - outPos, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                outPos += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (server)
                    return 1;
                if (!WaitWritable())
                    return -1;
                continue;
            }
            broken = true;
            lastError = std::string("send failed: ") + (n < 0 ? strerror(errno) : "no progress");
            return -1;
        }
        out.clear();
        outPos = 0;
        // Reached only with an empty queue, so the half-close cannot overtake queued frames.
        // shutWr keeps it to a single shutdown call.
        if (wantShutWr && !shutWr && fdOut >= 0) {
            shutdown(fdOut, SHUT_WR);
            shutWr = true;
        }
        return 0;
    }

    bool WaitWritable() {
        // Fixed once, so a poll cut short by a signal goes on with the time that is left instead
        // of a full new timeout. The limit is per stall: after progress, Flush comes back here
        // with a new deadline.
        const int64_t deadline = NowMs() + QEN_CLIENT_WRITE_TIMEOUT_MS;
        for (;;) {
            int64_t left = deadline - NowMs();
            if (left <= 0) {
                broken = true;
                lastError = "send timed out";
                return false;
            }
            pollfd p{fdOut, POLLOUT, 0};
            int r = poll(&p, 1, static_cast<int>(left));
            // A hang-up or socket error also makes poll return a positive value. The send that
            // follows then reports the actual error.
            if (r > 0)
                return true;
            if (r < 0 && errno != EINTR) {
                broken = true;
                lastError = std::string("poll failed: ") + strerror(errno);
                return false;
            }
        }
    }

    // Writes at the outer layer, whether or not a tunnel is up, so it suits messages that must be
    // in the clear and the 'T' frames themselves. Nothing leaves before Flush.
    void QueueWire(uint8_t type, const uint8_t* p, size_t len) {
        if (outPos > 0 && outPos == out.size()) {
            out.clear();
            outPos = 0;
        }
        AppendFrame(out, type, p, len);
    }

    // A message at the current layer: inside the tunnel when it is up.
    bool SendMsg(uint8_t type, const uint8_t* p, size_t len) {
        // tlsUp decides, not tls: tls is known from the challenge on, but the tunnel can carry
        // messages only after its handshake has ended. In both cases the caller still has to call
        // Flush.
        if (!tlsUp) {
            QueueWire(type, p, len);
            return true;
        }
        // The frame header is encrypted along with the payload, so the wire shows only 'T'. A
        // 10-byte payload becomes 13 bytes of plaintext.
        std::vector<uint8_t> frame;
        AppendFrame(frame, type, p, len);
        size_t done = 0;
        while (done < frame.size()) {
            int n = SSL_write(ssl, frame.data() + done, static_cast<int>(frame.size() - done));
            if (n <= 0) {
                lastError = "TLS write failed";
                // OpenSSL's error queue belongs to the thread, not to the connection. An entry
                // left behind could make a later SSL_get_error report a failure that did not
                // happen.
                ERR_clear_error();
                return false;
            }
            done += static_cast<size_t>(n);
        }
        DrainTls();
        return true;
    }

    // Moves what TLS wrote into 'T' frames.
    void DrainTls() {
        // The pieces need not line up with TLS records: the other side writes them one after
        // another into its own rbio, where they are a plain byte stream again. Only their order
        // matters.
        if (!wbio)
            return;
        uint8_t buf[QEN_MAX_FRAME];
        for (;;) {
            int n = BIO_read(wbio, buf, sizeof buf);
            if (n <= 0)
                break;
            QueueWire('T', buf, static_cast<size_t>(n));
        }
    }

    // Only stores the bytes. They are decrypted when SSL_do_handshake or SSL_read next runs, so a
    // caller must follow up with PumpTunnel or ReadTls.
    void FeedTls(const Frame& f) {
        if (rbio && !f.payload.empty())
            BIO_write(rbio, f.payload.data(), static_cast<int>(f.payload.size()));
    }

    // ---- TLS setup ------------------------------------------------------------
    bool MakeSslCtx() {
        if (sslCtx)
            return true;
        sslCtx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
        if (!sslCtx)
            return false;
        SSL_CTX_set_min_proto_version(sslCtx, TLS1_3_VERSION);
        SSL_CTX_set_max_proto_version(sslCtx, TLS1_3_VERSION);
        // The one suite must stay the same as kCipherId, which MakeSession puts into the session.
        // With another suite on offer the pre-shared key would not fit its hash.
        if (SSL_CTX_set_ciphersuites(sslCtx, "TLS_AES_256_GCM_SHA384") != 1)
            return false;
        // No session tickets: each attempt derives its own key, so there is nothing to resume, and
        // the agent sends no ticket records after the handshake.
        SSL_CTX_set_num_tickets(sslCtx, 0);
        SSL_CTX_set_options(sslCtx, SSL_OP_NO_TICKET);
        // No certificate is loaded on either side, so the key supplied by these callbacks is the
        // only thing that lets a handshake succeed.
        if (server)
            SSL_CTX_set_psk_find_session_callback(sslCtx, &QenImpl::FindSession);
        else
            SSL_CTX_set_psk_use_session_callback(sslCtx, &QenImpl::UseSession);
        return true;
    }

    bool StartTls() {
        // A retry needs a new SSL object and empty BIOs, since the old ones hold the state of the
        // failed attempt.
        DropTls();
        if (!MakeSslCtx())
            return false;
        ssl = SSL_new(sslCtx);
        if (!ssl)
            return false;
        rbio = BIO_new(BIO_s_mem());
        wbio = BIO_new(BIO_s_mem());
        if (!rbio || !wbio) {
            BIO_free(rbio);
            BIO_free(wbio);
            rbio = wbio = nullptr;
            return false;
        }
        // Makes an empty BIO mean "try again" rather than end of stream. OpenSSL then reports
        // SSL_ERROR_WANT_READ, which the callers take as a request for more 'T' frames.
        BIO_set_mem_eof_return(rbio, -1);
        // Both BIOs belong to ssl from here on and go with SSL_free. Before this point a failure
        // has to free them by hand, as above.
        SSL_set_bio(ssl, rbio, wbio);
        // The static callbacks get only the SSL object and find their way back to this one through
        // it.
        SSL_set_app_data(ssl, this);
        if (server)
            SSL_set_accept_state(ssl);
        else
            SSL_set_connect_state(ssl);
        return true;
    }

    // Dresses a derived key as a TLS 1.3 session, the form in which OpenSSL takes an external
    // pre-shared key. Version and cipher have to be set because the cipher's hash is bound to the
    // key. The reference returned passes to OpenSSL through the callbacks.
    static SSL_SESSION* MakeSession(SSL* ssl, const uint8_t* key) {
        const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kCipherId);
        if (!cipher)
            return nullptr;
        SSL_SESSION* s = SSL_SESSION_new();
        if (!s)
            return nullptr;
        if (SSL_SESSION_set1_master_key(s, key, kKeyLen) != 1 || SSL_SESSION_set_cipher(s, cipher) != 1 ||
            SSL_SESSION_set_protocol_version(s, TLS1_3_VERSION) != 1) {
            SSL_SESSION_free(s);
            return nullptr;
        }
        return s;
    }

    // Client side, called while OpenSSL builds its hello, so psk and pskId must be ready before
    // the handshake starts. Returning 1 with no session goes on without a key, and returning 0
    // aborts. The identity handed out points into pskId, which must therefore stay unchanged
    // meanwhile.
    static int UseSession(SSL* ssl, const EVP_MD* md, const unsigned char** id, size_t* idLen,
                          SSL_SESSION** sess) {
        auto* self = static_cast<QenImpl*>(SSL_get_app_data(ssl));
        *sess = nullptr;
        const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kCipherId);
        if (!self || !cipher)
            return 0;
        if (md && md != SSL_CIPHER_get_handshake_digest(cipher))
            return 1;  // no key for this hash
        *sess = MakeSession(ssl, self->psk);
        if (!*sess)
            return 0;
        *id = reinterpret_cast<const unsigned char*>(self->pskId.data());
        *idLen = self->pskId.size();
        return 1;
    }

    // Agent side: finds the verifier whose identity for this attempt the client named. Only the
    // identities are kept from AgentPskIds; the key is derived again here and wiped once the
    // session holds it.
    static int FindSession(SSL* ssl, const unsigned char* id, size_t idLen, SSL_SESSION** sess) {
        auto* self = static_cast<QenImpl*>(SSL_get_app_data(ssl));
        *sess = nullptr;
        if (!self)
            return 0;
        int found = -1;
        for (size_t i = 0; i < self->pskIds.size(); ++i) {
            const std::string& want = self->pskIds[i];
            if (found < 0 && idLen == want.size() && Equal(id, reinterpret_cast<const uint8_t*>(want.data()), idLen))
                found = static_cast<int>(i);
        }
        if (found < 0)
            return 1;  // unknown identity: no key, so the handshake fails
        uint8_t key[kKeyLen];
        if (!self->PskFor(self->verifiers[static_cast<size_t>(found)], key, nullptr))
            return 0;
        *sess = MakeSession(ssl, key);
        Wipe(key, kKeyLen);
        if (!*sess)
            return 0;
        // Ties the tunnel to one verifier. AgentProof then accepts a proof for this one only, so
        // the key that opened the tunnel and the proof inside it must come from the same password.
        self->matched = found;
        return 1;
    }

    // ---- handshake values ------------------------------------------------------
    // SHA-256 over everything both sides said, the attempt and its nonce.
    bool ComputeAuthMsg() {
        std::vector<uint8_t> t;
        // Both sides must build exactly these bytes. The 32-bit lengths fix where hello ends and
        // challenge begins: a hello of 37 bytes is preceded by 00 00 00 25. The attempt and nonce
        // at the end change with each retry, and with them the proof, the pre-shared key, its
        // identity and the agent's signature.
        const std::string label = "qen-auth-v1";
        t.insert(t.end(), label.begin(), label.end());
        auto put32 = [&t](size_t v) {
            for (int s = 24; s >= 0; s -= 8)
                t.push_back(static_cast<uint8_t>(v >> s));
        };
        put32(hello.size());
        t.insert(t.end(), hello.begin(), hello.end());
        put32(challenge.size());
        t.insert(t.end(), challenge.begin(), challenge.end());
        t.push_back(static_cast<uint8_t>(attempt));
        t.insert(t.end(), snonce, snonce + kNonceLen);
        return Sha256(t.data(), t.size(), authMsg);
    }

    // Key and identity come from the same inputs under different labels, so the identity can be
    // sent openly without being the key. It is the first 16 bytes of its HMAC in hex. Pass a null
    // id when only the key is wanted. ComputeAuthMsg must have run for the current attempt.
    bool PskFor(const Verifier& v, uint8_t key[kKeyLen], std::string* id) {
        if (!Hmac(v.storedKey, kKeyLen, "qen-psk-v1", authMsg, kKeyLen, key))
            return false;
        if (id) {
            uint8_t idKey[kKeyLen];
            if (!Hmac(v.storedKey, kKeyLen, "qen-psk-id-v1", authMsg, kKeyLen, idKey))
                return false;
            *id = Hex(idKey, 16);
        }
        return true;
    }

    // Covers authMsg, so a signature from an earlier attempt or connection does not fit this one.
    bool ServerSignature(const uint8_t storedKey[kKeyLen], uint8_t sig[kKeyLen]) {
        return Hmac(storedKey, kKeyLen, "qen-server-v1", authMsg, kKeyLen, sig);
    }

    // ---- client ------------------------------------------------------------------
    int ClientBegin(bool requireEncryption) {
        if (st != St::Init)
            return Fail(QEN_HS_INTERNAL, "handshake already begun");
        requireEnc = requireEncryption;
        uint8_t cnonce[kNonceLen];
        if (!Random(cnonce, kNonceLen))
            return Fail(QEN_HS_INTERNAL, "no random numbers");
        // The flags byte is 2, or 3 when encryption is required. With the nonce the hello is 5 +
        // 32 = 37 bytes, the exact size AgentHello accepts.
        hello = {'Q', 'E', 'N', kVersion, static_cast<uint8_t>(kFlagSupport | (requireEnc ? kFlagRequire : 0))};
        hello.insert(hello.end(), cnonce, cnonce + kNonceLen);
        QueueWire('H', hello.data(), hello.size());
        st = St::AwaitChallenge;
        if (Flush() < 0)
            return Fail(QEN_HS_ABORTED, lastError);
        return 0;
    }

    bool ParseChallenge(const Frame& f) {
        const auto& p = f.payload;
        if (p.size() < 7)
            return false;
        if (p[0] != kVersion || p[1] > 1)
            return false;
        // The bytes 00 01 86 A0 give 100000.
        const uint32_t iter = (uint32_t(p[2]) << 24) | (uint32_t(p[3]) << 16) | (uint32_t(p[4]) << 8) | p[5];
        const size_t saltLen = p[6];
        // Everything is checked before anything is stored. The upper bound on iterations limits
        // how much derivation work an agent can demand, and the size must match exactly: a 16-byte
        // salt makes 7 + 16 + 32 = 55 bytes.
        if (iter < QEN_MIN_ITERATIONS || iter > QEN_MAX_ITERATIONS || saltLen < kMinSalt || saltLen > kMaxSalt ||
            p.size() != 7 + saltLen + kNonceLen)
            return false;
        tls = p[1] == 1;
        params.iterations = static_cast<int>(iter);
        params.salt.assign(p.begin() + 7, p.begin() + 7 + static_cast<long>(saltLen));
        memcpy(snonce, p.data() + 7 + saltLen, kNonceLen);
        challenge = p;
        return true;
    }

    // Starts one password attempt, or asks for a password.
    int ClientAttempt() {
        // The caller gets QEN_HS_PASSWORD and answers with QenSetPassword, which enters this
        // method again because the state is NeedPassword.
        if (!havePassword) {
            st = St::NeedPassword;
            return QEN_HS_PASSWORD;
        }
        bool ok = DeriveKeys(password.data(), password.size(), params.salt.data(), params.salt.size(),
                             params.iterations, clientKey, params.storedKey);
        // A password serves one attempt. After this only the derived keys remain, and a retry
        // finds havePassword false and asks the caller again.
        Wipe(password.data(), password.size());
        password.clear();
        havePassword = false;
        if (!ok || !ComputeAuthMsg())
            return Fail(QEN_HS_INTERNAL, "key derivation failed");
        if (!tls) {
            if (!SendProof())
                return Fail(QEN_HS_INTERNAL, lastError);
            st = St::AwaitResult;
        } else {
            if (!PskFor(params, psk, &pskId))
                return Fail(QEN_HS_INTERNAL, "key derivation failed");
            uint8_t a = static_cast<uint8_t>(attempt);
            // Has to be queued ahead of the first 'T' frame. The agent prepares its keys and
            // tunnel on 'S', and while it waits for an attempt it throws 'T' frames away.
            QueueWire('S', &a, 1);
            if (!StartTls())
                return Fail(QEN_HS_INTERNAL, "TLS setup failed");
            st = St::TlsHandshake;
            // This first call produces the client's TLS hello and is expected to stop for want of
            // an answer. Another error means that the local setup is at fault, not the password.
            int r = SSL_do_handshake(ssl);
            DrainTls();
            if (r != 1 && SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) {
                ERR_clear_error();
                return Fail(QEN_HS_INTERNAL, "TLS handshake could not start");
            }
        }
        if (Flush() < 0)
            return Fail(QEN_HS_ABORTED, lastError);
        return QEN_HS_PENDING;
    }

    bool SendProof() {
        uint8_t sig[kKeyLen], proof[kKeyLen];
        if (!Hmac(params.storedKey, kKeyLen, "", authMsg, kKeyLen, sig))
            return false;
        // Hides ClientKey under a value that the agent can compute too. A key byte 0x5A and a
        // signature byte 0x0F travel as 0x55, and AgentProof gets 0x55 xor 0x0F = 0x5A back.
        for (size_t i = 0; i < kKeyLen; ++i)
            proof[i] = clientKey[i] ^ sig[i];
        bool ok = SendMsg('P', proof, kKeyLen);
        Wipe(sig, kKeyLen);
        Wipe(proof, kKeyLen);
        return ok;
    }

    int ClientRetryOrRefuse(const Frame& f) {
        DropTls();
        if (f.type == 'R') {
            // A payload of the wrong length or a reason above 4 becomes 0, for which
            // QenRefusalText gives an empty text.
            refusal = f.payload.size() == 1 && f.payload[0] <= 4 ? f.payload[0] : 0;
            return Fail(QEN_HS_REFUSED, std::string("refused: ") + QenRefusalText(refusal));
        }
        if (f.payload.size() != kNonceLen || attempt >= 255)
            return Fail(QEN_HS_INCOMPATIBLE, "malformed retry");
        // Nonce and attempt must both be updated before ClientAttempt, which hashes them. The
        // agent made the same two changes when it sent the retry, so the sides agree again.
        memcpy(snonce, f.payload.data(), kNonceLen);
        ++attempt;
        Wipe(clientKey, kKeyLen);
        return ClientAttempt();
    }

    int ClientAccept(const Frame& f) {
        uint8_t want[kKeyLen];
        // The size is tested first because Equal reads kKeyLen bytes of the payload. The check
        // applies inside the tunnel as well: an accept without the right signature ends the
        // connection, so a bare "yes" from the agent is not enough.
        bool ok = f.payload.size() == kKeyLen && ServerSignature(params.storedKey, want) &&
                  Equal(want, f.payload.data(), kKeyLen);
        Wipe(want, kKeyLen);
        Wipe(clientKey, kKeyLen);
        if (!ok)
            return Fail(QEN_HS_AGENT_UNPROVEN, "the agent did not prove it knows the password");
        st = St::Done;
        return QEN_HS_DONE;
    }

    // One step of the client; consumes frames until it needs more.
    int ClientStep() {
        for (;;) {
            switch (st) {
            case St::Init:
                return Fail(QEN_HS_INTERNAL, "handshake not begun");
            case St::Done:
                return QEN_HS_DONE;
            case St::Failed:
                return result;
            default:
                break;
            }
            Frame f;
            int r = NextHandshakeFrame(&f);
            if (r < 0)
                return Fail(QEN_HS_INCOMPATIBLE, "malformed frame from the agent");
            if (r == 0) {
                // No complete outer frame is waiting, but TLS may still hold bytes fed earlier,
                // such as the agent's accept. They are processed before eof is looked at, so an
                // accept followed by a close is not lost.
                if (st == St::TlsHandshake || st == St::AwaitResult) {
                    int t = PumpTunnel();
                    if (t != QEN_HS_PENDING || st == St::Done)
                        return t;
                }
                // Reached only when the complete frames are used up. A refusal followed at once by
                // a close is therefore reported as a refusal, not as an aborted connection.
                if (broken || eof)
                    return Fail(QEN_HS_ABORTED, eof ? "the agent closed the connection" : lastError);
                return QEN_HS_PENDING;
            }
            int res = ClientFrame(f);
            if (res != QEN_HS_PENDING)
                return res;
        }
    }

    int ClientFrame(const Frame& f) {
        switch (st) {
        case St::AwaitChallenge:
            if (f.type == 'R')
                return ClientRetryOrRefuse(f);
            if (f.type != 'C' || !ParseChallenge(f))
                return Fail(QEN_HS_INCOMPATIBLE, "unexpected answer to the hello");
            // The agent picks the mode, so the client's own requirement is tested again here,
            // before a password is asked for or used.
            if (requireEnc && !tls)
                return Fail(QEN_HS_NO_CIPHER, "the agent offered no encryption");
            return ClientAttempt();
        case St::NeedPassword:
            if (f.type == 'R')
                return ClientRetryOrRefuse(f);
            return Fail(QEN_HS_INCOMPATIBLE, "unexpected message while waiting for a password");
        case St::AwaitResult:
            if (f.type == 'Y' || f.type == 'R')
                return ClientRetryOrRefuse(f);
            // Only fed here. The loop in ClientStep takes any further frames first and calls
            // PumpTunnel when there are none left.
            if (f.type == 'T' && tlsUp) {
                FeedTls(f);
                return QEN_HS_PENDING;
            }
            // With TLS an accept counts only inside the tunnel; one in the clear falls through to
            // the failure below.
            if (f.type == 'A' && !tls)
                return ClientAccept(f);
            return Fail(QEN_HS_INCOMPATIBLE, "unexpected answer to the proof");
        case St::TlsHandshake:
            if (f.type == 'T') {
                FeedTls(f);
                return PumpTunnel();
            }
            if (f.type == 'Y' || f.type == 'R')
                return ClientRetryOrRefuse(f);
            return Fail(QEN_HS_INCOMPATIBLE, "unexpected message during TLS");
        case St::TlsFailed:
            if (f.type == 'T')
                return QEN_HS_PENDING;  // the rest of a failed tunnel
            if (f.type == 'Y' || f.type == 'R')
                return ClientRetryOrRefuse(f);
            return Fail(QEN_HS_INCOMPATIBLE, "unexpected message after TLS failed");
        default:
            return Fail(QEN_HS_INTERNAL, "bad state");
        }
    }

    // Runs TLS over what was fed: the handshake, then messages inside.
    int PumpTunnel() {
        if (!ssl)
            return QEN_HS_PENDING;
        // When the handshake completes, control goes on into the message loop below instead of
        // returning, because the bytes already fed may contain the peer's first message as well.
        if (st == St::TlsHandshake) {
            int r = SSL_do_handshake(ssl);
            // Runs before the result is looked at, since a handshake that failed may also have
            // left an alert for the peer.
            DrainTls();
            if (r != 1) {
                // SSL_get_error consults the error queue, so it has to come before the queue is
                // cleared.
                int e = SSL_get_error(ssl, r);
                ERR_clear_error();
                if (e == SSL_ERROR_WANT_READ) {
                    if (Flush() < 0)
                        return Fail(QEN_HS_ABORTED, lastError);
                    return QEN_HS_PENDING;
                }
                Flush();
                if (server)
                    return AgentAttemptFailed("TLS handshake failed");
                // Not a final failure: a wrong password shows up on the client as a TLS handshake
                // that fails, because the agent finds no matching identity. The agent's 'Y' or 'R'
                // then decides how to go on.
                DropTls();
                st = St::TlsFailed;
                return QEN_HS_PENDING;
            }
            // Set before SendProof, because SendMsg uses it to put the proof inside the tunnel.
            tlsUp = true;
            if (server) {
                st = St::AwaitProof;
            } else {
                if (!SendProof())
                    return Fail(QEN_HS_INTERNAL, lastError);
                st = St::AwaitResult;
            }
            if (Flush() < 0)
                return Fail(QEN_HS_ABORTED, lastError);
        }
        // Messages inside the tunnel.
        for (;;) {
            Frame f;
            int r = NextInnerFrame(&f);
            if (r < 0)
                return Fail(QEN_HS_INCOMPATIBLE, "malformed message inside TLS");
            if (r == 0)
                return QEN_HS_PENDING;
            int res;
            if (server) {
                if (st != St::AwaitProof || f.type != 'P')
                    return Fail(QEN_HS_INCOMPATIBLE, "unexpected message inside TLS");
                res = AgentProof(f);
            } else {
                if (st != St::AwaitResult || f.type != 'A')
                    return Fail(QEN_HS_INCOMPATIBLE, "unexpected message inside TLS");
                res = ClientAccept(f);
            }
            if (res != QEN_HS_PENDING)
                return res;
            if (st == St::Done || st == St::Failed)
                return res;
        }
    }

    // ---- agent ---------------------------------------------------------------------
    int AgentStep() {
        if (st == St::Init)
            st = St::AwaitHello;
        for (;;) {
            if (st == St::Done)
                return QEN_HS_DONE;
            if (st == St::Failed)
                return result;
            if (st == St::Refusing) {
                // Drain what the client sends so the refusal is not lost to a
                // reset, and report once it is out and the client has gone.
                ReadSocket();
                in.clear();
                inPos = 0;
                if (Flush() < 0 || eof || broken)
                    return Fail(QEN_HS_REFUSED, std::string("refused: ") + QenRefusalText(refusal));
                return QEN_HS_PENDING;
            }
            Frame f;
            int r = NextHandshakeFrame(&f);
            if (r < 0)
                return Fail(QEN_HS_INCOMPATIBLE, "malformed frame from the client");
            if (r == 0) {
                if (st == St::TlsHandshake || st == St::AwaitProof) {
                    int t = PumpTunnel();
                    // Goes round again instead of returning, so that the tests at the top turn the
                    // new state into the result, and a refusal gets its first drain at once.
                    if (t != QEN_HS_PENDING || st == St::Done || st == St::Refusing)
                        continue;
                }
                // The agent does not wait for its socket, so output left over from an earlier step
                // is retried on each call that finds nothing to read.
                if (Flush() < 0)
                    return Fail(QEN_HS_ABORTED, lastError);
                if (broken || eof)
                    return Fail(QEN_HS_ABORTED, eof ? "the client closed the connection" : lastError);
                return QEN_HS_PENDING;
            }
            int res = AgentFrame(f);
            if (res != QEN_HS_PENDING && st != St::Done && st != St::Refusing)
                return res;
        }
    }

    int AgentFrame(const Frame& f) {
        switch (st) {
        case St::AwaitHello:
            if (f.type != 'H')
                return Fail(QEN_HS_INCOMPATIBLE, "the client did not open with a hello");
            return AgentHello(f);
        case St::AwaitAttempt:
            if (!tls && f.type == 'P')
                return AgentProof(f);
            if (tls && f.type == 'S') {
                // The number must be the agent's current one. Both sides hash it, so a client at
                // another attempt would derive keys that cannot match.
                if (f.payload.size() != 1 || f.payload[0] != attempt)
                    return Fail(QEN_HS_INCOMPATIBLE, "TLS start out of turn");
                // The order matters: the identities are derived from authMsg, and FindSession
                // searches them as soon as the first 'T' frame is pumped.
                if (!ComputeAuthMsg() || !AgentPskIds() || !StartTls())
                    return Fail(QEN_HS_INTERNAL, "TLS setup failed");
                st = St::TlsHandshake;
                return QEN_HS_PENDING;
            }
            if (tls && f.type == 'T')
                return QEN_HS_PENDING;  // the rest of a failed tunnel
            return Fail(QEN_HS_INCOMPATIBLE, "unexpected message instead of a proof");
        case St::TlsHandshake:
        case St::AwaitProof:
            if (f.type != 'T')
                return Fail(QEN_HS_INCOMPATIBLE, "clear message during TLS");
            FeedTls(f);
            return PumpTunnel();
        default:
            return Fail(QEN_HS_INTERNAL, "bad state");
        }
    }

    int AgentHello(const Frame& f) {
        const auto& p = f.payload;
        // Bytes that do not look like this protocol end the connection without an answer. A client
        // that has the magic but the wrong version or size gets a refusal it can show to its user.
        if (p.size() < 4 || p[0] != 'Q' || p[1] != 'E' || p[2] != 'N')
            return Fail(QEN_HS_INCOMPATIBLE, "not a console client");
        if (p[3] != kVersion || p.size() != 5 + kNonceLen)
            return Refuse(QEN_REFUSE_INCOMPATIBLE);
        const bool clientRequires = p[4] & kFlagRequire;
        const bool clientSupports = p[4] & kFlagSupport;
        // Either side can force encryption. Flags of 2 stay in the clear unless the agent's policy
        // asks for TLS, while flags of 3 get TLS in any case.
        tls = clientRequires || requireEnc;
        if (tls && !clientSupports)
            return Refuse(QEN_REFUSE_INCOMPATIBLE);
        if (verifiers.empty())
            return Refuse(QEN_REFUSE_NO_PASSWORD);
        hello = p;
        if (!Random(snonce, kNonceLen))
            return Fail(QEN_HS_INTERNAL, "no random numbers");
        // The first verifier can speak for all: QenServerAddVerifier admits only verifiers with
        // the same salt and iterations. The client therefore derives once, whichever password it
        // was given.
        const Verifier& v = verifiers.front();
        challenge = {kVersion, static_cast<uint8_t>(tls ? 1 : 0), static_cast<uint8_t>(v.iterations >> 24),
                     static_cast<uint8_t>(v.iterations >> 16), static_cast<uint8_t>(v.iterations >> 8),
                     static_cast<uint8_t>(v.iterations), static_cast<uint8_t>(v.salt.size())};
        challenge.insert(challenge.end(), v.salt.begin(), v.salt.end());
        challenge.insert(challenge.end(), snonce, snonce + kNonceLen);
        QueueWire('C', challenge.data(), challenge.size());
        st = St::AwaitAttempt;
        if (Flush() < 0)
            return Fail(QEN_HS_ABORTED, lastError);
        return QEN_HS_PENDING;
    }

    // Needs the authMsg of the current attempt. Entry i belongs to verifier i, which FindSession
    // relies on, and matched is reset so that a hit from an earlier attempt cannot count for this
    // one.
    bool AgentPskIds() {
        pskIds.clear();
        matched = -1;
        for (const auto& v : verifiers) {
            uint8_t key[kKeyLen];
            std::string id;
            bool ok = PskFor(v, key, &id);
            Wipe(key, kKeyLen);
            if (!ok)
                return false;
            pskIds.push_back(id);
        }
        return true;
    }

    // Checks a proof against the verifiers (in the tunnel: only the one whose
    // key opened it).
    int AgentProof(const Frame& f) {
        // With TLS the hash was made when 'S' came in, and the tunnel's keys rest on it. In the
        // clear no message comes before the proof, so it is made here.
        if (!tls && !ComputeAuthMsg())
            return Fail(QEN_HS_INTERNAL, "hash failed");
        int found = -1;
        if (f.payload.size() == kKeyLen) {
            for (size_t i = 0; i < verifiers.size(); ++i) {
                if (tls && static_cast<int>(i) != matched)
                    continue;
                uint8_t sig[kKeyLen], key[kKeyLen], stored[kKeyLen];
                bool ok = Hmac(verifiers[i].storedKey, kKeyLen, "", authMsg, kKeyLen, sig);
                // Takes the client's mask off again, which should leave ClientKey. Its SHA-256
                // must equal StoredKey, so the agent can check the key without holding it.
                for (size_t k = 0; k < kKeyLen; ++k)
                    key[k] = f.payload[k] ^ sig[k];
                ok = ok && Sha256(key, kKeyLen, stored) && Equal(stored, verifiers[i].storedKey, kKeyLen);
                Wipe(sig, kKeyLen);
                Wipe(key, kKeyLen);
                // The loop does not stop at a hit: the remaining verifiers are worked through as
                // well, and the lowest matching index is kept.
                if (ok && found < 0)
                    found = static_cast<int>(i);
            }
        }
        // A payload of the wrong size also ends here and uses up an attempt like a wrong password.
        if (found < 0)
            return AgentAttemptFailed("wrong password");
        matched = found;
        uint8_t sig[kKeyLen];
        if (!ServerSignature(verifiers[static_cast<size_t>(found)].storedKey, sig))
            return Fail(QEN_HS_INTERNAL, "hash failed");
        bool sent = SendMsg('A', sig, kKeyLen);
        Wipe(sig, kKeyLen);
        if (!sent)
            return Fail(QEN_HS_INTERNAL, lastError);
        st = St::Done;
        if (Flush() < 0)
            return Fail(QEN_HS_ABORTED, lastError);
        return QEN_HS_DONE;
    }

    int AgentAttemptFailed(const std::string& why) {
        DropTls();
        lastError = why;
        ++failures;
        // With maxAttempts at 3, the first and second failure lead to a retry and the third to a
        // refusal. The second test keeps the attempt number within its byte.
        if (failures >= maxAttempts || attempt >= 255)
            return Refuse(QEN_REFUSE_TOO_MANY);
        // A new nonce for each attempt makes the next proof differ from the last even for the same
        // password.
        if (!Random(snonce, kNonceLen))
            return Fail(QEN_HS_INTERNAL, "no random numbers");
        ++attempt;
        matched = -1;
        QueueWire('Y', snonce, kNonceLen);
        st = St::AwaitAttempt;
        if (Flush() < 0)
            return Fail(QEN_HS_ABORTED, lastError);
        return QEN_HS_PENDING;
    }

    // Does not end the connection at once. It queues the reason, asks for the half-close before
    // flushing so that it follows the last byte, and moves to Refusing. AgentStep reports
    // QEN_HS_REFUSED later, so the caller has to keep calling QenEndHandshake.
    int Refuse(int reason) {
        DropTls();
        refusal = reason;
        uint8_t r = static_cast<uint8_t>(reason);
        QueueWire('R', &r, 1);
        wantShutWr = true;
        st = St::Refusing;
        lastError = std::string("refused: ") + QenRefusalText(reason);
        if (Flush() < 0)
            return Fail(QEN_HS_REFUSED, lastError);
        return QEN_HS_PENDING;
    }

    // ---- frames ------------------------------------------------------------------------
    // The next clear frame during the handshake: 1, 0 none complete, -1 bad.
    int NextHandshakeFrame(Frame* f) {
        ReadSocket();
        return TakeFrame(in, inPos, f);
    }

    // One decryption of what was fed into the tunnel's inner buffer.
    enum class TlsRead { Got, Want, Closed, Failed };
    TlsRead ReadTls() {
        uint8_t buf[16384];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
            inner.insert(inner.end(), buf, buf + n);
            return TlsRead::Got;
        }
        int e = SSL_get_error(ssl, n);
        ERR_clear_error();
        if (e == SSL_ERROR_WANT_READ)
            return TlsRead::Want;
        // Closed is the peer's orderly TLS close. Failed covers the rest, for example a record
        // that does not decrypt.
        return e == SSL_ERROR_ZERO_RETURN ? TlsRead::Closed : TlsRead::Failed;
    }

    // The next message inside the tunnel: decrypts what was fed.
    int NextInnerFrame(Frame* f) {
        for (;;) {
            // Parses before decrypting, so a message already complete in inner is returned without
            // touching TLS.
            int r = TakeFrame(inner, innerPos, f);
            if (r != 0)
                return r;
            switch (ReadTls()) {
            case TlsRead::Got: continue;
            case TlsRead::Want: return 0;
            // This and the next case return 0, as if more bytes were needed. The step functions
            // see eof or broken after PumpTunnel and turn it into a failure.
            case TlsRead::Closed: eof = true; return 0;
            case TlsRead::Failed: broken = true; return 0;
            }
        }
    }

    // ---- session data ---------------------------------------------------------------------
    // Decodes received data frames into the caller's buffer, up to its cap.
    void PumpData() {
        if (st != St::Done)
            return;
        ReadSocket();
        // The cap is tested before a frame is taken, so app can pass it by one frame at most.
        // Undecoded bytes stay in in; when that is full too, the socket is no longer read, and a
        // slow caller slows down the sender.
        while (app.size() - appPos < kAppCap && !broken) {
            Frame f;
            if (tlsUp) {
                // Works from the inside out: a complete message in inner, then what TLS can still
                // decrypt, and only then the next 'T' frame from the wire. It returns when all
                // three give nothing.
                int r = TakeFrame(inner, innerPos, &f);
                if (r < 0) {
                    Broken("malformed message inside TLS");
                    return;
                }
                if (r == 1) {
                    if (f.type != 'D') {
                        Broken("unexpected message in the session");
                        return;
                    }
                    AppendApp(f);
                    continue;
                }
                const TlsRead got = ReadTls();
                if (got == TlsRead::Got)
                    continue;
                if (got == TlsRead::Closed) {
                    eof = true;
                    return;
                }
                if (got == TlsRead::Failed) {
                    Broken("TLS failure");
                    return;
                }
                r = TakeFrame(in, inPos, &f);
                if (r < 0 || (r == 1 && f.type != 'T')) {
                    Broken("unexpected frame in the session");
                    return;
                }
                if (r == 0)
                    return;
                FeedTls(f);
                DrainTls();  // TLS may answer (key updates)
                // An answer queued by TLS is sent right away, since a caller that only receives
                // might not flush for a long time.
                if (outPos < out.size() && Flush() < 0)
                    return;
            } else {
                int r = TakeFrame(in, inPos, &f);
                if (r < 0 || (r == 1 && f.type != 'D')) {
                    Broken("unexpected frame in the session");
                    return;
                }
                if (r == 0)
                    return;
                AppendApp(f);
            }
        }
    }

    void Broken(const char* why) {
        broken = true;
        lastError = why;
    }

    void AppendApp(const Frame& f) {
        if (appPos > 0 && appPos == app.size()) {
            app.clear();
            appPos = 0;
        }
        app.insert(app.end(), f.payload.begin(), f.payload.end());
    }

    // Bytes may wait in these buffers while the socket itself shows nothing to read, so a caller
    // that sleeps on the socket alone could miss them. This does no reading of its own; Recv calls
    // PumpData first.
    bool MoreWaiting() {
        if (app.size() > appPos)
            return true;
        if (st != St::Done || broken)
            return false;
        if (tlsUp && (HasFrame(inner, innerPos) || SSL_pending(ssl) > 0))
            return true;
        return HasFrame(in, inPos);
    }

    int Recv(void* buf, int size) {
        // A null buffer or a size of 0 is a question: decode what has arrived and return 1 if
        // something is waiting, otherwise 0.
        if (!buf || size <= 0) {
            PumpData();
            return MoreWaiting() ? 1 : 0;
        }
        if (st != St::Done)
            return -1;
        PumpData();
        size_t avail = app.size() - appPos;
        // The end of the connection is reported only after the decoded bytes have been handed out.
        // Until then 0 means that nothing has come yet.
        if (avail == 0)
            return (eof || broken) ? -1 : 0;
        size_t n = avail < static_cast<size_t>(size) ? avail : static_cast<size_t>(size);
        memcpy(buf, app.data() + appPos, n);
        appPos += n;
        if (appPos == app.size()) {
            app.clear();
            appPos = 0;
        }
        return static_cast<int>(n);
    }

    int RecvLine(char* buf, int size) {
        if (!buf || size <= 1 || st != St::Done)
            return -1;
        PumpData();
        for (;;) {
            auto begin = app.begin() + static_cast<long>(appPos);
            auto nl = std::find(begin, app.end(), uint8_t('\n'));
            if (nl != app.end()) {
                size_t len = static_cast<size_t>(nl - begin);
                // The terminator needs one place, so a size of 10 takes 9 characters before the
                // newline, a carriage return included. On -2 nothing is consumed, and the same
                // line can be read with a larger buffer.
                if (len + 1 > static_cast<size_t>(size))
                    return -2;
                memcpy(buf, app.data() + appPos, len);
                appPos += len + 1;
                if (len > 0 && buf[len - 1] == '\r')
                    --len;
                buf[len] = '\0';
                return static_cast<int>(len);
            }
            // The same limit for a line without its newline so far: it is already too long, so
            // there is no point in waiting for the end.
            if (app.size() - appPos + 1 > static_cast<size_t>(size))
                return -2;
            // The cap may have stopped decoding before a newline: compact and
            // decode more.
            if (appPos > 0) {
                app.erase(app.begin(), app.begin() + static_cast<long>(appPos));
                appPos = 0;
            }
            // With appPos at 0, AppendApp cannot reset the buffer, so an unchanged size shows that
            // PumpData added nothing and the loop would not get further.
            size_t before = app.size();
            PumpData();
            if (app.size() == before)
                return (eof || broken) ? -1 : 0;
        }
    }

    int Send(const uint8_t* data, size_t len) {
        if (st != St::Done || broken)
            return -1;
        // Tested before anything is queued, so the agent takes a message whole or not at all. With
        // 1000000 bytes waiting, 48576 more are accepted and 48577 are not. Headers and TLS
        // overhead are not counted in len.
        if (server && out.size() - outPos + len > kQueueCap) {
            lastError = "the client does not take its output";
            return -1;
        }
        size_t done = 0;
        while (done < len) {
            size_t n = len - done < QEN_MAX_FRAME ? len - done : QEN_MAX_FRAME;
            if (!SendMsg('D', data + done, n))
                return -1;
            done += n;
        }
        if (Flush() < 0)
            return -1;
        // On the agent this means accepted, not sent: Flush may have left bytes in the queue.
        // QenWantWrite tells the caller to come back with QenFlush.
        return static_cast<int>(len);
    }
};

extern "C" {

// Returns string literals, so there is nothing to free. An unknown reason gives an empty text, not
// null, because the results are appended to std::string.
const char* QenRefusalText(int reason) {
    switch (reason) {
    case QEN_REFUSE_IN_USE: return "Console connection is in use";
    case QEN_REFUSE_INCOMPATIBLE: return "Console protocol is incompatible with agent";
    case QEN_REFUSE_NO_PASSWORD: return "Console password is undefined";
    case QEN_REFUSE_TOO_MANY: return "Console password is incorrect too many times";
    default: return "";
    }
}

// The old impl pointer is overwritten without being looked at, so a context in use has to go
// through QenFree first.
int QenNew(QEN_T* ctx, int flags) {
    if (!ctx)
        return -1;
    ctx->impl = new (std::nothrow) QenImpl;
    if (!ctx->impl)
        return -1;
    ctx->impl->server = flags == QEN_SERVER;
    return 0;
}

int QenNewServer(QEN_T* ctx) { return QenNew(ctx, QEN_SERVER); }

// Frees the connection but not ctx itself. The pointer is set to null, so a second call does
// nothing.
void QenFree(QEN_T* ctx) {
    if (!ctx)
        return;
    delete ctx->impl;
    ctx->impl = nullptr;
}

// The two may be the same descriptor, but both must be sockets, because reading and writing go
// through recv and send.
int QenSetSock(QEN_T* ctx, int sockIn, int sockOut) {
    if (!ctx || !ctx->impl || sockIn < 0 || sockOut < 0)
        return -1;
    ctx->impl->fdIn = sockIn;
    ctx->impl->fdOut = sockOut;
    return 0;
}

int QenSetPassword(QEN_T* ctx, const char* password, int len) {
    if (!ctx || !ctx->impl || ctx->impl->server)
        return -1;
    QenImpl* q = ctx->impl;
    // A null password or a length that is not positive forgets the stored one. This reports
    // success, except for a non-null password of length 0, which returns -1.
    if (!password || len <= 0) {
        if (!q->password.empty())
            Wipe(q->password.data(), q->password.size());
        q->password.clear();
        q->havePassword = false;
        return password && len == 0 ? -1 : 0;
    }
    if (len > QEN_MAX_PASSWORD)
        return -1;
    if (!q->password.empty())
        Wipe(q->password.data(), q->password.size());
    q->password.assign(password, password + len);
    q->havePassword = true;
    // When the handshake has stopped for a password, this call carries out the attempt itself,
    // with the key derivation and the sending. A return of -1 can therefore also mean that the
    // handshake has failed.
    if (q->st == St::NeedPassword) {
        int r = q->ClientAttempt();
        if (r != QEN_HS_PENDING)
            return -1;
    }
    return 0;
}

int QenBeginHandshake(QEN_T* ctx, int minSecurity, int prefSecurity, int maxSecurity) {
    (void)prefSecurity;
    (void)maxSecurity;
    if (!ctx || !ctx->impl)
        return QEN_HS_INTERNAL;
    if (ctx->impl->server)
        return 0;  // the agent waits for the client's hello
    // Only the sign of minSecurity counts: a negative value requires encryption, and any other
    // leaves the choice to the agent.
    return ctx->impl->ClientBegin(minSecurity < 0);
}

int QenEndHandshake(QEN_T* ctx) {
    if (!ctx || !ctx->impl)
        return QEN_HS_INTERNAL;
    QenImpl* q = ctx->impl;
    if (q->server)
        return q->AgentStep();
    // Asked again while a password is still wanted: nothing new happened.
    if (q->st == St::NeedPassword) {
        // The socket is still watched while the user types, so a refusal or a close by the agent
        // ends the wait. With nothing new the answer is pending, not a second request for the
        // password.
        q->ReadSocket();
        if (q->inPos < q->in.size())
            return q->ClientStep();
        if (q->eof || q->broken)
            return q->Fail(QEN_HS_ABORTED, "the agent closed the connection");
        return QEN_HS_PENDING;
    }
    return q->ClientStep();
}

int QenGetSecurity(QEN_T* ctx, char* buf, int size) {
    if (buf && size > 0)
        buf[0] = '\0';
    // The result alone says whether the session is encrypted, so buf may be null when the text is
    // not needed.
    if (!ctx || !ctx->impl || !ctx->impl->tlsUp || ctx->impl->st != St::Done)
        return 0;
    SSL* ssl = ctx->impl->ssl;
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
    std::string text = std::string(SSL_get_version(ssl)) + " " + (c ? SSL_CIPHER_get_name(c) : "?") +
                       ", password-derived pre-shared key";
    if (buf && size > 0) {
        // The text is cut to fit and still terminated: a size of 8 keeps 7 characters, "TLSv1.3".
        size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
        memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return 1;
}

int QenGetRefusalReason(QEN_T* ctx) { return ctx && ctx->impl ? ctx->impl->refusal : 0; }

const char* QenGetLastError(QEN_T* ctx) {
    // Points into lastError, so the text holds only until a later call changes it or the context
    // is freed.
    return ctx && ctx->impl ? ctx->impl->lastError.c_str() : "";
}

int QenSend(QEN_T* ctx, const void* data, int len) {
    if (!ctx || !ctx->impl || len < 0 || (len > 0 && !data))
        return -1;
    return ctx->impl->Send(static_cast<const uint8_t*>(data), static_cast<size_t>(len));
}

int QenSendLine(QEN_T* ctx, const char* line, int len) {
    if (!line || len < 0 || len > QEN_MAX_LINE - 1)
        return -1;
    // Line and newline go out in one QenSend, so the agent's queue limit takes or rejects them
    // together. The result is len, without the newline.
    std::vector<uint8_t> buf(line, line + len);
    buf.push_back('\n');
    int r = QenSend(ctx, buf.data(), static_cast<int>(buf.size()));
    return r < 0 ? -1 : len;
}

int QenSendText(QEN_T* ctx, const char* text, int len) {
    if (!text || len < 0)
        return -1;
    std::vector<uint8_t> buf(text, text + len);
    // Keeps ordinary text from being read as a marker: QenMarkerScan would swallow a 0x01 and the
    // byte after it. Replacing it one for one leaves the length unchanged.
    for (auto& c : buf)
        if (c == QEN_MARK_BYTE)
            c = '.';
    return QenSend(ctx, buf.data(), static_cast<int>(buf.size()));
}

int QenSendMarker(QEN_T* ctx, char letter) {
    // Goes straight to QenSend, because QenSendText would replace the leading byte with a dot.
    const uint8_t m[2] = {QEN_MARK_BYTE, static_cast<uint8_t>(letter)};
    return QenSend(ctx, m, 2);
}

int QenRecv(QEN_T* ctx, void* buf, int size) {
    if (!ctx || !ctx->impl)
        return -1;
    return ctx->impl->Recv(buf, size);
}

int QenRecvLine(QEN_T* ctx, char* buf, int size) {
    if (!ctx || !ctx->impl)
        return -1;
    return ctx->impl->RecvLine(buf, size);
}

int QenWantWrite(QEN_T* ctx) {
    return ctx && ctx->impl && ctx->impl->outPos < ctx->impl->out.size() ? 1 : 0;
}

int QenFlush(QEN_T* ctx) {
    if (!ctx || !ctx->impl)
        return -1;
    return ctx->impl->Flush();
}

int QenShutdown(QEN_T* ctx) {
    if (!ctx || !ctx->impl)
        return -1;
    QenImpl* q = ctx->impl;
    // The TLS close message must be moved into a 'T' frame before the half-close is requested, so
    // that the peer sees the tunnel end properly before the socket does.
    if (q->tlsUp && q->ssl) {
        SSL_shutdown(q->ssl);
        ERR_clear_error();
        q->DrainTls();
    }
    q->wantShutWr = true;
    // If the agent's socket is full, this still returns 0, and the half-close happens in the later
    // Flush that empties the queue. Only the sending direction ends here.
    return q->Flush() < 0 ? -1 : 0;
}

int QenServerAddVerifier(QEN_T* ctx, const char* verifier) {
    if (!ctx || !ctx->impl || !ctx->impl->server)
        return -1;
    QenImpl* q = ctx->impl;
    // The challenge is built from the verifiers when the hello is handled, so the set is closed
    // from then on.
    if (q->verifiers.size() >= kMaxVerifiers || (q->st != St::Init && q->st != St::AwaitHello))
        return -1;
    Verifier v;
    if (!ParseVerifier(verifier, &v))
        return -1;
    // One challenge carries one salt and one iteration count. A verifier with other values could
    // not be matched by the key the client derives, so it is turned away here.
    if (!q->verifiers.empty() &&
        (v.iterations != q->verifiers.front().iterations || v.salt != q->verifiers.front().salt)) {
        Wipe(v.storedKey, kKeyLen);
        return -1;
    }
    q->verifiers.push_back(v);
    Wipe(v.storedKey, kKeyLen);
    return 0;
}

int QenServerSetRequireEncryption(QEN_T* ctx, int require) {
    if (!ctx || !ctx->impl || !ctx->impl->server)
        return -1;
    // Read when the hello is handled, so a later change has no effect on the mode of this
    // connection.
    ctx->impl->requireEnc = require != 0;
    return 0;
}

int QenServerSetMaxAttempts(QEN_T* ctx, int attempts) {
    if (!ctx || !ctx->impl || !ctx->impl->server || attempts < 1 || attempts > 10)
        return -1;
    ctx->impl->maxAttempts = attempts;
    return 0;
}

int QenServerRefuse(QEN_T* ctx, int reason) {
    if (!ctx || !ctx->impl || !ctx->impl->server || reason < 1 || reason > 4)
        return -1;
    QenImpl* q = ctx->impl;
    // Allowed at any point before the outcome is settled, even before a hello has come. Once Done,
    // Failed or Refusing, there is nothing left to refuse.
    if (q->st == St::Done || q->st == St::Failed || q->st == St::Refusing)
        return -1;
    // The result is dropped because a failed send leaves its outcome in the state, where the next
    // QenEndHandshake finds it.
    q->Refuse(reason);
    return 0;
}

// The index follows the order in which the verifiers were added, so the caller can tell which
// password was used. It is -1 before Done and on the client side.
int QenServerVerifierIndex(QEN_T* ctx) {
    return ctx && ctx->impl && ctx->impl->st == St::Done ? ctx->impl->matched : -1;
}

}  // extern "C"
