// The performance documents of the Lumbra and WebLogic monitors: hostile
// bytes through expat into both modules' element handlers, fed in two
// pieces split where the first input byte says, then into the tables the
// documents update.
#include "agent/log_sink.h"

#include "lumbra.h"
#include "weblogic.h"

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Splitting the input makes expat carry an unfinished tag or name from one call to the next. The
// empty last call marks the end, which turns a document with unclosed elements into an error. The
// cut must not exceed size.
bool Feed(XML_Parser p, const uint8_t* data, size_t size, size_t cut)
{
    const char* d = reinterpret_cast<const char*>(data);
    return XML_Parse(p, d, static_cast<int>(cut), 0) != XML_STATUS_ERROR &&
           XML_Parse(p, d + cut, static_cast<int>(size - cut), 0) != XML_STATUS_ERROR &&
           XML_Parse(p, "", 0, 1) != XML_STATUS_ERROR;
}

void Lumbra(const uint8_t* data, size_t size, size_t cut)
{
    lumbra::collections_t collections;
    lumbra::parsestate_t st;
    lumbra::ResetParseState(&st, &collections);
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, &st);
    XML_SetElementHandler(p, lumbra::lb_tag_start_handler, lumbra::lb_tag_end_handler);
    // The result is ignored on purpose of coverage: counters gathered before an error still go
    // through the row update below.
    Feed(p, data, size, cut);
    XML_ParserFree(p);
    for (auto& [key, coll] : collections)
        for (auto& [name, counter] : coll.counters) {
            lumbra::CLbDataRow row;
            row.Update(&counter);
        }
}

void Weblogic(const uint8_t* data, size_t size, size_t cut)
{
    using namespace weblogic;
    // The tables are globals, made afresh and deleted for each input so that nothing carries over
    // to the next.
    g_beantypetable = new CWlNameTable(1);
    g_beanattrtable = new CWlNameTable(2);
    g_beaninsttable = new CWlNameTable(2);
    g_controltable = new CWlControlTable;
    g_datatable = new CWlDataTable;
    // one row per formula over the first type's first two attributes
    for (int f = F_RAW; f <= F_RATE; ++f) {
        auto* row = new CWlControlRow;
        g_controltable->AddRow(row, f);
    }
    samples_t samples;
    parsestate_t st;
    st.samples = &samples;
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, &st);
    XML_SetElementHandler(p, wl_tag_start_handler, wl_tag_end_handler);
    if (Feed(p, data, size, cut)) {
        // Only a document that parsed to its end gets here. The same samples go in twice, so the
        // second pass meets tables the first has already filled.
        UpdateTables(samples, 100);
        UpdateTables(samples, 250);
    }
    XML_ParserFree(p);
    g_controltable->ClearTable();
    delete g_controltable;
    delete g_datatable;
    delete g_beantypetable;
    delete g_beanattrtable;
    delete g_beaninsttable;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        corvel::LogSetLevel(1);
        return true;
    }();
    (void)once;
    if (size < 1 || size > 65536)
        return 0;
    // With 51 bytes and a first byte of 200 the cut is 200 % 51 = 47, so the 50-byte document is
    // fed as 47 and 3. A single byte gives an empty document.
    const size_t cut = data[0] % size;
    Lumbra(data + 1, size - 1, cut > size - 1 ? size - 1 : cut);
    Weblogic(data + 1, size - 1, cut > size - 1 ? size - 1 : cut);
    return 0;
}
