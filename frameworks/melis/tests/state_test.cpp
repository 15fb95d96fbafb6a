// Saved state: the "snmp set" lines of control tables, values no saved line
// can be subverted by, and a replay of the lines through the core's SET.
#include "test_support.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <sstream>

using namespace mt;

namespace {

std::string Save(melis::CMelisModule& m)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    m.SaveState(f);
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The console's reading of a quoted argument: the bytes it stands for, and
// whether the argument ends exactly at the end of the line.
bool Unquote(const std::string& arg, std::string* bytes)
{
    if (arg.size() < 2 || arg.front() != '"')
        return false;
    bytes->clear();
    for (size_t i = 1; i < arg.size(); ++i) {
        const char c = arg[i];
        if (c == '"')
            return i == arg.size() - 1;
        if (c != '\\') {
            *bytes += c;
            continue;
        }
        if (++i >= arg.size())
            return false;
        switch (arg[i]) {
        case 'n': *bytes += '\n'; break;
        case 'r': *bytes += '\r'; break;
        case 't': *bytes += '\t'; break;
        case '"': *bytes += '"'; break;
        case '\\': *bytes += '\\'; break;
        case 'x': {
            if (i + 2 >= arg.size() || HexDigit(arg[i + 1]) < 0 || HexDigit(arg[i + 2]) < 0)
                return false;
            *bytes += static_cast<char>(HexDigit(arg[i + 1]) * 16 + HexDigit(arg[i + 2]));
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return false;
}

bool Unhex(const std::string& arg, std::string* bytes)
{
    std::string inner;
    if (!Unquote(arg, &inner))
        return false;
    bytes->clear();
    std::istringstream in(inner);
    for (std::string pair; in >> pair;) {
        if (pair.size() != 2 || HexDigit(pair[0]) < 0 || HexDigit(pair[1]) < 0)
            return false;
        *bytes += static_cast<char>(HexDigit(pair[0]) * 16 + HexDigit(pair[1]));
    }
    return true;
}

// Runs one saved line the way the console would: "snmp set <oid> <t> <value>".
int Replay(const std::string& line)
{
    std::istringstream in(line);
    std::string snmp, set, oid, type;
    in >> snmp >> set >> oid >> type;
    EXPECT_EQ(snmp + " " + set, "snmp set") << line;
    std::string rest;
    std::getline(in, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    Vb b(oid);
    if (type == "i") {
        KXVarBindSetInt(&b.vb, KX_ASN_INTEGER, std::stoi(rest));
    } else if (type == "u") {
        KXVarBindSetUInt(&b.vb, KX_ASN_GAUGE32, static_cast<uint32_t>(std::stoul(rest)));
    } else if (type == "a") {
        in_addr a{};
        EXPECT_EQ(inet_pton(AF_INET, rest.c_str(), &a), 1) << line;
        KXVarBindSetUInt(&b.vb, KX_ASN_IPADDRESS, a.s_addr);
    } else if (type == "o") {
        KX_OBJID_T v;
        KXObjidInit(&v);
        EXPECT_TRUE(KXObjidSetStr(&v, rest.c_str())) << line;
        KXVarBindSetObjid(&b.vb, &v);
    } else if (type == "s" || type == "x") {
        std::string bytes;
        EXPECT_TRUE(type == "s" ? Unquote(rest, &bytes) : Unhex(rest, &bytes)) << line;
        KXVarBindSetOctets(&b.vb, KX_ASN_OCTETSTRING, bytes.data(), static_cast<int>(bytes.size()));
    } else {
        ADD_FAILURE() << "unknown type in " << line;
        return -1;
    }
    KX_SNMPERROR_T err{0, 0};
    return KXMibSet(&b.vb, &err);
}

class State : public ::testing::Test {
protected:
    void SetUp() override
    {
        tm = std::make_unique<TestModule>();
        ASSERT_TRUE(tm->module.Register());
    }
    std::unique_ptr<TestModule> tm;

    CtlRow* Add(uint32_t a, uint32_t b, const std::string& name, bool activate)
    {
        auto* r = new CtlRow(&tm->ctl->hooks);
        r->name = name;
        EXPECT_TRUE(tm->ctl->AddRow(r, a, b));
        if (activate) {
            EXPECT_TRUE(r->Activate());
        }
        return r;
    }
};

} // namespace

TEST_F(State, LinesOfActiveInactiveAndVolatileRows)
{
    CtlRow* a = Add(1, 2, "abc", true);
    a->param = -7;
    KXObjidSetStr(&a->oid, ".1.3.6.1.4294967295");
    const unsigned char ip[4] = {10, 0, 0, 1};
    std::memcpy(&a->ip, ip, 4);
    a->gauge = 4000000000u;
    Add(1, 3, "idle", false);
    Add(2, 1, "gone", true)->InitStorageType(melis::ST_VOLATILE);

    const std::string p = "snmp set .1.3.6.1.4.1.1977.99.3.1.";
    const std::string expected = "#\n# melistest states\n#\n" +
                                 p + "2.1.2 s \"abc\"\n" +
                                 p + "3.1.2 i -7\n" +
                                 p + "4.1.2 o .1.3.6.1.4294967295\n" +
                                 p + "5.1.2 a 10.0.0.1\n" +
                                 p + "6.1.2 u 4000000000\n" +
                                 p + "7.1.2 i 3\n" +
                                 p + "8.1.2 i 1\n" +
                                 p + "2.1.3 s \"idle\"\n" +
                                 p + "3.1.3 i 0\n" +
                                 p + "5.1.3 a 0.0.0.0\n" +
                                 p + "6.1.3 u 0\n" +
                                 p + "7.1.3 i 3\n";
    EXPECT_EQ(Save(tm->module), expected);
}

TEST_F(State, HostileValuesStayInsideTheirLine)
{
    const std::string values[] = {
        "say \"hi\"",
        "x\"\nsubagent load /tmp/evil.so",
        "back\\slash\r\n\ttab",
        std::string("nul\0byte", 8),
        "\x01\x02\xff\xfe",
        "caf\xc3\xa9",
        "\"",
        "",
    };
    uint32_t i = 1;
    for (const std::string& v : values)
        Add(9, i++, v, false);
    const std::vector<std::string> lines = Lines(Save(tm->module));
    // Five columns each: the empty identifier has no line.
    ASSERT_EQ(lines.size(), 3 + 5 * std::size(values));
    i = 1;
    for (const std::string& v : values) {
        const std::string head = "snmp set .1.3.6.1.4.1.1977.99.3.1.2.9." + std::to_string(i++) + " ";
        const auto it = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return l.rfind(head, 0) == 0; });
        ASSERT_NE(it, lines.end()) << head;
        const std::string arg = it->substr(head.size() + 2);
        std::string back;
        if ((*it)[head.size()] == 's') {
            EXPECT_TRUE(Unquote(arg, &back)) << *it;
        } else {
            EXPECT_TRUE(Unhex(arg, &back)) << *it;
        }
        EXPECT_EQ(back, v) << *it;
    }
    for (const std::string& l : lines)
        EXPECT_TRUE(l.rfind("snmp set ", 0) == 0 || l.rfind("#", 0) == 0) << l;
    // Text that is not plain goes in hex form.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "snmp set .1.3.6.1.4.1.1977.99.3.1.2.9.5 x \"01 02 FF FE\""),
              lines.end());
}

TEST_F(State, SavedLinesRestoreTheRows)
{
    CtlRow* a = Add(1, 2, "first \"row\"\n", true);
    a->param = 42;
    KXObjidSetStr(&a->oid, ".1.3.6.1.2.1");
    a->gauge = 7;
    Add(7, 7, std::string("\x00\xff", 2), false)->InitStorageType(melis::ST_NONVOLATILE);
    const std::string saved = Save(tm->module);

    tm.reset();   // the agent goes down
    tm = std::make_unique<TestModule>();
    ASSERT_TRUE(tm->module.Register());
    for (const std::string& l : Lines(saved))
        if (l[0] != '#') {
            EXPECT_EQ(Replay(l), 0) << l;
        }

    auto* r = static_cast<CtlRow*>(tm->ctl->FindRow(1, 2));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetStatus(), melis::RS_ACTIVE);
    EXPECT_EQ(r->name, "first \"row\"\n");
    EXPECT_EQ(r->param, 42);
    EXPECT_EQ(r->gauge, 7u);
    EXPECT_EQ(tm->ctl->hooks.activations, 1);
    auto* idle = static_cast<CtlRow*>(tm->ctl->FindRow(7, 7));
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->name, std::string("\x00\xff", 2));
    EXPECT_EQ(idle->GetStatus(), melis::RS_NOTINSERVICE);
    EXPECT_EQ(Save(tm->module), saved);
}
