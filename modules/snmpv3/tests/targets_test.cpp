// The target address, target parameters and notify tables in the real
// core, in process: rows written back into the trap table and the notify
// table, store entries mirrored into rows, the SET refusals, and the saved
// lines.
#include "snmpv3.h"
#include "targets.h"

#include "agent/config_store.h"
#include "agent/engine.h"

#include <kx/kx.h>
#include <kx/tessaro.h>
#include <kx/traptable.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Drives the address, parameters and notify tables with SETs routed through the core, then looks
// at the trap and notify tables underneath to see what reached them. It also works the other way:
// entries are put straight into those tables, the clock is moved on with Later, and the rows are
// read back. The module and both stores are shared by the suite, so tests remove the rows and
// entries they made. Pointers from the stores are looked up again after a SET, because a changed
// row may have put a new object in place.
const std::string kAddr = ".1.3.6.1.6.3.12.1.2.1";
const std::string kParams = ".1.3.6.1.6.3.12.1.3.1";
const std::string kNotify = ".1.3.6.1.6.3.13.1.1.1";

// Stands still until Later adds 101, so no time passes for the tables between two calls unless a
// test asks for it.
uint32_t g_clock = 1000;
uint32_t Clock()
{
    return g_clock;
}

// Turns a name into index text without a length in front: "m1" becomes .109.49.
std::string Idx(const std::string& name)
{
    std::string s;
    for (unsigned char c : name)
        s += "." + std::to_string(c);
    return s;
}

// One binding for RouteSet: an integer, octets or an object identifier.
struct Binding {
    std::string oid;
    char kind;          // 'i', 's', 'o'
    std::string value;
    // Used for kind 'i' alone; the other kinds carry their data in value.
    int number = 0;
};

// Sends the bindings as one request, so they are judged together, and returns the error status.
// The position of the failed binding is dropped.
int SetAll(const std::vector<Binding>& bs)
{
    std::vector<KX_VARBIND_T> vbs(bs.size());
    for (size_t i = 0; i < bs.size(); ++i) {
        KXVarBindInit(&vbs[i]);
        KXObjidSetStr(&vbs[i].oid, bs[i].oid.c_str());
        if (bs[i].kind == 'i') {
            KXVarBindSetInt(&vbs[i], KX_ASN_INTEGER, bs[i].number);
        } else if (bs[i].kind == 's') {
            KXVarBindSetOctets(&vbs[i], KX_ASN_OCTETSTRING, bs[i].value.data(), int(bs[i].value.size()));
        } else {
            KX_OBJID_T o;
            KXObjidSetStr(&o, bs[i].value.c_str());
            KXVarBindSetObjid(&vbs[i], &o);
        }
    }
    corvel::RequestInfo ri = corvel::InternalRequest();
    // Tests destroy rows through this helper too, by writing 6 to a status column, so the request
    // carries the remove permission.
    ri.removePermission = KX_REMOVE_PERMITTED;
    int errIndex = 0;
    int rc = corvel::RouteSet(vbs.data(), int(vbs.size()), ri, &errIndex);
    for (KX_VARBIND_T& vb : vbs)
        KXVarBindFree(&vb);
    return rc;
}

Binding I(const std::string& oid, int v)
{
    return Binding{oid, 'i', "", v};
}
Binding S(const std::string& oid, const std::string& v)
{
    return Binding{oid, 's', v};
}
Binding O(const std::string& oid, const std::string& v)
{
    return Binding{oid, 'o', v};
}

// GET: the value's type into *type; integers as the result, octets into *text.
int Get(const std::string& oid, std::string* text = nullptr, int* type = nullptr)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, oid.c_str());
    KXMibGet(&vb);
    if (type)
        *type = vb.value.type;
    // Anything but an integer, a missing instance included, gives -1, which no test expects as a
    // value.
    int v = vb.value.type == KX_ASN_INTEGER ? vb.value.v.i : -1;
    // For other types *text keeps what it held before the call.
    if (text && vb.value.type == KX_ASN_OCTETSTRING)
        text->assign(reinterpret_cast<const char*>(vb.value.v.os.data), vb.value.v.os.len);
    KXVarBindFree(&vb);
    return v;
}

tessaro::TrapTable* Store()
{
    return KXSnmpGetTrapTable();
}

