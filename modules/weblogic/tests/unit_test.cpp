// The document handlers, the formulas and the data table update, without
// the agent.
#include "weblogic.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace weblogic;

namespace {

// Fixture that gives each test its own set of the global tables the XML handlers and UpdateTables
// work on. Names are numbered from 1 in the order the document brings them, so the tests can use
// literal indices.
class Tables : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_beantypetable = new CWlNameTable(1);
        g_beanattrtable = new CWlNameTable(2);
        g_beaninsttable = new CWlNameTable(2);
        g_controltable = new CWlControlTable;
        g_datatable = new CWlDataTable;
    }
    void TearDown() override
    {
        // Control rows go while the data table still exists, because a row leaving service removes
        // its data rows.
        g_controltable->ClearTable();
        delete g_controltable;
        delete g_datatable;
        delete g_beantypetable;
        delete g_beanattrtable;
        delete g_beaninsttable;
        g_controltable = nullptr;
        g_datatable = nullptr;
        g_beantypetable = g_beanattrtable = g_beaninsttable = nullptr;
    }

    // false on an XML error; cut: split position
    bool Parse(const std::string& text, samples_t* samples, size_t cut = std::string::npos, bool* beans = nullptr)
    {
        XML_Parser p = XML_ParserCreate("UTF-8");
        // Expat keeps only a pointer to this state, so it has to live across all three XML_Parse
        // calls.
        parsestate_t st;
        st.samples = samples;
        XML_SetUserData(p, &st);
        XML_SetElementHandler(p, wl_tag_start_handler, wl_tag_end_handler);
        // The default npos becomes the text size: the whole document goes in the first call and
        // the second gets zero bytes.
        if (cut > text.size())
            cut = text.size();
        // The last, empty call carries the final flag; without it a document with unclosed
        // elements would pass as well formed.
        bool ok = XML_Parse(p, text.data(), int(cut), 0) != XML_STATUS_ERROR &&
                  XML_Parse(p, text.data() + cut, int(text.size() - cut), 0) != XML_STATUS_ERROR &&
                  XML_Parse(p, "", 0, 1) != XML_STATUS_ERROR;
        XML_ParserFree(p);
        if (beans)
            *beans = st.beanseen;
        return ok;
    }

    // Fills a control row column by column with Assign and Commit, then adds and activates it. An
    // empty inst selects every instance of the type; formula F_RAW and its like go into column 7.
    CWlControlRow* Row(uint32_t index, const std::string& type, const std::string& a1, int formula,
                       const std::string& a2 = "", const std::string& inst = "")
    {
        auto* r = new CWlControlRow;
        auto text = [r](int col, const std::string& s) {
            KX_ASNVALUE_T v{};
            v.type = KX_ASN_OCTETSTRING;
            v.v.os.data = reinterpret_cast<unsigned char*>(const_cast<char*>(s.data()));
            v.v.os.len = uint32_t(s.size());
            EXPECT_TRUE(r->Assign(col, &v));
            r->Commit(col, &v);
        };
        text(4, type);
        text(5, inst);
        text(6, a1);
        text(8, a2);
        KX_ASNVALUE_T f{};
        f.type = KX_ASN_INTEGER;
        f.v.i = formula;
        r->Assign(7, &f);
        EXPECT_TRUE(g_controltable->AddRow(r, index));
        EXPECT_TRUE(r->Activate());
        return r;
    }

    // value of (row, type 1, instance n), or "hidden"/"none"
    std::string Value(uint32_t row, uint32_t inst)
    {
        // The type index is fixed at 1, so this only serves documents whose first bean type is the
        // one looked at.
        auto* d = dynamic_cast<CWlDataRow*>(g_datatable->FindRow(row, 1u, inst));
        if (!d)
            return "none";
        // A hidden row exists but has no result yet, as a delta does after a single sample.
        if (d->GetFlags() & melis::IMelisRow::FLAG_HIDDEN)
            return "hidden";
        return std::to_string(d->Value());
    }

    // Stamps count hundredths of a second: 1000 to 7000 is 60 seconds. A failed ASSERT here leaves
    // only this helper, not the calling test.
    void Poll(const std::string& doc, uint32_t stamp)
    {
        samples_t s;
        ASSERT_TRUE(Parse(doc, &s));
        UpdateTables(s, stamp);
    }
};

