// sarn::CFileString: a path, as text, with the path operations the agent
// needs. Constructing or assigning never normalises the text.
#ifndef SARN_FILESTRING_H
#define SARN_FILESTRING_H

#include "sarn/string.h"

namespace sarn {

class CFileString : public CString {
public:
    static constexpr char SEP = '/';
    static constexpr char UNIXSEP = '/';
    static constexpr char WINSEP = '\\';

    CFileString() = default;
    CFileString(const char* s) : CString(s) {}
    CFileString(const char* s, unsigned n) : CString(s, n) {}
    CFileString(const wchar_t* w) : CString(w) {}
    CFileString(const wchar_t* w, unsigned n) : CString(w, n) {}
    CFileString(const std::string& s) : CString(s) {}
    CFileString(const CString& s) : CString(s) {}
    CFileString(const CFileString&) = default;
    CFileString(CFileString&&) noexcept = default;

    CFileString& operator=(const char* s) { CString::operator=(s); return *this; }
    CFileString& operator=(const wchar_t* w) { CString::operator=(w); return *this; }
    CFileString& operator=(const std::string& s) { CString::operator=(s); return *this; }
    CFileString& operator=(const CString& s) { CString::operator=(s); return *this; }
    CFileString& operator=(const CFileString& s) { CString::operator=(s); return *this; }
    CFileString& operator=(CFileString&& s) noexcept { CString::operator=(std::move(s)); return *this; }

    bool IsAbsolute() const { return !empty() && front() == SEP; }
    bool IsRoot() const { return size() == 1 && front() == SEP; }
    bool IsUNC() const { return false; }

    void AppendSep();
    void PrefixSep();
    void PrefixDblSep();
    void FixSep();
    // Drops the last separator and what follows; false when there is none.
    bool GoUp();

    CFileString GetDirectory() const;   // text before the last SEP
    CFileString GetFileName() const;    // text behind the last SEP
    CString GetExtension() const;       // text behind the last '.' anywhere
    CFileString GetHost() const;        // "//host/..." -> host

    // Joins rel to this path: an absolute rel replaces the path, leading
    // ".." components climb out of it, one leading "./" is dropped. Climbing
    // above the root of an absolute path fails and leaves the path as it was.
    // For names that come from outside (a manager, the console) use
    // AppendConfined instead.
    bool Append(CFileString rel);

    // Joins a name taken from outside so that the result stays inside this
    // path: refuses (false, path unchanged) an empty or absolute name, a
    // name with a NUL byte and any ".." component. The name is appended
    // as it stands, behind exactly one separator.
    bool AppendConfined(const CFileString& name);
    // The test AppendConfined makes.
    static bool IsConfinedName(const CString& name);

    // The directory of the running program named name: for an absolute
    // name its directory without trailing SEP; otherwise the directory of
    // its real path, with trailing SEP.
    bool CalcProcessPath(const CFileString& name);
    bool GetProcessPathFromName(const CFileString& name);
};

} // namespace sarn

#endif