// Four address octets, then the port with the high octet first: 0x30 * 256 + 0x39 = 12345. The
// zero octets inside would cut it short as a C string, so users pass the length 6.
const char kAddress[] = "\x7f\x00\x00\x01\x30\x39";   // 127.0.0.1:12345

// The bindings for a whole address row in one request. The status comes last and defaults to 4,
// createAndGo; timeout and retry count are not sent and keep their defaults.
std::vector<Binding> AddressRow(const std::string& name, const std::string& tags, int status = 4)
{
    return {O(kAddr + ".2" + Idx(name), ".1.3.6.1.6.1.1"), S(kAddr + ".3" + Idx(name), std::string(kAddress, 6)),
            S(kAddr + ".6" + Idx(name), tags), S(kAddr + ".7" + Idx(name), "p"), I(kAddr + ".9" + Idx(name), status)};
}

class Snmpv3Targets : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/snmpv3-targets-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::ofstream(dir_ + "/init.cfg") << "LogLevel=1\n";
        ASSERT_TRUE(corvel::ConfigSetDir(dir_.c_str()));
        ASSERT_TRUE(corvel::ConfigLoad());
        ASSERT_TRUE(corvel::V3Start());
        // Installed before the module exists and taken away after it is deleted, so the module
        // sees one clock all its life.
        melis::SetUptimeSource(Clock);
        module_ = snmpv3::CreateModule();
        ASSERT_NE(module_, nullptr);
    }
    static void TearDownTestSuite()
    {
        delete module_;
        melis::SetUptimeSource(nullptr);
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The next access refreshes the tables.
    static void Later() { g_clock += 101; }
    static std::string Saved()
    {
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        module_->SaveState(f);
        // The stream's buffer and length are final after fclose, so the copy is made after it; the
        // buffer then belongs to the caller and is freed.
        fclose(f);
        std::string s(buf, len);
        free(buf);
        return s;
    }

    static std::string dir_;
    static melis::CMelisModule* module_;
};
std::string Snmpv3Targets::dir_;
melis::CMelisModule* Snmpv3Targets::module_ = nullptr;

