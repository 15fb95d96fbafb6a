/*
 * Returns fixed codes from C entry points that keep no state, so call order is free.
 */
#include <trap-adapter/trap_adapter.h>

namespace {
constexpr int kNotSupported = 2;
}

extern "C" {

int snmp2YaroAdapter_init(void)
{
    return kNotSupported;
}

int snmp2YaroAdapter_nofity(void)
{
    return kNotSupported;
}

int snmp2YaroAdapter_cleanup(void)
{
    return 0;
}

}  // extern "C"
