// Attributes of an element as expat hands them to a start handler. Header
// only and free of the module namespace, like asn_text.h.
#pragma once

#include <cstring>

namespace asntext {

// The value of the attribute name, null when the element has none.
inline const char* Attr(const char** attrs, const char* name)
{
    if (!attrs)
        return nullptr;
    for (int i = 0; attrs[i]; i += 2)
        if (std::strcmp(attrs[i], name) == 0)
            return attrs[i + 1];
    return nullptr;
}

}  // namespace asntext
