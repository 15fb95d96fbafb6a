// A plug-in for tests of the console and configurators only, under
// .1.3.6.1.4.1.1977.98:
//   .1   scalars (configurator "cfgscalars"): .1 location (text 0..64),
//        .2 latitude (4..5 octets, an angle), .3 interval (INTEGER 0..1000)
//   .2.1 control table (configurator "cfgctl", RowStatus, status 2, owner 3):
//        .4 descr (text 0..255; "notready" keeps the row from activating),
//        .5 mode (1 on, 2 off, 3 auto), .6 target (OID), .7 address (6 octets),
//        .8 delay (TimeTicks), .9 count (child rows), .10 position (not saved),
//        .11 event (an index of the event table; a row naming an event that
//        is not valid cannot become active). While active only descr and
//        owner change.
//   .3.1 child table (configurator "cfgchild"): index (control row, k);
//        .2 name, .3 value; rows come from the control row's count.
//   .4.1 event table (configurator "cfgevent", EntryStatus, status 5, owner 4):
//        .2 descr, .3 type (1 none, 2 log)
//   .5.1 notes table, saved as "snmp set" lines: .2 text (read-create)
// Console commands: "cfgmod echo <text>" prints its argument, "cfgmod
// marker" prints a 0x01 byte inside its text.
#include <kx/configurator.h>
#include <kx/kx.h>
#include <kx/module.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// One row of the control table, held in g_ctl under its one-number index. The defaults matter:
// creating a row sets only status, so a new row answers Get with these values until a manager sets
// its columns.
struct Ctl {
    // Only 1 (active) and 2 (not in service) are ever stored; Apply turns the create codes 4 and 5
    // into 1 and 2, and code 6 erases the row.
    int status = 2;
    std::string owner;
    std::string descr;
    int mode = 1;
    KX_OBJID_T target{};
    // Six zero bytes, because Check accepts no other length for this column and the default has to
    // keep the same rule.
    std::string address = std::string(6, '\0');
    uint32_t delay = 0;
    // Must agree with the children in g_child: a row with count n owns the keys (row, 1) to (row,
    // n). Apply calls Resize after each change to keep it so.
    int count = 0;
    int position = 0;
    // 0 means that no event is named, and Check then skips the event test on activation.
    int event = 0;
};
// One child row, keyed in g_child by control row and k. Resize is what adds and removes these; a
// set can only fill in the two texts of a row that is already there.
struct Child {
    std::string name;
    std::string value;
};
struct Event {
    // Starts at 3 (under creation). EventValid accepts only 1, so a fresh event cannot back a
    // control row until a manager sets its status to 1.
    int status = 3;
    std::string descr;
    std::string owner;
    int type = 1;
};

std::string g_location = "nowhere";
// The length is given because the text holds NUL bytes; without it the string would end after "+"
// and be one byte long, where Check demands 4 or 5.
std::string g_latitude = std::string("+\0\0\0\0", 5);
int g_interval = 10;
// The tables are ordered maps on purpose of the walk: ascending keys are ascending OIDs, and
// GetNext returns the first instance beyond the one asked for. An unordered container would make
// it skip rows.
std::map<uint32_t, Ctl> g_ctl;
std::map<std::pair<uint32_t, uint32_t>, Child> g_child;
std::map<uint32_t, Event> g_event;
std::map<uint32_t, std::string> g_notes;
int g_handle = 0;
tessaro::IConfigurator* g_cfgScalars = nullptr;
tessaro::IConfigurator* g_cfgCtl = nullptr;
tessaro::IConfigurator* g_cfgChild = nullptr;
tessaro::IConfigurator* g_cfgEvent = nullptr;

// The values start at 1 and are packed into the tags of g_vars, so a new table needs its own case
// in Instances, Fill, Check and Apply.
enum Table { T_SCALAR = 1, T_CTL, T_CHILD, T_EVENT, T_NOTES };

// Packs table and column into the one integer that a variable carries as user data. Tag(T_CTL, 11)
// is 2 * 100 + 11 = 211, and the callbacks get back 211 / 100 = 2 and 211 % 100 = 11. Columns must
// stay below 100.
int Tag(int table, int col)
{
    return table * 100 + col;
}

// Copies by length, not up to a NUL, so binary values such as the latitude and the address survive
// whole. Valid only for varbinds that hold octets.
std::string Bytes(const KX_VARBIND_T* vb)
{
    // A std::string must not be built from a null pointer, so null data is replaced by an empty
    // literal; such a varbind has to carry a length of 0.
    return std::string(reinterpret_cast<const char*>(vb->value.v.os.data ? vb->value.v.os.data : (unsigned char*)""),
                       vb->value.v.os.len);
}

