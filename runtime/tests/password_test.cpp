/*
 * Drives the password codec through round trips, room limits, damaged texts and its self-test. The
 * encode() and decode() helpers wrap the pointer-and-length calls in strings, so the tests can
 * compare lengths, contents and negative result codes. The same password encodes differently at
 * different times, so the tests check an encoded text by its size, its characters and what it
 * decodes to, never against a fixed string.
 */
#include "sarn/password.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

// Returns an empty string on failure. That can't be mistaken for a result, because even an empty
// password encodes to 4 symbols.
std::string encode(const std::string& pw)
{
    char out[2048];
    int n = KXPasswordEncrypt(pw.data(), static_cast<int>(pw.size()), out, sizeof out);
    return n < 0 ? std::string() : std::string(out, static_cast<size_t>(n));
}

// Returns the codec's length or negative code and leaves pw untouched on failure. room is passed
// on as the size of the buffer, so it must not exceed 2048.
int decode(const std::string& text, std::string& pw, int room = 2048)
{
    unsigned char out[2048];
    int n = KXPasswordDecrypt(text.data(), static_cast<int>(text.size()), out, room);
    if (n >= 0)
        pw.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    return n;
}

} // namespace

TEST(PasswordCodec, RoundTripsEveryLength)
{
    // 1020 is the longest password accepted; 1021 is refused in a later test.
    for (int len = 0; len <= 1020; ++len) {
        std::string pw;
        // The step 37 is odd, so 256 bytes in a row take every value once. NUL bytes are among
        // them, and the codec has to go by the length given.
        for (int i = 0; i < len; ++i)
            pw.push_back(static_cast<char>((i * 37 + len) & 0xFF));
        std::string text = encode(pw);
        // Three bytes are added to the password and each symbol carries 6 bits, rounded up. For 8
        // bytes that is 88 bits, (88 + 5) / 6 = 15 symbols; for an empty password 24 bits, 4
        // symbols.
        ASSERT_EQ(text.size(), (8 * (static_cast<size_t>(len) + 3) + 5) / 6) << len;
        for (char c : text)
            ASSERT_TRUE(c > ' ' && c < 127) << len;
        std::string back;
        ASSERT_EQ(decode(text, back), len);
        ASSERT_EQ(back, pw);
    }
    EXPECT_EQ(encode("").size(), 4u);
    EXPECT_EQ(encode("8 bytes!").size(), 15u);
}

TEST(PasswordCodec, NulTerminatedForms)
{
    char out[64];
    int n = KXPasswordEncrypt("secret", -1, out, sizeof out);
    ASSERT_GT(n, 0);
    // A length of -1 means "up to the NUL", but the encoder writes no NUL itself. It must be added
    // here before the text can be decoded with -1.
    out[n] = '\0';
    unsigned char back[16];
    EXPECT_EQ(KXPasswordDecrypt(out, -1, back, sizeof back), 6);
    EXPECT_EQ(std::memcmp(back, "secret", 6), 0);
}

TEST(PasswordCodec, EncodingsMadeAtDifferentTimesDiffer)
{
    std::string first = encode("same password");
    time_t start = time(nullptr);
    // time() counts whole seconds. Waiting until it moves on puts the second encoding in a later
    // second than the first, at the cost of up to about a second.
    while (time(nullptr) == start)
        usleep(20000);
    std::string second = encode("same password");
    EXPECT_NE(first, second);
    std::string a, b;
    EXPECT_EQ(decode(first, a), 13);
    EXPECT_EQ(decode(second, b), 13);
    EXPECT_EQ(a, "same password");
    EXPECT_EQ(b, "same password");
}

// The output room is unsigned: a room of 0 must not wrap into "plenty".
TEST(PasswordCodec, EncryptRefusesTooLittleRoom)
{
    char out[32];
    // The fill shows which bytes were written: none with a room of 0, and nothing after the 8
    // symbols on success.
    std::memset(out, 'U', sizeof out);
    EXPECT_EQ(KXPasswordEncrypt("abc", 3, out, 0), -1);
    EXPECT_EQ(out[0], 'U');
    // "abc" gives 8 symbols; the room must hold one more.
    EXPECT_EQ(KXPasswordEncrypt("abc", 3, out, 8), -1);
    EXPECT_EQ(KXPasswordEncrypt("abc", 3, out, 9), 8);
    EXPECT_EQ(out[8], 'U');
    // One byte over the limit is refused for its length, not for lack of room: 1024 bytes would
    // need 1366 symbols and big holds 2048.
    std::string tooLong(1021, 'x');
    char big[2048];
    EXPECT_EQ(KXPasswordEncrypt(tooLong.data(), 1021, big, sizeof big), -1);
    EXPECT_EQ(KXPasswordEncrypt(nullptr, 3, big, sizeof big), -1);
}

