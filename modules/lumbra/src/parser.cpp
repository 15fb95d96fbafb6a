// The element handlers of the performance document: collections from
// "CpdCollection" (keyed by name) and "Stat" (keyed by the statistics path
// of its Node, Server and Stat names), statistics from the Cpd* elements
// (named by the last "CpdData") and from the *Statistic elements.
#include "lumbra.h"

#include "xml_attr.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lumbra {

namespace {

// Turns XML start and end events into entries of a collections map that the caller supplies
// through ResetParseState. The parse state carries what must survive between events: a stack of
// open collections, the comma-separated statistics path and the last data name. A collection start
// pushes an entry, value elements store into the top of the stack, and the end event pops it.
// ResetParseState has to run before the first event, since the start handler ignores events while
// no map is set.
constexpr size_t kPathMax = 1022;

using asntext::Attr;

int32_t Integer(const char* text)
{
    return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

// Text that does not start with a number reads as 0. Characters after a number are ignored, so
// "12.5ms" gives 12.5.
double Double(const char* text)
{
    double v = 0;
    if (std::sscanf(text, "%lf", &v) != 1)
        return 0;
    return v;
}

// Joins names with commas: Node "n1", Server "s1" and Stat "web" give "n1,s1,web", which then
// serves as the collection's key.
void AppendPath(std::string& path, const char* name)
{
    if (path.size() >= kPathMax + 1)
        return;
    std::string add = path.empty() ? std::string(name) : "," + std::string(name);
    path += add;
    if (path.size() > kPathMax)
        path.resize(kPathMax);
}

void RemoveLast(std::string& path)
{
    const size_t comma = path.rfind(',');
    if (comma == std::string::npos)
        path.clear();
    else
        path.resize(comma);
}

// Overwrites a counter of the same name. Callers must first check that a collection is open,
// because back() on an empty stack is undefined.
void Store(parsestate_t* st, const std::string& name, countertype_t type, int32_t count, double total)
{
    counter_t& c = st->open.back()->counters[name];
    c.type = type;
    c.count = count;
    c.total = total;
}

void OpenCollection(parsestate_t* st, const std::string& key)
{
    // PollOnce uses this flag to tell a performance document from other well-formed XML.
    st->servletfound = true;
    collection_t& c = (*st->collections)[key];   // created empty when new
    // The stack keeps bare pointers into the map, so entries must stay in place until the parse
    // ends.
    st->open.push_back(&c);
}

void CloseCollection(parsestate_t* st)
{
    if (!st->open.empty())
        st->open.pop_back();
}

}  // namespace

// Casting a double outside the int32 range is undefined, so NaN becomes 0 and larger magnitudes
// stick at the limits. Within the range the fraction is cut toward zero: 22.9 gives 22.
int32_t ToInt32(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

void ResetParseState(parsestate_t* st, collections_t* into)
{
    st->collections = into;
    // Pointers left from an earlier parse belong to another map.
    st->open.clear();
    st->statpath.clear();
    st->lastdataname.clear();
    st->servletfound = false;
}

extern "C" void lb_tag_start_handler(void* user, const char* el, const char** attrs)
{
    auto* st = static_cast<parsestate_t*>(user);
    if (!st || !el || !st->collections)
        return;
    if (std::strcmp(el, "HTML") == 0 || std::strcmp(el, "html") == 0)
        return;
    const char* name = Attr(attrs, "name");
    if (!name) {
        // Elements without a name are values that belong to the last CpdData; outside a collection
        // there is nowhere to store them.
        if (st->open.empty())
            return;
        if (std::strcmp(el, "CpdLong") == 0) {
            if (const char* v = Attr(attrs, "value"))
                Store(st, st->lastdataname, CT_COUNT, Integer(v), 0);
        } else if (std::strcmp(el, "CpdLoad") == 0) {
            // Two decimals survive as an integer: a level of 2.5 is stored as 250.
            if (const char* v = Attr(attrs, "currentLevel"))
                Store(st, st->lastdataname, CT_COUNT, ToInt32(Double(v) * 100), 0);
        } else if (std::strcmp(el, "CpdStat") == 0) {
            const char* total = Attr(attrs, "total");
            const char* number = Attr(attrs, "number");
            if (total && number)
                Store(st, st->lastdataname, CT_AVERAGE, Integer(number), Double(total));
        }
        return;
    }
    if (std::strstr(el, "Statistic")) {
        if (st->open.empty())
            return;
        if (std::strcmp(el, "CountStatistic") == 0) {
            if (const char* v = Attr(attrs, "count"))
                Store(st, name, CT_COUNT, Integer(v), 0);
        } else if (std::strcmp(el, "RangeStatistic") == 0 || std::strcmp(el, "BoundedRangeStatistic") == 0) {
            if (const char* v = Attr(attrs, "value"))
                Store(st, name, CT_LEVEL, ToInt32(Double(v) * 100), 0);
        } else if (std::strcmp(el, "TimeStatistic") == 0) {
            // With a count of 1, the average that CLbDataRow::Update computes is the total time
            // itself.
            if (const char* v = Attr(attrs, "totalTime"))
                Store(st, name, CT_AVERAGE, 1, Double(v));
        } else if (std::strcmp(el, "AverageStatistic") == 0) {
            const char* total = Attr(attrs, "total");
            const char* count = Attr(attrs, "count");
            if (total && count)
                Store(st, name, CT_AVERAGE, Integer(count), Double(total));
        }
        return;
    }
    if (std::strcmp(el, "Node") == 0) {
        st->statpath.clear();
        AppendPath(st->statpath, name);
    } else if (std::strcmp(el, "Server") == 0) {
        AppendPath(st->statpath, name);
    } else if (std::strcmp(el, "CpdCollection") == 0) {
        OpenCollection(st, name);
    } else if (std::strcmp(el, "Stat") == 0) {
        AppendPath(st->statpath, name);
        OpenCollection(st, st->statpath);
    } else if (std::strcmp(el, "CpdData") == 0) {
        const char* slash = std::strrchr(name, '/');
        // Only the part after the last slash names the counter: "pool/size" becomes "size".
        st->lastdataname = slash ? slash + 1 : name;
    }
}

extern "C" void lb_tag_end_handler(void* user, const char* el)
{
    auto* st = static_cast<parsestate_t*>(user);
    if (!st || !el)
        return;
    if (std::strcmp(el, "CpdCollection") == 0) {
        CloseCollection(st);
    } else if (std::strcmp(el, "Stat") == 0) {
        CloseCollection(st);
        RemoveLast(st->statpath);
    } else if (std::strcmp(el, "Node") == 0 || std::strcmp(el, "Server") == 0) {
        RemoveLast(st->statpath);
    }
}

}  // namespace lumbra