// ---- instances ---------------------------------------------------------------------------
std::vector<std::vector<uint32_t>> Instances(int table)
{
    std::vector<std::vector<uint32_t>> out;
    switch (table) {
    case T_SCALAR:
        out.push_back({0});
        break;
    case T_CTL:
        for (auto& [k, r] : g_ctl)
            out.push_back({k});
        break;
    case T_CHILD:
        // Pairs compare by control row first and then by k, which is also the order of the
        // two-part index in an OID: (1, 2) comes before (2, 1).
        for (auto& [k, r] : g_child)
            out.push_back({k.first, k.second});
        break;
    case T_EVENT:
        for (auto& [k, r] : g_event)
            out.push_back({k});
        break;
    case T_NOTES:
        for (auto& [k, r] : g_notes)
            out.push_back({k});
        break;
    }
    return out;
}

// Writes the current value of one instance into vb and returns false when the row or column does
// not exist, leaving the caller to choose the answer. idx must already have the length IndexLen
// gives for the table.
bool Fill(KX_VARBIND_T* vb, int table, int col, const std::vector<uint32_t>& idx)
{
    auto text = [&](const std::string& s) { KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, s.data(), int(s.size())); };
    auto integer = [&](int v) { KXVarBindSetInt(vb, KX_ASN_INTEGER, v); };
    switch (table) {
    case T_SCALAR:
        if (col == 1)
            text(g_location);
        else if (col == 2)
            text(g_latitude);
        else
            integer(g_interval);
        return true;
    case T_CTL: {
        auto it = g_ctl.find(idx[0]);
        if (it == g_ctl.end())
            return false;
        const Ctl& r = it->second;
        switch (col) {
        case 2: integer(r.status); break;
        case 3: text(r.owner); break;
        case 4: text(r.descr); break;
        case 5: integer(r.mode); break;
        case 6: KXVarBindSetObjid(vb, &r.target); break;
        case 7: text(r.address); break;
        case 8: KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, r.delay); break;
        case 9: integer(r.count); break;
        case 10: integer(r.position); break;
        case 11: integer(r.event); break;
        default: return false;
        }
        return true;
    }
    case T_CHILD: {
        auto it = g_child.find({idx[0], idx[1]});
        if (it == g_child.end())
            return false;
        text(col == 2 ? it->second.name : it->second.value);
        return true;
    }
    case T_EVENT: {
        auto it = g_event.find(idx[0]);
        if (it == g_event.end())
            return false;
        switch (col) {
        case 2: text(it->second.descr); break;
        case 3: integer(it->second.type); break;
        case 4: text(it->second.owner); break;
        case 5: integer(it->second.status); break;
        default: return false;
        }
        return true;
    }
    case T_NOTES: {
        auto it = g_notes.find(idx[0]);
        if (it == g_notes.end())
            return false;
        text(it->second);
        return true;
    }
    }
    return false;
}

int IndexLen(int table)
{
    return table == T_CHILD ? 2 : 1;
}

// Takes the index from whatever follows the registered OID of the variable. The length must match
// exactly: .3.1.2.4.1 under .3.1.2 gives {4, 1}, while .3.1.2.4 is refused because a child needs
// two parts. This is what lets the other functions read idx[0] and idx[1] without a check.
bool IndexOf(const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int table, std::vector<uint32_t>* idx)
{
    uint32_t base = ctx->regOid->len;
    if (vb->oid.len != base + uint32_t(IndexLen(table)))
        return false;
    idx->assign(vb->oid.ids + base, vb->oid.ids + vb->oid.len);
    return true;
}

int Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    int tag = int(reinterpret_cast<intptr_t>(ctx->record->userData));
    std::vector<uint32_t> idx;
    // The order counts: idx[0] exists only once IndexOf has succeeded. Fill does not look at the
    // index of a scalar, so an instance other than .0 has to be turned away here.
    if (!IndexOf(vb, ctx, tag / 100, &idx) || (tag / 100 == T_SCALAR && idx[0] != 0) ||
        !Fill(vb, tag / 100, tag % 100, idx))
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