TEST(Tags, SplitAndAcceptable)
{
    using snmpv3::SplitTags;
    EXPECT_EQ(SplitTags("a b"), (std::vector<std::string>{"a", "b"}));
    // Two different separators in a row enclose an empty tag, while an empty list has no tags at
    // all.
    EXPECT_EQ(SplitTags("a \tb"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(SplitTags("").empty());
    // Refused are a separator at either end and the same separator twice in a row. A space
    // followed by a tab is two different ones, so "a \tb" passes.
    for (const char* bad : {" a", "a ", "a  b", "a\t\tb", "\x0b", "a\r\rb"})
        EXPECT_FALSE(snmpv3::TagListAcceptable(bad)) << bad;
    for (const char* good : {"", "a", "a b", "a \tb", "a\nb"})
        EXPECT_TRUE(snmpv3::TagListAcceptable(good)) << good;
}

TEST_F(Snmpv3Targets, AddressRowWritesTheTrapTable)
{
    // Status 5 is createAndWait: the row exists but lacks its required columns, so it reads
    // notReady and nothing is in the trap table yet.
    ASSERT_EQ(SetAll({I(kAddr + ".9" + Idx("m1"), 5)}), KX_ERR_NOERROR);
    EXPECT_EQ(Get(kAddr + ".9" + Idx("m1")), melis::RS_NOTREADY);
    EXPECT_EQ(Store()->FindTarget("m1"), nullptr);
    ASSERT_EQ(SetAll({O(kAddr + ".2" + Idx("m1"), ".1.3.6.1.6.1.1"), S(kAddr + ".3" + Idx("m1"), std::string(kAddress, 6)),
                      S(kAddr + ".7" + Idx("m1"), "p")}),
              KX_ERR_NOERROR);
    // Activation is what creates the target; the columns written before it stayed in the row.
    ASSERT_EQ(SetAll({I(kAddr + ".9" + Idx("m1"), 1)}), KX_ERR_NOERROR);
    tessaro::TrapTarget* t = Store()->FindTarget("m1");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->m_transport, tessaro::TRAP_TRANSPORT_UDP);
    // The address is held in network byte order, the port in host order.
    EXPECT_EQ(t->m_address.GetAddr(), htonl(0x7f000001));
    EXPECT_EQ(t->m_port, 12345);
    // Timeout, retry count and tags were not written, so these are the row's defaults. An unset
    // tag list reaches the target as one empty tag, not as an empty vector.
    EXPECT_EQ(t->m_timeout, 1500);
    EXPECT_EQ(t->m_retryCount, 3);
    EXPECT_EQ(t->m_tags, std::vector<std::string>{""});
    EXPECT_EQ(t->m_paramsName, "p");
    EXPECT_EQ(t->m_index, 0u);

    // a column of an active row replaces the target; undo puts the old value back
    ASSERT_EQ(SetAll({I(kAddr + ".4" + Idx("m1"), 300), S(kAddr + ".6" + Idx("m1"), "a b")}), KX_ERR_NOERROR);
    t = Store()->FindTarget("m1");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->m_timeout, 300);
    EXPECT_EQ(t->m_tags, (std::vector<std::string>{"a", "b"}));
    std::vector<uint32_t> ids;
    // The name "m1" gives two sub-identifiers, hence the count 2 in FindRow.
    ASSERT_TRUE(snmpv3::NameIndex("m1", &ids));
    auto* row = dynamic_cast<snmpv3::CTargetAddressEntry*>(snmpv3::g_addrtable->FindRow(ids.data(), 2));
    ASSERT_NE(row, nullptr);
    KX_ASNVALUE_T old;
    KXAsnValueInit(&old);
    old.type = KX_ASN_INTEGER;
    old.v.i = 1500;
    // Undo is called directly with the old timeout, as after a failed request. The row is active,
    // so the target in the store has to go back from 300 to 1500 as well.
    EXPECT_TRUE(row->Undo(4, &old));
    EXPECT_EQ(Store()->FindTarget("m1")->m_timeout, 1500);

    // refusals
    EXPECT_EQ(SetAll({O(kAddr + ".2" + Idx("m1"), ".1.3.6.1.4.1.1977.200.1")}), KX_ERR_INCONSISTENTVALUE);
    EXPECT_EQ(SetAll({S(kAddr + ".3" + Idx("m1"), std::string(kAddress, 6))}), KX_ERR_INCONSISTENTVALUE);
    EXPECT_EQ(SetAll({O(kAddr + ".2" + Idx("m2"), ".1.3.6.1.6.1.2")}), KX_ERR_WRONGVALUE);
    EXPECT_EQ(SetAll({O(kAddr + ".2.109.0.50", ".1.3.6.1.6.1.1")}), KX_ERR_NOCREATION);
    for (const char* bad : {" a", "a ", "a  b", "a\t\tb"}) {
        // The same rule guards the address row's tag list and the notify row's tag. The notify row
        // does not exist here, so the refusal does not depend on a row being there.
        EXPECT_EQ(SetAll({S(kAddr + ".6" + Idx("m1"), bad)}), KX_ERR_INCONSISTENTVALUE) << bad;
        EXPECT_EQ(SetAll({S(kNotify + ".2" + Idx("m1"), bad)}), KX_ERR_INCONSISTENTVALUE) << bad;
    }
    // The tags set before the refusals are still in place, and the direct undo of the timeout left
    // them alone.
    EXPECT_EQ(Store()->FindTarget("m1")->m_tags, (std::vector<std::string>{"a", "b"}));

    // destroying the active row removes the target
    ASSERT_EQ(SetAll({I(kAddr + ".9" + Idx("m1"), 6)}), KX_ERR_NOERROR);
    EXPECT_EQ(Store()->FindTarget("m1"), nullptr);
}

