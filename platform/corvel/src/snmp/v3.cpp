// SNMPv3 on the request path: libnetsnmp's USM checks and decrypts the
// message on the core's own socket (the session is the authoritative
// engine), USM errors are answered with its report PDUs, and every binding
// is checked against the principal's VACM view (RFC 3413 3.2).
#include "snmp/request.h"
#include "snmp/user_store.h"

#include <wexel/vacm.h>

#include <cstring>

namespace corvel {

namespace {

void Count(int which, uint32_t n = 1)
{
    Statistics()[which] += n;
}

// The usmStats errors that RFC 3414 answers with a report.
bool Reportable(int error)
{
    switch (error) {
    case SNMPERR_USM_UNKNOWNENGINEID:
    case SNMPERR_USM_UNKNOWNSECURITYNAME:
    case SNMPERR_USM_UNSUPPORTEDSECURITYLEVEL:
    case SNMPERR_USM_NOTINTIMEWINDOW:
    case SNMPERR_USM_DECRYPTIONERROR:
    case SNMPERR_USM_AUTHENTICATIONFAILURE:
        return true;
    default:
        return false;
    }
}

// A report for a message USM refused, when the sender asked for one.
bool Report(RequestContext& ctx, netsnmp_pdu* pdu, int error)
{
    if (!Reportable(error))
        return false;
    if (!SNMP_CMD_CONFIRMED(pdu->command) && !(pdu->command == 0 && (pdu->flags & SNMP_MSG_FLAG_RPRT_BIT)))
        return false;
    int flags = pdu->flags;
    pdu->flags |= UCD_MSG_FLAG_FORCE_PDU_COPY;
    netsnmp_pdu* report = snmp_clone_pdu(pdu);
    pdu->flags = flags;
    if (!report)
        return false;
    report->flags = flags;
    bool ok = snmpv3_make_report(report, error) == SNMPERR_SUCCESS && BuildMessage(ctx, report);
    snmp_free_pdu(report);
    return ok;
}

// A response or report to pdu: its header without the bindings.
netsnmp_pdu* AnswerTo(netsnmp_pdu* pdu, int command)
{
    netsnmp_variable_list* vars = pdu->variables;
    pdu->variables = nullptr;
    netsnmp_pdu* answer = snmp_clone_pdu(pdu);
    pdu->variables = vars;
    if (answer) {
        answer->command = command;
        answer->flags &= ~UCD_MSG_FLAG_EXPECT_RESPONSE;
    }
    return answer;
}

// A report for a request no application takes (RFC 3412 7.1 step 3): the
// counter that counted it, as noAuthNoPriv in the default context of this
// engine. Only when the sender asked for reports.
bool CounterReport(RequestContext& ctx, netsnmp_pdu* pdu, const oid* name, size_t len, int stat)
{
    if (!(pdu->flags & SNMP_MSG_FLAG_RPRT_BIT))
        return false;
    netsnmp_pdu* report = AnswerTo(pdu, SNMP_MSG_REPORT);
    if (!report)
        return false;
    report->errstat = 0;
    report->errindex = 0;
    // The security state kept for the request would build the report at
    // the request's level.
    if (report->securityStateRef) {
        struct snmp_secmod_def* sec = find_sec_mod(report->securityModel);
        if (sec && sec->pdu_free_state_ref)
            sec->pdu_free_state_ref(report->securityStateRef);
        report->securityStateRef = nullptr;
    }
    report->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    u_char own[64];
    size_t ownLen = snmpv3_get_engineID(own, sizeof own);
    free(report->contextEngineID);
    report->contextEngineID = static_cast<u_char*>(netsnmp_memdup(own, ownLen));
    report->contextEngineIDLen = report->contextEngineID ? ownLen : 0;
    // the empty name; a null one would be the session's, which has none
    free(report->contextName);
    report->contextName = strdup("");
    report->contextNameLen = 0;
    u_long value = u_long(snmp_get_statistic(stat));
    bool ok = report->contextName && snmp_pdu_add_variable(report, name, len, ASN_COUNTER, &value, sizeof value) &&
              BuildMessage(ctx, report);
    snmp_free_pdu(report);
    return ok;
}

const oid kUnknownPduHandlers[] = {1, 3, 6, 1, 6, 3, 11, 2, 1, 3, 0};
const oid kUnknownContexts[] = {1, 3, 6, 1, 6, 3, 12, 1, 5, 0};

// Counts a request dropped for its context and answers the report, if any.
bool DropForContext(RequestContext& ctx, netsnmp_pdu* pdu, const oid* name, size_t len, int stat,
                    std::vector<uint8_t>* reply)
{
    snmp_increment_statistic(stat);
    if (!CounterReport(ctx, pdu, name, len, stat))
        return false;
    Count(KX_STAT_OUT_PKTS);
    reply->swap(ctx.tx);
    return true;
}

bool InView(const std::string& view, const uint32_t* ids, size_t n)
{
    return vacm::VACMGetMibViewGroup()->Check(view, ids, n) == vacm::VIEW_INCLUDED;
}

}  // namespace

void V3SyncStatistics()
{
    uint32_t* stats = Statistics();
    for (int i = STAT_MPD_STATS_START; i <= STAT_USM_STATS_END; ++i)
        stats[KX_STAT_UNKNOWN_SECURITY_MODELS + i] = uint32_t(snmp_get_statistic(i));
    stats[KX_STAT_UNAVAILABLE_CONTEXTS] = uint32_t(snmp_get_statistic(STAT_SNMPUNAVAILABLECONTEXTS));
    stats[KX_STAT_UNKNOWN_CONTEXTS] = uint32_t(snmp_get_statistic(STAT_SNMPUNKNOWNCONTEXTS));
}

size_t V3Overhead(const netsnmp_pdu* pdu)
{
    // Message and header data (msgID, msgMaxSize, flags, model): 30; USM
    // parameters with an engine identifier of up to 32 octets, boots, time,
    // the user name, a MAC of up to 48 octets and the salt: 120 + name;
    // privacy's octet string and padding: 20; scoped PDU with context
    // engine and name: 40 + name; PDU header and binding list: 24.
    return 30 + 120 + pdu->securityNameLen + 20 + 40 + pdu->contextNameLen + 24;
}

bool ViewIncludes(const RequestContext& ctx, const KX_OBJID_T& oid)
{
    return InView(ctx.view, oid.ids, oid.len);
}

bool NextInView(const RequestContext& ctx, KX_VARBIND_T* vb, const RequestInfo& ri)
{
    const auto* views = vacm::VACMGetMibViewGroup();
    KX_OBJID_T start = vb->oid;
    while (RouteGetNext(vb, ri)) {
        if (InView(ctx.view, vb->oid.ids, vb->oid.len))
            return true;
        // Left the view: carry on where the view may go on again (past the
        // excluded subtree, or at its next included subtree) instead of
        // stepping through everything in between.
        snmp::ObjectId next;
        vacm::NextStart where = views->NextIncluded(ctx.view, vb->oid.ids, vb->oid.len, &next);
        if (where == vacm::NEXT_NONE)
            break;
        if (where == vacm::NEXT_STEP)
            continue;   // wildcard families: one object at a time
        if (next.Length() > KX_MAX_OID_LEN)
            break;
        KXVarBindFree(vb);
        KXVarBindInit(vb);
        vb->oid.len = uint32_t(next.Length());
        memcpy(vb->oid.ids, next.Ids(), next.Length() * sizeof(uint32_t));
        // the subtree's own identifier may be an instance
        RouteGet(vb, ri);
        int t = vb->value.type;
        if (t != KX_ASN_NOSUCHOBJECT && t != KX_ASN_NOSUCHINSTANCE && t != KX_ASN_ENDOFMIBVIEW &&
            InView(ctx.view, vb->oid.ids, vb->oid.len))
            return true;
    }
    KXVarBindFree(vb);
    KXVarBindInit(vb);
    vb->oid = start;
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return false;
}

bool V3HandleDatagram(RequestContext& ctx, const uint8_t* data, size_t len,
                      std::vector<uint8_t>* reply)
{
    netsnmp_session* session = V3Session();
    netsnmp_pdu* pdu = static_cast<netsnmp_pdu*>(calloc(1, sizeof(netsnmp_pdu)));
    if (!pdu)
        return false;
    struct Done {
        netsnmp_pdu* p;
        ~Done()
        {
            snmp_free_pdu(p);
            V3SyncStatistics();
            // The response is built under the keys the request came with;
            // own key changes take effect only now.
            UsersApplyDeferred();
        }
    } done{pdu};
    ctx.rx.assign(data, data + len);
    session->s_snmp_errno = 0;
    int rc = snmp_parse(nullptr, session, pdu, ctx.rx.data(), ctx.rx.size());
    if (rc != 0 || pdu->version != SNMP_VERSION_3) {
        int error = session->s_snmp_errno ? session->s_snmp_errno : rc;
        if (!Report(ctx, pdu, error)) {
            if (!Reportable(error) && error != SNMPERR_UNKNOWN_SEC_MODEL && error != SNMPERR_INVALID_MSG)
                Count(KX_STAT_IN_ASN_PARSE_ERRS);
            return false;
        }
        Count(KX_STAT_OUT_PKTS);
        reply->swap(ctx.tx);
        return true;
    }

    switch (pdu->command) {
    case SNMP_MSG_GET:
    case SNMP_MSG_GETNEXT:
    case SNMP_MSG_GETBULK:
    case SNMP_MSG_SET:
        break;
    case SNMP_MSG_RESPONSE:
    case SNMP_MSG_REPORT:
        Count(KX_STAT_IN_GET_RESPONSES);
        return false;
    case SNMP_MSG_TRAP2:
    case SNMP_MSG_INFORM:
        Count(KX_STAT_IN_TRAPS);
        return false;
    default:
        snmp_increment_statistic(STAT_SNMPUNKNOWNPDUHANDLERS);
        return false;
    }
    // Requests for another engine's contexts have no handler here (RFC 3412 4.2.2.1).
    u_char own[64];
    size_t ownLen = snmpv3_get_engineID(own, sizeof own);
    if (pdu->contextEngineIDLen != 0 &&
        (pdu->contextEngineIDLen != ownLen || memcmp(pdu->contextEngineID, own, ownLen) != 0))
        return DropForContext(ctx, pdu, kUnknownPduHandlers, OID_LENGTH(kUnknownPduHandlers),
                              STAT_SNMPUNKNOWNPDUHANDLERS, reply);

    ctx.securityName.assign(pdu->securityName ? pdu->securityName : "", pdu->securityName ? pdu->securityNameLen : 0);
    std::string context(pdu->contextName ? pdu->contextName : "", pdu->contextName ? pdu->contextNameLen : 0);
    bool set = pdu->command == SNMP_MSG_SET;
    RequestInfo ri;
    ri.requestId = NextRequestId();
    ri.requestTime = KXGetSysUpTime();
    ri.securityName = ctx.securityName.c_str();
    ri.securityModel = 3;

    ctx.v1 = false;
    ctx.usm = true;
    ctx.principal = Principal{Principal::Usm, pdu->securityLevel, ctx.securityName, context};
    ctx.view.clear();
    vacm::AccessResult access = vacm::ResolveView(3, ctx.securityName, pdu->securityLevel, context,
                                                  set ? vacm::VIEW_WRITE : vacm::VIEW_READ, &ctx.view);
    // A view whose families were all deleted is no view any more.
    if (access == vacm::ACCESS_ALLOWED &&
        vacm::VACMGetMibViewGroup()->Check(ctx.view, nullptr, 0) == vacm::VIEW_NO_SUCH_VIEW)
        access = vacm::ACCESS_NO_SUCH_VIEW;
    // Only the default context exists (RFC 3413 3.2 step 5).
    if (access == vacm::ACCESS_NO_SUCH_CONTEXT)
        return DropForContext(ctx, pdu, kUnknownContexts, OID_LENGTH(kUnknownContexts), STAT_SNMPUNKNOWNCONTEXTS,
                              reply);
    ri.removePermission = set && access == vacm::ACCESS_ALLOWED ? KX_REMOVE_PERMITTED : 0;
    size_t maxOut = SnmpGetMaxMessageSize();
    if (pdu->msgMaxSize >= 484 && size_t(pdu->msgMaxSize) < maxOut)
        maxOut = size_t(pdu->msgMaxSize);
    ctx.maxOut = maxOut;
    size_t overhead = V3Overhead(pdu);
    ctx.budget = maxOut > overhead ? maxOut - overhead : 0;

    if (access != vacm::ACCESS_ALLOWED) {
        // No group, no access entry at this level, no view: the whole
        // request is refused (RFC 3413 3.2), with error-index 0.
        ctx.view.clear();
        netsnmp_pdu* resp = AnswerTo(pdu, SNMP_MSG_RESPONSE);
        if (!resp)
            return false;
        resp->variables = snmp_clone_varbind(pdu->variables);
        resp->errstat = KX_ERR_AUTHORIZATIONERROR;
        resp->errindex = 0;
        bool ok = BuildMessage(ctx, resp);
        snmp_free_pdu(resp);
        if (!ok)
            return false;
        if (pdu->command == SNMP_MSG_GET)
            Count(KX_STAT_IN_GET_REQUESTS);
        else if (pdu->command == SNMP_MSG_GETNEXT)
            Count(KX_STAT_IN_GET_NEXTS);
        else if (set)
            Count(KX_STAT_IN_SET_REQUESTS);
        Count(KX_STAT_OUT_GET_RESPONSES);
        Count(KX_STAT_OUT_PKTS);
        reply->swap(ctx.tx);
        return true;
    }
    if (!Respond(ctx, pdu, ri))
        return false;
    reply->swap(ctx.tx);
    return true;
}

}  // namespace corvel