// Finds the successor by building the OID of each existing row in turn and taking the first one
// beyond the request. With rows 1 and 5, a request for index 1 gives 5, and a request for 5 ends
// the column.
int GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    int tag = int(reinterpret_cast<intptr_t>(ctx->record->userData));
    // Kept apart because vb->oid is overwritten with the candidate below, and later candidates
    // must still be compared with what was asked.
    KX_OBJID_T asked = vb->oid;
    for (auto& idx : Instances(tag / 100)) {
        KX_OBJID_T candidate;
        KXObjidCopy(&candidate, ctx->regOid);
        KXObjidAppend(&candidate, idx.data(), int(idx.size()));
        // When ctx->before is set the first row is taken without comparing.
        if (ctx->before || KXObjidCompare(&candidate, &asked) > 0) {
            vb->oid = candidate;
            if (Fill(vb, tag / 100, tag % 100, idx))
                return 1;
        }
    }
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}

// Tells whether a control row may become active with this event. The event must exist and have
// status 1; one still under creation does not count.
bool EventValid(int index)
{
    auto it = g_event.find(uint32_t(index));
    return it != g_event.end() && it->second.status == 1;
}

// Checks in reserve, changes in commit: nothing to undo.
int Check(int table, int col, const std::vector<uint32_t>& idx, const KX_VARBIND_T* vb)
{
    switch (table) {
    case T_SCALAR:
        if (idx[0] != 0)
            return KX_ERR_NOCREATION;
        if (col == 2) {
            std::string b = Bytes(vb);
            // The size is tested first, so b[0] is read only from a text that has at least four
            // bytes.
            if ((b.size() != 4 && b.size() != 5) || (b[0] != '+' && b[0] != '-'))
                return KX_ERR_WRONGVALUE;
        }
        return 0;
    case T_CTL: {
        auto it = g_ctl.find(idx[0]);
        if (col == 2) {
            int v = vb->value.v.i;
            // Both create codes need an absent row with an index other than 0. They skip the
            // activation test below, since a new row starts with an empty descr and no event.
            if (v == 5 || v == 4)
                return it == g_ctl.end() && idx[0] != 0 ? 0 : KX_ERR_INCONSISTENTVALUE;
            // Deleting a row that does not exist succeeds; Resize and erase then find nothing to
            // remove.
            if (v == 6)
                return 0;
            if (it == g_ctl.end())
                return KX_ERR_INCONSISTENTVALUE;
            // The conditions are tested at the moment of activation, against the stored descr and
            // event. Event 0 passes without a lookup.
            if (v == 1 && (it->second.descr == "notready" || (it->second.event && !EventValid(it->second.event))))
                return KX_ERR_INCONSISTENTVALUE;
            return v == 1 || v == 2 ? 0 : KX_ERR_WRONGVALUE;
        }
        if (it == g_ctl.end())
            return KX_ERR_NOCREATION;
        // Status was dealt with above, so an active row can still be set to 2, which opens its
        // other columns for change.
        if (it->second.status == 1 && col != 3 && col != 4)
            return KX_ERR_INCONSISTENTVALUE;
        if (col == 7 && vb->value.v.os.len != 6)
            return KX_ERR_WRONGLENGTH;
        return 0;
    }
    case T_CHILD:
        // Children cannot be created by a set; they appear when the control row's count grows.
        return g_child.count({idx[0], idx[1]}) ? 0 : KX_ERR_NOCREATION;
    case T_EVENT: {
        auto it = g_event.find(idx[0]);
        if (col == 5) {
            int v = vb->value.v.i;
            // Code 2 asks for a new event, so the row must be absent. Code 4 below deletes and is
            // accepted whether or not the row exists.
            if (v == 2)
                return it == g_event.end() && idx[0] != 0 ? 0 : KX_ERR_INCONSISTENTVALUE;
            if (v == 4)
                return 0;
            return it != g_event.end() && v == 1 ? 0 : KX_ERR_INCONSISTENTVALUE;
        }
        if (it == g_event.end())
            return KX_ERR_NOCREATION;
        return 0;
    }
    case T_NOTES:
        // Setting the text is enough to create a note, as this table has no status column; only
        // index 0 is refused.
        return idx[0] == 0 ? KX_ERR_NOCREATION : 0;
    }
    return KX_ERR_GENERR;
}

// Makes the children of one control row exactly 1 to count. Going from 3 to 2 erases k = 3 and
// leaves 1 and 2 as they were; going from 2 to 4 adds 3 and 4 with empty texts. A count of 0
// removes them all.
void Resize(uint32_t row, int count)
{
    for (auto it = g_child.begin(); it != g_child.end();) {
        if (it->first.first == row && it->first.second > uint32_t(count))
            it = g_child.erase(it);
        else
            ++it;
    }
    // try_emplace leaves an existing child alone, so its name and value outlast a change of count.
    for (int k = 1; k <= count; ++k)
        g_child.try_emplace({row, uint32_t(k)});
}

