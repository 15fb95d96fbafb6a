// What the Sybase monitor reads from a server, without one; the first input
// byte chooses. A sp_sysmon report: a header format line, a match
// expression line, then the report's message lines, each searched and
// scanned as a match row does. A result column: a type, a length, a null
// flag and the bytes the client library would bind, converted to the
// integer, text and date the query and MDA tables keep.
#include "dbi.h"
#include "report_scan.h"

#include <kx/kx.h>
#include <mav/mav.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using sybaseDBI::DBObject;

namespace {

std::string NextLine(const std::string& text, size_t* pos)
{
    const size_t nl = text.find('\n', *pos);
    std::string line = text.substr(*pos, nl == std::string::npos ? std::string::npos : nl - *pos);
    *pos = nl == std::string::npos ? text.size() : nl + 1;
    return line;
}

void Report(const std::string& text)
{
    size_t pos = 0;
    const std::vector<std::string> names = sybase::SplitFormat(NextLine(text, &pos));
    const std::string expr = NextLine(text, &pos);
    MAV* compiled = mavCompile(expr.data(), int(expr.size()), MAV_EXTENDED);
    if (!compiled)
        return;
    MAV_SEARCH* search = mavPreallocSearch(compiled);
    while (pos < text.size()) {
        // a server message holds at most CS_MAX_MSG octets
        std::string line = NextLine(text, &pos).substr(0, CS_MAX_MSG);
        line.resize(strnlen(line.c_str(), line.size()));
        if (line.empty())
            continue;
        mavResetSearch(search);
        if (mavMatch(compiled, line.data(), int(line.size()), MAV_LINES, search) == 0)
            continue;
        const auto values = sybase::ScanReportLine(line.data(), int(line.size()), names);
        if (values.size() > names.size())
            __builtin_trap();
    }
    mavFreeSearch(search);
    mavFree(compiled);
}

void Column(const uint8_t* data, size_t size)
{
    if (size < 4)
        return;
    CS_DATAFMT format;
    memset(&format, 0, sizeof format);
    format.datatype = data[0] % 40;
    format.maxlength = int16_t(uint16_t(data[1] | data[2] << 8));
    DBObject object;
    DBObject::BuildDBO(object, format);
    *object.IndicatorPtr() = (data[3] & 1) ? -1 : 0;
    // the library binds at most maxlength octets, NUL-terminated in the heap
    const size_t room = DBObject::HeapType(format.datatype, format.maxlength)
                            ? size_t(object.DataLength() > 0 ? object.DataLength() - 1 : 0)
                            : size_t(object.DataLength());
    const size_t n = std::min(room, size - 4);
    if (n)
        memcpy(object.DataPtr(), data + 4, n);
    sybaseDBI::Row row(2);
    row[0] = object;
    DBObject copy(row[0]);
    for (const DBObject* o : {&object, &row[0], &copy}) {
        const int value = *o;
        const std::string text = *o;
        const KX_DATETIME_T when = *o;
        (void)value;
        (void)when;
        if (text.size() > 255)
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    if (data[0] % 2 == 0)
        Report(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    else
        Column(data + 1, size - 1);
    return 0;
}
