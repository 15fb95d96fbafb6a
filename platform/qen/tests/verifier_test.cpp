/*
 * Makes password verifiers, texts of the form scheme$iterations$salt$key, and checks them against
 * right and wrong passwords. The first test takes one verifier from QenMakeVerifier through
 * validation to QenCheckPassword, then reuses its salt and compares raw keys from QenDeriveKey.
 * The second gives the validity check malformed texts, with one well-formed text as the reference.
 */
#include <qen/qen.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Verifier, MakeCheckAndReuseSalt) {
    char v[QEN_VERIFIER_TEXT];
    ASSERT_EQ(QenMakeVerifier("s3cret", 6, nullptr, 1000, v, sizeof v), 0);
    const std::string text = v;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("pbkdf2-sha256$1000$", 0), 0u) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(QenVerifierValid(v), 1);
    EXPECT_EQ(QenCheckPassword(v, "s3cret", 6), 1);
    EXPECT_EQ(QenCheckPassword(v, "s3cre", 5), 0);
    EXPECT_EQ(QenCheckPassword(v, "s3cret!", 7), 0);

    // Same password, new salt: a different text. With `like`: same salt and iterations.
    char again[QEN_VERIFIER_TEXT], like[QEN_VERIFIER_TEXT];
    ASSERT_EQ(QenMakeVerifier("s3cret", 6, nullptr, 1000, again, sizeof again), 0);
    EXPECT_STRNE(v, again);
    // The iteration argument is 0 here; the count of 1000 has to come from v along with the salt.
    ASSERT_EQ(QenMakeVerifier("other", 5, v, 0, like, sizeof like), 0);
    // Cutting after the last '$' keeps scheme, iterations and salt and drops the key, which
    // differs because the password does.
    const std::string prefix = text.substr(0, text.rfind('$') + 1);
    EXPECT_EQ(std::string(like).rfind(prefix, 0), 0u);
    EXPECT_EQ(QenCheckPassword(like, "other", 5), 1);

    // The key is what QenDeriveKey gives for that salt.
    const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char k1[32], k2[32];
    ASSERT_EQ(QenDeriveKey("pw", 2, salt, 8, 1000, k1), 0);
    ASSERT_EQ(QenDeriveKey("pw", 2, salt, 8, 1000, k2), 0);
    EXPECT_EQ(memcmp(k1, k2, 32), 0);
    ASSERT_EQ(QenDeriveKey("pw", 2, salt, 8, 1001, k2), 0);
    EXPECT_NE(memcmp(k1, k2, 32), 0);
    EXPECT_EQ(QenDeriveKey("pw", 2, salt, 8, 999, k2), -1);  // below the minimum
    EXPECT_EQ(QenDeriveKey("pw", 2, salt, 4, 1000, k2), -1);  // salt too short
    // Too small an output buffer.
    EXPECT_EQ(QenMakeVerifier("pw", 2, nullptr, 1000, again, 20), -1);
}

TEST(Verifier, MalformedTextsAreRejected) {
    const std::string key(64, 'a');
    const std::string salt(32, '0');
    const char* bad[] = {
        "",
        "pbkdf2-sha256$",
        "pbkdf2-sha1$1000$00000000000000000000000000000000$aa",
        "pbkdf2-sha256$999$0000000000000000$",  // too few iterations, no key
    };
    for (const char* t : bad)
        EXPECT_EQ(QenVerifierValid(t), 0) << t;
    // The reference has a 16-byte salt and a 32-byte key, written as 32 and 64 hex digits.
    const std::string ok = "pbkdf2-sha256$1000$" + salt + "$" + key;
    EXPECT_EQ(QenVerifierValid(ok.c_str()), 1);
    // Each variant departs from the accepted text in one place. The "zz" one drops two digits
    // first, so its key still has 64 characters and only the non-hex digits can fail it.
    const std::string variants[] = {
        "pbkdf2-sha256$10000001$" + salt + "$" + key,           // too many iterations
        "pbkdf2-sha256$99999999999999999999$" + salt + "$" + key,
        "pbkdf2-sha256$-1000$" + salt + "$" + key,
        "pbkdf2-sha256$1000$" + salt + "$" + key + "00",        // key too long
        "pbkdf2-sha256$1000$" + salt + "$" + key.substr(1),     // odd length
        "pbkdf2-sha256$1000$" + salt + "$" + key.substr(2) + "zz",
        "pbkdf2-sha256$1000$000$" + key,                        // odd salt
        "pbkdf2-sha256$1000$00$" + key,                         // salt too short
        "pbkdf2-sha256$1000$" + std::string(130, '0') + "$" + key,  // salt too long
        "pbkdf2-sha256$1000$" + salt + "$" + key + "\n",
        " pbkdf2-sha256$1000$" + salt + "$" + key,
        "pbkdf2-sha256$1000$" + salt + key,
    };
    for (const auto& t : variants)
        EXPECT_EQ(QenVerifierValid(t.c_str()), 0) << t;
    // A malformed verifier gives -1, distinct from the 0 of a wrong password.
    EXPECT_EQ(QenCheckPassword("nonsense", "x", 1), -1);
    EXPECT_EQ(QenVerifierValid(nullptr), 0);
}

}  // namespace
