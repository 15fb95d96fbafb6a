// Configurator saving: scalar groups and table rows as console lines.
#include "console/configurator.h"

namespace corvel {
namespace cfg {

// Looks through the applied rows of every owner, so a row counts as applied whichever owner
// recorded it. Both the configurator's name and the whole index have to match.
bool Configurator::AppliedRow(const Index& idx) const
{
    for (auto& [owner, rows] : R().applied)
        for (auto& [name, i] : rows)
            if (name == m_name && i == idx)
                return true;
    return false;
}

void Configurator::SaveScalars(FILE* out)
{
    fprintf(out, "# configurator %s\n", m_name.c_str());
    for (const Column& c : m_columns) {
        if (!c.saved || !Writable(c))
            continue;
        std::string text = SaveText(c, Index());
        if (!text.empty())
            fprintf(out, "%s %s=%s\n", m_name.c_str(), c.keyword.c_str(), text.c_str());
    }
}

void Configurator::SaveTable(FILE* out)
{
    Registry& r = R();
    // While the registry's own save writes to this stream, active rows go out as inactive and
    // their activate lines collect in r.activations, to be written later. For another stream an
    // active row is created without a status and nothing is collected.
    bool defer = r.saving == out;
    fprintf(out, "# configurator %s\n", m_name.c_str());
    for (const Index& idx : Rows()) {
        // a row an applied file made comes back when its file is applied again
        if (AppliedRow(idx))
            continue;
        int status = StatusOf(idx);
        bool active = status == kActive;
        fprintf(out, "%s reset\n", m_name.c_str());
        for (auto& [child, countCol] : m_children) {
            std::vector<Index> rows = child->Rows(idx);
            for (const Index& full : rows) {
                // The child's index starts with the parent's, and the store line carries only what
                // follows it: parent 3 with child row 3.7 gives index=7.
                Index sub(full.begin() + long(idx.size()), full.end());
                fprintf(out, "%s store index=%s%s\n", child->m_name.c_str(), IndexText(sub).c_str(),
                        child->SavedColumns(full).c_str());
            }
        }
        std::string line = m_name + " create index=" + IndexText(idx);
        Value owner;
        if (m_ownerCol > 0 && Get(m_ownerCol, idx, &owner) && owner.v().type == KX_ASN_OCTETSTRING) {
            std::string o = Bytes(owner.v());
            line += " owner=" + (ConsoleIsCleanText(o) ? ConsoleQuote(o) : "x\"" + ConsoleHex(o) + "\"");
        }
        auto rights = r.rowAuthority.find(m_name);
        if (rights != r.rowAuthority.end() && rights->second.count(idx))
            line += " authority=" + ConsoleQuote(rights->second[idx]);
        // A row that was inactive is marked so in both modes, but only one that was active gets an
        // activate line below.
        if (defer || !active)
            line += " status=inactive";
        line += SavedColumns(idx);
        fprintf(out, "%s\n", line.c_str());
        if (defer && active)
            r.activations += m_name + " " + IndexText(idx) + " activate\n";
    }
}

}  // namespace cfg
}  // namespace corvel
