// Registration forms, longest-prefix routing, the ordered GETNEXT walk and
// the phases of a whole SET request, through records registered in process.
#include "engine_test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace enginetest;

namespace {

// A tiny store behind the records: scalar instance ".0" of each record.
std::map<std::string, int32_t> g_values;
std::string g_calls;          // "R<n> C<n> M<n> U<n>" of SET calls, n = user data
std::string g_undoTypes;      // type of each undo value, "81" or "2"
int g_failReserveOn = -1;     // user data whose reserve fails
int g_failCommitOn = -1;
int g_failUndoOn = -1;        // user data whose undo fails (nothing to undo)
// Whether the last GetNext call had ctx->before set.
bool g_lastBefore = false;
// What Reentrant read through the inner GET, or -1 if that failed.
int g_reentrantResult = -1;

// The user data is a small number stored in the pointer itself, not an address, so it is cast back
// and not followed.
int Key(KX_QUERY_CONTEXT_T* ctx)
{
    return int(reinterpret_cast<intptr_t>(ctx->record->userData));
}

std::string InstanceKey(const KX_OBJID_T& o)
{
    return OidText(o);
}

// Returns 1 even when the instance is missing: the record has answered, and the answer is
// noSuchInstance. Returning 0, as NotHandled does, would mean that it did not answer.
int Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T*)
{
    auto it = g_values.find(InstanceKey(vb->oid));
    if (it == g_values.end())
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    else
        KXVarBindSetInt(vb, KX_ASN_INTEGER, it->second);
    return 1;
}

int GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    g_lastBefore = ctx->before != 0;
    // Works on a copy, since the append must not change the registered OID that the context points
    // to.
    KX_OBJID_T inst = *ctx->regOid;
    uint32_t zero = 0;
    KXObjidAppend(&inst, &zero, 1);
    // When before is set the request sorts ahead of this record, so ".0" follows it without a
    // comparison. Otherwise ".0" must be greater: a request for .1.0 at record .1 compares equal
    // and ends here.
    if (!ctx->before && KXObjidCompare(&vb->oid, &inst) >= 0) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    auto it = g_values.find(InstanceKey(inst));
    if (it == g_values.end()) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    // The name is changed only once a value is found, so the end-of-view answers above leave the
    // requested OID as it was.
    vb->oid = inst;
    KXVarBindSetInt(vb, KX_ASN_INTEGER, it->second);
    return 1;
}

int Set(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    // Indexed by the phase number, so a phase of 0 would show up as "?" in g_calls.
    static const char* kPhase = "?RCMU";
    int key = Key(ctx);
    // The call is noted before any failure is chosen, so failing calls appear in g_calls too.
    g_calls += std::string(g_calls.empty() ? "" : " ") + kPhase[ctx->phase] + std::to_string(key);
    std::string inst = InstanceKey(vb->oid);
    switch (ctx->phase) {
    case KX_PHASE_RESERVE:
        // The failure goes through err->status; the return value stays 1 because the callback did
        // handle the call.
        if (key == g_failReserveOn)
            err->status = KX_ERR_INCONSISTENTVALUE;
        return 1;
    case KX_PHASE_COMMIT:
        if (key == g_failCommitOn) {
            err->status = KX_ERR_COMMITFAILED;
            return 1;
        }
        // The old value is overwritten without being kept here: an undo call brings it back in
        // vb->value.
        g_values[inst] = vb->value.v.i;
        return 1;
    case KX_PHASE_UNDO:
        if (key == g_failUndoOn) {
            err->status = KX_ERR_GENERR;
            return 1;
        }
        g_undoTypes += std::string(g_undoTypes.empty() ? "" : " ") +
                       (vb->value.type == KX_ASN_NOSUCHINSTANCE ? "81" : "2");
        // An undo value of noSuchInstance means that the instance did not exist before the
        // request, so it is erased and not set.
        if (vb->value.type == KX_ASN_NOSUCHINSTANCE)
            g_values.erase(inst);
        else
            g_values[inst] = vb->value.v.i;
        return 1;
    default:
        return 1;
    }
}

// Returns 0 to decline the request, which a GET turns into noSuchObject and a walk passes over.
int NotHandled(KX_VARBIND_T*, KX_QUERY_CONTEXT_T*)
{
    return 0;
}

// Answers an instance before the request: must never reach a manager.
int Backwards(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T*)
{
    vb->oid = Oid(".1.3.6.1.4.1.9999.1.1.0");
    KXVarBindSetInt(vb, KX_ASN_INTEGER, 1);
    return 1;
}

