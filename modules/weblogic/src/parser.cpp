// The element handlers of the WebLogic document: MBEAN (a bean instance of
// a type), MBEANATTR (one attribute value of the enclosing bean) and ERROR
// (a message of the servlet, written to the agent's log).
#include "weblogic.h"

#include "xml_attr.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace weblogic {

using asntext::Attr;

extern "C" void wl_tag_start_handler(void* user, const char* el, const char** attrs)
{
    auto* st = static_cast<parsestate_t*>(user);
    if (!st || !el)
        return;
    if (std::strcmp(el, "MBEAN") == 0) {
        const char* name = Attr(attrs, "NAME");
        const char* type = Attr(attrs, "TYPE");
        if (!name || !type || !g_beantypetable || !g_beaninsttable)
            return;
        melis::GroupLock l1(*g_beantypetable);
        melis::GroupLock l2(*g_beaninsttable);
        st->type = g_beantypetable->AddName(type, 0);
        st->instance = name;
        st->beanseen = true;
        if (st->type > 0)
            g_beaninsttable->AddName(name, st->type);
    } else if (std::strcmp(el, "MBEANATTR") == 0) {
        if (st->type < 1 || !st->samples || !g_beanattrtable)
            return;
        const char* name = Attr(attrs, "NAME");
        const char* value = Attr(attrs, "VALUE");
        if (!name || !value)
            return;
        int attr;
        {
            melis::GroupLock l(*g_beanattrtable);
            attr = g_beanattrtable->AddName(name, st->type);
        }
        if (attr == 0)
            return;
        // The whole 64-bit value: the INTEGER column shows its low 32 bits,
        // the Counter64 column all of it.
        errno = 0;
        const long long v = std::strtoll(value, nullptr, 10);
        (*st->samples)[{st->type, attr}][st->instance] = static_cast<sample_t>(v);
    } else if (std::strcmp(el, "ERROR") == 0) {
        const char* message = Attr(attrs, "MESSAGE");
        if (!message)
            return;
        const char* level = Attr(attrs, "LEVEL");
        const int lv = level && (std::strcmp(level, "FATAL") == 0 || std::strcmp(level, "WARNING") == 0) ? 2 : 3;
        KXError(lv, L"%s", message);
    }
}

extern "C" void wl_tag_end_handler(void* user, const char* el)
{
    auto* st = static_cast<parsestate_t*>(user);
    if (!st || !el)
        return;
    if (std::strcmp(el, "MBEAN") == 0) {
        st->type = 0;
        st->instance.clear();
    }
}

}  // namespace weblogic
