/*
 * Computes SHA-1 digests through OpenSSL's EVP interface, compares them and writes them as text.
 * Both CalcHash forms first empty the caller's digest, then feed a context from NewSha1 and let
 * Final fill the digest in, so a failure at any step leaves length 0. The file form reads block by
 * block, so its memory use does not grow with the file.
 */
#include "digest.h"

#include <kx/kx.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace filemon {

namespace {

struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

Ctx NewSha1()
{
    Ctx ctx(EVP_MD_CTX_new());
    // A context whose init failed is dropped here, so callers need only test for null.
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
        ctx.reset();
    return ctx;
}

bool Final(EVP_MD_CTX* ctx, _hash_t& digest)
{
    unsigned int n = 0;
    unsigned char out[EVP_MAX_MD_SIZE];
    // The digest is written only when its size is exactly that of the array, 20 bytes, so the copy
    // below cannot overrun it.
    if (EVP_DigestFinal_ex(ctx, out, &n) != 1 || n != sizeof digest.bytes)
        return false;
    std::memcpy(digest.bytes, out, n);
    digest.length = n;
    return true;
}

} // namespace

bool CalcHash(const char* path, _hash_t& digest, bool* own)
{
    digest = _hash_t();
    if (own)
        *own = false;
    struct stat st;
    // Only regular files: a FIFO would block the read and a device may never end.
    if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // Made before the open, so a failure here has no descriptor to close.
    Ctx ctx = NewSha1();
    if (!ctx)
        return false;
    // Non-blocking, so a path swapped for a FIFO since the stat cannot hold
    // the open; the descriptor is checked again below.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // judged on what was opened: a link made since the row was set counts
    if (ok && KXIsAgentFileFd(fd)) {
        ok = false;
        if (own)
            *own = true;
    }
    unsigned char buf[4096];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal may interrupt the read before any data arrives; that is no error, and the same
        // block is asked for again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        ok = EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) == 1;
    }
    // Each path after a successful open comes through here, refusals and read errors included; an
    // early return above would leak the descriptor.
    close(fd);
    if (!ok)
        return false;
    if (!Final(ctx.get(), digest)) {
        digest = _hash_t();
        return false;
    }
    return true;
}

bool CalcHash(const void* data, size_t length, _hash_t& digest)
{
    digest = _hash_t();
    Ctx ctx = NewSha1();
    if (!ctx || (length && EVP_DigestUpdate(ctx.get(), data, length) != 1))
        return false;
    return Final(ctx.get(), digest);
}

bool HashSame(const _hash_t& a, const _hash_t& b)
{
    if (a.length != b.length)
        return false;
    if (a.length == 0)
        return true;
    // Limits the comparison to the array, whatever length says.
    const uint32_t n = a.length < sizeof a.bytes ? a.length : sizeof a.bytes;
    return std::memcmp(a.bytes, b.bytes, n) == 0;
}

void HashToString(const _hash_t& digest, std::string& text)
{
    if (digest.length == 0)
        return;
    text.clear();
    const uint32_t n = digest.length < sizeof digest.bytes ? digest.length : sizeof digest.bytes;
    char piece[4];
    for (uint32_t i = 0; i < n; ++i) {
        // No zero padding: bytes 0x0a 0xff give "a ff ". The longest piece, two digits, a space
        // and the terminator, fills the 4 characters exactly.
        std::snprintf(piece, sizeof piece, "%x ", digest.bytes[i]);
        text += piece;
    }
}

} // namespace filemon
