// The client layer against the scripted stand-in: context, connections,
// result sets and conversions, message routing, the pool and query jobs.
#include "dbi.h"
#include "job.h"
#include "loader.h"
#include "standin_env.h"

#include <kx_wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <thread>

namespace corvel {
// Declared by hand, so the signature must match the library's definition or the test does not
// link. One test raises the level to 5 to see a message and then puts it back to 3.
void LogSetLevel(int level);
}

using namespace sybtest;
using sybaseDBI::Connection;
using sybaseDBI::Table;

namespace {

// One directory for the whole run. It holds the installed libraries, the scenario and the call
// log, and since the last two are rewritten for each test, tests cannot run side by side in one
// process.
std::string g_home;

class ClientEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_home = TempDir("client");
        // The libraries must be in place before InitializeOCSLibraries looks for them under the
        // same directory.
        InstallLibs(g_home, "OCS-15_0");
        ::testing::internal::CaptureStderr();
        const bool ok = sybase::InitializeOCSLibraries(g_home.c_str());
        ::testing::internal::GetCapturedStderr();
        // Checked after the captured output is collected, so a failure here does not leave stderr
        // redirected.
        ASSERT_TRUE(ok);
        // The two paths stay the same for the whole run; UseScenario changes what the files
        // contain.
        setenv("STANDIN_SCENARIO", (g_home + "/scenario").c_str(), 1);
        setenv("STANDIN_LOG", (g_home + "/calls.log").c_str(), 1);
    }
    void TearDown() override { RemoveTree(g_home); }
};
// Registration happens during static initialization, before the tests start. The framework takes
// ownership of the environment, so nothing here deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ClientEnv);

// A "sql" entry runs to its "end", with one "cmd" for each command of the batch. Row values are
// split at "|" and matched to the columns by position, NULL stands for a null value, and a column
// given as "-" has no name.
const char* const kBaseScenario = R"(login SRV sa secret
login SRV reader other
sql select a, b from t1; select x from missing; select c from t2
cmd
rows a:int b:char
row 1|x
cmd
cmdfail
cmd
rows c:varchar
row y
end
sql exec sp_status
cmd
status 0
end
sql select values
cmd
rows n:int c:char - d:datetime sd:smalldatetime m:smallmoney big:bigint txt:text w:unichar:200 r:real
row NULL|12.5|7|2009-07-08 10:20:30.500|2009-07-08 10:20:00.000|12.5|5000000000|TEXT|WIDE|-3.7
row 42|abc|8|NULL|NULL|NULL|-5000000000|NULL|NULL|NULL
end
sql select two
cmd
rows a:int
row 1
rows b:char
row z
row w
end
sql select rowfail
cmd
rows a:int
row 1
rowfail
row 2
end
sql select sev10
cmd
msg 100 10 just a note
rows a:int
row 1
cmd
rows b:int
row 2
end
sql select sev11
cmd
msg 200 11 that went wrong
rows a:int
row 1
cmd
rows b:int
row 2
end
sql select sendfail
sendfail
end
sql select slow
cmd
rows a:int
row 1
delay 20000
row 2
end
sql select b
cmd
rows b:int
row 2
end
sql select a
cmd
rows a:int
row 1
end
)";

// Builds the handler, the context and the pool in that order, because the pool keeps using the
// context it is given. Tests may delete the globals themselves as long as they set them to null or
// to a new object.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Written before the context is made. Tests that change the scenario later also make a new
        // context or connection, so that the new text is the one in use.
        UseScenario(kBaseScenario);
        sybaseDBI::globalCallbackHandler = new sybaseDBI::CallbackHandler();
        globalDBContext = new sybaseDBI::Context();
        ASSERT_TRUE(globalDBContext->Init());
        globalConnectionPool = new sybaseDBI::ConnectionPool(*globalDBContext, 20);
    }
    void TearDown() override
    {
        // The reverse of SetUp: the pool goes before the context its connections came from.
        // Pointers a test has already set to null are harmless to delete.
        delete globalConnectionPool;
        globalConnectionPool = nullptr;
        delete globalDBContext;
        globalDBContext = nullptr;
        delete sybaseDBI::globalCallbackHandler;
        sybaseDBI::globalCallbackHandler = nullptr;
    }
    // Emptying the log as well lets a test count calls from zero.
    static void UseScenario(const std::string& text)
    {
        WriteFile(g_home + "/scenario", text);
        WriteFile(g_home + "/calls.log", "");
    }
    static std::string Calls() { return ReadFile(g_home + "/calls.log"); }

    // The caller owns the connection and deletes it. The checks are EXPECT because ASSERT cannot
    // be used in a function that returns a value; a failed one can still hand back null.
    Connection* Connected(const std::string& password = "secret")
    {
        Connection* c = globalDBContext->CreateConnection("SRV", "sa", password);
        EXPECT_NE(c, nullptr);
        if (c) {
            EXPECT_TRUE(c->Connect());
        }
        return c;
    }
    // The tables from ExecuteSQL belong to the caller. Entries of failed commands are null, which
    // delete accepts, and clearing the vector lets a test use it again without a second delete.
    static void Free(std::vector<Table*>& v)
    {
        for (Table* t : v)
            delete t;
        v.clear();
    }
};

