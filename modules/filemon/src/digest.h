// SHA-1 digests of file contents and their text form.
#ifndef FILEMON_DIGEST_H
#define FILEMON_DIGEST_H

#include "listener.h"

#include <cstddef>
#include <string>

namespace filemon {

// Digest of a regular file's contents, read in 4096-byte blocks. Anything
// else (a FIFO, a device, a directory) is refused without being read, so a
// watched place holding one never blocks, and so is one of the agent's own
// files, whatever link leads there (*own set true). False (length 0) when
// the file is not a regular file, cannot be opened or read.
bool CalcHash(const char* path, _hash_t& digest, bool* own = nullptr);
// The same over a block in memory.
bool CalcHash(const void* data, size_t length, _hash_t& digest);
bool HashSame(const _hash_t& a, const _hash_t& b);
// "%x " per byte; the text is left alone for an empty digest.
void HashToString(const _hash_t& digest, std::string& text);

} // namespace filemon

#endif
