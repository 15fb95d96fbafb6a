// The document parser, request paths and the table update, without the
// agent: documents fed to a real expat parser, whole and split at every byte.
#include "lumbra.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace lumbra;

namespace {

// Each statistic covers one parser case: fractional values, an average without its total, an
// unknown element, and a counter that stands after the Stat elements have closed. The nested names
// join into the collection key, here "alpha,beta,gamma".
const char* kStatDoc =
    "<?xml version=\"1.0\"?>\n"
    "<PerfData><Node name=\"alpha\"><Server name=\"beta\"><Stat name=\"gamma\">"
    "<CountStatistic name=\"heap\" count=\"7\"/>"
    "<BoundedRangeStatistic name=\"load\" value=\"2.5\"/>"
    "<RangeStatistic name=\"pool\" value=\"-1.25\"/>"
    "<TimeStatistic name=\"wait\" totalTime=\"12.9\"/>"
    "<AverageStatistic name=\"avg\" total=\"10\" count=\"4\"/>"
    "<AverageStatistic name=\"nototal\" count=\"4\"/>"
    "<FooStatistic name=\"odd\" count=\"1\"/>"
    "</Stat><Stat name=\"delta\"><CountStatistic name=\"x\" count=\"1\"/></Stat></Server></Node>"
    "<CountStatistic name=\"outside\" count=\"3\"/></PerfData>";

// A CpdData element names the value element that follows it, and of a name with slashes the last
// piece is kept. The CpdLong without a value comes right after "calls" and must leave that counter
// as it was.
const char* kCpdDoc =
    "<CpdRoot><CpdCollection name=\"beans\"><CpdData name=\"x/y/z\"/><CpdLong value=\"12\"/>"
    "<CpdData name=\"load\"/><CpdLoad currentLevel=\"0.337\"/>"
    "<CpdData name=\"calls\"/><CpdStat total=\"90.5\" number=\"3\"/>"
    "<CpdLong/></CpdCollection>"
    "<CpdCollection name=\"other\"><CpdData name=\"a/b\"/><CpdLong value=\"-5\"/></CpdCollection></CpdRoot>";

// Parses text split into pieces at the given positions; false on an XML error.
bool Parse(const std::string& text, collections_t* into, parsestate_t* st, const std::vector<size_t>& cuts = {})
{
    XML_Parser p = XML_ParserCreate("UTF-8");
    // The callers reuse one state across documents, so it has to be reset and bound to the target
    // map before expat calls a handler.
    ResetParseState(st, into);
    XML_SetUserData(p, st);
    XML_SetElementHandler(p, lb_tag_start_handler, lb_tag_end_handler);
    size_t at = 0;
    bool ok = true;
    // The end of the text is added as the last cut, so an empty list feeds the whole text as one
    // piece. Cuts must ascend and stay within the text, or cut - at would wrap around.
    std::vector<size_t> all = cuts;
    all.push_back(text.size());
    for (size_t cut : all) {
        if (XML_Parse(p, text.data() + at, int(cut - at), 0) == XML_STATUS_ERROR) {
            ok = false;
            break;
        }
        at = cut;
    }
    // The closing call tells expat that the input has ended, which is when elements left open are
    // reported. Without it a document cut short would pass as good.
    ok = ok && XML_Parse(p, "", 0, 1) != XML_STATUS_ERROR;
    XML_ParserFree(p);
    return ok;
}

// Flattens the collections to text so that two parses can be compared as strings. The index is not
// part of it.
std::string Dump(const collections_t& c)
{
    std::string s;
    for (auto& [key, coll] : c) {
        s += key + ":";
        for (auto& [name, ctr] : coll.counters)
            s += " " + name + "=" + std::to_string(ctr.type) + "/" + std::to_string(ctr.count) + "/" +
                 std::to_string(ctr.total);
        s += "\n";
    }
    return s;
}

}  // namespace