TEST_F(Snmpv3Targets, ParamsRowsRefusalsAndReadiness)
{
    const std::string r = Idx("pr");
    EXPECT_EQ(SetAll({I(kParams + ".2" + r, 2)}), KX_ERR_INCONSISTENTVALUE);   // SNMPv2u
    EXPECT_EQ(SetAll({I(kParams + ".3" + r, 1)}), KX_ERR_INCONSISTENTVALUE);   // SNMPv1
    // The row is complete, but it pairs a community security model (2) with security level 2,
    // which asks for authentication. So it stays notReady and the activation below is refused.
    ASSERT_EQ(SetAll({I(kParams + ".2" + r, 1), I(kParams + ".3" + r, 2), S(kParams + ".4" + r, "public"),
                      I(kParams + ".5" + r, 2), I(kParams + ".7" + r, 5)}),
              KX_ERR_NOERROR);
    EXPECT_EQ(Get(kParams + ".7" + r), melis::RS_NOTREADY);
    EXPECT_EQ(SetAll({I(kParams + ".7" + r, 1)}), KX_ERR_INCONSISTENTVALUE);
    // Level and status travel in one request: activation is judged with the new level 1,
    // noAuthNoPriv, not with the stored 2.
    ASSERT_EQ(SetAll({I(kParams + ".5" + r, 1), I(kParams + ".7" + r, 1)}), KX_ERR_NOERROR);
    tessaro::TrapParams* p = Store()->FindParams("pr");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m_mpModel, 1);
    EXPECT_EQ(p->m_securityModel, 2);
    EXPECT_EQ(p->m_securityName, "public");
    EXPECT_EQ(p->m_securityLevel, 1);
    // The owner mark tells the module's own entries from those of others, which are mirrored as
    // readOnly.
    EXPECT_EQ(p->m_owner, snmpv3::kOwner);
    EXPECT_EQ(SetAll({S(kParams + ".4" + r, "other")}), KX_ERR_INCONSISTENTVALUE);   // active
    std::string saved = Saved();
    EXPECT_NE(saved.find("snmp set " + kParams + ".4" + r + " s \"public\"\n"), std::string::npos) << saved;
    // The row was made with createAndWait, but the saved status is 1, active.
    EXPECT_NE(saved.find("snmp set " + kParams + ".7" + r + " i 1\n"), std::string::npos) << saved;
    ASSERT_EQ(SetAll({I(kParams + ".7" + r, 6)}), KX_ERR_NOERROR);
    EXPECT_EQ(Store()->FindParams("pr"), nullptr);
}

TEST_F(Snmpv3Targets, StoreEntriesOfOthersShowReadOnlyAndAreNotSaved)
{
    // The test plays another owner of the store here, so it changes the table under the table's
    // lock. The objects are handed to the store and not deleted by the test.
    Store()->Lock();
    auto* dest = new tessaro::TrapTarget(uint32_t(77));   // a community destination
    ASSERT_TRUE(Store()->AddTarget(dest));
    auto* ext = new tessaro::TrapTarget(std::string("ext"));
    ext->m_paramsName = "extp";
    ext->m_tags = {"ab"};
    ASSERT_TRUE(Store()->AddTarget(ext));
    auto* extp = new tessaro::TrapParams("extp");
    extp->m_securityName = "u";
    ASSERT_TRUE(Store()->AddParams(extp));
    Store()->Unlock();
    Later();
    EXPECT_EQ(Get(kAddr + ".9" + Idx("ext")), melis::RS_ACTIVE);
    EXPECT_EQ(Get(kAddr + ".8" + Idx("ext")), melis::ST_READONLY);
    EXPECT_EQ(Get(kParams + ".6" + Idx("extp")), melis::ST_READONLY);
    std::string tags;
    Get(kAddr + ".6" + Idx("ext"), &tags);
    EXPECT_EQ(tags, "ab");
    // Rows of other owners refuse a column change and a destroy alike, both with
    // inconsistentValue.
    EXPECT_EQ(SetAll({I(kAddr + ".4" + Idx("ext"), 5)}), KX_ERR_INCONSISTENTVALUE);
    EXPECT_EQ(SetAll({I(kAddr + ".9" + Idx("ext"), 6)}), KX_ERR_INCONSISTENTVALUE);
    // the refused SETs leave the other owner's target as it was
    const tessaro::TrapTarget* kept = Store()->FindTarget("ext");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->m_owner, "");
    // 101.120.116 is "ext" as an index. It also begins the index of "extp", so this one search
    // covers both rows.
    EXPECT_EQ(Saved().find("101.120.116"), std::string::npos);

    // changes in the store show at the next refresh, the store keeps its target
    Store()->Lock();
    ext->m_timeout = 42;
    ext->m_tags = {"a"};   // a substring of the row's "ab": still a change
    Store()->Unlock();
    Later();
    EXPECT_EQ(Get(kAddr + ".4" + Idx("ext")), 42);
    Get(kAddr + ".6" + Idx("ext"), &tags);
    EXPECT_EQ(tags, "a");
    // The same pointer shows that the refresh copied the store's values into the row and did not
    // write the row back as a new target.
    EXPECT_EQ(Store()->FindTarget("ext"), ext);

    // the community destination has no row; a gone target loses its row
    int type = 0;
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, kAddr.c_str());
    // The walk starts at the table entry, so the first answer is the lowest column of the lowest
    // index. That is column 2 of ext; destination 77 has a number and no name to index a row by.
    ASSERT_EQ(KXMibGetNext(&vb), 1);
    // A sub-identifier takes up to 11 characters, a dot and ten digits, and one more is for the
    // terminator.
    char text[KX_MAX_OID_LEN * 11 + 1];
    KXObjidSprintf(text, &vb.oid);
    EXPECT_EQ(std::string(text), kAddr + ".2" + Idx("ext"));
    KXVarBindFree(&vb);
    Store()->Lock();
    Store()->RemoveTarget(uint32_t(77));
    Store()->RemoveTarget("ext");
    Store()->RemoveParams("extp");
    Store()->Unlock();
    Later();
    Get(kAddr + ".9" + Idx("ext"), nullptr, &type);
    EXPECT_EQ(type, KX_ASN_NOSUCHINSTANCE);
}

