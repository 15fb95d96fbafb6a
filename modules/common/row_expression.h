// The regular expression a control row holds: its text as set and its
// compiled form, replaced only when the new text compiles. Header only and
// free of the module namespace, like asn_text.h.
#pragma once

#include <mav/mav.h>

#include <string>

namespace asntext {

// The expression may match anywhere in s; no expression matches nothing.
inline bool MatchAnywhere(const MAV* expr, const std::string& s)
{
    return expr && mavMatch(expr, s.data(), static_cast<int>(s.size()), 6, nullptr, nullptr) != 0;
}

class CRowExpression {
public:
    CRowExpression() : m_compiled(mavCompile("", 0, 1)) {}
    ~CRowExpression() { mavFree(m_compiled); }
    CRowExpression(const CRowExpression&) = delete;
    CRowExpression& operator=(const CRowExpression&) = delete;

    // False, the expression left as it was, when text does not compile.
    bool Assign(const std::string& text)
    {
        MAV* compiled = mavCompile(text.data(), static_cast<int>(text.size()), 1);
        if (!compiled)
            return false;
        mavFree(m_compiled);
        m_compiled = compiled;
        m_text = text;
        return true;
    }
    const std::string& Text() const { return m_text; }
    const MAV* Compiled() const { return m_compiled; }
    bool Matches(const std::string& s) const { return MatchAnywhere(m_compiled, s); }

private:
    std::string m_text;
    MAV* m_compiled = nullptr;
};

}  // namespace asntext
