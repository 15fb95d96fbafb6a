// The protocol directory inside the core: what the capture path and the
// tests reach beyond the public functions of kx/pdir.h.
#ifndef CORVEL_HOST_PROTOCOL_DIR_H
#define CORVEL_HOST_PROTOCOL_DIR_H

#include <kx/kx.h>
#include <kx/pdir.h>

#include <string>

namespace corvel {

// Points each decoded layer of *pkt at its directory entry. Called on the
// core thread right after DecodeFrame.
void PDirClassify(KX_PACKET_T* pkt);
// Adds the application layer of a classified tcp or udp frame whose port
// the directory names (for KX_NETIF_APPLICATION_LAYER registrations).
void PDirAddApplicationLayer(KX_PACKET_T* pkt);

// The file in the configuration directory that keeps what managers changed.
constexpr const char* kPDirSaveFile = "protodir.save";
// Writes that file now (also done with every saving of the agent's state).
bool PDirSave();
// The lines the file would hold (for tests).
std::string PDirSaveText();
// Reads lines of that form into the directory; answers how many were taken.
// Lines that do not parse, or that would clash with the directory, are
// skipped with a log line.
int PDirLoadText(const std::string& text);
// Back to the built-in entries only, with no listeners (for tests).
void PDirResetForTests();

}  // namespace corvel

#endif
