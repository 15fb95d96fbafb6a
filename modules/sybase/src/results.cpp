// Commands, result sets and column values.
#include "dbi.h"
#include "loader.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace sybaseDBI {

namespace {

// Runs a Client-Library command and turns its answer into tables of cells that read as int, text
// or date. Query::Execute sends the command and walks its results; RetrieveRows has
// Table::BuildTable describe and bind the columns, then fetches until the data ends.
// DBObject::BuildDBO makes each column's buffer, which must exist before ct_bind and stay in place
// while rows are fetched. Int32 and String take an indicator of -1 as null, and conversions that
// need the library depend on a context handle.
int Saturate(double v)
{
    if (std::isnan(v))
        return 0;
    // Casting a double outside the int range is undefined, so both ends are clamped first: 3e9
    // gives INT_MAX.
    if (v >= (double)INT_MAX)
        return INT_MAX;
    if (v <= (double)INT_MIN)
        return INT_MIN;
    return (int)v;
}

// Types whose values never exceed the in-place area.
bool FixedType(CS_INT type)
{
    switch (type) {
    case CS_TINYINT_TYPE: case CS_SMALLINT_TYPE: case CS_INT_TYPE: case CS_REAL_TYPE:
    case CS_FLOAT_TYPE: case CS_BIT_TYPE: case CS_DATETIME_TYPE: case CS_DATETIME4_TYPE:
    case CS_MONEY_TYPE: case CS_MONEY4_TYPE: case CS_NUMERIC_TYPE: case CS_DECIMAL_TYPE:
    case CS_LONG_TYPE: case CS_USHORT_TYPE: case CS_DATE_TYPE: case CS_TIME_TYPE:
    case CS_BIGINT_TYPE: case CS_USMALLINT_TYPE: case CS_UINT_TYPE: case CS_UBIGINT_TYPE:
    case CS_BIGDATETIME_TYPE: case CS_BIGTIME_TYPE:
        return true;
    // An unlisted type counts as not fixed, so HeapType gives it a heap buffer.
    default:
        return false;
    }
}

// The types Int32 hands to cs_convert; the integer and real types it reads by itself are left out.
bool NumericType(CS_INT type)
{
    switch (type) {
    case CS_FLOAT_TYPE: case CS_BIT_TYPE: case CS_MONEY_TYPE: case CS_MONEY4_TYPE:
    case CS_NUMERIC_TYPE: case CS_DECIMAL_TYPE: case CS_LONG_TYPE: case CS_USHORT_TYPE:
    case CS_BIGINT_TYPE: case CS_USMALLINT_TYPE: case CS_UINT_TYPE: case CS_UBIGINT_TYPE:
        return true;
    default:
        return false;
    }
}

}  // namespace

// ---- DBObject ----

DBObject::~DBObject()
{
    free(m_heap);
}

// Deep copy, because each object frees its own heap block. If malloc fails, the copy has no block
// and its length is set to 0 to match.
DBObject::DBObject(const DBObject& other)
    : m_type(other.m_type), m_indicator(other.m_indicator), m_length(other.m_length)
{
    memcpy(m_value, other.m_value, sizeof m_value);
    if (other.m_heap) {
        m_heap = static_cast<unsigned char*>(malloc(other.m_length));
        if (m_heap)
            memcpy(m_heap, other.m_heap, other.m_length);
        else
            m_length = 0;
    }
}

DBObject& DBObject::operator=(const DBObject& other)
{
    if (this != &other) {
        // The copy is made before anything changes. After the swap its destructor frees the block
        // this object held; m_value is only copied, since its old bytes are no longer needed.
        DBObject copy(other);
        std::swap(m_type, copy.m_type);
        std::swap(m_indicator, copy.m_indicator);
        std::swap(m_length, copy.m_length);
        std::swap(m_heap, copy.m_heap);
        memcpy(m_value, copy.m_value, sizeof m_value);
    }
    return *this;
}

