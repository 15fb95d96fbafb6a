// The instance filter of a data control row, taken as the row takes it:
// compiled both as an expression and as "B,P,W". The first input byte gives
// the length of the event binding's identifier; its sub-identifiers are
// taken as a switch does and appended to the row's object, and the
// expression is matched against instance numbers as a walk does.
#include "filter.h"

#include <kx/kx.h>
#include <mav/mav.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // the filter column is an octet string of at most 255 octets
    if (size < 1 || size > 1024)
        return 0;
    const int n = data[0] % (KX_MAX_OID_LEN + 1);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    MAV* compiled = mavCompile(text.data(), int(text.size()), 1, nullptr, nullptr);
    if (compiled) {
        for (int instance : {0, 1, 7, 42, 65535, -1}) {
            char number[16];
            const int len = snprintf(number, sizeof number, "%i", instance);
            mavMatch(compiled, number, len, 1, nullptr, nullptr);
        }
        mavFree(compiled);
    }

    dcfilter::VarbindFilter f;
    if (!dcfilter::ParseFilter(text, &f) || f.varbind < 1)
        return 0;
    std::vector<uint32_t> binding(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        binding[size_t(i)] = uint32_t(1000 + i);
    const std::vector<uint32_t> ids = dcfilter::ExtractIds(f, binding.data(), n);
    // what is taken is a run of the binding's own sub-identifiers
    if (ids.size() > size_t(n))
        __builtin_trap();
    for (size_t i = 1; i < ids.size(); ++i)
        if (ids[i] != ids[i - 1] + 1)
            __builtin_trap();
    KX_OBJID_T target;
    KXObjidSetStr(&target, ".1.3.6.1.4.1.1977.1.2.3.1.5");
    if (!ids.empty())
        KXObjidAppend(&target, ids.data(), int(ids.size()));
    return 0;
}