// Reads another object through the internal GET from inside a callback.
int Reentrant(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T*)
{
    KX_VARBIND_T inner;
    KXVarBindInit(&inner);
    inner.oid = Oid(".1.3.6.1.4.1.9999.1.1.0");
    g_reentrantResult = KXMibGet(&inner) ? inner.value.v.i : -1;
    KXVarBindFree(&inner);
    KXVarBindSetInt(vb, KX_ASN_INTEGER, g_reentrantResult);
    return 1;
}

// The user data equals the last number of each OID, so "R5" in g_calls means record .5. The four
// numbers after the access are the lowest and highest value, then the shortest and longest length:
// .1 takes 0 to 100, .5 takes 2 to 4 octets. The -1 of .7 is read as unsigned, 4294967295.
KX_MIBVAR_T g_recs[] = {
    {(char*)".1", KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 0, 100, 0, 0, Get, GetNext, Set, (void*)1},
    {(char*)".2", KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 0, 0, 0, 0, Get, GetNext, Set, (void*)2},
    {(char*)".3", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, Get, GetNext, Set, (void*)3},
    {(char*)".4", KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0, 0, 0, Get, GetNext, Set, (void*)4},
    {(char*)".5", KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0, 2, 4, Get, GetNext, Set, (void*)5},
    {(char*)".6", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, NotHandled, NotHandled, nullptr,
     (void*)6},
    {(char*)".7", KX_ASN_GAUGE32, KX_ACCESS_READ_WRITE, 10, -1, 0, 0, Get, GetNext, Set, (void*)7},
};

class Routing : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The store and counters are globals shared by the tests, so they are filled afresh each
        // time. Record .4 has a value although it is not accessible, so only its access can hide
        // it; .5, .6 and .7 have none.
        g_values = {{".1.3.6.1.4.1.9999.1.1.0", 10},
                    {".1.3.6.1.4.1.9999.1.2.0", 20},
                    {".1.3.6.1.4.1.9999.1.3.0", 30},
                    {".1.3.6.1.4.1.9999.1.4.0", 40}};
        g_calls.clear();
        g_undoTypes.clear();
        g_failReserveOn = g_failCommitOn = g_failUndoOn = -1;
        // The record texts are relative to this base, so ".1" is registered as
        // .1.3.6.1.4.1.9999.1.1. The tests that pass a null base give full OIDs in their records.
        m_handle = KXMibModuleRegister_cpp(".1.3.6.1.4.1.9999.1", g_recs, 7, nullptr, "routing",
                                           "routing test");
        ASSERT_GT(m_handle, 0);
    }
    void TearDown() override { KXMibModuleDeregister(m_handle); }

    // Makes a binding with the given name and no value yet; the caller frees it with
    // KXVarBindFree.
    KX_VARBIND_T Bind(const char* oid)
    {
        KX_VARBIND_T vb;
        KXVarBindInit(&vb);
        vb.oid = Oid(oid);
        return vb;
    }

    int m_handle = 0;
};

TEST_F(Routing, GetAnswersValueOrException)
{
    struct Case {
        const char* oid;
        int type;
        int32_t value;
    } cases[] = {
        {".1.3.6.1.4.1.9999.1.1.0", KX_ASN_INTEGER, 10},
        {".1.3.6.1.4.1.9999.1.1.7", KX_ASN_NOSUCHINSTANCE, 0},
        {".1.3.6.1.4.1.9999.1.4.0", KX_ASN_NOSUCHOBJECT, 0},    // not accessible
        {".1.3.6.1.4.1.9999.1.6.0", KX_ASN_NOSUCHOBJECT, 0},    // callback answered 0
        {".1.3.6.1.4.1.9999.1.9.0", KX_ASN_NOSUCHOBJECT, 0},    // nothing registered
        {".1.3.6.1.4.1.9999", KX_ASN_NOSUCHOBJECT, 0},          // above every record
    };
    for (const Case& c : cases) {
        KX_VARBIND_T vb = Bind(c.oid);
        corvel::RouteGet(&vb, corvel::InternalRequest());
        EXPECT_EQ(vb.value.type, c.type) << c.oid;
        if (c.type == KX_ASN_INTEGER) {
            EXPECT_EQ(vb.value.v.i, c.value) << c.oid;
        }
        // The name comes back unchanged, with a value or with an exception.
        EXPECT_EQ(OidText(vb.oid), c.oid);
        KXVarBindFree(&vb);
    }
}

