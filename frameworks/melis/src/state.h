// Pieces of the saved "snmp set" lines; not part of the interface.
#ifndef MELIS_STATE_H
#define MELIS_STATE_H

#include <kx/kx.h>

#include <cstdint>
#include <string>

namespace melis::detail {

// "snmp set <regInfo>.<column>.<index...>"
std::string InstanceText(const char* regInfo, int column, const uint32_t* ids, int n);
// " s \"...\"" for plain text, " x \"AB CD\"" for anything else
std::string OctetsText(const KX_OCTETSTRING_T& os);

} // namespace melis::detail

#endif
