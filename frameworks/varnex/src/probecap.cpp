#include <varnex/probecap.h>

#include <mutex>

namespace {

// The core delivers request callbacks one at a time, but modules also
// initialise from their own threads; a mutex keeps mask and value together.
std::mutex g_mutex;
uint32_t g_mask = 0;
KX_OCTETSTRING_T g_value = {nullptr, 0};  // the state KXOctetStringInit gives

void Rebuild()
{
    unsigned char bytes[4] = {0, 0, 0, 0};
    for (int n = 0; n < 32; ++n)
        if (g_mask & (1u << n))
            bytes[n / 8] |= (unsigned char)(0x80 >> (n % 8));
    KXOctetStringSetN(&g_value, bytes, 4);
}

}  // namespace

extern "C" {

void RmonInitProbCap(void)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    KXOctetStringFree(&g_value);
    KXOctetStringInit(&g_value);
    g_mask = 0;
    Rebuild();
}

void RmonAddProbeCap(int bits)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    g_mask |= (uint32_t)bits;
    Rebuild();
}

void RmonRemoveProbeCap(int bits)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    g_mask &= ~(uint32_t)bits;
    Rebuild();
}

void RmonGetProbeCap(KX_OCTETSTRING_T* out, int* mask)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    if (out) {
        // before the first init or after destroy the value still has its 4 octets
        if (g_value.len != 4)
            Rebuild();
        KXOctetStringCopy(out, &g_value);
    }
    if (mask)
        *mask = (int)g_mask;
}

void RmonDestroyProbeCap(void)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    KXOctetStringFree(&g_value);
}

}  // extern "C"
