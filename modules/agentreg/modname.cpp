/*
 * Checks a counted byte string one byte at a time, so an embedded zero is refused like any other
 * stray character.
 */
#include "agentreg.h"

#include <cstring>

bool AgentRegNameValid(const unsigned char* name, size_t len)
{
    if (!name)
        return false;
    // A bare ".so" is too short to be cut and fails on its leading dot.
    if (len > 3 && memcmp(name + len - 3, ".so", 3) == 0)
        len -= 3;
    if (len == 0 || len > 64 || name[0] == '.' || name[0] == '-')
        return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok)
            return false;
        if (c == '.' && i + 1 < len && name[i + 1] == '.')
            return false;
    }
    return true;
}
