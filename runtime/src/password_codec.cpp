/*
 * Converts passwords to printable text and back, with a self-test over a stream. Encoding builds a
 * frame of two clock-derived bytes, the password and a checksum, XORs each byte with a repeating
 * key and the previous encoded byte, then writes the result as 6-bit symbols. Decoding reverses
 * those steps and checks the frame before copying anything out. The two directions must change
 * together.
 */
#include "sarn/password.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// The codec's constants. Texts decode only where these same values are
// used; changing any of them makes every stored text unreadable.
const unsigned char kKey[16] = {0xE3, 0x70, 0xF6, 0x5A, 0x4E, 0xDE, 0xCA, 0xAA,
                                0x0E, 0x06, 0x5B, 0x93, 0x9D, 0xAA, 0x4B, 0x69};
const unsigned char kChainStart = 0x3C;
const unsigned char kChecksumStart = 0xA5;
const char kAlphabet[] = "+HqxfRsyK4EJgn/17dBYrkb0GNmva2z5FZU9TLAt8ChVSMpOWDXwuoQIie3lcjP6";

// The longest password plus three framing bytes makes 1023, which fits kMaxFrame; keep that true
// when changing either.
const int kMaxPassword = 1020;
const int kMaxFrame = 1024;

// FNV-1a folded to one byte: the multiplication keeps it from being linear
// under the XOR chaining, so altered texts are caught at the 1-in-256 rate.
unsigned char checksum(const unsigned char* p, size_t n)
{
    uint32_t h = 2166136261u ^ kChecksumStart;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return static_cast<unsigned char>(h ^ (h >> 8) ^ (h >> 16) ^ (h >> 24));
}

int symbolValue(char ch)
{
    // strchr also matches the terminator, which would otherwise come back as a position past the
    // last symbol.
    if (ch == '\0')
        return -1;
    const char* p = std::strchr(kAlphabet, ch);
    return p ? static_cast<int>(p - kAlphabet) : -1;
}

} // namespace

// Returns the number of symbols written, or -1. A negative length means password is a C string to
// be measured; an explicit length lets it contain zero bytes.
extern "C" int KXPasswordEncrypt(const char* password, int length, char* out, unsigned outSize)
{
    if (length < 0)
        length = password ? static_cast<int>(std::strlen(password)) : 0;
    if (length > 0 && !password)
        return -1;
    if (length > kMaxPassword)
        return -1;
    const size_t n = static_cast<size_t>(length) + 3;
    // Rounds up to whole symbols: 5 password bytes make an 8-byte frame of 64 bits, so ten full
    // symbols and an eleventh for the last 4 bits.
    const size_t symbols = (8 * n + 5) / 6;
    // No subtraction from outSize: it is unsigned, and 0 would wrap.
    if (!out || outSize < symbols + 1)
        return -1;

    unsigned char frame[kMaxFrame];
    const unsigned long now = static_cast<unsigned long>(std::time(nullptr));
    // The top bit is kept clear; decoding returns -2 when it finds it set.
    frame[0] = static_cast<unsigned char>(now & 0x7F);
    frame[1] = static_cast<unsigned char>((now >> 8) & 0xFF);
    if (length > 0)
        std::memcpy(frame + 2, password, static_cast<size_t>(length));
    frame[n - 1] = checksum(frame + 2, static_cast<size_t>(length));

    unsigned char prev = kChainStart;
    for (size_t i = 0; i < n; ++i) {
        // Chaining on the previous encoded byte lets the clock bytes alter what follows them, even
        // for the same password.
        frame[i] = static_cast<unsigned char>(frame[i] ^ prev ^ kKey[i % 16]);
        prev = frame[i];
    }

    size_t written = 0;
    unsigned bits = 0;
    int pending = 0;
    for (size_t i = 0; i < n; ++i) {
        bits = (bits << 8) | frame[i];
        pending += 8;
        while (pending >= 6) {
            pending -= 6;
            out[written++] = kAlphabet[(bits >> pending) & 0x3F];
        }
    }
    if (pending > 0)
        out[written++] = kAlphabet[(bits << (6 - pending)) & 0x3F];
    return static_cast<int>(written);
}