// Goes through the string conversion operator, which cuts at 255 characters. Tests that need the
// full text call String() instead.
std::string Str(const sybaseDBI::DBObject& o)
{
    return static_cast<std::string>(o);
}

TEST_F(ClientTest, ContextInitTwiceAndConnectionWithoutContext)
{
    EXPECT_TRUE(globalDBContext->Init());
    // The second Init succeeds without asking the library for another global context.
    EXPECT_EQ(Count(Calls(), "cs_ctx_global"), 1u);
    EXPECT_NE(Calls().find("cs_config appname Brivane/Tamsel"), std::string::npos);

    sybaseDBI::Context idle;
    EXPECT_EQ(idle.CreateConnection("SRV", "sa", "secret"), nullptr);
    // the process-wide lock is free again: another thread can take it
    std::thread t([] {
        sybaseDBI::Context::Lock();
        sybaseDBI::Context::Unlock();
    });
    // The lock is tried from another thread because a recursive lock would let this one in even if
    // CreateConnection had left it held. In that case the join would hang.
    t.join();
}

// Deletes the fixture's pool and context early so that the shutdown calls can be seen in the log.
// TearDown then finds null pointers.
TEST_F(ClientTest, ContextStartFailuresAndStop)
{
    delete globalConnectionPool;
    globalConnectionPool = nullptr;
    delete globalDBContext;
    globalDBContext = nullptr;
    EXPECT_NE(Calls().find("ct_exit UNUSED"), std::string::npos);
    // the library's global context is kept for the next start
    EXPECT_EQ(Calls().find("cs_ctx_drop"), std::string::npos);
    // Breaks the two start steps one at a time. After either failure the context must hold no
    // handle, so a half-started one cannot be mistaken for a working one.
    for (const char* f : {"cs_ctx_global", "ct_init"}) {
        UseScenario(std::string("fail ") + f + "\n");
        sybaseDBI::Context c;
        EXPECT_FALSE(c.Init()) << f;
        EXPECT_EQ(c.Handle(), nullptr);
    }
}

// The connection handle exists by the time its properties are set, so the failure path has to drop
// it as well as return null.
TEST_F(ClientTest, FailedConfigurationDropsTheConnection)
{
    UseScenario("fail ct_con_props\n");
    sybaseDBI::Context c;
    ASSERT_TRUE(c.Init());
    EXPECT_EQ(c.CreateConnection("SRV", "sa", "x"), nullptr);
    EXPECT_NE(Calls().find("ct_con_drop"), std::string::npos);
}

// Results are matched to commands by position. The batch has three commands and the second fails,
// so the vector keeps three entries with null at index 1, and callers must test each entry before
// using it.
TEST_F(ClientTest, FailingMiddleCommandGivesANullEntry)
{
    Connection* c = Connected();
    auto v = c->ExecuteSQL("select a, b from t1; select x from missing; select c from t2");
    ASSERT_EQ(v.size(), 3u);
    ASSERT_NE(v[0], nullptr);
    EXPECT_EQ(v[1], nullptr);
    ASSERT_NE(v[2], nullptr);
    EXPECT_EQ(v[0]->Columns(), 2);
    EXPECT_EQ(v[0]->ColumnName(1), "b");
    ASSERT_EQ(v[0]->Rows(), 1u);
    EXPECT_EQ(static_cast<int>((*v[0]->begin())[0]), 1);
    EXPECT_EQ(Str((*v[0]->begin())[1]), "x");
    EXPECT_EQ(Str((*v[2]->begin())[0]), "y");
    Free(v);
    delete c;
    EXPECT_NE(Calls().find("ct_con_props login timeout 30"), std::string::npos);
    EXPECT_NE(Calls().find("ct_close UNUSED"), std::string::npos);
}

// The return status arrives as a result set with one column, but its value is not stored as a row.
// A caller sees that the procedure answered, not what it returned.
TEST_F(ClientTest, StatusResultIsATableWithoutRows)
{
    Connection* c = Connected();
    auto v = c->ExecuteSQL("exec sp_status");
    ASSERT_EQ(v.size(), 1u);
    ASSERT_NE(v[0], nullptr);
    EXPECT_EQ(v[0]->Columns(), 1);
    EXPECT_EQ(v[0]->Rows(), 0u);
    Free(v);
    delete c;
}

