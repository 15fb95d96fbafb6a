// Octet-string values as the application-server monitors' tables read and
// answer them. Header only and free of the module namespace, so sources of
// both monitors can share one program (the document fuzzer).
#pragma once

#include <kx/kx.h>

#include <string>

namespace asntext {

inline std::string Text(const KX_ASNVALUE_T* v)
{
    if (!v->v.os.data)
        return std::string();
    return std::string(reinterpret_cast<const char*>(v->v.os.data), v->v.os.len);
}

inline void SetText(KX_ASNVALUE_T* value, const std::string& s)
{
    KXOctetStringSetN(&value->v.os, s.data(), static_cast<int>(s.size()));
}

}  // namespace asntext
