// The addresses an object's loadable segments span, from its program headers
// (as dl_iterate_phdr reports them): a return address inside it was called
// from that object.
#ifndef KX_CORVEL_MAPPED_RANGE_H
#define KX_CORVEL_MAPPED_RANGE_H

#include <link.h>

#include <cstdint>

namespace corvel {

// false when the object maps no loadable segment
inline bool MappedRangeOf(const dl_phdr_info* info, uintptr_t* lo, uintptr_t* hi)
{
    uintptr_t l = UINTPTR_MAX, h = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        l = start < l ? start : l;
        h = start + ph.p_memsz > h ? start + ph.p_memsz : h;
    }
    if (l >= h)
        return false;
    *lo = l;
    *hi = h;
    return true;
}

}  // namespace corvel

#endif