TEST_F(Snmpv3Targets, ActivationAgainstADifferentStoreEntryFails)
{
    // a named target without parameters is not mirrored, but its name is taken
    Store()->Lock();
    auto* other = new tessaro::TrapTarget(std::string("clash"));
    ASSERT_TRUE(Store()->AddTarget(other));
    Store()->Unlock();
    // The name is free in the address table but taken in the store, so createAndGo fails at
    // activation and the other target stays as it was.
    EXPECT_EQ(SetAll(AddressRow("clash", "x")), KX_ERR_INCONSISTENTVALUE);
    EXPECT_EQ(Store()->FindTarget("clash"), other);
    EXPECT_TRUE(other->m_paramsName.empty());
    Store()->Lock();
    Store()->RemoveTarget("clash");
    Store()->Unlock();

    tessaro::NotifyTable* nt = KXGetNotifyTable();
    // The entry carries flag 1, as the module's own do, yet its tag "x" differs from the row's
    // "y". Activation refuses to take it over.
    ASSERT_TRUE(nt->Add("busy", new tessaro::NotifyData("busy", "x", tessaro::NOTIFY_TRAP, 1)));
    EXPECT_EQ(SetAll({S(kNotify + ".2" + Idx("busy"), "y"), I(kNotify + ".5" + Idx("busy"), 4)}),
              KX_ERR_INCONSISTENTVALUE);
    EXPECT_EQ(nt->Find("busy")->m_tag, "x");
    EXPECT_TRUE(nt->Remove("busy", 0));
}

