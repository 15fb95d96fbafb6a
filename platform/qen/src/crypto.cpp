// Verifier keys and the primitives of the handshake. Everything here is
// OpenSSL: PBKDF2, HMAC-SHA-256, SHA-256, the random generator and the
// constant-time comparison.
#include "qen_crypto.h"

#include <qen/qen.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

namespace qen {

namespace {
// The trailing "$" is part of the prefix, so text that passes the prefix check continues directly
// with the iteration digits.
constexpr const char* kScheme = "pbkdf2-sha256$";

// Returns 0 to 15, or -1 for any other character, a terminating NUL included. Both letter cases
// are read, though Hex writes only lower case.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
}  // namespace

// The MAC covers the label followed directly by the data, with no separator or length between
// them. Null or empty data leaves the label alone, which is how DeriveKeys computes ClientKey.
bool Hmac(const uint8_t* key, size_t keyLen, const std::string& label, const uint8_t* data,
          size_t len, uint8_t out[kKeyLen]) {
    std::vector<uint8_t> msg(label.begin(), label.end());
    if (data && len)
        msg.insert(msg.end(), data, data + len);
    unsigned int outLen = 0;
    const bool ok = HMAC(EVP_sha256(), key, static_cast<int>(keyLen), msg.data(), msg.size(), out,
                         &outLen) != nullptr &&
                    outLen == kKeyLen;
    // The joined message may carry key material from the caller, so the heap copy is cleared
    // before the vector frees it.
    Wipe(msg.data(), msg.size());
    return ok;
}

bool Sha256(const uint8_t* data, size_t len, uint8_t out[kKeyLen]) {
    return SHA256(data, len, out) != nullptr;
}

// RAND_bytes gives 1 only on success; 0 and -1 are both failures, hence the exact comparison.
bool Random(uint8_t* out, size_t len) { return RAND_bytes(out, static_cast<int>(len)) == 1; }

// The running time depends on len and not on where the first difference lies, which memcmp would
// not ensure.
bool Equal(const uint8_t* a, const uint8_t* b, size_t len) { return CRYPTO_memcmp(a, b, len) == 0; }

void Wipe(void* p, size_t len) {
    if (p && len)
        OPENSSL_cleanse(p, len);
}

// Rejects out-of-range input before the costly PBKDF2 step. An empty password passes if pw is not
// null. On false, the two output arrays must not be used, as a later step may have failed after an
// earlier one wrote.
bool DeriveKeys(const char* pw, size_t len, const uint8_t* salt, size_t saltLen, int iterations,
                uint8_t clientKey[kKeyLen], uint8_t storedKey[kKeyLen]) {
    if (!pw || len > QEN_MAX_PASSWORD || !salt || saltLen < kMinSalt || saltLen > kMaxSalt ||
        iterations < QEN_MIN_ITERATIONS || iterations > QEN_MAX_ITERATIONS)
        return false;
    uint8_t salted[kKeyLen];
    bool ok = PKCS5_PBKDF2_HMAC(pw, static_cast<int>(len), salt, static_cast<int>(saltLen), iterations,
                                EVP_sha256(), kKeyLen, salted) == 1 &&
              Hmac(salted, kKeyLen, "Client Key", nullptr, 0, clientKey) &&
              Sha256(clientKey, kKeyLen, storedKey);
    // Whoever holds SaltedPassword can compute ClientKey, so it is cleared on success and failure
    // alike.
    Wipe(salted, sizeof salted);
    return ok;
}

std::string Hex(const uint8_t* p, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        // High nibble first: the byte 0xa7 becomes "a7", and Unhex restores it as 10 * 16 + 7 =
        // 167.
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

// An odd length fails before out is touched, while a bad digit leaves the bytes decoded so far in
// out. Zero length succeeds with an empty result, so callers check the size themselves.
bool Unhex(const char* text, size_t len, std::vector<uint8_t>* out) {
    if (len % 2)
        return false;
    out->clear();
    for (size_t i = 0; i < len; i += 2) {
        int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

// "pbkdf2-sha256$<iter>$<salthex>$<keyhex>", nothing before or after.
bool ParseVerifier(const char* text, Verifier* v) {
    if (!text || strncmp(text, kScheme, strlen(kScheme)) != 0)
        return false;
    const char* p = text + strlen(kScheme);
    long long iter = 0;
    const char* start = p;
    // Stopping after nine digits keeps the value small; a tenth digit stays at *p, fails the "$"
    // test below and rejects the text.
    while (*p >= '0' && *p <= '9' && p - start < 9)
        iter = iter * 10 + (*p++ - '0');
    if (p == start || *p != '$' || iter < QEN_MIN_ITERATIONS || iter > QEN_MAX_ITERATIONS)
        return false;
    const char* salt = ++p;
    const char* dollar = strchr(salt, '$');
    if (!dollar)
        return false;
    std::vector<uint8_t> saltBytes, key;
    if (!Unhex(salt, static_cast<size_t>(dollar - salt), &saltBytes) || saltBytes.size() < kMinSalt ||
        saltBytes.size() > kMaxSalt)
        return false;
    const char* keyText = dollar + 1;
    // The exact length check rejects anything after the key. *v is written only once every field
    // has passed, so a failed parse leaves it unchanged.
    if (strlen(keyText) != kKeyLen * 2 || !Unhex(keyText, kKeyLen * 2, &key))
        return false;
    v->iterations = static_cast<int>(iter);
    v->salt = saltBytes;
    memcpy(v->storedKey, key.data(), kKeyLen);
    Wipe(key.data(), key.size());
    return true;
}

std::string FormatVerifier(const Verifier& v) {
    return std::string(kScheme) + std::to_string(v.iterations) + "$" + Hex(v.salt.data(), v.salt.size()) +
           "$" + Hex(v.storedKey, kKeyLen);
}

}  // namespace qen

using namespace qen;

extern "C" {

int QenDeriveKey(const char* password, int len, const unsigned char* salt, int saltLen, int iterations,
                 unsigned char key[32]) {
    // Negative lengths are refused here because the casts below would turn them into huge sizes.
    if (len < 0 || saltLen < 0 || !key)
        return -1;
    uint8_t clientKey[kKeyLen];
    bool ok = DeriveKeys(password, static_cast<size_t>(len), salt, static_cast<size_t>(saltLen),
                         iterations, clientKey, key);
    Wipe(clientKey, sizeof clientKey);
    return ok ? 0 : -1;
}

int QenMakeVerifier(const char* password, int len, const char* like, int iterations, char* out, int size) {
    if (!out || size <= 0)
        return -1;
    // Every later failure returns with out holding an empty string.
    out[0] = '\0';
    if (!password || len < 0)
        return -1;
    Verifier v;
    // With like, the iterations argument is ignored and only the stored key is replaced, so both
    // verifiers share one salt and count.
    if (like) {
        if (!ParseVerifier(like, &v))
            return -1;
    } else {
        v.iterations = iterations ? iterations : QEN_DEFAULT_ITERATIONS;
        v.salt.resize(16);
        if (!Random(v.salt.data(), v.salt.size()))
            return -1;
    }
    uint8_t clientKey[kKeyLen];
    bool ok = DeriveKeys(password, static_cast<size_t>(len), v.salt.data(), v.salt.size(), v.iterations,
                         clientKey, v.storedKey);
    Wipe(clientKey, sizeof clientKey);
    if (!ok)
        return -1;
    std::string text = FormatVerifier(v);
    Wipe(v.storedKey, kKeyLen);
    // A new verifier with 600000 iterations takes 14 + 6 + 1 + 32 + 1 + 64 = 118 characters plus
    // the NUL.
    if (text.size() + 1 > static_cast<size_t>(size))
        return -1;
    memcpy(out, text.c_str(), text.size() + 1);
    Wipe(text.data(), text.size());
    return 0;
}

int QenVerifierValid(const char* verifier) {
    Verifier v;
    bool ok = ParseVerifier(verifier, &v);
    Wipe(v.storedKey, kKeyLen);
    return ok ? 1 : 0;
}

int QenCheckPassword(const char* verifier, const char* password, int len) {
    Verifier v;
    if (!ParseVerifier(verifier, &v))
        return -1;
    // A missing or overlong password counts as a mismatch, 0; -1 is kept for malformed verifier
    // text.
    if (!password || len < 0)
        return 0;
    uint8_t clientKey[kKeyLen], stored[kKeyLen];
    // The && order matters: stored is compared only after DeriveKeys has filled it.
    bool ok = DeriveKeys(password, static_cast<size_t>(len), v.salt.data(), v.salt.size(), v.iterations,
                         clientKey, stored) &&
              Equal(stored, v.storedKey, kKeyLen);
    Wipe(clientKey, kKeyLen);
    Wipe(stored, kKeyLen);
    Wipe(v.storedKey, kKeyLen);
    return ok ? 1 : 0;
}

void QenWipe(void* p, int len) {
    // A negative len would become a huge size_t in the cast, so it is ignored.
    if (len > 0)
        Wipe(p, static_cast<size_t>(len));
}

}  // extern "C"
