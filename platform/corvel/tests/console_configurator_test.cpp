// Configurators: rows entered and created from the console with child rows,
// labels, formats and aliases; the saved state written and replayed into a
// fresh module; hostile saved values; applying and withdrawing a file by
// owner; replay of damaged saved state.
#include "console_test_util.h"

#include <kx/configurator.h>

using namespace consoletest;

namespace {

const std::string kBase = ".1.3.6.1.4.1.1977.98";
const std::string kCtl = kBase + ".2.1";
const std::string kChild = kBase + ".3.1";
const std::string kEvent = kBase + ".4.1";
const std::string kNotes = kBase + ".5.1.2";
const std::string kInterval = kBase + ".1.3.0";

using Configurators = WithCfgmod;

// Everything the module holds, without the column that is not saved.
std::string State(WithCfgmod* t, const std::function<std::string(const std::string&)>& walk)
{
    (void)t;
    std::string all = walk(kBase);
    std::string kept;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        std::string line = all.substr(pos, end - pos);
        if (line.rfind(kCtl + ".10.", 0) != 0)
            kept += line + "\n";
        pos = end == std::string::npos ? all.size() : end + 1;
    }
    return kept;
}

TEST_F(Configurators, CreateWithChildrenLabelsAndFormats)
{
    ASSERT_TRUE(Exec("cfgctl reset").ok);
    ASSERT_TRUE(Exec("cfgchild store name=\"WEB\" value=on").ok);
    ASSERT_TRUE(Exec("cfgchild store name=PORT value=\"8080\"").ok);
    ASSERT_TRUE(Exec("cfgctl descr=\"first row\" mode=Auto").ok);
    Result r = Exec("cfgctl create target=.1.3.6.1.2.1.1.3.0 address=10.1.2.3:162 delay=500 position=7");
    ASSERT_TRUE(r.ok) << r.out;
    char idx[16];
    ASSERT_EQ(KXConsoleGetValue("?", idx, sizeof idx), 1);
    EXPECT_STREQ(idx, "1");
    EXPECT_EQ(Get(kCtl + ".2.1"), "INTEGER: 1");
    EXPECT_EQ(Get(kCtl + ".3.1"), "STRING: \"console\"");
    EXPECT_EQ(Get(kCtl + ".4.1"), "STRING: \"first row\"");
    EXPECT_EQ(Get(kCtl + ".5.1"), "INTEGER: 3");
    EXPECT_EQ(Get(kCtl + ".6.1"), "OID: .1.3.6.1.2.1.1.3.0");
    EXPECT_EQ(Get(kCtl + ".7.1"), "Hex-STRING: 0A 01 02 03 00 A2");
    EXPECT_EQ(Get(kCtl + ".8.1"), "Timeticks: 500");
    EXPECT_EQ(Get(kCtl + ".9.1"), "INTEGER: 2");
    EXPECT_EQ(Get(kChild + ".2.1.1"), "STRING: \"WEB\"");
    EXPECT_EQ(Get(kChild + ".3.1.2"), "STRING: \"8080\"");

    // the next row takes the next index; what was entered is used once
    ASSERT_TRUE(Exec("cfgctl create owner=\"ops team\" mode=2").ok);
    ASSERT_EQ(KXConsoleGetValue("?", idx, sizeof idx), 1);
    EXPECT_STREQ(idx, "2");
    EXPECT_EQ(Get(kCtl + ".4.2"), "STRING: \"\"");
    EXPECT_EQ(Get(kCtl + ".9.2"), "INTEGER: 0");
    EXPECT_EQ(Get(kCtl + ".3.2"), "STRING: \"ops team\"");

    Result shown = Exec("cfgctl 1 show");
    EXPECT_NE(shown.out.find("mode=auto"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("address=10.1.2.3:162"), std::string::npos) << shown.out;
    EXPECT_TRUE(Exec("cfgctl list").ok);
    EXPECT_TRUE(Exec("cfgctl help").ok);
}

TEST_F(Configurators, ChangesDeleteAndRefusals)
{
    ASSERT_TRUE(Exec("cfgctl create index=4 descr=x").ok);
    // the module refuses mode changes while active: the row is taken out
    // of service for the change and activated again
    Result r = Exec("cfgctl 4 mode=off");
    EXPECT_TRUE(r.ok) << r.out;
    EXPECT_EQ(Get(kCtl + ".5.4"), "INTEGER: 2");
    EXPECT_EQ(Get(kCtl + ".2.4"), "INTEGER: 1");
    EXPECT_TRUE(Exec("cfgctl 4 deactivate").ok);
    EXPECT_EQ(Get(kCtl + ".2.4"), "INTEGER: 2");
    EXPECT_TRUE(Exec("cfgctl 4 activate").ok);
    EXPECT_FALSE(Exec("cfgctl create index=4").ok);   // exists

    const std::vector<std::string> bad = {
        "cfgctl create nokey=1",
        "cfgctl create mode=bogus",
        "cfgctl create mode=9",
        "cfgctl create address=10.1.2.3",
        "cfgctl create target=\"not an oid\"",
        "cfgctl create delay=-1",
        "cfgctl create index=1.x",
        "cfgctl create status=maybe",
        "cfgctl create descr=notready",   // cannot activate: nothing is left behind
        "cfgctl create \"descr=quoted key\"",
        "cfgctl 99 show",
        "cfgctl 4 nokey=1",
        "cfgchild create",
        "cfgctl store name=x",
        "cfgevent 4 deactivate",
    };
    for (const std::string& line : bad) {
        Result b = Exec(line);
        EXPECT_FALSE(b.ok) << line;
        EXPECT_NE(b.out.find("Error"), std::string::npos) << line << ": " << b.out;
    }
    std::string rows = Walk(kCtl + ".2");
    EXPECT_EQ(rows, kCtl + ".2.4 = INTEGER: 1\n");
    EXPECT_TRUE(Exec("cfgctl 4 delete").ok);
    EXPECT_EQ(Walk(kCtl + ".2"), "");
}

TEST_F(Configurators, SavedStateComesBackWhole)
{
    ASSERT_TRUE(Exec("cfgscalars location=\"Server room\" latitude=+0451230.50 interval=20").ok);
    ASSERT_TRUE(Exec("cfgevent create index=7 description=\"the event\" type=log").ok);
    ASSERT_TRUE(Exec("cfgchild store name=A value=1").ok);
    ASSERT_TRUE(Exec("cfgctl create index=3 descr=\"names an event\" event=7 position=9").ok);
    ASSERT_TRUE(Exec("cfgctl create index=5 status=inactive descr=\"kept inactive\"").ok);
    // a row made with "snmp set" and a note with bytes that are not text
    ASSERT_TRUE(Exec("snmp set " + kCtl + ".2.8 i 5").ok);
    ASSERT_TRUE(Exec("snmp set " + kCtl + ".4.8 s \"by snmp set\"").ok);
    ASSERT_TRUE(Exec("snmp set " + kCtl + ".2.8 i 1").ok);
    ASSERT_TRUE(Exec("snmp set " + kNotes + ".2 x \"00 01 FF 0A\"").ok);
    std::string before = State(this, [this](const std::string& o) { return Walk(o); });

    ASSERT_TRUE(corvel::SaveState());
    std::string saved = ReadFile(m_dir.File("agent.save"));
    EXPECT_NE(saved.find("cfgctl create index=3 owner=\"console\" status=inactive"), std::string::npos) << saved;
    EXPECT_NE(saved.find("cfgchild store index=1 name=\"A\" value=\"1\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("cfgctl 3 activate"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("cfgctl 5 activate"), std::string::npos) << saved;
    EXPECT_NE(saved.find("cfgscalars latitude=+0451230.50"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("position="), std::string::npos) << saved;
    // control rows are saved before the events they name
    EXPECT_LT(saved.find("cfgctl 3 activate"), saved.find("cfgevent 7 activate")) << saved;

    Reload();
    ASSERT_EQ(Walk(kCtl), "");
    EXPECT_EQ(corvel::ConsoleReplaySavedState(), 0);
    EXPECT_EQ(State(this, [this](const std::string& o) { return Walk(o); }), before);
    EXPECT_EQ(Get(kCtl + ".2.3"), "INTEGER: 1");
    EXPECT_EQ(Get(kCtl + ".2.5"), "INTEGER: 2");
}

TEST_F(Configurators, StateOfAModuleNotLoadedIsKeptUntilItLoads)
{
    ASSERT_TRUE(Exec("cfgevent create index=2 description=kept").ok);
    ASSERT_TRUE(Exec("cfgctl create index=1 descr=\"kept too\" event=2").ok);
    ASSERT_TRUE(Exec("snmp set " + kNotes + ".4 s \"a note\"").ok);
    std::string before = State(this, [this](const std::string& o) { return Walk(o); });
    ASSERT_TRUE(corvel::SaveState());
    const std::string first = ReadFile(m_dir.File("agent.save"));

    // the module is missing at start: its lines are kept, not run
    corvel::LoaderUnloadAll();
    EXPECT_EQ(corvel::ConsoleReplaySavedState(), 0);
    ASSERT_TRUE(corvel::SaveState());
    const std::string second = ReadFile(m_dir.File("agent.save"));
    for (const char* line : {"# module cfgmod\n", "cfgctl create index=1", "cfgctl 1 activate\n",
                             "cfgevent 2 activate\n", "snmp set .1.3.6.1.4.1.1977.98.5.1.2.4 s \"a note\"\n"})
        EXPECT_NE(second.find(line), std::string::npos) << line << "\n" << second;

    // loaded later, it gets its rows back
    ASSERT_GT(KXSubAgentLoad("cfgmod", 0), 0);
    enginetest::RunLoopUntil([] { return Get(kCtl + ".2.1") == "INTEGER: 1"; }, 2000);
    EXPECT_EQ(State(this, [this](const std::string& o) { return Walk(o); }), before);
    ASSERT_TRUE(corvel::SaveState());
    const std::string third = ReadFile(m_dir.File("agent.save"));
    EXPECT_EQ(third, first);
}

TEST_F(Configurators, HostileValuesAreSavedAndReplayedUnchanged)
{
    const std::string evil = "x\"\nsnmp set " + kInterval + " i 999\n\"\\ subagent load cfgmod";
    const std::string quoted = corvel::ConsoleQuote(evil);
    ASSERT_TRUE(Exec("cfgctl create index=2 descr=" + quoted).ok);
    ASSERT_TRUE(Exec("snmp set " + kNotes + ".1 s " + quoted).ok);
    std::string binary("a\0b\x01!\x1b[2J", 9);
    ASSERT_TRUE(Exec("cfgctl create index=6 descr=x\"" + corvel::ConsoleHex(binary) + "\"").ok);
    std::string before = State(this, [this](const std::string& o) { return Walk(o); });

    ASSERT_TRUE(corvel::SaveState());
    std::string saved = ReadFile(m_dir.File("agent.save"));
    // every saved value stays inside its own line
    EXPECT_EQ(saved.find("\nsnmp set " + kInterval), std::string::npos) << saved;
    EXPECT_EQ(saved.find("\n\"\\ subagent"), std::string::npos) << saved;
    EXPECT_EQ(saved.find('\x01'), std::string::npos);

    Reload();
    EXPECT_EQ(corvel::ConsoleReplaySavedState(), 0);
    EXPECT_EQ(State(this, [this](const std::string& o) { return Walk(o); }), before);
    EXPECT_EQ(Get(kInterval), "INTEGER: 10");
    EXPECT_EQ(Get(kCtl + ".4.2"), "STRING: " + quoted);
}

TEST_F(Configurators, ApplyAndClearByOwner)
{
    m_dir.Write("apply.cfg",
                "# a configuration applied by a control row\n"
                "cfgchild store name=$(NAME) value=\"v\"\n"
                "cfgctl create descr=\"from $(NAME)\"\n"
                "cfgevent create description=e\n"
                "not a command\n");
    ASSERT_TRUE(Exec("cfgctl create index=1 descr=mine").ok);
    KXConsoleSetValue("NAME", "web");
    ASSERT_EQ(KXConsolePushOwner("agentconfig(4)"), 1);
    tessaro::IConfigurator::ApplyConfig("apply.cfg");
    KXConsolePopOwner();
    EXPECT_EQ(Get(kCtl + ".4.2"), "STRING: \"from web\"");
    EXPECT_EQ(Get(kCtl + ".3.2"), "STRING: \"agentconfig(4)\"");
    EXPECT_EQ(Get(kChild + ".2.2.1"), "STRING: \"web\"");
    EXPECT_EQ(Get(kEvent + ".4.1"), "STRING: \"agentconfig(4)\"");

    // rows an applied file made are not saved: applying the file again
    // at the next start makes them
    ASSERT_TRUE(corvel::SaveState());
    std::string saved = ReadFile(m_dir.File("agent.save"));
    EXPECT_NE(saved.find("description=\"mine\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("from web"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("cfgevent create"), std::string::npos) << saved;

    tessaro::IConfigurator::ApplyConfig("missing.cfg");   // logged, nothing else
    tessaro::IConfigurator::ApplyConfig("../init.cfg");   // not a plain name
    tessaro::IConfigurator::ClearConfig("agentconfig(4)");
    EXPECT_EQ(Walk(kCtl + ".2"), kCtl + ".2.1 = INTEGER: 1\n");
    EXPECT_EQ(Walk(kEvent + ".5"), "");
    EXPECT_EQ(Walk(kChild), "");
}

namespace {

// A stand-in for the SNMPv3 access table: counts the SETs that reach it.
int g_vacmCommits = 0;
int VacmGet(KX_VARBIND_T*, KX_QUERY_CONTEXT_T*)
{
    return 0;
}
int VacmSet(KX_VARBIND_T*, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T*)
{
    if (ctx->phase == KX_PHASE_COMMIT)
        ++g_vacmCommits;
    return 1;
}
KX_MIBVAR_T g_vacm[] = {
    {(char*)"5", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 0, 0, 0, VacmGet, VacmGet, VacmSet, nullptr}};

corvel::Authority CommunityRequester()
{
    corvel::Principal p;
    p.model = corvel::Principal::Community;
    return {p};
}

}  // namespace

// A file applied on a community request's behalf writes nothing a
// community could not: its SNMPv3 line and its console-only command are
// refused, its other lines run; from the console the same file does all.
TEST_F(Configurators, AppliedFileWritesNoMoreThanItsRequester)
{
    const int handle = KXMibModuleRegister_cpp(".1.3.6.1.6.3.16.1.2.1", g_vacm, 1, "vacm", "vacm", "stand-in");
    ASSERT_GT(handle, 0);
    m_dir.Write("v3.cfg", "snmp set .1.3.6.1.6.3.16.1.2.1.5.3.4.101.118.105.108 i 4\n"
                          "snmp set " + kInterval + " i 33\n"
                          "subagent unload cfgmod\n");
    g_vacmCommits = 0;
    {
        corvel::AuthorityScope wire(CommunityRequester(), false);
        EXPECT_EQ(std::string(KXGetRequestAuthority()), "community");
        tessaro::IConfigurator::ApplyConfig("v3.cfg");
    }
    EXPECT_EQ(g_vacmCommits, 0);
    EXPECT_EQ(Get(kInterval), "INTEGER: 33");   // still loaded
    // the bound stays with the file: the console itself is not bound after it
    EXPECT_EQ(std::string(KXGetRequestAuthority()), "");

    // a row kept for later applies with the rights it was given
    tessaro::IConfigurator::ApplyConfigAs("v3.cfg", "community");
    EXPECT_EQ(g_vacmCommits, 0);
    tessaro::IConfigurator::ApplyConfigAs("v3.cfg", "not-a-requester");
    EXPECT_EQ(g_vacmCommits, 0);

    // from the console all of it runs, the unload included
    m_dir.Write("v3.cfg", "snmp set .1.3.6.1.6.3.16.1.2.1.5.3.4.101.118.105.108 i 4\n");
    tessaro::IConfigurator::ApplyConfig("v3.cfg");
    EXPECT_EQ(g_vacmCommits, 1);

    // the agent's own files are never applied, whoever asks
    m_dir.Write("agent.save", "snmp set " + kInterval + " i 44\n");
    tessaro::IConfigurator::ApplyConfig("agent.save");
    tessaro::IConfigurator::ApplyConfig("./Agent.save");
    EXPECT_EQ(Get(kInterval), "INTEGER: 33");
    KXMibModuleDeregister(handle);
}

// Work a module does later for a manager's row runs between
// KXAuthorityPush and KXAuthorityPop with the row's rights: console lines
// and modules' SETs are bounded by them, commands outside routing do not
// run, and rows made inside name the requester.
TEST_F(Configurators, ModuleWorkRunsWithTheRowsRights)
{
    const int handle = KXMibModuleRegister_cpp(".1.3.6.1.6.3.16.1.2.1", g_vacm, 1, "vacm", "vacm", "stand-in");
    ASSERT_GT(handle, 0);
    const std::string vacmLine = "snmp set .1.3.6.1.6.3.16.1.2.1.5.3.4.101.118.105.108 i 4";
    g_vacmCommits = 0;
    EXPECT_EQ(KXAuthorityPush("community"), 1);
    EXPECT_EQ(std::string(KXGetRequestAuthority()), "community");
    EXPECT_FALSE(Exec(vacmLine).ok);
    EXPECT_TRUE(Exec("snmp set " + kInterval + " i 35").ok);
    EXPECT_FALSE(Exec("subagent unload cfgmod").ok);
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, ".1.3.6.1.6.3.16.1.2.1.5.3.4.101.118.105.108");
    KXVarBindSetInt(&vb, KX_ASN_INTEGER, 4);
    KX_SNMPERROR_T err{};
    KXMibSet(&vb, &err);
    EXPECT_EQ(err.status, KX_ERR_NOACCESS);
    KXAuthorityPop();
    EXPECT_EQ(g_vacmCommits, 0);
    EXPECT_EQ(Get(kInterval), "INTEGER: 35");
    EXPECT_EQ(std::string(KXGetRequestAuthority()), "");

    // text that is no authority allows nothing
    EXPECT_EQ(KXAuthorityPush("everything"), 0);
    EXPECT_FALSE(Exec("snmp set " + kInterval + " i 36").ok);
    KXAuthorityPop();
    EXPECT_EQ(Get(kInterval), "INTEGER: 35");

    // no requester: the console's and the agent's own rights
    EXPECT_EQ(KXAuthorityPush(""), 1);
    EXPECT_TRUE(Exec(vacmLine).ok);
    KXAuthorityPop();
    EXPECT_EQ(g_vacmCommits, 1);
    KXVarBindFree(&vb);
    KXMibModuleDeregister(handle);

    const struct {
        const char* a;
        const char* b;
        const char* joined;
    } joins[] = {
        {"", "", ""},
        {"community", "", "community"},
        {"", "community", "community"},
        {"community", "community", "community"},
        {"community", "usm:3:626f62:", "community,usm:3:626f62:"},
        {"community", "everything", "nobody"},
        {"nobody", "community", "nobody,community"},
    };
    for (const auto& j : joins)
        EXPECT_EQ(std::string(KXAuthorityJoin(j.a, j.b)), j.joined) << j.a << " + " << j.b;
}

// A row saved with a requester's rights is made again naming that
// requester, so its module applies it later within them.
TEST_F(Configurators, SavedRowRequesterComesBack)
{
    ASSERT_TRUE(Exec("cfgctl create index=3 descr=kept").ok);
    const uint32_t three = 3;
    tessaro::IConfigurator::SetRowAuthority("cfgctl", &three, 1, "community");
    ASSERT_TRUE(corvel::SaveState());
    const std::string saved = ReadFile(m_dir.File("agent.save"));
    EXPECT_NE(saved.find("cfgctl create index=3 owner=\"console\" authority=\"community\""), std::string::npos)
        << saved;
    EXPECT_FALSE(Exec("cfgctl create index=4 authority=\"everything\"").ok);
    // naming a requester on the console only narrows what follows
    EXPECT_TRUE(Exec("cfgctl create index=5 authority=\"community\" descr=x").ok);
    EXPECT_EQ(std::string(KXGetRequestAuthority()), "");
}

TEST_F(Configurators, DamagedSavedStateIsSkippedLineByLine)
{
    std::string lines =
        "# damaged saved state\n"
        "snmp set " + kInterval + " i 21\n"
        "snmp set " + kBase + ".1.1.0 s \"unterminated\n"
        "snmp set " + kBase + ".1.1.0 x \"ABC\"\n"
        "terminate yes\n"
        "subagent load cfgmod\n" +
        std::string(corvel::kConsoleMaxLine + 10, 'z') + "\n" +
        std::string("snmp set ") + kBase + ".1.1.0 s \"raw\x01\"\n"
        "cfgctl create index=9 descr=\"still here\"\r\n"
        "cfgctl 77 activate\n";
    m_dir.Write("agent.save", lines);
    EXPECT_EQ(corvel::ConsoleReplaySavedState(), 7);
    EXPECT_FALSE(corvel::LoopStopRequested());
    EXPECT_EQ(Get(kInterval), "INTEGER: 21");
    EXPECT_EQ(Get(kCtl + ".4.9"), "STRING: \"still here\"");
    EXPECT_EQ(Get(kBase + ".1.1.0"), "STRING: \"nowhere\"");

    KXMasterSetRestore(0);
    EXPECT_EQ(corvel::ConsoleReplaySavedState(), 0);
    KXMasterSetRestore(1);
}

// A saved line that fails at replay is written again by every save (a row
// with the lines it needs, activations in the activation pass), so no save
// drops what a start could not restore.
TEST_F(Configurators, LinesThatFailAtReplayAreSavedAgain)
{
    const std::string row12 =
        "cfgctl reset\n"
        "cfgchild store index=1 name=\"A\" value=\"1\"\n"
        "cfgctl create index=12 owner=\"ops\" status=inactive address=x\"0102\"\n";
    const std::string badSet = "snmp set " + kBase + ".1.1.0 x \"ABC\"\n";
    m_dir.Write("agent.save", "# saved state of the master agent\n# module cfgmod\n" + row12 +
                                  "cfgctl reset\n"
                                  "cfgctl create index=13 owner=\"ops\" status=inactive description=\"fine\"\n" +
                                  badSet + "# activation of configurator rows\ncfgctl 12 activate\n"
                                  "cfgctl 13 activate\ncfgctl 14 activate\n");
    std::string previous;
    for (int start = 0; start < 2; ++start) {
        Reload();
        EXPECT_EQ(corvel::ConsoleReplaySavedState(), 4) << start;
        EXPECT_EQ(Get(kCtl + ".2.13"), "INTEGER: 1") << start;
        EXPECT_EQ(Walk(kCtl + ".2"), kCtl + ".2.13 = INTEGER: 1\n") << start;
        for (int save = 0; save < 2; ++save) {
            ASSERT_TRUE(corvel::SaveState());
            const std::string saved = ReadFile(m_dir.File("agent.save"));
            EXPECT_NE(saved.find("# module cfgmod\n" + row12), std::string::npos) << saved;
            EXPECT_NE(saved.find(badSet), std::string::npos) << saved;
            const size_t act = saved.find("# activation of configurator rows\n");
            ASSERT_NE(act, std::string::npos) << saved;
            for (const char* line : {"cfgctl 12 activate\n", "cfgctl 13 activate\n", "cfgctl 14 activate\n"})
                EXPECT_NE(saved.find(line, act), std::string::npos) << line << "\n" << saved;
            EXPECT_EQ(saved.find("cfgctl 12 activate", saved.find("cfgctl 12 activate") + 1), std::string::npos)
                << saved;
            if (!previous.empty()) {
                EXPECT_EQ(saved, previous);
            }
            previous = saved;
        }
    }
    // nothing is kept beyond the next replay of a file without those lines
    m_dir.Write("agent.save", "");
    EXPECT_EQ(corvel::ConsoleReplaySavedState(), 0);
    ASSERT_TRUE(corvel::SaveState());
    EXPECT_EQ(ReadFile(m_dir.File("agent.save")).find("cfgctl 14"), std::string::npos);
}

TEST(ConfiguratorSlots, RefusedDeclarations)
{
    using tessaro::IConfigurator;
    EXPECT_EQ(IConfigurator::Create("bad name", "d", ".1.3.6.1.4.1.1977.97.1", 1, 2, 3), nullptr);
    EXPECT_EQ(IConfigurator::Create("x", "d", "not.an.oid", 1, 2, 3), nullptr);
    EXPECT_EQ(IConfigurator::Create("x", "d", ".1.3.6.1.4.1.1977.97.1", 7, 2, 3), nullptr);
    EXPECT_EQ(IConfigurator::Create("x", "d", ".1.3.6.1.4.1.1977.97.1", nullptr), nullptr);
    IConfigurator* c = IConfigurator::Create("slottest", "d", ".1.3.6.1.4.1.1977.97.1", 1, 2, 3);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->AddInteger(4, "kind", "Kind"));
    EXPECT_FALSE(c->AddInteger(4, "again", "same column"));
    EXPECT_FALSE(c->AddString(5, "kind", "same keyword"));
    EXPECT_FALSE(c->AddString(5, "owner", "reserved"));
    EXPECT_FALSE(c->AddString(5, "has space", "bad keyword"));
    EXPECT_TRUE(c->AddAlias("kind", "Kind"));
    EXPECT_FALSE(c->AddAlias("nokeyword", "x"));
    EXPECT_TRUE(c->AddEnum(4, 1, "one"));
    EXPECT_TRUE(c->AddEnum(4, -1, "One"));
    EXPECT_FALSE(c->AddEnum(4, 2, "one"));
    EXPECT_FALSE(c->AddEnum(9, 1, "x"));
    EXPECT_FALSE(c->SetFormat(4, 3));
    EXPECT_FALSE(c->SetSaved(9, 0));
    EXPECT_FALSE(c->AddChild(c, 0));
    EXPECT_TRUE(c->Commit());
    IConfigurator* dup = IConfigurator::Create("slottest", "d", ".1.3.6.1.4.1.1977.97.2", 1, 2, 3);
    ASSERT_NE(dup, nullptr);
    EXPECT_FALSE(dup->Commit());
    delete dup;
    EXPECT_TRUE(corvel::ConsoleHasCommand("slottest"));
    delete c;
    EXPECT_FALSE(corvel::ConsoleHasCommand("slottest"));
}

}  // namespace