TEST(LumbraParser, StatisticsDocument)
{
    collections_t c;
    parsestate_t st;
    ASSERT_TRUE(Parse(kStatDoc, &c, &st));
    EXPECT_TRUE(st.servletfound);
    // Closing tags must take their names off the path again, so a balanced document ends with an
    // empty one.
    EXPECT_TRUE(st.statpath.empty());
    // Two Stat elements make two collections; the statistic outside them must not create a third.
    ASSERT_EQ(c.size(), 2u);
    const collection_t& g = c.at("alpha,beta,gamma");
    EXPECT_EQ(g.counters.at("heap").type, CT_COUNT);
    EXPECT_EQ(g.counters.at("heap").count, 7);
    EXPECT_EQ(g.counters.at("load").type, CT_LEVEL);
    // Levels are held in hundredths: 2.5 becomes 250, and -1.25 below becomes -125.
    EXPECT_EQ(g.counters.at("load").count, 250);
    EXPECT_EQ(g.counters.at("pool").count, -125);
    EXPECT_EQ(g.counters.at("wait").type, CT_AVERAGE);
    // A TimeStatistic without a count is taken as one sample, so its average is the total time
    // itself.
    EXPECT_EQ(g.counters.at("wait").count, 1);
    EXPECT_DOUBLE_EQ(g.counters.at("wait").total, 12.9);
    EXPECT_EQ(g.counters.at("avg").count, 4);
    EXPECT_DOUBLE_EQ(g.counters.at("avg").total, 10);
    // The next three are dropped: an average without a total, an element of unknown type, and a
    // statistic outside any Stat.
    EXPECT_EQ(g.counters.count("nototal"), 0u);
    EXPECT_EQ(g.counters.count("odd"), 0u);
    EXPECT_EQ(g.counters.count("outside"), 0u);
    EXPECT_EQ(c.at("alpha,beta,delta").counters.at("x").count, 1);
}

TEST(LumbraParser, CollectionDocumentAndRepeat)
{
    collections_t c;
    parsestate_t st;
    ASSERT_TRUE(Parse(kCpdDoc, &c, &st));
    EXPECT_EQ(c.at("beans").counters.at("z").count, 12);
    EXPECT_EQ(c.at("beans").counters.at("load").type, CT_COUNT);
    // 0.337 becomes 33: hundredths again, with the rest cut off and not rounded. Unlike the level
    // in the other document, this one is stored as CT_COUNT.
    EXPECT_EQ(c.at("beans").counters.at("load").count, 33);
    EXPECT_EQ(c.at("beans").counters.at("calls").type, CT_AVERAGE);
    EXPECT_EQ(c.at("beans").counters.at("calls").count, 3);
    EXPECT_EQ(c.at("other").counters.at("b").count, -5);
    // Stands in for an index given to the collection between two responses; parsing must not reset
    // it.
    c.at("beans").index = 4;
    // the same document again: no new collection, values replaced, index kept
    std::string again = kCpdDoc;
    // The quotes are part of the match, so exactly the four characters "12" with its quotes are
    // replaced.
    again.replace(again.find("\"12\""), 4, "\"13\"");
    ASSERT_TRUE(Parse(again, &c, &st));
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(c.at("beans").counters.at("z").count, 13);
    EXPECT_EQ(c.at("beans").index, 4);
}

TEST(LumbraParser, HtmlPageFindsNoServlet)
{
    collections_t c;
    parsestate_t st;
    // The result is not checked, because what counts is that a page without the expected elements
    // sets no flag. The name attribute on H1 must not make a collection either.
    Parse("<HTML><HEAD><TITLE>404</TITLE></HEAD><BODY><H1 name=\"x\">Not Found</H1></BODY></HTML>", &c, &st);
    EXPECT_FALSE(st.servletfound);
    EXPECT_TRUE(c.empty());
}

TEST(LumbraParser, StatePathAndDataNameStartEmptyEveryResponse)
{
    collections_t c;
    parsestate_t st;
    // cut short inside a Node: its path must not leak into the next response
    EXPECT_TRUE(Parse("<a><Node name=\"stale\"><Server name=\"s\">", &c, &st) == false);
    // The same map and state are used again. A path left over from the first call would give the
    // key "stale,s,fresh" instead of "fresh".
    ASSERT_TRUE(Parse("<Stat name=\"fresh\"><CountStatistic name=\"n\" count=\"1\"/></Stat>", &c, &st));
    EXPECT_EQ(c.count("fresh"), 1u);
    EXPECT_EQ(c.count("stale,s,fresh"), 0u);
    // an unnamed statistic before any CpdData is stored under the empty name
    collections_t d;
    ASSERT_TRUE(Parse("<CpdCollection name=\"k\"><CpdLong value=\"2\"/></CpdCollection>", &d, &st));
    EXPECT_EQ(d.at("k").counters.count(""), 1u);
}