TEST_F(Routing, LongestRegisteredPrefixWins)
{
    // The registry hands back the address of this very record, so the array must live as long as
    // the registration; static storage ensures that.
    static KX_MIBVAR_T inner[] = {
        {(char*)".1.3.6.1.4.1.9999.1.2.5", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, 0,
         Reentrant, NotHandled, nullptr, (void*)9},
    };
    int h = KXMibModuleRegister_cpp(nullptr, inner, 1, ".1.3.6.1.4.1.9999.1.2", "inner", "nested");
    ASSERT_GT(h, 0);
    KX_VARBIND_T vb = Bind(".1.3.6.1.4.1.9999.1.2.5.0");
    EXPECT_EQ(KXMibGet(&vb), 1);
    EXPECT_EQ(g_reentrantResult, 10);   // answered by the nested record, which re-entered
    EXPECT_EQ(KXMibGetReg(vb.oid.ids, int(vb.oid.len)), &inner[0]);
    vb.oid = Oid(".1.3.6.1.4.1.9999.1.2.0");
    // The nested record covers only .2.5 and what lies below it, so .2.0 and .2.6.0 still belong
    // to the outer record.
    EXPECT_EQ(KXMibGetReg(vb.oid.ids, int(vb.oid.len)), &g_recs[1]);
    vb.oid = Oid(".1.3.6.1.4.1.9999.1.2.6.0");
    EXPECT_EQ(KXMibGetReg(vb.oid.ids, int(vb.oid.len)), &g_recs[1]);
    KXMibModuleDeregister(h);
    // With the nested record gone, the same OID falls back to the next shorter prefix, .2.
    vb.oid = Oid(".1.3.6.1.4.1.9999.1.2.5.0");
    EXPECT_EQ(KXMibGetReg(vb.oid.ids, int(vb.oid.len)), &g_recs[1]);
    KXVarBindFree(&vb);
}

TEST_F(Routing, BadOrDuplicateRegistrationsAreRefused)
{
    // An empty number, letters, a trailing dot, a negative number, and 4294967296, which is one
    // more than a 32-bit sub-identifier can hold.
    for (const char* text : {"1..2", "abc", ".1.2.", "1.-2", ".4294967296"}) {
        // Copies a record that is otherwise good, so the OID text is the only reason left for
        // refusing it.
        KX_MIBVAR_T r = g_recs[0];
        r.oid = const_cast<char*>(text);
        EXPECT_EQ(KXMibModuleRegister_cpp(".1.3.6.1.4.1.9998", &r, 1, nullptr, "bad", ""), 0)
            << text;
    }
    KX_MIBVAR_T nullText = g_recs[0];
    nullText.oid = nullptr;
    EXPECT_EQ(KXMibModuleRegister_cpp(".1.3.6.1.4.1.9998", &nullText, 1, nullptr, "bad", ""), 0);
    // already registered by the fixture
    EXPECT_EQ(KXMibModuleRegister_cpp(".1.3.6.1.4.1.9999.1", g_recs, 1, nullptr, "dup", ""), 0);
    EXPECT_EQ(KXMibModuleRegister_cpp(".1.3.6.1.4.1.9998", g_recs, 0, nullptr, "none", ""), 0);
    EXPECT_EQ(KXMibModuleRegister_cpp("x.y", g_recs, 1, nullptr, "badbase", ""), 0);
}

TEST_F(Routing, GetNextWalksInOrderAndSetsTheBeforeFlag)
{
    KX_VARBIND_T vb = Bind(".1.3.6.1.4.1.9999");
    std::vector<std::string> walk;
    // Each success puts the found name into vb, which makes it the starting point of the next
    // step.
    while (KXMibGetNext(&vb))
        walk.push_back(OidText(vb.oid));
    // .4 is not accessible, .6 answers nothing, .5 and .7 have no value
    EXPECT_EQ(walk, (std::vector<std::string>{".1.3.6.1.4.1.9999.1.1.0", ".1.3.6.1.4.1.9999.1.2.0",
                                              ".1.3.6.1.4.1.9999.1.3.0"}));
    EXPECT_EQ(vb.value.type, KX_ASN_ENDOFMIBVIEW);
    EXPECT_EQ(OidText(vb.oid), ".1.3.6.1.4.1.9999.1.3.0");   // unchanged at the end

    vb.oid = Oid(".1.3.6.1.4.1.9999.1.1");   // the object itself: its first instance
    // The request equals the record's own OID, so it does not lie before the record: before is
    // clear, and ".0" is found by comparison.
    ASSERT_EQ(KXMibGetNext(&vb), 1);
    EXPECT_FALSE(g_lastBefore);
    EXPECT_EQ(OidText(vb.oid), ".1.3.6.1.4.1.9999.1.1.0");
    vb.oid = Oid(".1.3.6.1.4.1.9999.1.1.0");  // past it: the next object, "before" set
    // Record .1 has nothing after .1.0, so the walk moves on to .2, which lies wholly past the
    // request and is therefore called with before set.
    ASSERT_EQ(KXMibGetNext(&vb), 1);
    EXPECT_TRUE(g_lastBefore);
    EXPECT_EQ(OidText(vb.oid), ".1.3.6.1.4.1.9999.1.2.0");
    KXVarBindFree(&vb);
}

