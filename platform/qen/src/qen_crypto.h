// Key derivation and message authentication of the console handshake, on
// OpenSSL's libcrypto.
#ifndef QEN_CRYPTO_H
#define QEN_CRYPTO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qen {

// Declares the primitives the handshake is built on: password-derived keys, a labelled keyed hash,
// random bytes, comparison, wiping and hex. Keys, proofs and digests share one 32-byte length, so
// one result can serve directly as the key of the next step.
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 32;
constexpr size_t kMinSalt = 8;
constexpr size_t kMaxSalt = 64;

// What the agent holds for a password. The client fills the same struct from a challenge and
// derives storedKey itself.
struct Verifier {
    int iterations = 0;
    std::vector<uint8_t> salt;
    uint8_t storedKey[kKeyLen] = {};
};

// SaltedPassword, ClientKey and StoredKey of a password.
bool DeriveKeys(const char* pw, size_t len, const uint8_t* salt, size_t saltLen, int iterations,
                uint8_t clientKey[kKeyLen], uint8_t storedKey[kKeyLen]);
bool ParseVerifier(const char* text, Verifier* v);
std::string FormatVerifier(const Verifier& v);

bool Hmac(const uint8_t* key, size_t keyLen, const std::string& label, const uint8_t* data,
          size_t len, uint8_t out[kKeyLen]);
bool Sha256(const uint8_t* data, size_t len, uint8_t out[kKeyLen]);
bool Random(uint8_t* out, size_t len);
bool Equal(const uint8_t* a, const uint8_t* b, size_t len);
void Wipe(void* p, size_t len);

std::string Hex(const uint8_t* p, size_t len);
bool Unhex(const char* text, size_t len, std::vector<uint8_t>* out);

}  // namespace qen

#endif
