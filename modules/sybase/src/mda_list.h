// The MDA data tables as data: one entry per monitoring table, from which
// the tables, their column descriptors and their rows are built.
#ifndef SYBASE_MDA_LIST_H
#define SYBASE_MDA_LIST_H

#include <string>
#include <vector>

namespace sybase {

struct MDATableDef {
    const char* subid;        // below the module's base identifier
    const char* description;  // batch name, result key and log name
    int indexForm;            // 2: (control, row number); 1: (control) alone
    const char* select;       // the select statement, exactly as sent
    const char* texts;        // select columns holding text, blank-separated
    const char* dates;        // select columns holding date and time
};

constexpr int kMDATableCount = 31;
// In registration order: the order a collection run fills them.
extern const MDATableDef kMDATables[kMDATableCount];

enum class MDAKind { Integer, Text, DateTime };

// The select columns of a statement "select A, B,C from T", in order.
std::vector<std::string> SelectColumns(const char* select);
MDAKind ColumnKind(const MDATableDef& def, const std::string& column);
// The monitoring table a statement reads ("from T").
std::string SelectTable(const char* select);

}  // namespace sybase

#endif
