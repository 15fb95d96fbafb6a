// Helpers for the tests that call the framework directly, without routing
// through the core: query contexts for the test probe's records, bindings,
// and a SET request run phase by phase the way the core runs one.
#ifndef PORDEL_TESTS_UNIT_H
#define PORDEL_TESTS_UNIT_H

#include "testprobe.h"

#include <pordel/ctrltable.h>

#include <cstring>
#include <string>
#include <vector>

namespace unit {

// A context for one of the probe's records ("2.1.7": the status column).
struct Ctx {
    explicit Ctx(const char* suffix, KX_SETPHASE_T phase = KX_PHASE_NONE, uint64_t requestId = 1,
                 int removePermission = KX_REMOVE_PERMITTED)
    {
        reg = testprobe::Oid(std::string(testprobe::kBase) + "." + suffix);
        ctx.requestId = requestId;
        ctx.regOid = &reg;
        ctx.record = testprobe::Record(suffix);
        ctx.phase = phase;
        ctx.removePermission = removePermission;
        ctx.securityName = "";
    }
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;
    KX_QUERY_CONTEXT_T* operator&() { return &ctx; }

    KX_OBJID_T reg;
    KX_QUERY_CONTEXT_T ctx{};
};

struct Value {
    int type = KX_ASN_INTEGER;
    int32_t i = 0;
    std::string text;  // octet strings, or dotted text for identifiers
};
inline Value Int(int32_t v)
{
    return Value{KX_ASN_INTEGER, v, ""};
}
inline Value Str(const std::string& s)
{
    return Value{KX_ASN_OCTETSTRING, 0, s};
}
inline Value Id(const std::string& s)
{
    return Value{KX_ASN_OBJID, 0, s};
}

// a binding that frees itself
struct Vb {
    Vb() { KXVarBindInit(&vb); }
    Vb(const std::string& oid, const Value& v) : Vb()
    {
        KX_OBJID_T o = testprobe::Oid(oid);
        KXObjidCopy(&vb.oid, &o);
        Put(v);
    }
    ~Vb() { KXVarBindFree(&vb); }
    Vb(const Vb&) = delete;
    Vb& operator=(const Vb&) = delete;
    void Put(const Value& v)
    {
        if (v.type == KX_ASN_OCTETSTRING) {
            KXVarBindSetOctets(&vb, KX_ASN_OCTETSTRING, v.text.data(), (int)v.text.size());
        } else if (v.type == KX_ASN_OBJID) {
            KX_OBJID_T o = testprobe::Oid(v.text);
            KXVarBindSetObjid(&vb, &o);
        } else {
            KXVarBindSetInt(&vb, v.type, v.i);
        }
    }
    KX_VARBIND_T* operator->() { return &vb; }
    KX_VARBIND_T vb;
};

// the instance of a probe column: "2.1.7" and row 5 give base.2.1.7.5
inline std::string Inst(const char* column, int row)
{
    return std::string(testprobe::kBase) + "." + column + "." + std::to_string(row);
}

struct Binding {
    const char* column;
    int row;
    Value value;
};

// Runs one SET request against the table as the core does: every reserve,
// every consistent, every commit, and on failure the undo of every binding
// whose reserve ran, latest first, with the old value (0x81 where none).
// Answers the error status; *failedAt is the 1-based failing binding.
inline int Request(CCtrlTable* table, const std::vector<Binding>& binds, int removePermission = KX_REMOVE_PERMITTED,
                   int* failedAt = nullptr)
{
    static uint64_t nextId = 1000;
    const uint64_t id = ++nextId;
    const size_t n = binds.size();
    std::vector<std::unique_ptr<Vb>> vbs;
    std::vector<std::unique_ptr<Vb>> old;
    for (const auto& b : binds) {
        vbs.push_back(std::make_unique<Vb>(Inst(b.column, b.row), b.value));
        old.push_back(std::make_unique<Vb>(Inst(b.column, b.row), Int(0)));
        Ctx c(b.column, KX_PHASE_NONE, id, removePermission);
        KXVarBindSetType(&old.back()->vb, c.ctx.record->type);
        if (table->Get(&old.back()->vb, &c) != 1 || old.back()->vb.value.type >= 0x80)
            KXVarBindSetType(&old.back()->vb, KX_ASN_NOSUCHINSTANCE);
    }
    int status = 0;
    size_t failed = n;
    size_t reserved = 0;
    for (KX_SETPHASE_T phase : {KX_PHASE_RESERVE, KX_PHASE_CONSISTENT, KX_PHASE_COMMIT}) {
        for (size_t i = 0; i < n && failed == n; ++i) {
            if (phase == KX_PHASE_RESERVE)
                reserved = i + 1;
            Ctx c(binds[i].column, phase, id, removePermission);
            KX_SNMPERROR_T err{0, 0};
            int rc = table->Set(&vbs[i]->vb, &c, &err);
            if (err.status || !rc) {
                status = err.status ? err.status : KX_ERR_GENERR;
                failed = i;
            }
        }
        if (failed != n)
            break;
    }
    if (failed != n) {
        for (size_t i = reserved; i-- > 0;) {
            Ctx c(binds[i].column, KX_PHASE_UNDO, id, removePermission);
            KX_SNMPERROR_T err{0, 0};
            table->Set(&old[i]->vb, &c, &err);
        }
    }
    if (failedAt)
        *failedAt = failed == n ? 0 : (int)failed + 1;
    return status;
}

// GET of a probe column of a row: the integer, or the exception type
// negated (-0x81) when there is none
inline int32_t GetInt(CCtrlTable* table, const char* column, int row)
{
    Vb vb(Inst(column, row), Int(0));
    Ctx c(column);
    table->Get(&vb.vb, &c);
    if (vb.vb.value.type >= 0x80)
        return -(int32_t)vb.vb.value.type;
    return vb.vb.value.v.i;
}

inline std::string GetStr(CCtrlTable* table, const char* column, int row)
{
    Vb vb(Inst(column, row), Int(0));
    Ctx c(column);
    table->Get(&vb.vb, &c);
    if (vb.vb.value.type == KX_ASN_OCTETSTRING)
        return std::string((const char*)vb.vb.value.v.os.data, vb.vb.value.v.os.len);
    if (vb.vb.value.type == KX_ASN_OBJID)
        return testprobe::Text(vb.vb.value.v.oid);
    return "?";
}

}  // namespace unit

#endif
