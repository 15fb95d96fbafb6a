// The state one SNMP request carries through the request path: the
// bindings, the response buffers and, for SNMPv3, the principal's view. One
// context is reused from request to request (under the dispatch lock), so
// a request costs only the parser's own allocations.
#ifndef CORVEL_SNMP_REQUEST_H
#define CORVEL_SNMP_REQUEST_H

#include "agent/engine.h"

#include <kx/kx.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <string>
#include <vector>

namespace corvel {

struct RequestContext {
    RequestContext() = default;
    RequestContext(const RequestContext&) = delete;
    RequestContext& operator=(const RequestContext&) = delete;
    ~RequestContext();

    std::vector<KX_VARBIND_T> in;          // the request's bindings
    std::vector<KX_VARBIND_T> out;         // GETBULK results
    std::vector<netsnmp_variable_list*> pool;
    u_char* buildBuf = nullptr;
    size_t buildLen = 0;
    std::string securityName;              // community or USM user
    std::vector<uint8_t> rx;
    std::vector<uint8_t> tx;

    // Per request:
    bool v1 = false;
    bool usm = false;           // SNMPv3: responses are built from a clone of the request
    std::string view;           // USM: the view every binding is checked against
    Principal principal;        // the requester, for the work a SET starts
    size_t budget = 0;          // room for bindings in the response
    size_t maxOut = 0;          // largest response
};

// Dispatches a parsed, authorised request and builds the response into
// ctx.tx. false when no response is to be sent.
bool Respond(RequestContext& ctx, netsnmp_pdu* pdu, const RequestInfo& ri);

// Builds pdu (a response or report) into ctx.tx; false when it cannot.
bool BuildMessage(RequestContext& ctx, netsnmp_pdu* pdu);

// ---- SNMPv3 (usm.cpp, v3.cpp) --------------------------------------------------------------
// Sets up the engine (identifier, boots, time), the users and the access
// grants of init.cfg. Once per process; false leaves SNMPv3 off.
bool V3Start();
bool V3Enabled();
// Handles an SNMPv3 message (version already peeked).
bool V3HandleDatagram(RequestContext& ctx, const uint8_t* data, size_t len,
                      std::vector<uint8_t>* reply);
// The engine's libnetsnmp session for parsing and building v3 messages.
netsnmp_session* V3Session();
// Copies libnetsnmp's message-processing and USM counters into the
// statistics words 32 to 40.
void V3SyncStatistics();

// View checks of a USM request (ctx.view not empty).
bool ViewIncludes(const RequestContext& ctx, const KX_OBJID_T& oid);
// GETNEXT within the view: like RouteGetNext, skipping what the view leaves out.
bool NextInView(const RequestContext& ctx, KX_VARBIND_T* vb, const RequestInfo& ri);
// Estimated bytes an SNMPv3 message adds around its PDU's bindings.
size_t V3Overhead(const netsnmp_pdu* pdu);

}  // namespace corvel

#endif