TEST(LumbraParser, EverySplitParsesTheSame)
{
    for (const char* doc : {kStatDoc, kCpdDoc}) {
        const std::string text = doc;
        collections_t whole;
        parsestate_t st;
        ASSERT_TRUE(Parse(text, &whole, &st));
        const std::string expected = Dump(whole);
        // The range takes in both ends, where one of the two pieces is empty. Cuts in between fall
        // inside tags, names and numbers, so the handlers must not depend on where a piece ends.
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            collections_t c;
            // The map is new for each cut, so a counter lost by the split cannot be hidden by one
            // from an earlier pass.
            ASSERT_TRUE(Parse(text, &c, &st, {cut}));
            ASSERT_EQ(Dump(c), expected) << "cut at " << cut;
        }
    }
}

TEST(LumbraParser, LongPathsAreCut)
{
    collections_t c;
    parsestate_t st;
    // Three names of 700 and two commas would make a key of 2102 characters; the parser stops at
    // 1022 and still stores the counter under the shortened key.
    const std::string big(700, 'n');
    const std::string doc = "<Node name=\"" + big + "\"><Server name=\"" + big + "\"><Stat name=\"" + big +
                            "\"><CountStatistic name=\"c\" count=\"1\"/></Stat></Server></Node>";
    ASSERT_TRUE(Parse(doc, &c, &st));
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c.begin()->first.size(), 1022u);
}