bool DBObject::DynamicType(CS_INT type)
{
    // The mask has bits 0 to 5, 18 and 19 set, and those type codes answer true. The range test
    // comes first because a shift by a negative count or by 32 and more is undefined.
    return type >= 0 && type <= 19 && ((0xC003Fu >> type) & 1u);
}

// A fixed type still goes to the heap when its declared length exceeds m_value.
bool DBObject::HeapType(CS_INT type, CS_INT maxLength)
{
    return DynamicType(type) || !FixedType(type) || maxLength > (CS_INT)sizeof(m_value);
}

void DBObject::BuildDBO(DBObject& object, const CS_DATAFMT& format)
{
    object.m_type = format.datatype;
    free(object.m_heap);
    object.m_heap = nullptr;
    object.m_length = 0;
    object.m_indicator = 0;
    memset(object.m_value, 0, sizeof object.m_value);
    if (HeapType(format.datatype, format.maxlength)) {
        CS_INT max = format.maxlength < 0 ? 0 : format.maxlength;
        if (max > 16 * 1024 * 1024)
            max = 16 * 1024 * 1024;  // a bound on what one column may take
        // One zeroed byte more than the column holds leaves room for a closing NUL: a maxlength of
        // 30 gives 31 bytes and m_length 31. If calloc fails, m_length stays 0.
        object.m_heap = static_cast<unsigned char*>(calloc(1, (size_t)max + 1));
        if (object.m_heap)
            object.m_length = max + 1;
    }
}

bool DBObject::Int32(int& out) const
{
    out = 0;
    if (m_indicator == -1)
        return true;
    const void* p = DataPtr();
    switch (m_type) {
    case CS_CHAR_TYPE:
        // Halves round upwards, so -2.5 gives -2; text that strtod cannot parse gives 0.
        if (m_heap)
            out = Saturate(std::floor(strtod(reinterpret_cast<const char*>(m_heap), nullptr) + 0.5));
        return true;
    case CS_TINYINT_TYPE:
        out = *static_cast<const uint8_t*>(p);
        return true;
    case CS_SMALLINT_TYPE: {
        int16_t v;
        memcpy(&v, p, sizeof v);
        out = v;
        return true;
    }
    case CS_INT_TYPE: {
        int32_t v;
        memcpy(&v, p, sizeof v);
        out = v;
        return true;
    }
    case CS_REAL_TYPE: {
        float v;
        memcpy(&v, p, sizeof v);
        out = Saturate(std::trunc((double)v));
        return true;
    }
    default:
        break;
    }
    if (!NumericType(m_type) || !globalDBContext || !globalDBContext->Handle())
        return false;
    // Wider and scaled types go through the library, then are clamped.
    CS_DATAFMT src, dst;
    memset(&src, 0, sizeof src);
    memset(&dst, 0, sizeof dst);
    src.datatype = m_type;
    src.maxlength = DataLength();
    dst.datatype = CS_FLOAT_TYPE;
    dst.maxlength = sizeof(CS_FLOAT);
    CS_FLOAT f = 0;
    CS_INT len = 0;
    if (sybase::Cs<cs_convert_t>(sybase::CS_CONVERT)(globalDBContext->Handle(), &src,
                                                     const_cast<void*>(p), &dst, &f, &len) != CS_SUCCEED)
        return false;
    out = Saturate(std::trunc(f));
    return true;
}

bool DBObject::String(std::string& out) const
{
    out.clear();
    if (m_indicator == -1)
        return true;
    if (DynamicType(m_type)) {
        // strnlen ends the text at the first NUL of the padding and keeps the read inside the
        // buffer.
        if (m_heap)
            out.assign(reinterpret_cast<const char*>(m_heap), strnlen(reinterpret_cast<const char*>(m_heap), m_length));
        return true;
    }
    if (!globalDBContext || !globalDBContext->Handle())
        return false;
    CS_DATAFMT src, dst;
    memset(&src, 0, sizeof src);
    memset(&dst, 0, sizeof dst);
    src.datatype = m_type;
    // m_length counts the spare byte added by BuildDBO, so it is taken off again to give the
    // column's own length.
    src.maxlength = m_heap ? m_length - 1 : (CS_INT)sizeof(m_value);
    dst.datatype = CS_CHAR_TYPE;
    dst.format = CS_FMT_NULLTERM;
    dst.maxlength = 255;
    dst.scale = CS_SRC_VALUE;
    dst.precision = CS_SRC_VALUE;
    char buf[256] = {};
    if (sybase::Cs<cs_convert_t>(sybase::CS_CONVERT)(globalDBContext->Handle(), &src,
                                                     const_cast<void*>(DataPtr()), &dst, buf, nullptr) !=
        CS_SUCCEED)
        return false;
    buf[255] = '\0';
    out = buf;
    return true;
}

