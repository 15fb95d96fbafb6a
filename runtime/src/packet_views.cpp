#include "sarn/packet.h"

namespace sarn {

// Out of line so the views' type information lives in libsarn.
CEtherPkt::~CEtherPkt() = default;
CIPPkt::~CIPPkt() = default;
CTCPPkt::~CTCPPkt() = default;
CUDPPkt::~CUDPPkt() = default;

} // namespace sarn
