// Password columns: every read answers a zero-length string, the
// configurator saves the stored value encoded, a replay of the saved lines
// restores it, and the undo of a failed SET puts the old password back.
#include "agent/engine.h"
#include "console/console.h"

#include <kx/configurator.h>
#include <melis/control.h>
#include <melis/module.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace {

// Uses the stored length, so zero bytes inside a value survive; a value without data becomes an
// empty string.
std::string Text(const KX_ASNVALUE_T* v)
{
    return v->v.os.data ? std::string(reinterpret_cast<const char*>(v->v.os.data), v->v.os.len) : "";
}

class PwScalars : public melis::IMelisScalarGroup {
public:
    static constexpr var_t vars[] = {
        {1, KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, 0, 255},
        {2, KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, KX_PASSWORD_MARKER, 255},
        {3, KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 0, 10},
        {0, 0, 0, 0, 0}};
    PwScalars() : IMelisScalarGroup(vars, 0, true) {}
    // Hands out the real password. Reads through the agent still come back empty, so the hiding
    // happens above this method and a group need not do it itself.
    void Get(int column, KX_ASNVALUE_T* value) const override
    {
        if (column == 3) {
            value->v.i = number;
            return;
        }
        const std::string& s = column == 1 ? user : password;
        KXOctetStringSetN(&value->v.os, s.data(), int(s.size()));
    }
    bool Assign(int column, const KX_ASNVALUE_T* value) override
    {
        if (column == 1)
            user = Text(value);
        else if (column == 2)
            password = Text(value);
        else if (column == 3) {
            // 7 lies inside the column's range of 0 to 10, so the range check lets it through and
            // the refusal comes from here, when an earlier binding may already have been assigned.
            if (value->v.i == 7)
                return false;   // refused at reserve
            number = value->v.i;
        }
        return true;
    }
    std::string user, password;
    int number = 0;
};

class PwRow : public melis::IMelisBasicControlRow {
public:
    // Fills in the password column alone; other columns leave the value as it came.
    void Get(int column, KX_ASNVALUE_T* value) const override
    {
        if (column == 3)
            KXOctetStringSetN(&value->v.os, password.data(), int(password.size()));
    }
    bool Assign(int column, const KX_ASNVALUE_T* value) override
    {
        if (column == 3)
            password = Text(value);
        return true;
    }
    bool OnActivate() override { return true; }
    void OnDeactivate() override {}
    // Ready from the start, even with an empty password, so activation in these tests never
    // depends on the row's values.
    bool IsReady() const override { return true; }
    std::string password;
};

class PwTable : public melis::IMelisBasicControlTable {
public:
    // Static, so the list already exists when the base class constructor receives it.
    static constexpr var_t vars[] = {
        {2, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},
        {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, KX_PASSWORD_MARKER, 255},
        {0, 0, 0, 0, 0}};
    PwTable() : IMelisBasicControlTable(vars, 2, 0, 0, true) {}
    melis::IMelisRow* CreateRow() override { return new PwRow; }
};

const char* const kBase = ".1.3.6.1.4.1.1977.96";

std::string Get(const std::string& oid)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, oid.c_str());
    EXPECT_EQ(KXMibGet(&vb), 1) << oid;
    // A missing object or another type becomes "<other>", so an empty result really means a
    // zero-length string and not a failed lookup.
    std::string s = vb.value.type == KX_ASN_OCTETSTRING ? Text(&vb.value) : "<other>";
    KXVarBindFree(&vb);
    return s;
}

// Returns the value that follows oid, so a caller passes the name just before the one it wants,
// such as .1.0 to reach .2.0.
std::string GetNextValue(const std::string& oid)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, oid.c_str());
    EXPECT_EQ(KXMibGetNext(&vb), 1) << oid;
    std::string s = vb.value.type == KX_ASN_OCTETSTRING ? Text(&vb.value) : "<other>";
    KXVarBindFree(&vb);
    return s;
}