// Column indexes follow the scenario's "rows" line: 0 int, 1 char, 2 unnamed, 3 datetime, 4
// smalldatetime, 5 smallmoney, 6 bigint, 7 text, 8 unichar, 9 real. The second row is mostly NULL,
// for the failing and empty cases.
TEST_F(ClientTest, ValuesAndConversions)
{
    Connection* c = Connected();
    auto v = c->ExecuteSQL("select values");
    ASSERT_EQ(v.size(), 1u);
    ASSERT_NE(v[0], nullptr);
    const Table& t = *v[0];
    ASSERT_EQ(t.Rows(), 2u);
    // The made-up name counts from one, so index 2 becomes column 3.
    EXPECT_EQ(t.ColumnName(2), "NULL(COLUMN 3)");
    const sybaseDBI::Row& r1 = *t.begin();
    const sybaseDBI::Row& r2 = *std::next(t.begin());
    int n = -1;
    std::string s = "x";
    // NULL counts as a successful conversion. The outputs start at -1 and "x" to show that they
    // are overwritten with 0 and an empty string and not left alone.
    EXPECT_TRUE(r1[0].Int32(n));  // NULL int
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(r1[0].String(s));
    EXPECT_EQ(s, "");
    // Text is rounded, so "12.5" gives 13, while the smallmoney 12.5 further down is cut to 12.
    // Text that is no number gives 0 and no error.
    EXPECT_EQ(static_cast<int>(r1[1]), 13);  // "12.5"
    EXPECT_EQ(static_cast<int>(r2[1]), 0);   // "abc"
    EXPECT_EQ(static_cast<int>(r1[2]), 7);
    EXPECT_EQ(Str(r2[0]), "42");

    KX_DATETIME_T dt = r1[3];
    EXPECT_EQ(dt.year, 2009);
    EXPECT_EQ(dt.month, 7);
    EXPECT_EQ(dt.day, 8);
    EXPECT_EQ(dt.hour, 10);
    EXPECT_EQ(dt.minute, 20);
    EXPECT_EQ(dt.second, 30);
    // The fraction is kept in tenths: .500 seconds becomes 5.
    EXPECT_EQ(dt.decisecond, 5);
    KX_DATETIME_T sdt = r1[4];
    EXPECT_EQ(sdt.minute, 20);
    EXPECT_EQ(sdt.day, 8);
    KX_DATETIME_T none{};
    // Unlike Int32 and String, DateTime reports NULL as a failure, and it leaves the zeroed output
    // as it was.
    EXPECT_FALSE(r2[3].DateTime(none, *globalDBContext));  // NULL
    EXPECT_EQ(none.year, 0);
    EXPECT_FALSE(r1[0].DateTime(none, *globalDBContext));  // not a date

    // scaled and wide integers come through the library, clamped
    EXPECT_EQ(static_cast<int>(r1[5]), 12);
    // 5000000000 is above the int limit of 2147483647 and becomes INT_MAX; its negative becomes
    // INT_MIN. Neither wraps around.
    EXPECT_EQ(static_cast<int>(r1[6]), INT_MAX);
    EXPECT_EQ(static_cast<int>(r2[6]), INT_MIN);
    // Cut toward zero: -3.7 gives -3, not -4.
    EXPECT_EQ(static_cast<int>(r1[9]), -3);
    EXPECT_EQ(Str(r1[7]), "TEXT");
    EXPECT_EQ(Str(r1[8]), "WIDE");
    Free(v);
    delete c;
}

// The 300 characters come back whole from String(), and the conversion operator returns the first
// 255. The 199 wide characters fit their column of 200 and are not cut.
TEST_F(ClientTest, LongTextIsCutTo255AndWideColumnsGoToTheHeap)
{
    const std::string text(300, 't');
    const std::string wide(199, 'w');
    UseScenario(std::string(kBaseScenario) + "sql select long\ncmd\nrows t:text w:unichar:200\nrow " + text + "|" +
                wide + "\nend\n");
    // A new context is needed for the changed scenario, and the pool must go before the old one.
    // It is not made again, since the connection comes straight from the context.
    delete globalConnectionPool;
    globalConnectionPool = nullptr;
    delete globalDBContext;
    globalDBContext = new sybaseDBI::Context();
    ASSERT_TRUE(globalDBContext->Init());
    Connection* c = Connected();
    auto v = c->ExecuteSQL("select long");
    ASSERT_EQ(v.size(), 1u);
    ASSERT_NE(v[0], nullptr);
    const sybaseDBI::Row& r = *v[0]->begin();
    std::string full;
    EXPECT_TRUE(r[0].String(full));
    EXPECT_EQ(full, text);
    EXPECT_EQ(Str(r[0]), text.substr(0, 255));
    // The storage itself cannot be seen from here, so a length above 40 is taken as the sign that
    // the value is on the heap.
    EXPECT_GT(r[1].DataLength(), 40);
    EXPECT_EQ(Str(r[1]), wide.substr(0, 199));
    Free(v);
    delete c;
}