TEST_F(Snmpv3Targets, NotifyRowsWriteTheNotifyTable)
{
    tessaro::NotifyTable* nt = KXGetNotifyTable();
    const std::string r = Idx("nr");
    // The status alone is enough for a notify row: the tag defaults to empty, the type to trap (1)
    // and the storage to nonVolatile.
    ASSERT_EQ(SetAll({I(kNotify + ".5" + r, 4)}), KX_ERR_NOERROR);
    tessaro::NotifyData* d = nt->Find("nr");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->m_tag, "");
    EXPECT_EQ(d->m_pduType, tessaro::NOTIFY_TRAP);
    EXPECT_EQ(d->m_flag, 1);
    EXPECT_EQ(Get(kNotify + ".3" + r), 1);
    EXPECT_EQ(Get(kNotify + ".4" + r), melis::ST_NONVOLATILE);

    ASSERT_EQ(SetAll({I(kNotify + ".3" + r, 2), S(kNotify + ".2" + r, "alpha")}), KX_ERR_NOERROR);
    // Looked up again, because the change of an active row may have replaced the entry that d
    // pointed to.
    d = nt->Find("nr");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->m_pduType, tessaro::NOTIFY_INFORM);
    EXPECT_EQ(d->m_tag, "alpha");
    std::string saved = Saved();
    // The lines must follow each other in this order: values first and the status last, so that a
    // replay activates the row with its values. The storage type, still at its default, has no
    // line between them.
    EXPECT_NE(saved.find("snmp set " + kNotify + ".2" + r + " s \"alpha\"\nsnmp set " + kNotify + ".3" + r +
                         " i 2\nsnmp set " + kNotify + ".5" + r + " i 1\n"),
              std::string::npos)
        << saved;

    // a change in the core is copied into the row, not replayed
    d->m_tag = "beta";
    Later();
    std::string tag;
    Get(kNotify + ".2" + r, &tag);
    EXPECT_EQ(tag, "beta");
    // The core's entry is still the same object, so the row followed it and did not replace it.
    EXPECT_EQ(nt->Find("nr"), d);

    // an entry the core made shows readOnly
    ASSERT_TRUE(nt->Add("core", new tessaro::NotifyData("core", "c", tessaro::NOTIFY_TRAP, 0)));
    Later();
    EXPECT_EQ(Get(kNotify + ".4" + Idx("core")), melis::ST_READONLY);
    EXPECT_EQ(SetAll({S(kNotify + ".2" + Idx("core"), "d")}), KX_ERR_INCONSISTENTVALUE);
    ASSERT_NE(nt->Find("core"), nullptr);
    EXPECT_EQ(nt->Find("core")->m_flag, 0);   // still the core's, not made ours
    EXPECT_TRUE(nt->Remove("core", 0));
    Later();
    int type = 0;
    Get(kNotify + ".5" + Idx("core"), nullptr, &type);
    EXPECT_EQ(type, KX_ASN_NOSUCHINSTANCE);

    ASSERT_EQ(SetAll({I(kNotify + ".5" + r, 6)}), KX_ERR_NOERROR);
    EXPECT_EQ(nt->Find("nr"), nullptr);
}

TEST_F(Snmpv3Targets, SavedLinesQuoteTextAndKeepEveryOctet)
{
    // A quote, a newline and a whole command in one tag. Written raw, the quote would end the text
    // and the rest would become a saved line of its own.
    const std::string odd = "q\"\nsnmp set .1.3.6.1.2.1.1.5.0 s x";
    const std::string r = Idx("sv");
    ASSERT_EQ(SetAll({S(kNotify + ".2" + r, odd), I(kNotify + ".5" + r, 4)}), KX_ERR_NOERROR);
    // an address row that is not ready: an 8-octet address, saved whole
    ASSERT_EQ(SetAll({S(kAddr + ".3" + r, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)),
                      S(kAddr + ".6" + r, odd), I(kAddr + ".9" + r, 5)}),
              KX_ERR_NOERROR);
    std::string saved = Saved();
    // In the saved line the quote and the newline each become two characters, a backslash followed
    // by a quote or an n, so the value stays on one line.
    EXPECT_NE(saved.find("snmp set " + kNotify + ".2" + r + " s \"q\\\"\\nsnmp set .1.3.6.1.2.1.1.5.0 s x\"\n"),
              std::string::npos)
        << saved;
    EXPECT_NE(saved.find("snmp set " + kAddr + ".6" + r + " s \"q\\\"\\nsnmp set .1.3.6.1.2.1.1.5.0 s x\"\n"),
              std::string::npos)
        << saved;
    // The address holds unprintable octets and is saved as hexadecimal with type x, all eight of
    // them, though it is longer than a UDP address.
    EXPECT_NE(saved.find("snmp set " + kAddr + ".3" + r + " x \"01 02 03 04 05 06 07 08\"\n"), std::string::npos)
        << saved;
    EXPECT_EQ(saved.find("snmp set " + kAddr + ".9" + r), std::string::npos) << saved;   // not active
    // No line may begin with the command inside the tag, nor with a bare quote left over from it.
    for (const std::string& line : {std::string("\nsnmp set .1.3.6.1.2.1.1.5.0"), std::string("\n\"")})
        EXPECT_EQ(saved.find(line), std::string::npos) << saved;
    ASSERT_EQ(SetAll({I(kNotify + ".5" + r, 6), I(kAddr + ".9" + r, 6)}), KX_ERR_NOERROR);
}

}  // namespace