// "one" comes first and gets instance 1, "two" gets 2. "two" has no size attribute, so only "used"
// can be computed for it.
std::string Doc(long long a, long long b, bool second = true)
{
    std::string d = "<PERF><MBEAN NAME=\"one\" TYPE=\"Pool\"><MBEANATTR NAME=\"used\" VALUE=\"" + std::to_string(a) +
                    "\"/><MBEANATTR NAME=\"size\" VALUE=\"" + std::to_string(b) + "\"/></MBEAN>";
    if (second)
        d += "<MBEAN NAME=\"two\" TYPE=\"Pool\"><MBEANATTR NAME=\"used\" VALUE=\"1\"/></MBEAN>";
    return d + "</PERF>";
}

}  // namespace

TEST_F(Tables, NamesAndSamples)
{
    samples_t s;
    bool beans = false;
    ASSERT_TRUE(Parse("<R><MBEANATTR NAME=\"lost\" VALUE=\"1\"/>"
                      "<MBEAN NAME=\"a\" TYPE=\"T\"><MBEANATTR NAME=\"v\" VALUE=\"4294967297\"/>"
                      "<MBEANATTR NAME=\"n\" VALUE=\"-3\"/><MBEANATTR NAME=\"novalue\"/></MBEAN>"
                      "<MBEAN NAME=\"b\" TYPE=\"T\"><MBEANATTR NAME=\"v\" VALUE=\"x\"/></MBEAN>"
                      "<MBEAN NAME=\"c\"/><ERROR MESSAGE=\"servlet says hello\" LEVEL=\"WARNING\"/></R>",
                      &s, std::string::npos, &beans));
    EXPECT_TRUE(beans);
    EXPECT_EQ(g_beantypetable->size(), 1u);
    // Bean "c" has no TYPE and adds no instance.
    EXPECT_EQ(g_beaninsttable->size(), 2u);
    EXPECT_EQ(g_beanattrtable->size(), 2u);   // v and n; an attribute without VALUE is ignored
    // The second argument is the type index the name belongs to; 0 as a result means not found.
    EXPECT_EQ(g_beaninsttable->FindName("b", 1), 2);
    EXPECT_EQ(g_beanattrtable->FindName("lost", 1), 0);
    // Samples are keyed by type and attribute index, then by instance name. The value is 2^32 + 1,
    // so a 32-bit parse would show as 1.
    EXPECT_EQ((s[{1, 1}]["a"]), 4294967297LL);
    // Text that is no number is stored as 0 and not dropped.
    EXPECT_EQ((s[{1, 1}]["b"]), 0);
    EXPECT_EQ((s[{1, 2}]["a"]), -3);

    // the data row shows the low 32 bits as INTEGER and the whole value as Counter64
    CWlDataRow row;
    row.Update(0, 0, 4294967297LL, 1);
    KX_ASNVALUE_T v{};
    row.Get(1, &v);
    EXPECT_EQ(v.v.i, 1);
    row.Get(2, &v);
    EXPECT_EQ(v.v.c64.high, 1u);
    EXPECT_EQ(v.v.c64.low, 1u);
    row.Update(0, 0, -6, 2);
    row.Get(1, &v);
    EXPECT_EQ(v.v.i, -6);
    row.Get(2, &v);
    // A negative value has no Counter64 form and reads as 0, while the INTEGER column keeps the
    // sign.
    EXPECT_EQ(v.v.c64.high, 0u);
    EXPECT_EQ(v.v.c64.low, 0u);
}

TEST_F(Tables, EverySplitParsesTheSame)
{
    const std::string doc = Doc(30, 120) + "";
    samples_t whole;
    ASSERT_TRUE(Parse(doc, &whole));
    // Both ends are included, so an empty first and an empty second piece are tried along with
    // cuts inside tags, names and values.
    for (size_t cut = 0; cut <= doc.size(); ++cut) {
        samples_t s;
        ASSERT_TRUE(Parse(doc, &s, cut));
        ASSERT_EQ(s, whole) << "cut at " << cut;
    }
}