// Column descriptions are the server's word: odd lengths must not let a
// value run past its buffer.
TEST_F(ClientTest, OddColumnDescriptionsStayInTheirBuffers)
{
    // The number after a type is the length the server claims: -5 for a char, 100000000 for a text
    // and 64 for an int. The last column also has a type number the client does not know.
    UseScenario(std::string(kBaseScenario) +
                "sql select odd\ncmd\nrows x:char:-5 y:text:100000000 z:int:64 u:99:8\n"
                "row abc|def|5|ghijklmn\nrow NULL|NULL|NULL|NULL\nend\n");
    delete globalConnectionPool;
    globalConnectionPool = nullptr;
    delete globalDBContext;
    globalDBContext = new sybaseDBI::Context();
    ASSERT_TRUE(globalDBContext->Init());
    Connection* c = Connected();
    auto v = c->ExecuteSQL("select odd");
    ASSERT_EQ(v.size(), 1u);
    ASSERT_NE(v[0], nullptr);
    ASSERT_EQ(v[0]->Rows(), 2u);
    const sybaseDBI::Row& r = *v[0]->begin();
    EXPECT_EQ(Str(r[0]), "");          // no room at all
    EXPECT_EQ(Str(r[1]), "def");       // a bounded buffer, not 100 MB
    // The limit is 16 MB plus one byte, 16777217, far below the claimed 100000000.
    EXPECT_LE(r[1].DataLength(), 16 * 1024 * 1024 + 1);
    EXPECT_GT(r[2].DataLength(), 40);  // wider than its type: on the heap
    EXPECT_EQ(static_cast<int>(r[2]), 5);
    EXPECT_GT(r[3].DataLength(), 8);   // a type not known to be of fixed size
    EXPECT_EQ(Str(r[3]), "ghijklmn");
    // NULL must also survive the odd lengths, including the column that has no room for data.
    const sybaseDBI::Row& n = *std::next(v[0]->begin());
    for (const auto& o : n)
        EXPECT_TRUE(o.IsNull());
    Free(v);
    delete c;
}

// Here one command returns two result sets, and each becomes an entry of its own. The size of the
// vector therefore counts results, not commands.
TEST_F(ClientTest, EveryResultSetGetsItsOwnTable)
{
    Connection* c = Connected();
    auto v = c->ExecuteSQL("select two");
    ASSERT_EQ(v.size(), 2u);
    ASSERT_NE(v[0], nullptr);
    ASSERT_NE(v[1], nullptr);
    EXPECT_EQ(v[0]->ColumnName(0), "a");
    EXPECT_EQ(v[0]->Rows(), 1u);
    EXPECT_EQ(v[1]->ColumnName(0), "b");
    ASSERT_EQ(v[1]->Rows(), 2u);
    EXPECT_EQ(Str((*v[1]->begin())[0]), "z");
    Free(v);

    v = c->ExecuteSQL("select rowfail");
    ASSERT_EQ(v.size(), 1u);
    ASSERT_NE(v[0], nullptr);
    // The failed fetch lies between two good rows. It is skipped and reading goes on, so both rows
    // are kept.
    EXPECT_EQ(v[0]->Rows(), 2u);
    Free(v);
    delete c;
}