// Stores a value that Check has accepted. It tests nothing again: the map lookups with [] would
// create a missing row, so it must not run for a set that was refused.
void Apply(int table, int col, const std::vector<uint32_t>& idx, const KX_VARBIND_T* vb)
{
    switch (table) {
    case T_SCALAR:
        if (col == 1)
            g_location = Bytes(vb);
        else if (col == 2)
            g_latitude = Bytes(vb);
        else
            g_interval = vb->value.v.i;
        return;
    case T_CTL: {
        if (col == 2) {
            int v = vb->value.v.i;
            // The children go together with their row; otherwise walks of the child table would
            // still return them.
            if (v == 6) {
                Resize(idx[0], 0);
                g_ctl.erase(idx[0]);
            } else if (v == 5 || v == 4) {
                // The lookup creates the row with its defaults. Code 4 is stored as 1 and code 5
                // as 2, because a create code is a request and not a state a row can be in.
                g_ctl[idx[0]].status = v == 4 ? 1 : 2;
            } else {
                g_ctl[idx[0]].status = v;
            }
            return;
        }
        Ctl& r = g_ctl[idx[0]];
        switch (col) {
        case 3: r.owner = Bytes(vb); break;
        case 4: r.descr = Bytes(vb); break;
        case 5: r.mode = vb->value.v.i; break;
        case 6: r.target = vb->value.v.oid; break;
        case 7: r.address = Bytes(vb); break;
        case 8: r.delay = vb->value.v.u; break;
        case 9:
            r.count = vb->value.v.i;
            Resize(idx[0], r.count);
            break;
        case 10: r.position = vb->value.v.i; break;
        case 11: r.event = vb->value.v.i; break;
        }
        return;
    }
    case T_CHILD: {
        Child& c = g_child[{idx[0], idx[1]}];
        (col == 2 ? c.name : c.value) = Bytes(vb);
        return;
    }
    case T_EVENT: {
        if (col == 5) {
            int v = vb->value.v.i;
            // Code 4 deletes. Code 2 creates the event and is stored as 3, so a second set, to 1,
            // is needed before control rows can use it.
            if (v == 4)
                g_event.erase(idx[0]);
            else
                g_event[idx[0]].status = v == 2 ? 3 : v;
            return;
        }
        Event& e = g_event[idx[0]];
        if (col == 2)
            e.descr = Bytes(vb);
        else if (col == 3)
            e.type = vb->value.v.i;
        else
            e.owner = Bytes(vb);
        return;
    }
    case T_NOTES:
        g_notes[idx[0]] = Bytes(vb);
        return;
    }
}

// Serves each writable variable and runs once per phase: reserve only asks Check, commit only
// calls Apply, and other phases do nothing. The outcome goes into err->status; the return value is
// 1 either way.
int Set(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    int tag = int(reinterpret_cast<intptr_t>(ctx->record->userData));
    std::vector<uint32_t> idx;
    if (!IndexOf(vb, ctx, tag / 100, &idx)) {
        err->status = KX_ERR_NOCREATION;
        return 1;
    }
    if (ctx->phase == KX_PHASE_RESERVE)
        err->status = Check(tag / 100, tag % 100, idx, vb);
    else if (ctx->phase == KX_PHASE_COMMIT)
        Apply(tag / 100, tag % 100, idx, vb);
    return 1;
}

// Fills one variable entry. The three callbacks are the same for all variables, so the tag in the
// last field is the only thing that tells them which column they serve.
#define REC(oid, type, access, lo, hi, minlen, maxlen, tag) \
    {(char*)oid, type, access, lo, hi, minlen, maxlen, Get, GetNext, Set, (void*)(intptr_t)(tag)}
#define RO(oid, type, tag) {(char*)oid, type, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, Get, GetNext, nullptr, (void*)(intptr_t)(tag)}