TEST_F(Routing, GetNextIgnoresAnswersThatDoNotAdvance)
{
    static KX_MIBVAR_T back[] = {
        {(char*)".1.3.6.1.4.1.9999.2", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, Backwards,
         Backwards, nullptr, nullptr},
    };
    int h = KXMibModuleRegister_cpp(nullptr, back, 1, nullptr, "back", "");
    ASSERT_GT(h, 0);
    KX_VARBIND_T vb = Bind(".1.3.6.1.4.1.9999.1.3.0");
    // From .1.3.0 the later records give nothing, and Backwards answers .1.1.0, which lies before
    // the request. Accepting it would send a manager's walk round in a loop, so the walk ends
    // instead.
    EXPECT_EQ(KXMibGetNext(&vb), 0);
    EXPECT_EQ(vb.value.type, KX_ASN_ENDOFMIBVIEW);
    KXMibModuleDeregister(h);
    KXVarBindFree(&vb);
}

TEST_F(Routing, SetChecksEveryBindingBeforeAnyCallback)
{
    struct Case {
        const char* oid;
        Value value;
        int status;
    } cases[] = {
        {".1.3.6.1.4.1.9999.1.1.0", Str("x"), KX_ERR_WRONGTYPE},
        {".1.3.6.1.4.1.9999.1.1.0", Int(101), KX_ERR_WRONGVALUE},
        {".1.3.6.1.4.1.9999.1.1.0", Int(-1), KX_ERR_WRONGVALUE},
        {".1.3.6.1.4.1.9999.1.5.0", Str("x"), KX_ERR_WRONGLENGTH},
        {".1.3.6.1.4.1.9999.1.5.0", Str("abcde"), KX_ERR_WRONGLENGTH},
        {".1.3.6.1.4.1.9999.1.3.0", Int(1), KX_ERR_NOTWRITABLE},   // read-only
        {".1.3.6.1.4.1.9999.1.6.0", Int(1), KX_ERR_NOTWRITABLE},   // no set callback
        {".1.3.6.1.4.1.9999.7.0", Int(1), KX_ERR_NOTWRITABLE},     // nothing there
        {".1.3.6.1.4.1.9999.1.1.0", Null(), KX_ERR_WRONGTYPE},
    };
    for (const Case& c : cases) {
        g_calls.clear();
        // The first binding is valid and only the second is wrong. An empty g_calls then shows
        // that not even the valid one reached its callback, and the index, counted from 1, is 2.
        KX_VARBIND_T vbs[2] = {Bind(".1.3.6.1.4.1.9999.1.2.0"), Bind(c.oid)};
        KXVarBindSetInt(&vbs[0], KX_ASN_INTEGER, 5);
        if (c.value.type == ASN_INTEGER)
            KXVarBindSetInt(&vbs[1], KX_ASN_INTEGER, int32_t(c.value.num));
        else if (c.value.type == ASN_OCTET_STR)
            KXVarBindSetOctets(&vbs[1], KX_ASN_OCTETSTRING, c.value.str.data(),
                               int(c.value.str.size()));
        else
            KXVarBindSetType(&vbs[1], KX_ASN_NULL);
        int index = 0;
        EXPECT_EQ(corvel::RouteSet(vbs, 2, corvel::InternalRequest(), &index), c.status) << c.oid;
        EXPECT_EQ(index, 2) << c.oid;
        EXPECT_EQ(g_calls, "") << c.oid;
        KXVarBindFree(&vbs[0]);
        KXVarBindFree(&vbs[1]);
    }
}