// When the batch cannot be sent there are no entries at all, unlike a failing command, which
// leaves a null entry. The connection can still be used afterwards.
TEST_F(ClientTest, SendAndCommandFailures)
{
    Connection* c = Connected();
    auto v = c->ExecuteSQL("select sendfail");
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(c->Usable());
    delete c;

    UseScenario(std::string(kBaseScenario) + "fail ct_command\n");
    sybaseDBI::Context ctx;
    ASSERT_TRUE(ctx.Init());
    // reuse the already loaded scenario through a fresh connection
    Connection* d = ctx.CreateConnection("SRV", "sa", "secret");
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->Connect());
    // Emptied after the connect, so a ct_cmd_drop found below must come from PrepareSQL giving
    // back the command it could not fill.
    WriteFile(g_home + "/calls.log", "");
    corvel::LogSetLevel(5);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(d->PrepareSQL("select secret_value"), nullptr);
    const std::string log = ::testing::internal::GetCapturedStderr();
    corvel::LogSetLevel(3);
    EXPECT_NE(Calls().find("ct_cmd_drop"), std::string::npos);
    // the text may hold secrets: the log has its size only
    EXPECT_NE(log.find("[SYBASE] Cannot create sql cmd (19 bytes)"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret_value"), std::string::npos) << log;
    delete d;
}

// Collects message numbers through the user pointer given at registration. The mutex is there
// because job tests run the handler on a pool thread.
struct Seen {
    std::mutex mu;
    std::vector<int> numbers;
    static void Handler(CS_SERVERMSG* m, void* user)
    {
        auto* s = static_cast<Seen*>(user);
        std::lock_guard<std::mutex> l(s->mu);
        s->numbers.push_back(m->msgnumber);
    }
};

// Severity 10 is the last that is only passed on. From 11 the batch is cancelled as well and its
// results are dropped, including those of the command after the message.
TEST_F(ClientTest, SeverityTenIsPassedOnElevenAlsoCancels)
{
    Connection* c = Connected();
    Seen seen;
    c->RegisterSPHandler(&Seen::Handler, &seen);
    auto v = c->ExecuteSQL("select sev10");
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(Calls().find("ct_cancel"), std::string::npos);
    Free(v);

    v = c->ExecuteSQL("select sev11");
    EXPECT_TRUE(v.empty());
    const std::string calls = Calls();
    const size_t attn = calls.find("ct_cancel ATTN");
    ASSERT_NE(attn, std::string::npos) << calls;
    // Searched from the ATTN position, so the order is checked too: first the running command is
    // interrupted, then what is left is discarded.
    EXPECT_NE(calls.find("ct_cancel ALL", attn), std::string::npos) << calls;
    Free(v);
    EXPECT_EQ(seen.numbers, (std::vector<int>{100, 200}));
    EXPECT_TRUE(c->Usable());

    // the connection is clean afterwards
    v = c->ExecuteSQL("select a");
    ASSERT_EQ(v.size(), 1u);
    ASSERT_NE(v[0], nullptr);
    EXPECT_EQ(v[0]->Rows(), 1u);
    Free(v);

    // without a registered handler nothing is dispatched; the cancel still is
    c->DeregisterSPHandler();
    WriteFile(g_home + "/calls.log", "");
    v = c->ExecuteSQL("select sev11");
    EXPECT_NE(Calls().find("ct_cancel ATTN"), std::string::npos);
    // Still the two numbers seen before the handler was removed.
    EXPECT_EQ(seen.numbers.size(), 2u);
    Free(v);
    delete c;
}

TEST_F(ClientTest, LastErrorTextHasNoControlCharacters)
{
    // The doubled backslash puts the two characters \n into the scenario, where they stand for a
    // line break inside the message. LastError must return it as a space.
    UseScenario(std::string(kBaseScenario) + "login-message Login failed.\\nTry again.\n");
    sybaseDBI::Context ctx;
    ASSERT_TRUE(ctx.Init());
    Connection* c = ctx.CreateConnection("SRV", "sa", "wrong");
    ASSERT_NE(c, nullptr);
    // Connect reads and clears the stored client messages; the server one stays
    EXPECT_FALSE(c->Connect());
    std::string text;
    EXPECT_TRUE(c->LastError(text));
    EXPECT_EQ(text, "Login failed. Try again.");
    delete c;

    Connection* d = ctx.CreateConnection("NOSUCH", "sa", "x");
    ASSERT_NE(d, nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(d->Connect());
    ::testing::internal::GetCapturedStderr();
    // No log-in took place, so there is no server message to fall back on and LastError has
    // nothing to give.
    EXPECT_FALSE(d->LastError(text));  // the client message was read and cleared
    delete d;
}

// The key is server, user, password and database together. Sharing across passwords would let a
// caller with a wrong one use another's session, so a difference in one part is enough for a new
// connection.
TEST_F(ClientTest, PoolReusesByKey)
{
    auto& pool = *globalConnectionPool;
    EXPECT_NE(pool.TimerId(), 0u);
    Connection* a = pool.Accquire("SRV", "sa", "secret", "", 5);
    ASSERT_NE(a, nullptr);
    pool.Release("SRV", "sa", "secret", "", a);
    EXPECT_EQ(pool.Accquire("SRV", "sa", "secret", "", 5), a);
    // another password, another database: other connections, at once
    Connection* b = pool.Accquire("SRV", "sa", "other", "", 5);
    Connection* m = pool.Accquire("SRV", "sa", "secret", "master", 5);
    EXPECT_NE(b, a);
    EXPECT_NE(m, a);
    EXPECT_NE(m, b);
    // Connection a was handed out twice but allocated once; b and m make three.
    EXPECT_EQ(Count(Calls(), "ct_con_alloc"), 3u);
    EXPECT_EQ(pool.BusyCount(), 3u);
    // a connection the pool did not hand out changes nothing
    Connection* stranger = globalDBContext->CreateConnection("SRV", "sa", "secret");
    // The pool neither keeps nor deletes a connection it does not know, so the test still owns
    // this one.
    pool.Release("SRV", "sa", "secret", "", stranger);
    EXPECT_EQ(pool.FreeCount(), 0u);
    delete stranger;
    for (Connection* c : {a, b})
        pool.Release("SRV", "sa", c == a ? "secret" : "other", "", c);
    pool.Release("SRV", "sa", "secret", "master", m);
    EXPECT_EQ(pool.FreeCount(), 3u);

    sybaseDBI::ConnectionPool noIdle(*globalDBContext, 0);
    // An idle limit of 0 starts no clean-up timer.
    EXPECT_EQ(noIdle.TimerId(), 0u);
}

// Up time is in hundredths of a second, so the limit of 20 seconds is 2000 ticks. It is read on
// both sides of the release: before + 2000 is then at most 2000 ticks after it, and after + 2001
// is more, whichever tick the release fell on.
TEST_F(ClientTest, IdleConnectionsCloseAfterTheLimit)
{
    auto& pool = *globalConnectionPool;
    Connection* a = pool.Accquire("SRV", "sa", "secret", "", 5);
    ASSERT_TRUE(a->Connect());
    const uint32_t before = KXGetSysUpTime();
    pool.Release("SRV", "sa", "secret", "", a);
    const uint32_t after = KXGetSysUpTime();
    pool.CleanUpOldConnections(before + 2000);  // at most 20 s since the release
    EXPECT_EQ(pool.FreeCount(), 1u);
    EXPECT_EQ(Calls().find("ct_close"), std::string::npos);
    pool.CleanUpOldConnections(after + 2001);
    EXPECT_EQ(pool.FreeCount(), 0u);
    EXPECT_EQ(pool.EntryCount(), 0u);  // no log-in is kept for nothing
    EXPECT_NE(Calls().find("ct_close UNUSED"), std::string::npos);
    EXPECT_NE(Calls().find("ct_con_drop"), std::string::npos);
}

// The thread may ask before or after the release. Both orders must give the same connection, so
// the test needs no sleep; a pool that did not wait would show a second ct_con_alloc.
TEST_F(ClientTest, SecondCallerWaitsForTheReleasedConnection)
{
    auto& pool = *globalConnectionPool;
    Connection* a = pool.Accquire("SRV", "sa", "secret", "", 5);
    ASSERT_NE(a, nullptr);
    Connection* got = nullptr;
    std::thread t([&] { got = pool.Accquire("SRV", "sa", "secret", "", 5); });
    pool.Release("SRV", "sa", "secret", "", a);
    t.join();
    // Safe to read without a lock because join has already ended the thread that wrote it.
    EXPECT_EQ(got, a);
    EXPECT_EQ(Count(Calls(), "ct_con_alloc"), 1u);
    pool.Release("SRV", "sa", "secret", "", got);
}

// The last argument is the number of one-second waits for a busy connection. With 0 or once they
// are used up the pool opens another connection and does not fail.
TEST_F(ClientTest, NoWaitsLeftOpensAnotherConnection)
{
    auto& pool = *globalConnectionPool;
    Connection* a = pool.Accquire("SRV", "sa", "secret", "", 0);
    Connection* b = pool.Accquire("SRV", "sa", "secret", "", 1);  // one second, then a new one
    EXPECT_NE(a, b);
    EXPECT_NE(b, nullptr);
    // with none of the key's connections handed out there is nothing to
    // wait for
    pool.Discard("SRV", "sa", "secret", "", a);
    pool.Discard("SRV", "sa", "secret", "", b);
    const auto t0 = std::chrono::steady_clock::now();
    Connection* c = pool.Accquire("SRV", "sa", "secret", "", 5);
    EXPECT_NE(c, nullptr);
    // 900 ms is less than a single wait, so even one needless wait fails the test.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    pool.Release("SRV", "sa", "secret", "", c);
}

// ---- query jobs ----

struct Outcome {
    std::mutex mu;
    bool done = false;
    bool cancelled = false;
    int status = 0;
    std::vector<std::pair<std::string, bool>> results;  // name, table present
    // Runs while the job still has its results and copies what the tests need, since the job drops
    // them afterwards. Only the names listed here are looked up, and the flag keeps apart a
    // present table and a null entry.
    static void Callback(sybase::SQLQueryJob* job, void* user, bool cancelled, int status)
    {
        auto* o = static_cast<Outcome*>(user);
        std::lock_guard<std::mutex> l(o->mu);
        o->cancelled = cancelled;
        o->status = status;
        for (const char* n : {"a", "b", "use"}) {
            // One batch name can hold several tables, so the result is a range.
            auto range = job->Result(n);
            for (auto it = range.first; it != range.second; ++it)
                o->results.emplace_back(n, it->second != nullptr);
        }
        o->done = true;
    }
};

// The thread pool is made last and deleted first, so no worker is left using the connections or
// context that the base fixture removes.
class JobTest : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        globalThreadPool = new brenic::ThreadPool(nullptr);
    }
    void TearDown() override
    {
        delete globalThreadPool;
        globalThreadPool = nullptr;
        ClientTest::TearDown();
    }
    // Wait(0) proves the job idle before Reset clears it for the next run. A failing ASSERT in
    // these helpers returns from the helper only, not from the calling test.
    void Prepare(sybase::SQLQueryJob& job, Outcome& o, const std::string& password = "secret")
    {
        ASSERT_TRUE(job.Wait(0));
        job.Reset();
        job.SetCallback(&Outcome::Callback, &o);
        job.SetLogin("SRV", "sa", password);
    }
    // The limit is in milliseconds; 30000 is there to end a hung run, not to measure it.
    void RunToEnd(sybase::SQLQueryJob& job)
    {
        ASSERT_TRUE(globalThreadPool->Submit(&job));
        ASSERT_TRUE(job.Wait(30000));
    }
};

