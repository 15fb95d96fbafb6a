/* Password codec: turns a password into a line of printable characters and
 * back, so that it is not readable at a glance in a text file.
 *
 * This is obfuscation, not encryption: anyone with this library decodes
 * the text. Files holding such texts still need mode 0600. */
#ifndef SARN_PASSWORD_H
#define SARN_PASSWORD_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Encodes length bytes of password (length < 0: NUL-terminated) into out,
 * without a terminating NUL. Answers the number of symbols written, or -1
 * when the password is longer than 1020 bytes or out (outSize bytes) has
 * no room for the symbols plus one byte. */
int KXPasswordEncrypt(const char* password, int length, char* out, unsigned outSize);

/* Decodes length symbols of text (length < 0: NUL-terminated) into out,
 * without a terminating NUL. Answers the password's length, or
 *   -1 the password is longer than outSize
 *   -2 not a text of this codec
 *   -3 checksum mismatch, or fewer than 3 bytes decoded
 *   -4 more than 1024 bytes decoded
 *   -5 a character outside the codec's alphabet */
int KXPasswordDecrypt(const char* text, int length, unsigned char* out, int outSize);

/* Self-test: reads passwords, one per line, from in, checks that each one
 * survives a round trip, and writes one verdict line per password to out.
 * Neither passwords nor their encoded texts are ever printed, and nothing
 * is taken from the command line (where the process list would show it).
 * Answers 0 when every round trip succeeded, 1 otherwise. */
int KXPasswordSelfTest(FILE* in, FILE* out);

#ifdef __cplusplus
}
#endif

#endif