TEST_F(Routing, UnsignedBoundsCompareUnsigned)
{
    KX_VARBIND_T vb = Bind(".1.3.6.1.4.1.9999.1.7.0");
    // 4000000000 does not fit a signed 32-bit integer: compared as signed it would be negative and
    // fall below the minimum of 10. As unsigned it lies between 10 and 4294967295 and is accepted,
    // while 9 is refused.
    for (uint32_t v : {9u, 10u, 4000000000u}) {
        KXVarBindSetUInt(&vb, KX_ASN_GAUGE32, v);
        KX_SNMPERROR_T err{};
        EXPECT_EQ(KXMibSet(&vb, &err), v < 10 ? KX_ERR_WRONGVALUE : KX_ERR_NOERROR) << v;
    }
    KXVarBindFree(&vb);
}

TEST_F(Routing, SetRunsPhasesInOrderAndCommits)
{
    KX_VARBIND_T vbs[2] = {Bind(".1.3.6.1.4.1.9999.1.1.0"), Bind(".1.3.6.1.4.1.9999.1.2.0")};
    KXVarBindSetInt(&vbs[0], KX_ASN_INTEGER, 50);
    KXVarBindSetInt(&vbs[1], KX_ASN_INTEGER, 60);
    // Starts at -1, so the 0 expected below must have been written by RouteSet.
    int index = -1;
    EXPECT_EQ(corvel::RouteSet(vbs, 2, corvel::InternalRequest(), &index), 0);
    EXPECT_EQ(index, 0);
    // All bindings finish one phase before the next begins, so nothing is committed until every
    // reserve has succeeded.
    EXPECT_EQ(g_calls, "R1 R2 C1 C2 M1 M2");
    EXPECT_EQ(g_values[".1.3.6.1.4.1.9999.1.1.0"], 50);
    EXPECT_EQ(g_values[".1.3.6.1.4.1.9999.1.2.0"], 60);
}

TEST_F(Routing, ReserveFailureUndoesEveryReservedBindingLatestFirst)
{
    // Record 2 is the third binding, so two reserves succeed before this one fails, and the
    // reported index is 3.
    g_failReserveOn = 2;
    KX_VARBIND_T vbs[3] = {Bind(".1.3.6.1.4.1.9999.1.1.0"), Bind(".1.3.6.1.4.1.9999.1.5.0"),
                           Bind(".1.3.6.1.4.1.9999.1.2.0")};
    KXVarBindSetInt(&vbs[0], KX_ASN_INTEGER, 50);
    KXVarBindSetOctets(&vbs[1], KX_ASN_OCTETSTRING, "abc", 3);
    KXVarBindSetInt(&vbs[2], KX_ASN_INTEGER, 60);
    int index = 0;
    EXPECT_EQ(corvel::RouteSet(vbs, 3, corvel::InternalRequest(), &index),
              KX_ERR_INCONSISTENTVALUE);
    EXPECT_EQ(index, 3);
    // No commit takes place, and undo runs from the last binding back to the first, including the
    // one whose own reserve failed.
    EXPECT_EQ(g_calls, "R1 R5 R2 U2 U5 U1");
    // The types follow the undo order 2, 5, 1: records 2 and 1 had integers.
    EXPECT_EQ(g_undoTypes, "2 81 2");   // .5.0 did not exist before
    EXPECT_EQ(g_values[".1.3.6.1.4.1.9999.1.1.0"], 10);
    EXPECT_EQ(g_values.count(".1.3.6.1.4.1.9999.1.5.0"), 0u);
    for (auto& vb : vbs)
        KXVarBindFree(&vb);
}

// The binding whose own reserve failed has nothing to undo: its undo failing
// is no undo failure. An earlier binding's failing undo is logged.
TEST_F(Routing, OnlyUndoOfEarlierBindingsCountsAsUndoFailure)
{
    // Binding 2 fails its reserve in both cases, and the cases differ in whose undo fails: its
    // own, or that of binding 1, which had been reserved.
    struct Case {
        int failUndoOn;
        bool logged;
    } cases[] = {{2, false}, {1, true}};
    for (const Case& c : cases) {
        g_failReserveOn = 2;
        g_failUndoOn = c.failUndoOn;
        KX_VARBIND_T vbs[2] = {Bind(".1.3.6.1.4.1.9999.1.1.0"), Bind(".1.3.6.1.4.1.9999.1.2.0")};
        KXVarBindSetInt(&vbs[0], KX_ASN_INTEGER, 50);
        KXVarBindSetInt(&vbs[1], KX_ASN_INTEGER, 60);
        int index = 0;
        ::testing::internal::CaptureStderr();
        int status = corvel::RouteSet(vbs, 2, corvel::InternalRequest(), &index);
        std::string err = ::testing::internal::GetCapturedStderr();
        // The manager gets the reserve's error in both cases; a failing undo does not replace it.
        EXPECT_EQ(status, KX_ERR_INCONSISTENTVALUE) << c.failUndoOn;
        EXPECT_EQ(index, 2);
        EXPECT_EQ(err.find("undo failed") != std::string::npos, c.logged) << err;
        for (auto& vb : vbs)
            KXVarBindFree(&vb);
    }
}