// The batches are added as b and then a, so the order in the log can only come from their names.
TEST_F(JobTest, BatchesRunInNameOrder)
{
    sybase::SQLQueryJob job;
    Outcome o;
    Prepare(job, o);
    job.AddSQL("b", "select b");
    job.AddSQL("a", "select a");
    RunToEnd(job);
    EXPECT_TRUE(o.done);
    EXPECT_EQ(o.status, 1);
    EXPECT_FALSE(o.cancelled);
    EXPECT_EQ(o.results, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", true}}));
    const std::string calls = Calls();
    EXPECT_LT(calls.find("ct_command select a"), calls.find("ct_command select b"));
    // results and batches are gone after the callback
    EXPECT_EQ(job.Result("a").first, job.Result("a").second);
    EXPECT_EQ(globalConnectionPool->FreeCount(), 1u);

    // a second run needs its batches again
    Outcome again;
    Prepare(job, again);
    RunToEnd(job);
    // A run without batches still logs in, calls back and reports status 1, with no results.
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.results.empty());
    EXPECT_EQ(Count(Calls(), "ct_con_alloc"), 1u);  // the pooled connection served both
}

// All three entries are stored under the one name, in command order, with the failed one as false
// in the middle.
TEST_F(JobTest, FailedCommandKeepsItsPlace)
{
    sybase::SQLQueryJob job;
    Outcome o;
    Prepare(job, o);
    job.AddSQL("a", "select a, b from t1; select x from missing; select c from t2");
    RunToEnd(job);
    EXPECT_EQ(o.results,
              (std::vector<std::pair<std::string, bool>>{{"a", true}, {"a", false}, {"a", true}}));
}

