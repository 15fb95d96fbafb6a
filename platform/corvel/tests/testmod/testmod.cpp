// A plug-in for tests only, under .1.3.6.1.4.1.1977.99:
//   .1 scalars: .1 name (read-only text), .2 level (read-write 0..100),
//       .3 label (read-write text, length 0..16), .4 big (read-only Counter64),
//       .5 journal (read-only text: the calls of the last SET, e.g. "R2 R3 C2 C3 M2 M3"),
//       .6 trap (read-write INTEGER: a SET sends an enterprise trap with that specific number)
//   .2.1 table with two INTEGER indexes a and b: .3 value (read-create INTEGER;
//       a SET to 13 fails in reserve with inconsistentValue, to 14 fails in
//       commit), .4 text (read-create text, length 0..32). A SET on a missing
//       row creates it; undo removes a row the request created.
#include <kx/kx.h>
#include <kx/module.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace {

// One row backs both columns, so a SET that creates it through either column also makes the other
// cell readable, with the defaults 0 and empty text.
struct Row {
    int32_t value = 0;
    std::string text;
};

// Keyed by (a, b). The pair ordering compares a first and then b, both unsigned, which is also OID
// order for the index parts; TableGetNext depends on that.
std::map<std::pair<uint32_t, uint32_t>, Row> g_rows;
int32_t g_level = 5;
std::string g_label = "initial";
std::string g_journal;
// Request whose calls g_journal currently holds; Journal compares against it to decide when to
// start over.
uint64_t g_journalRequest = 0;
int g_handle = 0;

// The two numberings overlap: 3 is both SC_LABEL and COL_VALUE, 4 both SC_BIG and COL_TEXT.
// Scalars and table columns have separate callbacks, so the selectors do not clash, but "R3" in
// the journal can mean either one.
enum { SC_NAME = 1, SC_LEVEL, SC_LABEL, SC_BIG, SC_JOURNAL, SC_TRAP, COL_VALUE = 3, COL_TEXT = 4 };

void Journal(const KX_QUERY_CONTEXT_T* ctx, int col)
{
    // A changed request id marks a new SET, so the phases of one SET pile up in one string and the
    // next SET replaces it.
    if (ctx->requestId != g_journalRequest) {
        g_journal.clear();
        g_journalRequest = ctx->requestId;
    }
    // Indexed by phase number: 1 gives R, 4 gives U. Phase 0 and numbers above 4 show as '?',
    // which keeps the index inside the string.
    static const char kPhase[] = "?RCMU";
    // Large enough for the longest item: a space, the phase letter, 11 characters for the lowest
    // int and the terminator make 14.
    char item[16];
    snprintf(item, sizeof item, "%s%c%d", g_journal.empty() ? "" : " ",
             kPhase[ctx->phase <= 4 ? ctx->phase : 0], col);
    g_journal += item;
}

bool IsScalarInstance(const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx)
{
    // The length test must come first, since it ensures that the part being read belongs to the
    // OID. With .1.2 registered as 10 parts in full, the instance has 11 and ids[10] is 0.
    return vb->oid.len == ctx->regOid->len + 1 && vb->oid.ids[ctx->regOid->len] == 0;
}

void FillScalar(KX_VARBIND_T* vb, int which)
{
    switch (which) {
    case SC_NAME:
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, "test module", 11);
        break;
    case SC_LEVEL:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, g_level);
        break;
    case SC_LABEL:
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, g_label.data(), int(g_label.size()));
        break;
    case SC_BIG:
        // The 32-bit halves differ (high 1, low 2), so a swapped or lost half changes the number a
        // reader sees.
        KXVarBindSetCounter64(vb, 0x100000002ull);
        break;
    case SC_JOURNAL:
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, g_journal.data(), int(g_journal.size()));
        break;
    case SC_TRAP:
        // The number written to this scalar is not stored, so a read gives 0 whatever was sent
        // before.
        KXVarBindSetInt(vb, KX_ASN_INTEGER, 0);
        break;
    }
}

int ScalarGet(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!IsScalarInstance(vb, ctx)) {
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        return 1;
    }
    // userData holds the SC_ selector itself, not an address. The step through intptr_t is needed
    // because a 64-bit pointer cannot be cast directly to int.
    FillScalar(vb, int(reinterpret_cast<intptr_t>(ctx->record->userData)));
    return 1;
}

int ScalarGetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    // A scalar has the single instance .0. A request for .1.2 gets .1.2.0, while one for .1.2.0 is
    // already longer than the registered OID and ends here, unless ctx->before is set.
    if (!ctx->before && vb->oid.len > ctx->regOid->len) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    KXObjidCopy(&vb->oid, ctx->regOid);
    uint32_t zero = 0;
    KXObjidAppend(&vb->oid, &zero, 1);
    FillScalar(vb, int(reinterpret_cast<intptr_t>(ctx->record->userData)));
    return 1;
}

