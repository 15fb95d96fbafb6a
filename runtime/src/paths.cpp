/*
 * Edits and splits file paths held in a string, with SEP between components. The work is done on
 * the text alone, apart from GetProcessPathFromName, which has the file system resolve the name.
 * Append resolves leading parent steps against the base, while AppendConfined has IsConfinedName
 * refuse them and then joins the name as it stands.
 */
#include "sarn/filestring.h"

#include <climits>
#include <cstdlib>
#include <memory>

namespace sarn {

void CFileString::AppendSep()
{
    if (empty() || back() != SEP)
        push_back(SEP);
}

void CFileString::PrefixSep()
{
    if (empty() || front() != SEP)
        insert(begin(), SEP);
}

void CFileString::PrefixDblSep()
{
    if (size() >= 2 && (*this)[0] == SEP && (*this)[1] == SEP)
        return;
    if (!empty() && front() == SEP)
        insert(begin(), SEP);
    else
        insert(0, 2, SEP);
}

void CFileString::FixSep()
{
    for (char& c : *this)
        if (c == WINSEP)
            c = SEP;
}

// Cuts the last separator and what follows it, so /a becomes empty. A path with no separator is
// left alone and gives false.
bool CFileString::GoUp()
{
    size_t p = rfind(SEP);
    if (p == npos)
        return false;
    erase(p);
    return true;
}

CFileString CFileString::GetDirectory() const
{
    size_t p = rfind(SEP);
    if (p == npos)
        return CFileString();
    return CFileString(substr(0, p));
}

CFileString CFileString::GetFileName() const
{
    size_t p = rfind(SEP);
    if (p == npos)
        return *this;
    return CFileString(substr(p + 1));
}

CString CFileString::GetExtension() const
{
    size_t p = rfind('.');
    if (p == npos)
        return CString();
    return CString(substr(p + 1));
}

CFileString CFileString::GetHost() const
{
    if (size() < 2 || (*this)[0] != SEP || (*this)[1] != SEP)
        return CFileString();
    size_t end = find(SEP, 2);
    return CFileString(substr(2, end == npos ? npos : end - 2));
}

bool CFileString::Append(CFileString rel)
{
    if (rel.empty())
        return true;
    if (rel.IsAbsolute() || empty()) {
        assign(rel);
        return true;
    }
    // Taken before the trimming below, so a refused climb can restore the exact path. The absolute
    // flag must be read here too, as trimming a bare separator leaves an empty string.
    const std::string saved(*this);
    const bool absolute = IsAbsolute();
    while (!empty() && back() == SEP)
        pop_back();
    size_t lead = rel.find_first_not_of(SEP);
    rel.erase(0, lead == npos ? rel.size() : lead);

    // Each pass drops one base component and one parent step: /a/b with ../c becomes /a with c,
    // joined below as /a/c. /a with ../../c meets an empty absolute base on the second pass and is
    // refused.
    while (rel.size() >= 2 && rel[0] == '.' && rel[1] == '.') {
        // The base is at its root when nothing of an absolute base is left
        // (or it is the bare separator); climbing further would silently
        // turn it into a relative path.
        if (IsRoot() || (absolute && empty())) {
            assign(saved);
            return false;
        }
        if (empty()) {
            assign(rel);
            return true;
        }
        size_t cut = rfind(SEP);
        erase(cut == npos ? 0 : cut);
        rel.erase(0, rel.size() > 2 && rel[2] == SEP ? 3 : 2);
    }
    if (rel.size() >= 2 && rel[0] == '.' && rel[1] == SEP)
        rel.erase(0, 2);
    push_back(SEP);
    append(rel);
    return true;
}

// Compares whole components, so a..b passes and a/../b does not. An embedded zero byte is refused
// because C path calls would stop reading there.
bool CFileString::IsConfinedName(const CString& name)
{
    if (name.empty() || name.front() == SEP || name.find('\0') != npos)
        return false;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t end = name.find(SEP, pos);
        if (end == npos)
            end = name.size();
        if (name.compare(pos, end - pos, "..") == 0)
            return false;
        pos = end + 1;
    }
    return true;
}

bool CFileString::AppendConfined(const CFileString& name)
{
    if (!IsConfinedName(name))
        return false;
    // Stops at one character, so a bare separator stays and does not gain a second.
    if (!empty())
        while (size() > 1 && back() == SEP)
            pop_back();
    if (!empty() && back() != SEP)
        push_back(SEP);
    append(name);
    return true;
}

bool CFileString::GetProcessPathFromName(const CFileString& name)
{
    // Given a null buffer, realpath allocates its result with malloc, hence the free deleter.
    std::unique_ptr<char, decltype(&std::free)> real(realpath(name.c_str(), nullptr), &std::free);
    if (!real)
        return false;
    std::string resolved(real.get());
    size_t p = resolved.rfind(SEP);
    // The trailing separator is kept: /opt/x/agent gives /opt/x/.
    assign(p == npos ? std::string() : resolved.substr(0, p + 1));
    return true;
}

bool CFileString::CalcProcessPath(const CFileString& name)
{
    if (name.IsAbsolute()) {
        assign(name.GetDirectory());
        return true;
    }
    return GetProcessPathFromName(name);
}

} // namespace sarn