// Initialises the caller's binding, who must release it with KXVarBindFree.
void SetStr(KX_VARBIND_T* vb, const std::string& oid, const std::string& value)
{
    KXVarBindInit(vb);
    KXObjidSetStr(&vb->oid, oid.c_str());
    KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, value.data(), int(value.size()));
}

int Console(const std::string& text)
{
    FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    corvel::CollectOutput out;
    corvel::RunOptions opts;
    opts.stateOnly = true;
    int failed;
    {
        // The output is captured only inside this block; out.text is read after the scope has
        // ended.
        corvel::OutputScope scope(&out);
        failed = corvel::ConsoleRunScript(in, "saved state", opts);
    }
    std::fclose(in);
    EXPECT_EQ(failed, 0) << out.text;
    return failed;
}

class Password : public ::testing::Test {
protected:
    // The module is registered before the configurators that work on its objects are created, and
    // TearDown drops them in reverse, configurators first. The raw pointers scalars and table are
    // for use between the two.
    void SetUp() override
    {
        module = std::make_unique<melis::CMelisModule>(kBase, "pwtest", "password columns");
        scalars = new PwScalars;
        table = new PwTable;
        module->Add("", scalars);
        module->Add("5.1", table);
        ASSERT_TRUE(module->Register());
        scalarCfg.reset(tessaro::IConfigurator::Create("pwglobal", "d", kBase));
        // The base has to match the place where the table was added: kBase followed by 5.1.
        tableCfg.reset(tessaro::IConfigurator::Create("pwtable", "d", ".1.3.6.1.4.1.1977.96.5.1", 1, 2, 0));
        ASSERT_TRUE(scalarCfg && tableCfg);
        scalarCfg->AddString(1, "user", "");
        scalarCfg->AddString(2, "password", "");
        scalarCfg->AddInteger(3, "number", "");
        tableCfg->AddString(3, "secret", "");
        ASSERT_TRUE(scalarCfg->Commit());
        ASSERT_TRUE(tableCfg->Commit());
    }
    void TearDown() override
    {
        scalarCfg.reset();
        tableCfg.reset();
        module.reset();
    }
    std::string Save()
    {
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        scalarCfg->Save(f);
        tableCfg->Save(f);
        // buf and len are up to date only after the stream is flushed or closed, so the string is
        // built after this call. The buffer then belongs to the caller and is released with free.
        std::fclose(f);
        std::string s(buf, len);
        std::free(buf);
        return s;
    }
    std::unique_ptr<melis::CMelisModule> module;
    PwScalars* scalars = nullptr;
    PwTable* table = nullptr;
    std::unique_ptr<tessaro::IConfigurator> scalarCfg, tableCfg;
};

}  // namespace

TEST_F(Password, ReadsAnswerEmptyWhateverIsStored)
{
    scalars->password = "s3cret pw";
    auto* row = new PwRow;
    row->password = "row secret";
    ASSERT_TRUE(table->AddRow(row, 4));
    EXPECT_EQ(Get(".1.3.6.1.4.1.1977.96.2.0"), "");
    // GETNEXT must hide the value as GET does, or a plain walk would print the passwords.
    EXPECT_EQ(GetNextValue(".1.3.6.1.4.1.1977.96.1.0"), "");
    EXPECT_EQ(Get(".1.3.6.1.4.1.1977.96.5.1.3.4"), "");
    EXPECT_EQ(GetNextValue(".1.3.6.1.4.1.1977.96.5.1.3"), "");
    // ordinary columns are untouched
    scalars->user = "bob";
    EXPECT_EQ(Get(".1.3.6.1.4.1.1977.96.1.0"), "bob");
}