// The limits given here are the only place in this module where most integer ranges appear; Apply
// stores whatever reaches it, so widening a limit, such as 0..100 for the count, directly widens
// what Resize has to handle.
KX_MIBVAR_T g_vars[] = {
    REC(".1.1", KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, 0, 0, 0, 64, Tag(T_SCALAR, 1)),
    REC(".1.2", KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, 0, 0, 4, 5, Tag(T_SCALAR, 2)),
    REC(".1.3", KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 0, 1000, 0, 0, Tag(T_SCALAR, 3)),
    REC(".2.1.2", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6, 0, 0, Tag(T_CTL, 2)),
    REC(".2.1.3", KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0, 0, 127, Tag(T_CTL, 3)),
    REC(".2.1.4", KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0, 0, 255, Tag(T_CTL, 4)),
    REC(".2.1.5", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 3, 0, 0, Tag(T_CTL, 5)),
    REC(".2.1.6", KX_ASN_OBJID, KX_ACCESS_READ_CREATE, 0, 0, 0, 0, Tag(T_CTL, 6)),
    REC(".2.1.7", KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0, 6, 6, Tag(T_CTL, 7)),
    REC(".2.1.8", KX_ASN_TIMETICKS, KX_ACCESS_READ_CREATE, 0, 0, 0, 0, Tag(T_CTL, 8)),
    REC(".2.1.9", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 100, 0, 0, Tag(T_CTL, 9)),
    REC(".2.1.10", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 0, 0, 0, Tag(T_CTL, 10)),
    REC(".2.1.11", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 65535, 0, 0, Tag(T_CTL, 11)),
    REC(".3.1.2", KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, 0, 0, 0, 127, Tag(T_CHILD, 2)),
    REC(".3.1.3", KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, 0, 0, 0, 127, Tag(T_CHILD, 3)),
    REC(".4.1.2", KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0, 0, 127, Tag(T_EVENT, 2)),
    REC(".4.1.3", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2, 0, 0, Tag(T_EVENT, 3)),
    REC(".4.1.4", KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0, 0, 127, Tag(T_EVENT, 4)),
    REC(".4.1.5", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 4, 0, 0, Tag(T_EVENT, 5)),
    REC(".5.1.2", KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0, 0, 1024, Tag(T_NOTES, 2)),
};

int Echo(const wchar_t* arg, void*)
{
    KXConsolePrintf(L"echo: %ls\n", arg);
    return 1;
}

// a module printing bytes that look like a marker
int Marker(const wchar_t*, void*)
{
    // The "!" ends the hex escape. Directly before "after", \x01 would also take in the hex digits
    // "a" and "f" and become another character.
    KXConsolePrintf(L"before\x01!after\n");
    return 1;
}

// Describes the same columns to the configurators. Column numbers are relative to each base OID
// and must match g_vars. The control configurator is made before the child one, whose Create takes
// it as parent.
void MakeConfigurators()
{
    using tessaro::IConfigurator;
    g_cfgScalars = IConfigurator::Create("cfgscalars", "test scalars", ".1.3.6.1.4.1.1977.98.1");
    g_cfgScalars->AddString(1, "location", "Where");
    g_cfgScalars->AddString(2, "latitude", "Latitude");
    g_cfgScalars->SetFormat(2, IConfigurator::FORMAT_ANGLE);
    g_cfgScalars->AddInteger(3, "interval", "Interval");
    g_cfgScalars->Commit();

    g_cfgCtl = IConfigurator::Create("cfgctl", "test control table", ".1.3.6.1.4.1.1977.98.2.1",
                                     IConfigurator::ROW_STATUS, 2, 3);
    g_cfgChild = IConfigurator::Create("cfgchild", "test child table", ".1.3.6.1.4.1.1977.98.3.1", g_cfgCtl);
    // Column 9 is the count, which ties the number of child rows to the control row.
    g_cfgCtl->AddChild(g_cfgChild, 9);
    g_cfgCtl->AddString(4, "description", "Description");
    g_cfgCtl->AddAlias("description", "descr");
    g_cfgCtl->AddInteger(5, "mode", "Mode");
    g_cfgCtl->AddEnum(5, 1, "on");
    g_cfgCtl->AddEnum(5, 2, "off");
    g_cfgCtl->AddEnum(5, -3, "Auto");
    g_cfgCtl->AddEnum(5, 3, "auto");
    g_cfgCtl->AddString(6, "target", "Target object");
    g_cfgCtl->AddString(7, "address", "Address and port");
    g_cfgCtl->SetFormat(7, IConfigurator::FORMAT_ADDRESS_PORT);
    g_cfgCtl->AddTimeTicks(8, "delay", "Delay");
    g_cfgCtl->AddInteger(10, "position", "Position");
    g_cfgCtl->AddInteger(11, "event", "Event index");
    g_cfgCtl->SetSaved(10, 0);
    g_cfgChild->AddString(2, "name", "Name");
    g_cfgChild->AddString(3, "value", "Value");
    g_cfgCtl->Commit();
    g_cfgChild->Commit();

    // Status is column 5 and owner column 4 here, the other way round from the control table,
    // where status comes first.
    g_cfgEvent = IConfigurator::Create("cfgevent", "test event table", ".1.3.6.1.4.1.1977.98.4.1",
                                       IConfigurator::ENTRY_STATUS, 5, 4);
    g_cfgEvent->AddString(2, "description", "Description");
    g_cfgEvent->AddInteger(3, "type", "Type");
    g_cfgEvent->AddEnum(3, 1, "none");
    g_cfgEvent->AddEnum(3, 2, "log");
    g_cfgEvent->Commit();
}

