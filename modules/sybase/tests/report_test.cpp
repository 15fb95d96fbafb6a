// Pure parts of the module: the sp_sysmon command, header formats, the value
// scan of report lines, and the monitoring-table list.
#include "mda_list.h"
#include "report_scan.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <algorithm>
#include <set>
#include <sstream>

namespace {

using Values = std::vector<std::pair<std::string, int32_t>>;

// Passes the string's own length, so a NUL inside the line reaches the scanner as an ordinary
// byte.
Values Scan(const std::string& line, const std::vector<std::string>& names)
{
    return sybase::ScanReportLine(line.data(), static_cast<int>(line.size()), names);
}

TEST(SysmonReport, CommandTimes)
{
    // The expected text is the interval in seconds split into hours, minutes and seconds: 3725 is
    // 1 * 3600 + 2 * 60 + 5, hence 01:02:05. A whole day must come out as 24:00:00 and not wrap
    // round to 00:00:00.
    EXPECT_EQ(sybase::SysmonCommand(300), "sp_sysmon \"00:05:00\"");
    EXPECT_EQ(sybase::SysmonCommand(86400), "sp_sysmon \"24:00:00\"");
    EXPECT_EQ(sybase::SysmonCommand(3725), "sp_sysmon \"01:02:05\"");
}

TEST(SysmonReport, FormatsSplitAtEveryComma)
{
    // Empty fields are kept, because a field's position decides which value it names. Even the
    // empty format yields one field, an empty one.
    EXPECT_EQ(sybase::SplitFormat("a,,b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(sybase::SplitFormat(""), (std::vector<std::string>{""}));
    EXPECT_EQ(sybase::SplitFormat("per sec,per xact,count"),
              (std::vector<std::string>{"per sec", "per xact", "count"}));
}

TEST(SysmonReport, LineScan)
{
    const std::vector<std::string> three{"per sec", "per xact", "count"};
    const std::vector<std::string> two{"a", "b"};
    // Expected values are a hundred times the printed number, so 10.5 becomes 1050. Names are used
    // up from left to right, and n/a uses one up with the value 0, while words that are passed
    // over use up none.
    struct Case {
        const char* line;
        const std::vector<std::string>* names;
        Values want;
    } cases[] = {
        {"  Cache Hits  10.5 20 n/a", &three,
         {{"Cache Hits:per sec", 1050}, {"Cache Hits:per xact", 2000}, {"Cache Hits:count", 0}}},
        // single blanks only: no label
        {" Cache Hits 10.5 20 n/a", &three, {}},
        // more numbers than names
        {"x  1 2 3", &two, {{"x:a", 100}, {"x:b", 200}}},
        // fewer numbers than names
        {"x  1", &two, {{"x:a", 100}}},
        // single precision, truncated
        {"x  0.015", &two, {{"x:a", 1}}},
        // the sign is kept
        {"Deltas  -12.5 -3", &two, {{"Deltas:a", -1250}, {"Deltas:b", -300}}},
        // words, per cent signs and lone minus signs are passed over
        {"Busy  about 45.0 % - 7%", &two, {{"Busy:a", 4500}, {"Busy:b", 700}}},
        // the hundredfold stays in range
        {"Big  99999999999 -99999999999", &two, {{"Big:a", INT32_MAX}, {"Big:b", INT32_MIN}}},
        // the pair at the end of the line, blank lines, a label without numbers
        {"label  ", &two, {}},
        {"    ", &two, {}},
        {"label  none here", &two, {}},
        // a tab does not count for the pair
        {"tab\t\t1 2", &two, {}},
    };
    // The line is printed on a mismatch, since the loop gives the cases no other name.
    for (const Case& c : cases)
        EXPECT_EQ(Scan(c.line, *c.names), c.want) << c.line;
}

TEST(SysmonReport, HostileLines)
{
    const std::vector<std::string> one{"v"};
    // not NUL-terminated: the scan stays inside the length
    const char buf[] = {'x', ' ', ' ', '1', '2', '3', '4'};
    // Length 5 covers only "x  12", hence 12 * 100 = 1200. A scan that ran on into the array would
    // see 1234 and answer 123400.
    EXPECT_EQ(sybase::ScanReportLine(buf, 5, one), (Values{{"x:v", 1200}}));
    // A null line and a negative length both give an empty list instead of being read.
    EXPECT_TRUE(sybase::ScanReportLine(nullptr, 5, one).empty());
    EXPECT_TRUE(sybase::ScanReportLine(buf, -1, one).empty());
    EXPECT_TRUE(Scan("x  1", {}).empty());
    // The explicit length 6 is needed: built from the literal alone, the string would end at the
    // NUL and lose the 5.
    const std::string nul("x  \0 5", 6);
    EXPECT_EQ(Scan(nul, one), (Values{{"x:v", 500}}));
    // A run of 100000 digits must end at the upper limit and not wrap round.
    const std::string longLine = "L  " + std::string(100000, '9');
    EXPECT_EQ(Scan(longLine, one), (Values{{"L:v", INT32_MAX}}));
    // The line ends in the middle of n/a, so looking for the last letter must not go past the
    // length, and the fragment yields no value.
    EXPECT_EQ(Scan("x  n/", one), Values{});
}

TEST(MdaTables, ListMatchesTheMonitoringTables)
{
    // monitoring table, index form, select columns
    struct Want {
        const char* table;
        int form;
        size_t columns;
    } want[] = {
        {"monCachePool", 2, 10},         {"monCachedObject", 2, 12},      {"monCachedProcedures", 2, 10},
        {"monDataCache", 2, 10},         {"monDeadLock", 2, 26},          {"monDeviceIO", 2, 8},
        {"monEngine", 2, 14},            {"monErrorLog", 2, 8},           {"monIOQueue", 2, 4},
        {"monLocks", 2, 13},             {"monNetworkIO", 1, 4},          {"monOpenDatabases", 2, 8},
        {"monOpenObjectActivity", 2, 15}, {"monProcedureCache", 1, 4},    {"monProcessActivity", 2, 22},
        {"monProcess", 2, 22},           {"monProcessLookup", 2, 7},      {"monProcessNetIO", 2, 7},
        {"monProcessObject", 2, 12},     {"monProcessProcedures", 2, 13}, {"monProcessSQLText", 2, 6},
        {"monProcessStatement", 2, 19},  {"monProcessWaits", 2, 5},       {"monState", 1, 10},
        {"monSysPlanText", 2, 9},        {"monSysSQLText", 2, 5},         {"monSysStatement", 2, 20},
        {"monSysWaits", 2, 3},           {"monSysWorkerThread", 1, 10},   {"monWaitClassInfo", 2, 2},
        {"monWaitEventInfo", 2, 3},
    };
    // This has to be an assertion that stops the test, because the loop indexes want up to
    // kMDATableCount and would read past its end if the sizes differed.
    ASSERT_EQ(std::size(want), size_t(sybase::kMDATableCount));
    // Both sets collect what has been seen so far; insert reports false in second for a duplicate,
    // which fails the uniqueness checks at the end of the loop.
    std::set<std::string> subids, names;
    for (int i = 0; i < sybase::kMDATableCount; ++i) {
        const sybase::MDATableDef& s = sybase::kMDATables[i];
        EXPECT_EQ(sybase::SelectTable(s.select), want[i].table);
        EXPECT_EQ(s.indexForm, want[i].form) << s.description;
        const auto cols = sybase::SelectColumns(s.select);
        EXPECT_EQ(cols.size(), want[i].columns) << s.description;
        // every text and date column names a select column
        for (const char* list : {s.texts, s.dates}) {
            // The lists are parsed as words separated by white space, so an empty list runs no
            // checks.
            std::istringstream in(list);
            std::string w;
            while (in >> w)
                EXPECT_NE(std::find(cols.begin(), cols.end(), w), cols.end()) << s.description << " " << w;
        }
        EXPECT_TRUE(subids.insert(s.subid).second) << s.subid;
        EXPECT_TRUE(names.insert(s.description).second) << s.description;
    }
    // Entry 6 is monEngine, counting from 0 in the table above. The three columns cover one result
    // each of ColumnKind, and CPUTime shows that a name ending in Time does not make a date.
    EXPECT_EQ(sybase::ColumnKind(sybase::kMDATables[6], "StartTime"), sybase::MDAKind::DateTime);
    EXPECT_EQ(sybase::ColumnKind(sybase::kMDATables[6], "Status"), sybase::MDAKind::Text);
    EXPECT_EQ(sybase::ColumnKind(sybase::kMDATables[6], "CPUTime"), sybase::MDAKind::Integer);
}

}  // namespace