TEST_F(Password, SavedEncodedAndRestoredByReplay)
{
    // Holds a byte above 0x7f, quotes, blanks, & and =, characters that could upset quoting or
    // parsing. The plain tail Qz9 is there to be searched for: finding it in the saved text means
    // the password was written readably.
    const std::string secret = "p\xe9 \"x\" &=Qz9";
    scalars->user = "bob";
    scalars->password = secret;
    auto* row = new PwRow;
    row->password = "row-secret-42";
    ASSERT_TRUE(table->AddRow(row, 4));
    ASSERT_TRUE(row->Activate());

    const std::string saved = Save();
    EXPECT_EQ(saved.find("Qz9"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("row-secret"), std::string::npos) << saved;
    // The pw prefix before the quote marks an encoded value, and the replay relies on it to tell
    // encoded from literal text.
    EXPECT_NE(saved.find("pwglobal password=pw\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("secret=pw\""), std::string::npos) << saved;

    // A fresh state, then the replay brings both passwords back.
    scalars->password.clear();
    scalars->user.clear();
    // Empties the table, so the replay has to create row 4 itself. The row is looked up anew below
    // instead of through the old pointer.
    table->ClearTable();
    ASSERT_EQ(Console(saved), 0);
    EXPECT_EQ(scalars->password, secret);
    EXPECT_EQ(scalars->user, "bob");
    auto* back = dynamic_cast<PwRow*>(table->FindRow(4));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->password, "row-secret-42");
    EXPECT_EQ(back->GetStatus(), melis::RS_ACTIVE);
}

TEST_F(Password, EmptyPasswordIsNotSavedAndBadEncodingIsRefused)
{
    scalars->password.clear();
    EXPECT_EQ(Save().find("password="), std::string::npos);
    corvel::CollectOutput out;
    corvel::RunOptions opts;
    opts.stateOnly = true;
    // The prefix is right but the text behind it does not decode. The script runner counts one
    // failed line, and the password must stay empty rather than take the raw text. Console is not
    // used because it expects no failures.
    const std::string bad = "pwglobal password=pw\"not-a-codec-text\"\n";
    FILE* in = fmemopen(const_cast<char*>(bad.data()), bad.size(), "r");
    int failed;
    {
        corvel::OutputScope scope(&out);
        failed = corvel::ConsoleRunScript(in, "saved state", opts);
    }
    std::fclose(in);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(scalars->password, "");
}

TEST_F(Password, UndoOfAFailedSetRestoresTheStoredPassword)
{
    scalars->password = "keep me";
    KX_VARBIND_T vbs[2];
    SetStr(&vbs[0], ".1.3.6.1.4.1.1977.96.2.0", "changed");
    KXVarBindInit(&vbs[1]);
    KXObjidSetStr(&vbs[1].oid, ".1.3.6.1.4.1.1977.96.3.0");
    KXVarBindSetInt(&vbs[1], KX_ASN_INTEGER, 7);   // refused after the password's reserve ran
    int errIndex = 0;
    corvel::RequestInfo ri = corvel::InternalRequest();
    // The password is assigned first, then the 7 is refused and the undo must put "keep me" back.
    // Had the old value been fetched through the masked read, the password would now be empty.
    EXPECT_NE(corvel::RouteSet(vbs, 2, ri, &errIndex), 0);
    EXPECT_EQ(scalars->password, "keep me");
    KXVarBindFree(&vbs[0]);
    KXVarBindFree(&vbs[1]);
}

TEST_F(Password, SnmpSetLinesNeverCarryAPassword)
{
    auto* row = new PwRow;
    row->password = "plain-Kx3";
    ASSERT_TRUE(table->AddRow(row, 5));
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    // Asks directly for the password column, which must not put the text in the output. The status
    // column written next proves that WriteState does produce lines for this row, so the first
    // check cannot pass on empty output.
    row->WriteState(f, 3, KX_ASN_OCTETSTRING);
    row->WriteState(f, 2, KX_ASN_INTEGER);
    std::fclose(f);
    const std::string out(buf, len);
    std::free(buf);
    EXPECT_EQ(out.find("Kx3"), std::string::npos) << out;
    EXPECT_NE(out.find(".96.5.1.2.5 i"), std::string::npos) << out;
}