TEST_F(JobTest, CancelDuringASlowBatchStopsTheRest)
{
    sybase::SQLQueryJob job;
    Outcome o;
    Prepare(job, o);
    job.AddSQL("a", "select slow");
    job.AddSQL("b", "select b");
    ASSERT_TRUE(globalThreadPool->Submit(&job));
    // Cancel must hit a batch that is already running, so the test waits for the send to appear in
    // the log first. Cancelling earlier would test a different path.
    ASSERT_TRUE(kxtest::Eventually([&] { return Calls().find("ct_send db= select slow") != std::string::npos; },
                            10000));
    job.Cancel();
    ASSERT_TRUE(job.Wait(10000));  // far less than the batch's 20 s
    EXPECT_TRUE(o.cancelled);
    // Status stays 1 on a cancelled run, so a callback has to look at the cancelled flag as well.
    EXPECT_EQ(o.status, 1);
    const std::string calls = Calls();
    EXPECT_EQ(calls.find("select b"), std::string::npos) << calls;
    const size_t attn = calls.find("ct_cancel ATTN");
    ASSERT_NE(attn, std::string::npos);
    EXPECT_NE(calls.find("ct_cancel ALL", attn), std::string::npos);
    // the connection went back clean and serves the next run
    EXPECT_EQ(globalConnectionPool->FreeCount(), 1u);
    Outcome next;
    Prepare(job, next);
    job.AddSQL("a", "select a");
    RunToEnd(job);
    EXPECT_FALSE(next.cancelled);
    EXPECT_EQ(next.results, (std::vector<std::pair<std::string, bool>>{{"a", true}}));
    EXPECT_EQ(Count(Calls(), "ct_con_alloc"), 1u);
}

