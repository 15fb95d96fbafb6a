// Write authority: whom a SET acts for, carried from a wire request into the
// work it starts (configuration files it applies, rows saved and replayed
// later), so that work writes nothing its requester could not write with a
// request of its own.
#include "agent/engine.h"
#include "snmp/user_store.h"

#include <kx/kx.h>

#include <wexel/vacm.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace corvel {
namespace {

struct Frame {
    Authority authority;   // already narrowed by the frames below
    bool enforce = false;
};

// A deque: requests hold pointers into frames below the ones pushed later.
std::deque<Frame>& Stack()
{
    static auto* s = new std::deque<Frame>();
    return *s;
}

// Names and contexts are any octets: hex keeps the text one plain word.
bool Unhex(const std::string& text, std::string* out)
{
    if (text.empty()) {
        out->clear();
        return true;
    }
    return V3FromHex(text, out);
}

Principal Nobody()
{
    return Principal{};
}

bool UsmMayWrite(const Principal& p, const KX_OBJID_T& oid)
{
    std::string view;
    if (vacm::ResolveView(3, p.name, p.level, p.context, vacm::VIEW_WRITE, &view) != vacm::ACCESS_ALLOWED)
        return false;
    return vacm::VACMGetMibViewGroup()->Check(view, oid.ids, oid.len) == vacm::VIEW_INCLUDED;
}

}  // namespace

// The SNMPv3 configuration (targets, notifications, proxies, users, access
// control) is never writable with a community: a write community must not
// be able to give itself SNMPv3 rights.
bool V3Configuration(const KX_OBJID_T& oid)
{
    static const uint32_t kBase[] = {1, 3, 6, 1, 6, 3};
    return oid.len >= 7 && memcmp(oid.ids, kBase, sizeof kBase) == 0 && oid.ids[6] >= 12 && oid.ids[6] <= 16;
}

std::string AuthorityText(const Authority& a)
{
    std::string out;
    for (const Principal& p : a) {
        if (!out.empty())
            out += ',';
        if (p.model == Principal::Community)
            out += "community";
        else if (p.model == Principal::Usm)
            out += "usm:" + std::to_string(p.level) + ":" + V3Hex(p.name) + ":" + V3Hex(p.context);
        else
            out += "nobody";
    }
    return out;
}

bool AuthorityParse(const std::string& text, Authority* out)
{
    Authority a;
    size_t pos = 0;
    bool ok = true;
    while (ok && pos < text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(pos, end - pos);
        pos = end + 1;
        Principal p;
        if (item == "community") {
            p.model = Principal::Community;
        } else if (item.compare(0, 4, "usm:") == 0 && item.size() >= 8 && item[4] >= '1' && item[4] <= '3' &&
                   item[5] == ':') {
            const size_t colon = item.find(':', 6);
            ok = colon != std::string::npos && Unhex(item.substr(6, colon - 6), &p.name) &&
                 Unhex(item.substr(colon + 1), &p.context);
            p.model = Principal::Usm;
            p.level = item[4] - '0';
        } else if (item != "nobody") {
            ok = false;
        }
        if (ok)
            AuthorityNarrow(&a, Authority{p});
    }
    if (!ok)
        a = Authority{Nobody()};
    *out = a;
    return ok;
}

std::string AuthorityDescribe(const Authority& a)
{
    std::string out;
    for (const Principal& p : a) {
        if (!out.empty())
            out += " and ";
        if (p.model == Principal::Community)
            out += "community requests";
        else if (p.model == Principal::Usm)
            out += "USM user \"" + p.name + "\"";
        else
            out += "no requester";
    }
    return out.empty() ? std::string("the console") : out;
}

void AuthorityNarrow(Authority* a, const Authority& b)
{
    for (const Principal& p : b) {
        bool known = false;
        for (const Principal& q : *a)
            known = known || q == p;
        if (!known)
            a->push_back(p);
    }
    if (a->size() > kMaxPrincipals)
        *a = Authority{Nobody()};
}

bool AuthorityAllows(const Authority& a, const KX_OBJID_T& oid)
{
    for (const Principal& p : a) {
        bool ok = p.model == Principal::Community ? !V3Configuration(oid)
                  : p.model == Principal::Usm     ? UsmMayWrite(p, oid)
                                                  : false;
        if (!ok)
            return false;
    }
    return true;
}

AuthorityScope::AuthorityScope(const Authority& a, bool enforce)
{
    DispatchGuard g(DispatchMutex());
    Frame f{CurrentAuthority(), enforce || EnforcedAuthority() != nullptr};
    AuthorityNarrow(&f.authority, a);
    Stack().push_back(std::move(f));
}

AuthorityScope::~AuthorityScope()
{
    DispatchGuard g(DispatchMutex());
    Stack().pop_back();
}

Authority CurrentAuthority()
{
    DispatchGuard g(DispatchMutex());
    return Stack().empty() ? Authority() : Stack().back().authority;
}

const Authority* EnforcedAuthority()
{
    DispatchGuard g(DispatchMutex());
    auto& s = Stack();
    if (s.empty() || !s.back().enforce || s.back().authority.empty())
        return nullptr;
    return &s.back().authority;
}

}  // namespace corvel

using namespace corvel;

extern "C" const char* KXGetRequestAuthority(void)
{
    DispatchGuard g(DispatchMutex());
    thread_local std::string text;
    text = AuthorityText(CurrentAuthority());
    return text.c_str();
}

namespace {

// Scopes modules pushed, innermost last. Each push holds the dispatch lock
// until its pop, so no other thread routes a request inside a module's
// scope, and the scopes of one thread nest.
std::vector<std::unique_ptr<AuthorityScope>>& Pushed()
{
    static auto* v = new std::vector<std::unique_ptr<AuthorityScope>>();
    return *v;
}

}  // namespace

extern "C" int KXAuthorityPush(const char* text)
{
    DispatchMutex().lock();
    Authority a;
    const bool ok = !text || !*text || AuthorityParse(text, &a);
    if (!ok)
        KXLog(2, "Unreadable rights \"%s\": the work runs with none", text);
    Pushed().push_back(std::make_unique<AuthorityScope>(a, true));
    return ok ? 1 : 0;
}

extern "C" void KXAuthorityPop(void)
{
    {
        DispatchGuard g(DispatchMutex());
        if (Pushed().empty()) {
            KXLog(2, "KXAuthorityPop without a KXAuthorityPush; ignored");
            return;
        }
        Pushed().pop_back();
    }
    DispatchMutex().unlock();
}

extern "C" const char* KXAuthorityJoin(const char* a, const char* b)
{
    thread_local std::string text;
    Authority joined, other;
    if (!AuthorityParse(a ? a : "", &joined) || !AuthorityParse(b ? b : "", &other))
        joined = Authority{Principal{}};
    else
        AuthorityNarrow(&joined, other);
    text = AuthorityText(joined);
    return text.c_str();
}