const KX_SUBAGENT_INFO_T g_info = {"Configurator test module", KX_MODULE_VENDOR, KX_MODULE_BUILD,
                                   KX_MODULE_BUILD_DATE};

}  // namespace

extern "C" int KXSubAgentInit(int)
{
    // Globals keep their contents if the module is closed and started again in one process, so
    // each start resets the tables and scalars to their defaults.
    g_ctl.clear();
    g_child.clear();
    g_event.clear();
    g_notes.clear();
    g_location = "nowhere";
    g_latitude = std::string("+\0\0\0\0", 5);
    g_interval = 10;
    g_handle = KXMibModuleRegister_cpp(".1.3.6.1.4.1.1977.98", g_vars, int(sizeof g_vars / sizeof g_vars[0]), nullptr,
                                       "cfgmod", "Configurator test module");
    // Leaves before any configurator or command exists, so a failed start has nothing to take
    // back.
    if (g_handle <= 0)
        return 0;
    MakeConfigurators();
    KXConsoleRegisterCommand(L"cfgmod echo", L"Print the argument.", L"cfgmod echo <text>", Echo, nullptr);
    KXConsoleRegisterCommand(L"cfgmod marker", L"Print a marker byte.", L"cfgmod marker", Marker, nullptr);
    return 1;
}

extern "C" const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &g_info;
}

// Control rows before the events they name: the core's saved form must
// still bring both back.
extern "C" int KXSubAgentSave(int, FILE* out)
{
    if (!out)
        return 1;
    g_cfgScalars->Save(out);
    g_cfgCtl->Save(out);
    g_cfgEvent->Save(out);
    fprintf(out, "# cfgmod notes\n");
    for (auto& [k, text] : g_notes) {
        // Text counts as clean when it is printable ASCII, tab, CR or LF. One other byte, such as
        // 0x01 or 0xC3, sends the whole note to the hex form.
        bool clean = true;
        for (unsigned char c : text)
            if ((c < 0x20 || c > 0x7e) && c != '\n' && c != '\r' && c != '\t')
                clean = false;
        if (clean) {
            // Called twice: the first call, without a buffer, gives the length, and the second
            // writes the text. The extra byte is for the terminator, which resize then drops.
            int need = KXConsoleQuote(text.data(), int(text.size()), nullptr, 0);
            std::string q(size_t(need) + 1, '\0');
            KXConsoleQuote(text.data(), int(text.size()), q.data(), need + 1);
            q.resize(size_t(need));
            fprintf(out, "snmp set .1.3.6.1.4.1.1977.98.5.1.2.%u s %s\n", k, q.c_str());
        } else {
            fprintf(out, "snmp set .1.3.6.1.4.1.1977.98.5.1.2.%u x \"", k);
            // Writes pairs of hex digits with blanks between them, so the bytes 61 01 become "61
            // 01". The cast to unsigned char keeps a byte like 0x80 from being sign-extended and
            // printed as FFFFFF80.
            for (size_t i = 0; i < text.size(); ++i)
                fprintf(out, "%s%02X", i ? " " : "", (unsigned char)text[i]);
            fprintf(out, "\"\n");
        }
    }
    return 1;
}

extern "C" int KXSubAgentClose(void)
{
    KXConsoleDeregisterCommand(L"cfgmod echo");
    KXConsoleDeregisterCommand(L"cfgmod marker");
    // The child was created with a pointer to the control configurator and is deleted first, while
    // that one still exists.
    delete g_cfgChild;
    delete g_cfgCtl;
    delete g_cfgScalars;
    delete g_cfgEvent;
    g_cfgChild = g_cfgCtl = g_cfgScalars = g_cfgEvent = nullptr;
    KXMibModuleDeregister(g_handle);
    g_handle = 0;
    return 1;
}