// Returns the password length or a negative code: -5 for missing text or a foreign symbol, -4 for
// too long, -3 for too short or a checksum mismatch, -2 for a set top bit, -1 for an output buffer
// that is missing or too small. out is written only after these checks pass.
extern "C" int KXPasswordDecrypt(const char* text, int length, unsigned char* out, int outSize)
{
    if (length < 0)
        length = text ? static_cast<int>(std::strlen(text)) : 0;
    if (length > 0 && !text)
        return -5;
    // Rounds down, which drops the padding bits: 11 symbols are 66 bits, hence 8 bytes and a
    // 5-byte password.
    const size_t nbytes = (6 * static_cast<size_t>(length)) / 8;
    if (nbytes > static_cast<size_t>(kMaxFrame))
        return -4;

    unsigned char frame[kMaxFrame];
    size_t got = 0;
    unsigned bits = 0;
    int pending = 0;
    for (int i = 0; i < length; ++i) {
        int v = symbolValue(text[i]);
        if (v < 0)
            return -5;
        bits = (bits << 6) | static_cast<unsigned>(v);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            if (got < nbytes)
                frame[got++] = static_cast<unsigned char>((bits >> pending) & 0xFF);
        }
    }
    if (nbytes < 3)
        return -3;
    const int plen = static_cast<int>(nbytes) - 3;
    if (outSize < plen || (plen > 0 && !out))
        return -1;

    unsigned char prev = kChainStart;
    for (size_t i = 0; i < nbytes; ++i) {
        // The chain runs over encoded bytes, so the encoded value is saved before it is
        // overwritten.
        unsigned char s = frame[i];
        frame[i] = static_cast<unsigned char>(s ^ prev ^ kKey[i % 16]);
        prev = s;
    }
    if (frame[0] & 0x80)
        return -2;
    if (checksum(frame + 2, static_cast<size_t>(plen)) != frame[nbytes - 1])
        return -3;
    if (plen > 0)
        std::memcpy(out, frame + 2, static_cast<size_t>(plen));
    return plen;
}

extern "C" int KXPasswordSelfTest(FILE* in, FILE* out)
{
    if (!in || !out)
        return 1;
    int failures = 0;
    unsigned line = 0;
    std::string pw;
    int ch;
    bool more = true;
    while (more) {
        pw.clear();
        while ((ch = std::fgetc(in)) != EOF && ch != '\n')
            pw.push_back(static_cast<char>(ch));
        if (ch == EOF) {
            more = false;
            // Nothing after the final newline is no test line, while an empty line elsewhere tests
            // a zero-length password.
            if (pw.empty())
                break;
        }
        ++line;
        char text[1400];
        unsigned char back[1100];
        int symbols = KXPasswordEncrypt(pw.data(), static_cast<int>(pw.size()), text, sizeof text);
        int len = symbols < 0 ? symbols : KXPasswordDecrypt(text, symbols, back, sizeof back);
        bool ok = symbols >= 0 && len == static_cast<int>(pw.size()) &&
                  std::memcmp(back, pw.data(), pw.size()) == 0;
        if (ok) {
            std::fprintf(out, "password %u: ok (%zu bytes, %d symbols)\n", line, pw.size(), symbols);
        } else {
            std::fprintf(out, "password %u: FAILED (%zu bytes, encode %d, decode %d)\n", line,
                         pw.size(), symbols, len);
            ++failures;
        }
        // Do not leave the secret behind in memory.
        explicit_bzero(pw.data(), pw.size());
        explicit_bzero(text, sizeof text);
        explicit_bzero(back, sizeof back);
    }
    return failures == 0 ? 0 : 1;
}