TEST(LumbraRequest, QueryStrings)
{
    // The servlet number picks both the path and the parameter spelling. A password without a user
    // name adds no query at all, and the trailing "&" stays when no refresh parameter follows it.
    struct Case {
        int servlet;
        querysettings_t q;
        bool refresh;
        std::string path;
    } cases[] = {
        {0, {}, false, "/VavoZaraZod/PerfServlet"},
        {1, {}, false, "/lumPerfTool/servlet/perfservlet"},
        {0, {}, true, "/VavoZaraZod/PerfServlet?RefreshNodes=true"},
        {0, {"u", "", "", 0}, false, "/VavoZaraZod/PerfServlet?username=u&"},
        {0, {"", "p", "", 0}, false, "/VavoZaraZod/PerfServlet"},
        {0, {"a b\xe9", "p&w", "h st", 1099}, false,
         "/VavoZaraZod/PerfServlet?username=a%20b%e9&password=p%26w&rmiPort=1099&rmiHost=h%20st&"},
        {1, {"u", "p", "h", 7}, true,
         "/lumPerfTool/servlet/perfservlet?Username=u&Password=p&Port=7&Host=h&refreshConfig=true"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ServletPath(c.servlet, c.q, c.refresh), c.path);
    // Letters, digits and these marks pass unchanged; other bytes become a percent sign and two
    // lower-case hex digits, so "/" gives %2f.
    EXPECT_EQ(UrlEncode("AZaz09-_.!~*'()/ %"), "AZaz09-_.!~*'()%2f%20%25");
}

TEST(LumbraTables, DataValues)
{
    // An average is total divided by count, cut to an integer: 10 / 4 gives 2. A count of zero
    // gives 0 instead of a division, and a quotient too large for 32 bits is held at INT32_MAX.
    struct Case {
        counter_t c;
        int32_t value;
    } cases[] = {
        {{CT_COUNT, 7, 0}, 7},
        {{CT_LEVEL, 250, 0}, 250},
        {{CT_AVERAGE, 4, 10}, 2},
        {{CT_AVERAGE, 0, 10}, 0},
        {{CT_AVERAGE, 1, 1e30}, INT32_MAX},
    };
    for (const Case& c : cases) {
        CLbDataRow row;
        row.Update(&c.c);
        EXPECT_EQ(row.Value(), c.value);
    }
}

TEST(LumbraTables, AutomaticAndManualCountersAndUpdate)
{
    // Rows and UpdateTables work through these globals, so all four tables must exist before the
    // first row is committed.
    g_collectiontable = new CLbCollectionTable;
    g_controltable = new CLbControlTable;
    g_countertable = new CLbCounterTable;
    g_datatable = new CLbDataTable;
    g_collections.clear();
    // "b" is in both collections while "a" and "c" are in one each, so shared and missing counters
    // are both covered.
    g_collections["first"].counters = {{"a", {CT_COUNT, 1, 0}}, {"b", {CT_COUNT, 2, 0}}};
    g_collections["second"].counters = {{"b", {CT_COUNT, 3, 0}}, {"c", {CT_AVERAGE, 4, 10}}};

    auto* autoRow = new CLbControlRow;
    ASSERT_TRUE(g_controltable->AddRow(autoRow, 1));
    KX_ASNVALUE_T two{};
    two.type = KX_ASN_INTEGER;
    two.v.i = 2;
    ASSERT_TRUE(autoRow->Assign(5, &two));
    // Committing 2 in column 5 fills the counter table from the documents. The shared "b" gets one
    // row, which gives the three rows 1a, 2b and 3c.
    ASSERT_TRUE(autoRow->Commit(5, &two));
    std::vector<std::string> names;
    for (melis::IMelisRow* r : *g_countertable)
        names.push_back(std::to_string(r->GetVIndex()[1]) + static_cast<CLbCounterRow*>(r)->Name());
    EXPECT_EQ(names, (std::vector<std::string>{"1a", "2b", "3c"}));

    // names come from the documents once populated: a SET of a name is refused
    auto* extra = new CLbCounterRow;
    ASSERT_TRUE(g_countertable->AddRow(extra, 1, 9));
    KX_ASNVALUE_T name{};
    name.type = KX_ASN_OCTETSTRING;
    EXPECT_FALSE(extra->Consistent(2, &name));
    // Taken out again so that the extra row does not disturb the data row counts below.
    g_countertable->RemoveRow(1, 9);

    auto* manual = new CLbControlRow;
    ASSERT_TRUE(g_controltable->AddRow(manual, 2));
    ASSERT_TRUE(g_countertable->AddRow(new CLbCounterRow("b"), 2, 1));
    // The same value that was refused under control row 1 is accepted here, because control row 2
    // was not populated from the documents.
    EXPECT_TRUE(static_cast<CLbCounterRow*>(g_countertable->FindRow(2, 1))->Consistent(2, &name));
    ASSERT_TRUE(manual->Activate());
    ASSERT_TRUE(autoRow->Activate());
    UpdateTables();
    EXPECT_EQ(g_collectiontable->size(), 2u);
    // The indexes are control row, counter row and collection. -999 is a value no counter here
    // has, so a missing row cannot be mistaken for a zero.
    auto value = [](uint32_t a, uint32_t b, uint32_t c) {
        auto* d = dynamic_cast<CLbDataRow*>(g_datatable->FindRow(a, b, c));
        return d ? d->Value() : -999;
    };
    EXPECT_EQ(value(2, 1, 1), 2);
    EXPECT_EQ(value(2, 1, 2), 3);
    // Counter 3 is "c", an average of 10 over 4 in the second collection, hence 2.
    EXPECT_EQ(value(1, 3, 2), 2);
    EXPECT_EQ(g_datatable->size(), 6u);   // auto: a,b in first; b,c in second; manual: b twice

    manual->Deactivate();
    // Deactivating removes the row's two data rows at once, without another UpdateTables, and
    // leaves the four of the automatic row.
    EXPECT_EQ(value(2, 1, 1), -999);
    EXPECT_EQ(g_datatable->size(), 4u);

    g_collectiontable->ClearNames();
    // Numbering starts again at 1 once the names are cleared.
    EXPECT_EQ(g_collectiontable->AddName("again"), 1u);

    // Clearing the control table must empty the counter and data tables as well, since their rows
    // hang from control rows.
    g_controltable->ClearTable();
    EXPECT_EQ(g_countertable->size(), 0u);
    EXPECT_EQ(g_datatable->size(), 0u);
    delete g_controltable;
    delete g_countertable;
    delete g_datatable;
    delete g_collectiontable;
    g_collections.clear();
}