TEST_F(Routing, CommitFailureUndoesAllAndReportsCommitFailed)
{
    // Binding 1 has stored 50 by the time binding 2 fails to commit, so its undo has a real change
    // to take back.
    g_failCommitOn = 2;
    KX_VARBIND_T vbs[2] = {Bind(".1.3.6.1.4.1.9999.1.1.0"), Bind(".1.3.6.1.4.1.9999.1.2.0")};
    KXVarBindSetInt(&vbs[0], KX_ASN_INTEGER, 50);
    KXVarBindSetInt(&vbs[1], KX_ASN_INTEGER, 60);
    int index = 0;
    EXPECT_EQ(corvel::RouteSet(vbs, 2, corvel::InternalRequest(), &index), KX_ERR_COMMITFAILED);
    EXPECT_EQ(index, 2);
    // The M calls come after the failed commit and before the undo calls, so a callback must not
    // drop what its undo needs at M.
    EXPECT_EQ(g_calls, "R1 R2 C1 C2 M1 M2 U2 U1");
    EXPECT_EQ(g_values[".1.3.6.1.4.1.9999.1.1.0"], 10);   // committed, then undone
}

TEST_F(Routing, InternalSetReportsStatusAndIndex)
{
    KX_VARBIND_T vb = Bind(".1.3.6.1.4.1.9999.1.1.0");
    // 500 is above the maximum of 100 for record .1, so the value is refused before its callback
    // runs.
    KXVarBindSetInt(&vb, KX_ASN_INTEGER, 500);
    KX_SNMPERROR_T err{};
    EXPECT_EQ(KXMibSet(&vb, &err), KX_ERR_WRONGVALUE);
    EXPECT_EQ(err.status, KX_ERR_WRONGVALUE);
    EXPECT_EQ(err.index, 1);
    KXVarBindSetInt(&vb, KX_ASN_INTEGER, 42);
    EXPECT_EQ(KXMibSet(&vb, &err), 0);
    // The same error record is used again, so success has to reset the index of 1 left by the
    // failed call.
    EXPECT_EQ(err.index, 0);
    EXPECT_EQ(g_values[".1.3.6.1.4.1.9999.1.1.0"], 42);
}

// A record whose callback deregisters its own registration in the middle
// of a walk: the walk goes on safely.
int g_selfHandle = 0;
// Removes the registration that the router is just calling through, so after the callback the
// router must not depend on these records still being registered.
int DeregisterSelf(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T*)
{
    KXMibModuleDeregister(g_selfHandle);
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}

TEST_F(Routing, DeregisteringInsideACallbackIsSafe)
{
    // Two records share the handle, so the first callback also removes the one that the walk would
    // visit next.
    static KX_MIBVAR_T self[] = {
        {(char*)".1.3.6.1.4.1.9999.0.1", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, 0,
         DeregisterSelf, DeregisterSelf, nullptr, nullptr},
        {(char*)".1.3.6.1.4.1.9999.0.2", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, 0,
         DeregisterSelf, DeregisterSelf, nullptr, nullptr},
    };
    // The handle must be stored before the first request, because the callback deregisters through
    // it.
    g_selfHandle = KXMibModuleRegister_cpp(nullptr, self, 2, nullptr, "self", "");
    ASSERT_GT(g_selfHandle, 0);
    KX_VARBIND_T vb = Bind(".1.3.6.1.4.1.9999");
    // Both .0 records sort ahead of .1, so the walk meets them first. Once they are gone it must
    // still reach the fixture's record and return .1.1.0.
    ASSERT_EQ(KXMibGetNext(&vb), 1);
    EXPECT_EQ(OidText(vb.oid), ".1.3.6.1.4.1.9999.1.1.0");
    vb.oid = Oid(".1.3.6.1.4.1.9999.0.1.0");
    // A null result shows that the callback really ran and that no shorter prefix covers this OID.
    EXPECT_EQ(KXMibGetReg(vb.oid.ids, int(vb.oid.len)), nullptr);
    KXVarBindFree(&vb);
}

}  // namespace