int ScalarSet(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    int which = int(reinterpret_cast<intptr_t>(ctx->record->userData));
    // Recorded before the checks, so a refused call appears in the journal too.
    Journal(ctx, which);
    if (!IsScalarInstance(vb, ctx)) {
        err->status = KX_ERR_NOCREATION;
        return 1;
    }
    // Commit and undo share the assignments below: undo writes the value carried in vb back over
    // the committed one. The other phases change nothing, and limits are declared in g_scalars,
    // not tested here.
    if (ctx->phase == KX_PHASE_COMMIT || ctx->phase == KX_PHASE_UNDO) {
        // This type carries no value, so v.i and v.os must not be read.
        if (vb->value.type == KX_ASN_NOSUCHINSTANCE)
            return 1;
        if (which == SC_LEVEL)
            g_level = vb->value.v.i;
        else if (which == SC_LABEL)
            g_label.assign(reinterpret_cast<const char*>(vb->value.v.os.data), vb->value.v.os.len);
        else if (which == SC_TRAP && ctx->phase == KX_PHASE_COMMIT) {
            // Sent on commit alone; a trap that has gone out cannot be taken back by undo.
            KX_OBJID_T enterprise;
            KXObjidSetStr(&enterprise, ".1.3.6.1.4.1.1977.99");
            KX_VARBINDLIST_T binds;
            KXVarBindListInit(&binds);
            KXVarBindListRealloc(&binds, 1);
            KXObjidSetStr(&binds.list[0].oid, ".1.3.6.1.4.1.1977.99.1.2.0");
            // Reads the level as it is now, so if the same SET has already committed a new level,
            // the trap carries the new one.
            KXVarBindSetInt(&binds.list[0], KX_ASN_INTEGER, g_level);
            // Generic trap 6 is enterpriseSpecific in SNMPv1; the written value goes out as the
            // specific number.
            KXSendTrap(nullptr, &enterprise, 6, vb->value.v.i, &binds, nullptr);
            KXVarBindListFree(&binds);
        }
    }
    return 1;
}

// The first pair of numbers bounds an integer (level 0..100) and the second a text length (label
// 0..16). Read-only entries have no set callback, and the last field is the selector the callbacks
// read from userData.
KX_MIBVAR_T g_scalars[] = {
    {(char*)".1.1", KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, ScalarGet, ScalarGetNext,
     nullptr, (void*)SC_NAME},
    {(char*)".1.2", KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 0, 100, 0, 0, ScalarGet, ScalarGetNext,
     ScalarSet, (void*)SC_LEVEL},
    {(char*)".1.3", KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, 0, 0, 0, 16, ScalarGet, ScalarGetNext,
     ScalarSet, (void*)SC_LABEL},
    {(char*)".1.4", KX_ASN_COUNTER64, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, ScalarGet, ScalarGetNext,
     nullptr, (void*)SC_BIG},
    {(char*)".1.5", KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, ScalarGet, ScalarGetNext,
     nullptr, (void*)SC_JOURNAL},
    {(char*)".1.6", KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 0, 0, 0, 0, ScalarGet, ScalarGetNext,
     ScalarSet, (void*)SC_TRAP},
};

// Row key from the instance part: exactly two sub-identifiers.
bool RowKey(const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, std::pair<uint32_t, uint32_t>* key)
{
    uint32_t base = ctx->regOid->len;
    // Checked before the index parts are read. Column .2.1.3 has 11 parts in full, so row (1, 2)
    // needs 13, with the key in ids[11] and ids[12]. On failure the key is left alone.
    if (vb->oid.len != base + 2)
        return false;
    *key = {vb->oid.ids[base], vb->oid.ids[base + 1]};
    return true;
}

void FillCell(KX_VARBIND_T* vb, int col, const Row& r)
{
    if (col == COL_VALUE)
        KXVarBindSetInt(vb, KX_ASN_INTEGER, r.value);
    else
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, r.text.data(), int(r.text.size()));
}

int TableGet(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    std::pair<uint32_t, uint32_t> key;
    // A malformed index and an unknown row both end up as end(), so they get the same answer.
    auto it = RowKey(vb, ctx, &key) ? g_rows.find(key) : g_rows.end();
    if (it == g_rows.end()) {
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        return 1;
    }
    FillCell(vb, int(reinterpret_cast<intptr_t>(ctx->record->userData)), it->second);
    return 1;
}

int TableGetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    int col = int(reinterpret_cast<intptr_t>(ctx->record->userData));
    KX_OBJID_T asked = vb->oid;
    // Candidates come in rising OID order, so the first one past the asked OID is the next. With
    // the starting rows, asking for .2.1.3.1.1 skips the equal candidate and returns .2.1.3.1.2;
    // asking for .2.1.3.2.1 runs off the end.
    for (auto& [key, row] : g_rows) {
        KX_OBJID_T candidate;
        KXObjidCopy(&candidate, ctx->regOid);
        uint32_t idx[2] = {key.first, key.second};
        KXObjidAppend(&candidate, idx, 2);
        if (ctx->before || KXObjidCompare(&candidate, &asked) > 0) {
            vb->oid = candidate;
            FillCell(vb, col, row);
            return 1;
        }
    }
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}

int TableSet(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    int col = int(reinterpret_cast<intptr_t>(ctx->record->userData));
    Journal(ctx, col);
    std::pair<uint32_t, uint32_t> key;
    if (!RowKey(vb, ctx, &key)) {
        err->status = KX_ERR_NOCREATION;
        return 1;
    }
    switch (ctx->phase) {
    case KX_PHASE_RESERVE:
        // The column is tested first so that v.i is not read from a text value.
        if (col == COL_VALUE && vb->value.v.i == 13) {
            err->status = KX_ERR_INCONSISTENTVALUE;
            return 1;
        }
        // The cap of 1000 applies to new keys; existing rows can still be set when the table is
        // full.
        if (!g_rows.count(key) && g_rows.size() >= 1000) {
            err->status = KX_ERR_RESOURCEUNAVAILABLE;
            return 1;
        }
        // An existing row is left untouched, so setting both columns of a new row in one request
        // creates it once.
        g_rows.try_emplace(key);   // created here; undo removes it again
        return 1;
    case KX_PHASE_CONSISTENT:
        return 1;
    case KX_PHASE_COMMIT:
        // Fails before the write, so the cell keeps its earlier content. A row made in reserve
        // stays until undo erases it.
        if (col == COL_VALUE && vb->value.v.i == 14) {
            err->status = KX_ERR_COMMITFAILED;
            return 1;
        }
        break;
    case KX_PHASE_UNDO:
        // No earlier value means the row was created by this request. Undoing its second column
        // erases a key that is already gone, which does nothing.
        if (vb->value.type == KX_ASN_NOSUCHINSTANCE) {
            g_rows.erase(key);
            return 1;
        }
        break;
    default:
        return 0;
    }
    // Reached by commit and by an undo with a value to restore. Using find rather than operator[]
    // keeps this step from creating rows.
    auto it = g_rows.find(key);
    if (it == g_rows.end()) {
        err->status = KX_ERR_UNDOFAILED;
        return 1;
    }
    if (col == COL_VALUE)
        it->second.value = vb->value.v.i;
    else
        it->second.text.assign(reinterpret_cast<const char*>(vb->value.v.os.data), vb->value.v.os.len);
    return 1;
}

KX_MIBVAR_T g_table[] = {
    {(char*)".2.1.3", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 0, 0, 0, TableGet, TableGetNext,
     TableSet, (void*)COL_VALUE},
    {(char*)".2.1.4", KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0, 0, 32, TableGet, TableGetNext,
     TableSet, (void*)COL_TEXT},
};

// Joins both tables for a single registration. The size follows from the two arrays, 6 + 2 = 8 at
// present, so a new entry needs no change here.
KX_MIBVAR_T g_all[sizeof g_scalars / sizeof g_scalars[0] + sizeof g_table / sizeof g_table[0]];

const KX_SUBAGENT_INFO_T g_info = {"Test module", KX_MODULE_VENDOR, KX_MODULE_BUILD,
                                   KX_MODULE_BUILD_DATE};

}  // namespace

extern "C" int KXSubAgentInit(int)
{
    g_rows.clear();
    g_rows[{1, 1}] = Row{11, "one-one"};
    g_rows[{1, 2}] = Row{12, "one-two"};
    g_rows[{2, 1}] = Row{21, "two-one"};
    g_level = 5;
    g_label = "initial";
    const char* label = nullptr;
    // Without the setting, the label stays "initial".
    if (KXGetIniString("TestmodLabel", &label) && label)
        g_label = label;
    size_t n = 0;
    // Scalars are copied before the table, which keeps the combined entries in rising OID order.
    for (auto& r : g_scalars)
        g_all[n++] = r;
    for (auto& r : g_table)
        g_all[n++] = r;
    g_handle = KXMibModuleRegister_cpp(".1.3.6.1.4.1.1977.99", g_all, int(n), nullptr, "testmod",
                                       "Test module");
    return g_handle > 0 ? 1 : 0;
}

extern "C" const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &g_info;
}

extern "C" int KXSubAgentSave(int, FILE* out)
{
    fprintf(out, "# testmod level %d\n", g_level);
    return 1;
}

extern "C" int KXSubAgentClose(void)
{
    // Needs the handle stored by KXSubAgentInit, and clears it afterwards so that a stale one is
    // not kept.
    KXMibModuleDeregister(g_handle);
    g_handle = 0;
    return 1;
}