// Makes the cleaning call itself fail. Such a connection may still hold unread results, so it must
// leave the pool and not serve the next job.
TEST_F(JobTest, ConnectionThatCannotBeCleanedIsDropped)
{
    UseScenario(std::string(kBaseScenario) + "fail ct_cancel_all\n");
    delete globalConnectionPool;
    delete globalDBContext;
    globalDBContext = new sybaseDBI::Context();
    ASSERT_TRUE(globalDBContext->Init());
    globalConnectionPool = new sybaseDBI::ConnectionPool(*globalDBContext, 20);
    sybase::SQLQueryJob job;
    Outcome o;
    Prepare(job, o);
    job.AddSQL("a", "select slow");
    ASSERT_TRUE(globalThreadPool->Submit(&job));
    ASSERT_TRUE(kxtest::Eventually([&] { return Calls().find("select slow") != std::string::npos; },
                            10000));
    job.Cancel();
    ASSERT_TRUE(job.Wait(10000));
    EXPECT_EQ(globalConnectionPool->FreeCount(), 0u);
    // Neither free nor busy: the pool has let go of the connection altogether.
    EXPECT_EQ(globalConnectionPool->BusyCount(), 0u);
    EXPECT_NE(Calls().find("ct_con_drop"), std::string::npos);

    // a batch cancelled by a severe message: the later batch does not run
    // on the connection that could not be cleaned
    WriteFile(g_home + "/calls.log", "");
    Outcome o2;
    Prepare(job, o2);
    job.AddSQL("a", "select sev11");
    job.AddSQL("b", "select b");
    RunToEnd(job);
    EXPECT_EQ(o2.status, 1);
    // The flag reports a call to Cancel(). A batch stopped by a severe server message leaves it
    // false.
    EXPECT_FALSE(o2.cancelled);
    EXPECT_EQ(Calls().find("select b"), std::string::npos) << Calls();
    EXPECT_EQ(globalConnectionPool->FreeCount(), 0u);
    EXPECT_NE(Calls().find("ct_con_drop"), std::string::npos);
}

// A failed log-in must not keep the connection marked busy. It goes back to the free ones, and the
// callback gets status 2 with no results.
TEST_F(JobTest, WrongPasswordGivesStatusTwoAndReleasesTheConnection)
{
    sybase::SQLQueryJob job;
    Outcome o;
    Prepare(job, o, "wrong");
    job.AddSQL("a", "select a");
    RunToEnd(job);
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.results.empty());
    EXPECT_EQ(globalConnectionPool->BusyCount(), 0u);
    EXPECT_EQ(globalConnectionPool->FreeCount(), 1u);
}

// The global is put aside, not deleted, as the pool still uses that context. It is restored before
// the checks, and a failed ASSERT inside RunToEnd does not skip this, so TearDown still finds it.
TEST_F(JobTest, NoContextGivesStatusThree)
{
    sybaseDBI::Context* saved = globalDBContext;
    globalDBContext = nullptr;
    sybase::SQLQueryJob job;
    Outcome o;
    Prepare(job, o);
    job.AddSQL("a", "select a");
    RunToEnd(job);
    globalDBContext = saved;
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(globalConnectionPool->EntryCount(), 0u);  // the pool was not touched
}

// The "use" statement goes out while no database is set, and the batch follows in master. Since
// the database is part of the pool key, the second job gets its own connection, which makes two
// allocations.
TEST_F(JobTest, DefaultDatabaseRunsFirstAndSeparatesConnections)
{
    sybase::SQLQueryJob mda;
    Outcome o1;
    Prepare(mda, o1);
    mda.SetDefaultDatabase("master");
    mda.AddSQL("a", "select a");
    RunToEnd(mda);
    sybase::SQLQueryJob user;
    Outcome o2;
    Prepare(user, o2);
    user.AddSQL("a", "select a");
    RunToEnd(user);
    const std::string calls = Calls();
    EXPECT_LT(calls.find("ct_send db= use master"), calls.find("ct_send db=master select a")) << calls;
    // the job without a database does not run in the one the other left behind
    EXPECT_NE(calls.find("ct_send db= select a"), std::string::npos) << calls;
    EXPECT_EQ(Count(calls, "ct_con_alloc"), 2u);
}

// The handler set on the job must reach the connection it is given from the pool. Severity 10 does
// not cancel, so both commands still leave a table under "a".
TEST_F(JobTest, ServerMessagesReachTheJobsHandler)
{
    sybase::SQLQueryJob job;
    Outcome o;
    Seen seen;
    Prepare(job, o);
    job.SetSPCallback(&Seen::Handler, &seen);
    job.AddSQL("a", "select sev10");
    RunToEnd(job);
    EXPECT_EQ(seen.numbers, std::vector<int>{100});
    EXPECT_EQ(o.results.size(), 2u);
}

}  // namespace