TEST(PasswordCodec, DecryptErrorCodes)
{
    std::string good = encode("hunter2");
    std::string pw;
    // Decoding needs room for just the 7 bytes of the password, with no spare byte as in encoding.
    EXPECT_EQ(decode(good, pw, 6), -1);
    EXPECT_EQ(decode(good, pw, 7), 7);

    std::string blank = good;
    blank[3] = ' ';
    EXPECT_EQ(decode(blank, pw), -5);
    EXPECT_EQ(decode(good + "!", pw), -5);
    EXPECT_EQ(decode("abc", pw), -3);          // 18 bits: fewer than 3 bytes
    EXPECT_EQ(decode("", pw), -3);
    // 1367 symbols are too many even though each one is valid. At 1366 the length passes, and the
    // blanks are reported instead.
    EXPECT_EQ(decode(std::string(1367, 'A'), pw), -4);
    EXPECT_EQ(decode(std::string(1366, ' '), pw), -5);

    // Altering one symbol of a valid text is caught by the first-byte or
    // checksum test; an 8-bit checksum lets only a rare alteration through.
    static const char alphabet[] = "+HqxfRsyK4EJgn/17dBYrkb0GNmva2z5FZU9TLAt8ChVSMpOWDXwuoQIie3lcjP6";
    int firstByte = 0, checksum = 0, undetected = 0, total = 0;
    for (size_t pos = 0; pos < good.size(); ++pos) {
        for (const char* a = alphabet; *a; ++a) {
            if (*a == good[pos])
                continue;
            std::string t = good;
            t[pos] = *a;
            int r = decode(t, pw);
            // "hunter2" makes 10 bytes, or 80 bits, in 14 symbols that carry 84, so 4 bits are
            // spare and changing them alters nothing. The result is tested first because pw keeps
            // its old content when decoding fails.
            if (r == 7 && pw == "hunter2")
                continue;  // only unused padding bits changed
            ++total;
            if (r == -2)
                ++firstByte;
            else if (r == -3)
                ++checksum;
            else
                ASSERT_EQ(r, 7) << "pos " << pos;
            undetected += r == 7;
        }
    }
    EXPECT_GT(firstByte, 0);
    EXPECT_GT(checksum, 0);
    // Fewer than 1 alteration in 50 may pass unnoticed. An 8-bit check misses about 1 in 256, so
    // the limit leaves some margin.
    EXPECT_LT(undetected * 50, total) << undetected << " of " << total;
}

// The self-test reports verdicts only: no password and no encoded text.
TEST(PasswordCodec, SelfTestPrintsNoSecret)
{
    FILE* in = tmpfile();
    FILE* out = tmpfile();
    ASSERT_TRUE(in && out);
    // Four lines, the third empty and the last without a newline. The empty line is counted too,
    // which makes the last one password 4.
    fputs("Tr0ub4dor&3\ncorrect horse battery staple\n\nlast-no-newline", in);
    rewind(in);
    EXPECT_EQ(KXPasswordSelfTest(in, out), 0);
    // The stream was just written to; C requires a repositioning call before it is read.
    rewind(out);
    std::string report;
    char buf[256];
    while (fgets(buf, sizeof buf, out))
        report += buf;
    fclose(in);
    fclose(out);
    EXPECT_NE(report.find("password 1: ok"), std::string::npos) << report;
    EXPECT_NE(report.find("password 4: ok"), std::string::npos) << report;
    for (const char* secret : {"Tr0ub4dor", "horse", "last-no-newline"})
        EXPECT_EQ(report.find(secret), std::string::npos) << report;
    // Encoded texts decode back to the secret, so they must not appear either.
    std::string enc = encode("Tr0ub4dor&3");
    EXPECT_EQ(report.find(enc.substr(0, 6)), std::string::npos);
}