// Null, other types and a failed call set every field to zero and answer false, so out is always
// written.
bool DBObject::DateTime(KX_DATETIME_T& out, Context& context) const
{
    if (m_indicator == 0 && (m_type == CS_DATETIME_TYPE || m_type == CS_DATETIME4_TYPE) && context.Handle()) {
        CS_DATEREC rec;
        memset(&rec, 0, sizeof rec);
        if (sybase::Cs<cs_dt_crack_t>(sybase::CS_DT_CRACK)(context.Handle(), m_type,
                                                           const_cast<void*>(DataPtr()), &rec) == CS_SUCCEED) {
            // The library counts months from 0, hence the + 1. Dividing by 100 gives tenths of a
            // second: 730 milliseconds become 7.
            KXDateTimeSet(&out, rec.dateyear, rec.datemonth + 1, rec.datedmonth, rec.datehour, rec.dateminute,
                          rec.datesecond, rec.datemsecond / 100, 0);
            return true;
        }
    }
    KXDateTimeSet(&out, 0, 0, 0, 0, 0, 0, 0, 0);
    return false;
}

DBObject::operator int() const
{
    // Int32 clears its result first, so a cell it cannot convert reads as 0 here.
    int v = 0;
    Int32(v);
    return v;
}

DBObject::operator std::string() const
{
    std::string s;
    String(s);
    if (s.size() > 255)
        s.resize(255);
    return s;
}

DBObject::operator KX_DATETIME_T() const
{
    KX_DATETIME_T dt{};
    if (globalDBContext)
        DateTime(dt, *globalDBContext);
    else
        KXDateTimeSet(&dt, 0, 0, 0, 0, 0, 0, 0, 0);
    return dt;
}

// ---- Table ----

Table* Table::BuildTable(CS_COMMAND* command)
{
    CS_INT count = 0;
    if (sybase::Ct<ct_res_info_t>(sybase::CT_RES_INFO)(command, CS_NUMDATA, &count, sizeof count, nullptr) !=
            CS_SUCCEED ||
        count < 1)
        return nullptr;
    if (count > 4096)
        return nullptr;  // no real result set is this wide
    Table* t = new Table(count);
    // The library numbers columns from 1, while m_bound and m_names start at 0.
    for (CS_INT c = 1; c <= count; ++c) {
        CS_DATAFMT fmt;
        memset(&fmt, 0, sizeof fmt);
        if (sybase::Ct<ct_describe_t>(sybase::CT_DESCRIBE)(command, c, &fmt) != CS_SUCCEED) {
            // Without a table RetrieveRows still fetches the rows, but stores none.
            delete t;
            return nullptr;
        }
        t->AddColumn(command, c - 1, fmt);
    }
    return t;
}

