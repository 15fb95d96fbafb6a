// Configurator console commands: create, store, reset, list, row commands
// and their key=value parsing.
#include "console/configurator.h"

namespace corvel {
namespace cfg {

// Dispatch goes from fixed verbs to a row index to key=value, so an argument that matches nothing
// earlier ends up in SetPendingOrScalars. help, list and reset count only when they stand alone,
// while create and store hand the arguments from position 1 on to their own parsers.
bool Configurator::Command(const CommandCall& call)
{
    size_t n = call.ArgCount();
    if (n == 0)
        return Help();
    const Token& a0 = call.Arg(0);
    std::string verb = a0.IsWord() ? a0.Text() : std::string();
    if (verb == "help" && n == 1)
        return Help();
    if (verb == "list" && n == 1)
        return List();
    if (verb == "reset" && n == 1) {
        ResetPending();
        return true;
    }
    if (verb == "create")
        return Create(call, 1);
    if (verb == "store")
        return Store(call, 1);
    // Scalars have no rows, so a leading number there is not an index and goes to the key=value
    // parser.
    if (IsIndexWord(a0) && m_form != Form::Scalars)
        return RowCommand(call);
    return SetPendingOrScalars(call, 0);
}

// Drops the column values entered for the next row and the child rows queued for it. Store queues
// child rows on the parent, so it is the parent's reset that discards them. Create also calls this
// once it has taken its own copies.
void Configurator::ResetPending()
{
    m_pending.clear();
    m_pendingChildren.clear();
}

// Destroys the rows of this table whose owner column holds owner;
// returns how many went.
int Configurator::DestroyOwned(const std::string& owner)
{
    // Ownership can only be matched on a table with an owner column; other forms report zero rows
    // destroyed.
    if (m_form != Form::Table || m_ownerCol <= 0)
        return 0;
    int count = 0;
    // Rows() returns a finished list, so destroying rows here does not disturb the GETNEXT walk. A
    // row is counted only when its owner bytes match exactly and the destroy succeeded.
    for (const Index& idx : Rows()) {
        Value v;
        if (Get(m_ownerCol, idx, &v) && v.v().type == KX_ASN_OCTETSTRING &&
            Bytes(v.v()) == owner && Destroy(idx) == KX_ERR_NOERROR)
            ++count;
    }
    return count;
}

// A row counts as existing when one cell of it can be read: the status column, or for child
// tables, which are not driven through a status column, the first column.
bool Configurator::RowExists(const Index& idx)
{
    Value v;
    return Get(m_form == Form::Child ? FirstColumn() : m_statusCol, idx, &v);
}

// Deletion is a write to the status column: destroy (6) for RowStatus, invalid (4) for
// EntryStatus. The result is the SNMP error status, which callers compare with KX_ERR_NOERROR.
int Configurator::Destroy(const Index& idx)
{
    return SetOne(m_statusCol, idx, m_statusKind == ROW_STATUS ? kRowDestroy : kEntryInvalid);
}

// Indexes of the rows, walking the status column (children: the first
// column, under prefix when given).
std::vector<Index> Configurator::Rows(const Index& prefix)
{
    std::vector<Index> rows;
    int column = m_form == Form::Child ? FirstColumn() : m_statusCol;
    // The walk starts at the column followed by the prefix, and base stays unchanged as the
    // boundary. With prefix {3}, a returned OID ending in column.3.1.2 gives the full index {3, 1,
    // 2}.
    KX_OBJID_T base = Oid(column, prefix);
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    vb.oid = base;
    // The bound ends the walk even if the GETNEXT answers never leave the column. It also caps the
    // result at 1000000 rows.
    for (int guard = 0; guard < 1000000; ++guard) {
        // vb.oid is both the answer and the next starting point. The walk stops when there is no
        // next object, when the answer lies outside base, or when it has nothing after base and so
        // carries no index.
        if (!RouteGetNext(&vb, ConsoleRequest()) || !KXObjidIsPrefix(&base, &vb.oid) ||
            vb.oid.len == base.len)
            break;
        Index idx(prefix);
        for (uint32_t i = base.len; i < vb.oid.len; ++i)
            idx.push_back(vb.oid.ids[i]);
        rows.push_back(idx);
    }
    KXVarBindFree(&vb);
    return rows;
}

// Picks one number above the highest first index part in use, so gaps are normally left alone:
// rows 3 and 7 give 8. Only the first part is considered, and the result has a single part.
Index Configurator::NextFreeIndex()
{
    std::set<uint32_t> used;
    for (const Index& idx : Rows())
        if (!idx.empty())
            used.insert(idx[0]);
    uint32_t max = used.empty() ? 0 : *used.rbegin();
    // Once 2147483647 is taken, adding one would leave the signed 32-bit range, so the search
    // turns to the lowest unused number from 1.
    if (max < uint32_t(INT32_MAX))
        return Index{max + 1};
    uint32_t n = 1;
    while (used.count(n))
        ++n;
    return Index{n};
}

// Returns 0 when the status cannot be read or is not an integer. Neither status kind uses 0, so
// comparing the result with kActive fails cleanly and StatusText prints it as a plain number.
int Configurator::StatusOf(const Index& idx)
{
    Value v;
    if (!Get(m_statusCol, idx, &v) || v.v().type != KX_ASN_INTEGER)
        return 0;
    return v.v().v.i;
}

std::string Configurator::StatusText(int s) const
{
    // The arrays are indexed directly by the status value, so slot 0 is a filler and the range
    // checks below must match the array lengths. Values outside the range are shown as digits.
    static const char* const rowStatus[] = {"", "active", "notInService", "notReady", "createAndGo",
                                            "createAndWait", "destroy"};
    static const char* const entryStatus[] = {"", "valid", "createRequest", "underCreation", "invalid"};
    if (m_statusKind == ROW_STATUS && s >= 1 && s <= 6)
        return rowStatus[s];
    if (m_statusKind == ENTRY_STATUS && s >= 1 && s <= 4)
        return entryStatus[s];
    return std::to_string(s);
}

// key=value tokens into column values; false with the message printed
bool Configurator::ParseValues(const CommandCall& call, size_t from, std::vector<std::pair<int, Value>>* values,
                 std::map<std::string, KeyValue>* pseudo, const std::set<std::string>& pseudoKeys)
{
    // Parsing stops at the first bad argument, and values and pseudo may then be partly filled.
    // Callers pass local containers and drop them on false, so a bad line changes no pending state
    // and sends no request.
    for (size_t i = from; i < call.ArgCount(); ++i) {
        KeyValue kv;
        if (!ParseKeyValue(call.Arg(i), &kv)) {
            // Argument positions start at 0 in the code but are reported from 1.
            ConsolePrint("Error: argument %zu of %s is not key=value\n", i + 1, m_name.c_str());
            return false;
        }
        // Pseudo keys are taken before column keywords, so a column with the same keyword cannot
        // be reached in that command. If such a key is repeated, the last one wins.
        if (pseudoKeys.count(kv.key)) {
            (*pseudo)[kv.key] = kv;
            continue;
        }
        auto it = m_keywords.find(kv.key);
        if (it == m_keywords.end()) {
            ConsolePrint("Error: %s has no keyword \"%s\" (try \"%s help\")\n", m_name.c_str(),
                         kv.key.size() > 64 ? "..." : kv.key.c_str(), m_name.c_str());
            return false;
        }
        // The pointer is used without a check, which relies on m_keywords naming only columns that
        // are present in m_columns.
        Column* c = FindColumn(it->second);
        Value v;
        std::string error;
        if (!Convert(*c, kv, &v, &error)) {
            ConsolePrint("Error: %s %s: %s\n", m_name.c_str(), c->keyword.c_str(), error.c_str());
            return false;
        }
        // Values are stored by column number, so a keyword and its alias on the same line end up
        // as one value, the later one.
        Merge(values, {c->col, v});
    }
    return true;
}

// Yields the owner as raw bytes. The hex form allows owners that cannot be typed as text; plain
// text is taken as it is and cannot fail.
bool Configurator::OwnerText(const KeyValue& kv, std::string* owner)
{
    if (!kv.hex) {
        *owner = kv.text;
        return true;
    }
    if (ConsoleParseHex(kv.text, owner))
        return true;
    ConsolePrint("Error: %s owner: bad hex value\n", m_name.c_str());
    return false;
}

// a later value of the same column replaces the earlier one
void Configurator::Merge(std::vector<std::pair<int, Value>>* values, const std::pair<int, Value>& item)
{
    // A replaced value keeps its old position: columns 2 and 3 followed by a new value for 2 stay
    // in the order 2, 3. Error indexes are mapped back through this order, so the list must not be
    // reordered between a request and its error message.
    for (auto& p : *values) {
        if (p.first == item.first) {
            p.second = item.second;
            return;
        }
    }
    values->push_back(item);
}

// Falls back to the column number, since a value can belong to a column without a registered
// keyword, such as the owner column that RowCommand adds.
std::string Configurator::KeywordOf(int column)
{
    Column* c = FindColumn(column);
    return c ? c->keyword : std::to_string(column);
}

// The same key=value line acts differently by form: a table collects the values for the next
// create, scalars are written at once, and a child table refuses it.
bool Configurator::SetPendingOrScalars(const CommandCall& call, size_t from)
{
    if (m_form == Form::Child) {
        ConsolePrint("Error: rows of %s are entered with \"%s store key=value ...\"\n", m_name.c_str(),
                     m_name.c_str());
        return false;
    }
    std::vector<std::pair<int, Value>> values;
    std::map<std::string, KeyValue> pseudo;
    if (!ParseValues(call, from, &values, &pseudo, {}))
        return false;
    if (m_form == Form::Table) {
        // The limit is checked before merging and counts replacements as new values: 1020 pending
        // and 5 entered is refused even if the columns are the same. A refused line leaves
        // m_pending as it was.
        if (m_pending.size() + values.size() > 1024) {
            ConsolePrint("Error: too many values entered for %s\n", m_name.c_str());
            return false;
        }
        for (auto& item : values)
            Merge(&m_pending, item);
        return true;
    }
    // scalars: each keyword is its own request, so one refused value
    // leaves the others set
    bool ok = true;
    for (auto& [col, v] : values) {
        int err = 0;
        int status = SetValues({{col, v}}, Index(), &err);
        if (status != KX_ERR_NOERROR) {
            ConsolePrint("Error: %s %s: %s (%d)\n", m_name.c_str(), KeywordOf(col).c_str(),
                         ConsoleErrorName(status), status);
            ok = false;
        }
    }
    return ok;
}

// Queues one child row on the parent. No request is sent here; the values reach the agent when the
// parent's create runs CreateChildren.
bool Configurator::Store(const CommandCall& call, size_t from)
{
    bool attached = false;
    // Having a parent pointer is not enough. CreateChildren walks the parent's m_children, so rows
    // of a table that is not in that list would be queued and then never written.
    if (m_form == Form::Child && m_parent)
        for (auto& [child, col] : m_parent->m_children)
            attached = attached || child == this;
    if (!attached) {
        ConsolePrint("Error: %s is not a child table of a configurator\n", m_name.c_str());
        return false;
    }
    PendingChild pc;
    pc.child = this;
    std::map<std::string, KeyValue> pseudo;
    if (!ParseValues(call, from, &pc.values, &pseudo, {"index"}))
        return false;
    // The index here is only the part after the parent's index, which is not known yet. Without
    // one, hasIndex stays false and CreateChildren numbers the row.
    if (pseudo.count("index")) {
        if (!ParseIndex(pseudo["index"].text, &pc.index)) {
            ConsolePrint("Error: %s store: index is numbers separated by dots\n", m_name.c_str());
            return false;
        }
        pc.hasIndex = true;
    }
    if (m_parent->m_pendingChildren.size() >= kMaxPendingChildren) {
        ConsolePrint("Error: too many child rows entered\n");
        return false;
    }
    m_parent->m_pendingChildren.push_back(std::move(pc));
    return true;
}

// Builds a row in stages: create it without activating, set owner, columns and child rows, then
// activate. Any failure after the first stage destroys the row, so a create that reports an error
// is not meant to leave a half-filled row.
bool Configurator::Create(const CommandCall& call, size_t from)
{
    if (m_form != Form::Table) {
        ConsolePrint("Error: %s has no rows to create\n", m_name.c_str());
        return false;
    }
    // Copies are taken because ResetPending empties the originals. A typing error further down
    // therefore also means entering the pending values and child rows again.
    std::vector<std::pair<int, Value>> values = m_pending;
    std::vector<PendingChild> children = m_pendingChildren;
    // What was entered is used once, whether the row comes or not.
    ResetPending();
    std::map<std::string, KeyValue> pseudo;
    std::vector<std::pair<int, Value>> lineValues;
    if (!ParseValues(call, from, &lineValues, &pseudo, {"index", "owner", "status", "authority"}))
        return false;
    // A saved row a requester made names that requester again, so the module
    // keeps applying it with no more than the requester's rights. Naming
    // only narrows: a line can never claim more than its runner has.
    Authority rights;
    if (pseudo.count("authority") && !AuthorityParse(pseudo["authority"].text, &rights)) {
        ConsolePrint("Error: authority: not a form the agent writes\n");
        return false;
    }
    // The scope object lives until the function returns, so it spans every request below,
    // including the Destroy on failure. It has to stay ahead of RowExists and NextFreeIndex, which
    // already query the agent.
    AuthorityScope scope(rights, false);
    // Values on the create line override those entered earlier for the same column.
    for (auto& item : lineValues)
        Merge(&values, item);
    bool activate = true;
    if (pseudo.count("status")) {
        const std::string& s = pseudo["status"].text;
        if (s == "inactive")
            activate = false;
        else if (s != "active") {
            ConsolePrint("Error: status is active or inactive\n");
            return false;
        }
    }
    Index idx;
    if (pseudo.count("index")) {
        if (!ParseIndex(pseudo["index"].text, &idx)) {
            ConsolePrint("Error: index is numbers separated by dots\n");
            return false;
        }
        // An explicit index must be new, so create never turns into a change of an existing row.
        if (RowExists(idx)) {
            ConsolePrint("Error: %s row %s exists\n", m_name.c_str(), IndexText(idx).c_str());
            return false;
        }
    } else {
        idx = NextFreeIndex();
    }
    // an owner given on the line is kept as it is, even empty
    std::string owner;
    if (pseudo.count("owner")) {
        if (!OwnerText(pseudo["owner"], &owner))
            return false;
    } else {
        // Without an owner on the line, the row belongs to the owner currently pushed on the
        // console, or to "console" when there is none.
        owner = KXConsoleGetOwner();
        if (owner.empty())
            owner = "console";
    }

    std::string failure;
    // createAndWait keeps the row out of service while its columns arrive in separate requests.
    // EntryStatus tables use createRequest for the same step.
    int status = SetOne(m_statusCol, idx, m_statusKind == ROW_STATUS ? kCreateAndWait : kCreateRequest);
    if (status != KX_ERR_NOERROR) {
        ConsolePrint("Error: %s row %s could not be created: %s (%d)\n", m_name.c_str(), IndexText(idx).c_str(),
                     ConsoleErrorName(status), status);
        return false;
    }
    // The owner goes in its own request ahead of the columns. From here on the first failure text
    // is kept, and each later stage is skipped once it is set.
    if (m_ownerCol > 0 && (status = SetOwner(idx, owner)) != KX_ERR_NOERROR)
        failure = "owner: " + std::string(ConsoleErrorName(status));
    int errIndex = 0;
    if (failure.empty() && !values.empty() &&
        (status = SetValues(values, idx, &errIndex)) != KX_ERR_NOERROR) {
        // errIndex counts bindings from 1, so 2 names values[1]. Zero or a number past the end
        // points to no value and is shown as "?".
        std::string kw = errIndex >= 1 && size_t(errIndex) <= values.size() ? KeywordOf(values[errIndex - 1].first)
                                                                              : std::string("?");
        failure = kw + ": " + ConsoleErrorName(status);
    }
    // Child rows come after the parent's own columns and before activation, so the row is complete
    // when it goes active.
    if (failure.empty())
        failure = CreateChildren(idx, children);
    if (failure.empty() && activate && (status = SetOne(m_statusCol, idx, kActive)) != KX_ERR_NOERROR)
        failure = std::string("activation: ") + ConsoleErrorName(status);
    if (!failure.empty()) {
        Destroy(idx);
        ConsolePrint("Error: %s row %s not created (%s)\n", m_name.c_str(), IndexText(idx).c_str(),
                     failure.c_str());
        return false;
    }
    // The record is kept under the pushed owner, not the owner written to the row, which may
    // differ when the line names one. Without a pushed owner nothing is recorded.
    std::string current = KXConsoleGetOwner();
    if (!current.empty())
        R().applied[current].emplace_back(m_name, idx);
    // The new index is left in the console variable "?", so later commands can refer to a row
    // whose number was chosen automatically.
    ConsoleSetVar("?", IndexText(idx));
    ConsolePrint("%s row %s created\n", m_name.c_str(), IndexText(idx).c_str());
    return true;
}

// Writes the queued rows grouped by child table, in the order the tables were attached, and within
// a table in the order entered. Returns an empty string on success, otherwise the text of the
// first failure; undoing earlier writes is left to Create, which destroys the parent row.
std::string Configurator::CreateChildren(const Index& idx, const std::vector<PendingChild>& children)
{
    for (auto& [child, countCol] : m_children) {
        std::vector<const PendingChild*> rows;
        for (const PendingChild& pc : children)
            if (pc.child == child)
                rows.push_back(&pc);
        if (rows.empty())
            continue;
        // The count is written before any child values, so the parent row already holds the number
        // of children when their columns are set. kMaxPendingChildren keeps it well inside
        // int32_t.
        if (countCol > 0) {
            int status = SetOne(countCol, idx, int32_t(rows.size()));
            if (status != KX_ERR_NOERROR)
                return child->m_name + " count: " + ConsoleErrorName(status);
        }
        uint32_t k = 0;
        for (const PendingChild* pc : rows) {
            // Rows without an index continue from the last single-number one: none, index=5, none
            // become 1, 5, 6. An index with several parts leaves the counter alone.
            Index sub = pc->hasIndex ? pc->index : Index{++k};
            if (pc->hasIndex && sub.size() == 1)
                k = sub[0];
            // The child's full index is the parent's followed by its own part: parent {4} and
            // child {2} give {4, 2}.
            Index full = idx;
            full.insert(full.end(), sub.begin(), sub.end());
            // A row stored without values sends no request, but it has already been included in
            // the count and has used up a number.
            if (pc->values.empty())
                continue;
            int errIndex = 0;
            int status = child->SetValues(pc->values, full, &errIndex);
            if (status != KX_ERR_NOERROR) {
                std::string kw = errIndex >= 1 && size_t(errIndex) <= pc->values.size()
                                     ? child->KeywordOf(pc->values[errIndex - 1].first)
                                     : std::string("?");
                return child->m_name + " " + IndexText(sub) + " " + kw + ": " + ConsoleErrorName(status);
            }
        }
    }
    return std::string();
}

// Handles a line that starts with an index: show, a status change, or new column values. The row
// must exist in each case, so this path does not create table rows by accident.
bool Configurator::RowCommand(const CommandCall& call)
{
    Index idx;
    if (!ParseIndex(call.Arg(0).Text(), &idx)) {
        ConsolePrint("Error: %s: the index is numbers separated by dots\n", m_name.c_str());
        return false;
    }
    if (!RowExists(idx)) {
        ConsolePrint("Error: %s has no row %s\n", m_name.c_str(), IndexText(idx).c_str());
        return false;
    }
    std::string verb = call.ArgCount() >= 2 && call.Arg(1).IsWord() ? call.Arg(1).Text() : "";
    if (call.ArgCount() == 1 || (verb == "show" && call.ArgCount() == 2)) {
        ShowRow(idx);
        return true;
    }
    // Status verbs apply only to tables and only with nothing after them. Otherwise the arguments
    // go on to the key=value parser.
    if (m_form == Form::Table && call.ArgCount() == 2 &&
        (verb == "activate" || verb == "deactivate" || verb == "delete" || verb == "destroy")) {
        int status;
        if (verb == "activate") {
            status = SetOne(m_statusCol, idx, kActive);
        } else if (verb == "deactivate") {
            // EntryStatus has no counterpart to notInService, so such a row can only be valid or
            // be removed.
            if (m_statusKind != ROW_STATUS) {
                ConsolePrint("Error: rows of %s cannot be deactivated, only deleted\n", m_name.c_str());
                return false;
            }
            status = SetOne(m_statusCol, idx, kNotInService);
        } else {
            status = Destroy(idx);
        }
        if (status != KX_ERR_NOERROR) {
            ConsolePrint("Error: %s row %s %s: %s (%d)\n", m_name.c_str(), IndexText(idx).c_str(), verb.c_str(),
                         ConsoleErrorName(status), status);
            return false;
        }
        return true;
    }
    std::vector<std::pair<int, Value>> values;
    std::map<std::string, KeyValue> pseudo;
    if (!ParseValues(call, 1, &values, &pseudo, {"owner"}))
        return false;
    if (pseudo.count("owner") && m_ownerCol > 0) {
        Value v;
        KX_VARBIND_T vb;
        std::string o;
        if (!OwnerText(pseudo["owner"], &o))
            return false;
        KXVarBindInit(&vb);
        // The binding is used just to build an octet string from the owner bytes, which may
        // include zeros, hence the explicit length. The value is copied into v before the binding
        // is freed.
        KXVarBindSetOctets(&vb, KX_ASN_OCTETSTRING, o.data(), int(o.size()));
        KXAsnValueCopy(&v.v(), &vb.value);
        KXVarBindFree(&vb);
        // The owner joins the other columns in one request and is placed last, so errIndex still
        // maps onto values.
        values.emplace_back(m_ownerCol, v);
    }
    if (values.empty())
        return true;
    int errIndex = 0;
    int status = SetValues(values, idx, &errIndex);
    // An active row may refuse changes; take it out of service for them.
    if (status != KX_ERR_NOERROR && m_form == Form::Table && m_statusKind == ROW_STATUS &&
        StatusOf(idx) == kActive && SetOne(m_statusCol, idx, kNotInService) == KX_ERR_NOERROR) {
        // The whole set is sent again, and errIndex is overwritten, so a later message names the
        // value refused in this second attempt.
        status = SetValues(values, idx, &errIndex);
        // The row is activated again whether or not the retry worked, so a refused change does not
        // leave it out of service. If both steps fail, the refused value is what gets reported.
        int again = SetOne(m_statusCol, idx, kActive);
        if (status == KX_ERR_NOERROR && again != KX_ERR_NOERROR) {
            ConsolePrint("Error: %s row %s changed but not active again: %s (%d)\n", m_name.c_str(),
                         IndexText(idx).c_str(), ConsoleErrorName(again), again);
            return false;
        }
    }
    if (status != KX_ERR_NOERROR) {
        std::string kw = errIndex >= 1 && size_t(errIndex) <= values.size() ? KeywordOf(values[errIndex - 1].first)
                                                                              : std::string("?");
        ConsolePrint("Error: %s row %s %s: %s (%d)\n", m_name.c_str(), IndexText(idx).c_str(), kw.c_str(),
                     ConsoleErrorName(status), status);
        return false;
    }
    return true;
}

// Prints one row on one line in key=value form. Cells that cannot be read or have no console form
// are left out, so a missing keyword does not mean an empty value. Columns are read with the
// ordinary Get, not the save-only path, so stored passwords are not shown.
void Configurator::ShowRow(const Index& idx)
{
    std::string line = m_name + " " + IndexText(idx);
    if (m_form == Form::Table) {
        line += " status=" + StatusText(StatusOf(idx));
        Value owner;
        if (m_ownerCol > 0 && Get(m_ownerCol, idx, &owner) && owner.v().type == KX_ASN_OCTETSTRING)
            line += " owner=" + ConsoleQuote(Bytes(owner.v()));
    }
    for (const Column& c : m_columns) {
        Value v;
        if (!Get(c.col, idx, &v))
            continue;
        std::string text = SavedText(c, v.v());
        if (!text.empty())
            line += ' ' + c.keyword + '=' + text;
    }
    ConsolePrint("%s\n", line.c_str());
}

bool Configurator::List()
{
    if (m_form == Form::Scalars) {
        std::string line = m_name;
        for (const Column& c : m_columns) {
            Value v;
            if (Get(c.col, Index(), &v)) {
                std::string text = SavedText(c, v.v());
                if (!text.empty())
                    line += ' ' + c.keyword + '=' + text;
            }
        }
        ConsolePrint("%s\n", line.c_str());
        return true;
    }
    // For a child table the walk has no prefix, so the rows of all parents are listed with their
    // full indexes.
    for (const Index& idx : Rows())
        ShowRow(idx);
    return true;
}

bool Configurator::Help()
{
    ConsolePrint("%s: %s\n", m_name.c_str(), m_descr.c_str());
    for (const Column& c : m_columns) {
        std::string aliases;
        // m_keywords holds main keywords and aliases alike, so the aliases of a column are the
        // entries that map to it under another name. Two of them print as " (also a, b)".
        for (auto& [kw, col] : m_keywords)
            if (col == c.col && kw != c.keyword)
                aliases += (aliases.empty() ? " (also " : ", ") + kw;
        if (!aliases.empty())
            aliases += ")";
        ConsolePrint("  %-20s %s%s\n", c.keyword.c_str(), c.descr.c_str(), aliases.c_str());
        if (!c.labels.empty()) {
            std::string labels;
            // Each label is followed by its number, as in name(1). Only labels from this list are
            // shown; those in second are accepted on reading but not offered here.
            for (auto& [v, l] : c.labels)
                labels += (labels.empty() ? "" : ", ") + l + "(" + std::to_string(v) + ")";
            ConsolePrint("  %-20s values: %s\n", "", labels.c_str());
        }
    }
    for (auto& [child, col] : m_children)
        ConsolePrint("  child rows: %s store key=value ...\n", child->m_name.c_str());
    return true;
}

}  // namespace cfg
}  // namespace corvel