TEST_F(Tables, FormulasOverPolls)
{
    Poll(Doc(0, 0), 100);   // learns the names
    Row(1, "Pool", "used", F_RAW);
    Row(2, "Pool", "used", F_DELTA);
    Row(3, "Pool", "used", F_PERCENTAGE, "size");
    Row(4, "Pool", "used", F_DELTARATIO, "size");
    Row(5, "Pool", "used", F_RATE);
    Row(6, "Pool", "used", F_RAW, "", "^tw");

    Poll(Doc(10, 100), 1000);
    EXPECT_EQ(Value(1, 1), "10");
    // The rows were made after the first poll, so this is their first sample and delta, ratio and
    // rate have nothing to compare with.
    EXPECT_EQ(Value(2, 1), "hidden");
    EXPECT_EQ(Value(3, 1), "10");
    EXPECT_EQ(Value(4, 1), "hidden");
    EXPECT_EQ(Value(5, 1), "hidden");
    // "^tw" matches only "two", so instance 1 gets no row at all, not a hidden one.
    EXPECT_EQ(Value(6, 1), "none");
    EXPECT_EQ(Value(6, 2), "1");

    Poll(Doc(4, 130), 7000);   // 60 seconds later
    EXPECT_EQ(Value(2, 1), "-6");
    EXPECT_EQ(Value(4, 1), "0");   // -6 / 30 truncates toward zero
    Poll(Doc(604, 230), 13000);
    EXPECT_EQ(Value(5, 1), "10");   // 600 over 60 seconds
    // 604 - 4 = 600 over 230 - 130 = 100 gives 6.
    EXPECT_EQ(Value(4, 1), "6");
    // 604 of 230 would be 262 percent; the result is capped at 100.
    EXPECT_EQ(Value(3, 1), "100");
    Poll(Doc(30, 120), 13500);
    EXPECT_EQ(Value(3, 1), "25");
    // -574 / 5 is -114.8, truncated toward zero.
    EXPECT_EQ(Value(5, 1), "-114");   // -574 over 5 seconds
    Poll(Doc(30, 0), 14000);
    // A zero divisor gives 0 and the row stays visible.
    EXPECT_EQ(Value(3, 1), "0");

    // an instance missing from the document loses its rows
    EXPECT_EQ(Value(1, 2), "1");
    Poll(Doc(30, 0, false), 15000);
    EXPECT_EQ(Value(1, 2), "none");
    EXPECT_EQ(Value(1, 1), "30");

    // a row taken out of service loses its data rows at once
    dynamic_cast<CWlControlRow*>(g_controltable->FindRow(1u))->Deactivate();
    EXPECT_EQ(Value(1, 1), "none");
}

TEST_F(Tables, BeanTypeChangedOnAnInactiveRowLooksUpAnew)
{
    Poll("<R><MBEAN NAME=\"a\" TYPE=\"T1\"><MBEANATTR NAME=\"x\" VALUE=\"5\"/></MBEAN>"
         "<MBEAN NAME=\"b\" TYPE=\"T2\"><MBEANATTR NAME=\"x\" VALUE=\"7\"/></MBEAN></R>",
         10);
    CWlControlRow* r = Row(1, "T1", "x", F_RAW);
    EXPECT_EQ(r->GetTypeIndex(), 1);
    // Attributes are numbered within their type, so "x" is 1 under T1 and again 1 under T2.
    EXPECT_EQ(r->GetAttr1Index(), 1);
    r->Deactivate();
    KX_ASNVALUE_T v{};
    v.type = KX_ASN_OCTETSTRING;
    v.v.os.data = reinterpret_cast<unsigned char*>(const_cast<char*>("T2"));
    v.v.os.len = 2;
    ASSERT_TRUE(r->Assign(4, &v));
    r->Commit(4, &v);
    // The new type is looked up at the commit, without activating the row again.
    EXPECT_EQ(r->GetTypeIndex(), 2);
    EXPECT_EQ(r->GetAttr1Index(), 1);
    // an expression that does not compile is refused and the old one stays
    v.v.os.data = reinterpret_cast<unsigned char*>(const_cast<char*>("(("));
    // The length is still 2 from "T2", which fits "((" as well.
    EXPECT_FALSE(r->Assign(5, &v));
}

TEST(WeblogicRequest, Paths)
{
    // Port 0 leaves urlport out, but empty credentials still appear as parameters.
    EXPECT_EQ(ServletPath("", "", 0), "/PerfApp/PerfServlet?username=&password=");
    // Escaping goes byte by byte in lowercase hex; an unescaped "&" in the password would start a
    // new parameter.
    EXPECT_EQ(ServletPath("we blo", "p\xe9&", 443), "/PerfApp/PerfServlet?username=we%20blo&password=p%e9%26&urlport=443");
}