// Gives column i its buffer and name, then binds it, so that each ct_fetch writes straight into
// m_bound[i]. The buffer is built before the bind because the library keeps its address.
CS_RETCODE Table::AddColumn(CS_COMMAND* command, int i, CS_DATAFMT& format)
{
    DBObject& obj = m_bound[i];
    DBObject::BuildDBO(obj, format);
    CS_INT nameLen = format.namelen;
    if (nameLen > 0) {
        // The name is not relied on to end in a NUL: its length is clamped and strnlen stops at an
        // earlier one.
        if (nameLen > CS_MAX_NAME)
            nameLen = CS_MAX_NAME;
        m_names[i].assign(format.name, strnlen(format.name, nameLen));
    } else if (nameLen == CS_NULLTERM) {
        m_names[i].assign(format.name, strnlen(format.name, CS_MAX_NAME));
    }
    if (m_names[i].empty())
        m_names[i] = "NULL(COLUMN " + std::to_string(i + 1) + ")";
    if (DBObject::HeapType(format.datatype, format.maxlength)) {
        // Text always ends in a NUL inside the buffer.
        if (DBObject::DynamicType(format.datatype))
            format.format = CS_FMT_PADNULL;
        format.maxlength = obj.DataLength();
    }
    format.count = 1;
    return sybase::Ct<ct_bind_t>(sybase::CT_BIND)(command, i + 1, &format, obj.DataPtr(), nullptr,
                                                  obj.IndicatorPtr());
}

// ---- Query ----

Query::~Query()
{
    if (m_command)
        sybase::Ct<ct_cmd_drop_t>(sybase::CT_CMD_DROP)(m_command);
}

// Collects the tables in result order; the caller receives the only pointers to them. A command
// that completes without a result set adds a null entry, and a failed one adds null in place of
// its open table.
std::vector<Table*> Query::Execute()
{
    std::vector<Table*> out;
    m_start = KXGetSysUpTime();
    m_rows = 0;
    m_incomplete = false;
    Table* current = nullptr;
    bool failed = false;
    CS_RETCODE rc = sybase::Ct<ct_send_t>(sybase::CT_SEND)(m_command);
    if (rc != CS_SUCCEED) {
        KXLog(5, "[SYBASE] Failed ct_send (%d)", (int)rc);
        m_incomplete = true;
    } else {
        auto results = sybase::Ct<ct_results_t>(sybase::CT_RESULTS);
        CS_INT type = 0;
        while ((rc = results(m_command, &type)) == CS_SUCCEED) {
            switch (type) {
            case CS_ROW_RESULT:
            case CS_STATUS_RESULT: {
                // Each result set is described and bound afresh.
                if (current)
                    out.push_back(current);
                current = nullptr;
                // A status result is also fetched to its end, since the library wants one result
                // read before the next, but its rows are not stored.
                CS_RETCODE f = RetrieveRows(current, type == CS_ROW_RESULT);
                if (f != CS_END_DATA)
                    m_incomplete = true;
                break;
            }
            case CS_CMD_FAIL:
                failed = true;
                break;
            case CS_CMD_DONE:
                if (failed) {
                    delete current;
                    current = nullptr;
                }
                out.push_back(current);
                current = nullptr;
                failed = false;
                break;
            default:
                break;
            }
            if (m_incomplete)
                break;
        }
        // rc is still CS_SUCCEED only when the loop was left by the break, where m_incomplete is
        // already set.
        if (rc != CS_END_RESULTS && rc != CS_SUCCEED)
            m_incomplete = true;
    }
    delete current;  // a result set whose command never completed
    KXLog(5, "[SYBASE] %d rows processed in %d ticks", (int)m_rows, (int)(KXGetSysUpTime() - m_start));
    return out;
}

CS_RETCODE Query::RetrieveRows(Table*& table, bool store)
{
    if (!table)
        table = Table::BuildTable(m_command);
    auto fetch = sybase::Ct<ct_fetch_t>(sybase::CT_FETCH);
    int rowFails = 0;
    for (;;) {
        CS_INT count = 0;
        CS_RETCODE rc = fetch(m_command, CS_UNUSED, CS_UNUSED, CS_UNUSED, &count);
        if (rc == CS_SUCCEED) {
            if (store && table) {
                ++m_rows;
                table->PushRow();
            }
            continue;
        }
        // Failed rows are counted over the whole result set, not in succession. Past
        // kRowFailRetries the code goes back to Execute, which takes anything but CS_END_DATA as
        // incomplete.
        if (rc == CS_ROW_FAIL && ++rowFails <= kRowFailRetries)
            continue;
        return rc;
    }
}

}  // namespace sybaseDBI
