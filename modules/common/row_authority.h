// The requesters a manager's row keeps: work the row does later on its own
// (a SET of a chain, a console line) runs with no more rights than every
// requester that made or changed it had, also after a restart. Header only,
// for rows indexed by one sub-identifier.
#pragma once

#include <kx/configurator.h>
#include <kx/kx.h>

#include <cstdint>
#include <string>

namespace rowauthority {

// Adds the requester of the SET being served to *authority (texts of
// KXGetRequestAuthority joined) and saves the row with it. True when it
// changed; the console adds no bound, a failed request only narrows.
inline bool NoteRequester(const char* configurator, uint32_t index, std::string* authority)
{
    const std::string joined = KXAuthorityJoin(authority->c_str(), KXGetRequestAuthority());
    if (joined == *authority)
        return false;
    *authority = joined;
    tessaro::IConfigurator::SetRowAuthority(configurator, &index, 1, joined.c_str());
    return true;
}

// Work a row does on its own, in this scope, has the rights of its
// requesters (the module's own are not added).
class Scope {
public:
    explicit Scope(const std::string& authority) { KXAuthorityPush(authority.c_str()); }
    ~Scope() { KXAuthorityPop(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

// A row gone: a later row of its index starts with no requester.
inline void Forget(const char* configurator, uint32_t index)
{
    tessaro::IConfigurator::SetRowAuthority(configurator, &index, 1, "");
}

}  // namespace rowauthority
