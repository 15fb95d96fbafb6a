// srstorage in the running agent: its three tables derived from hostres's
// rows read at the same moment, inode use against statvfs, and a start
// refused when hostres cannot be loaded.
#include "agent_fixture.h"
#include "agent_process.h"
#include "text.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

using Column = std::map<std::string, std::string>;   // instance -> value

class SrstorageE2e : public kxe2e::AgentFixture<> {
protected:
    Column Walk(const std::string& column) const
    {
        Column out;
        auto full = agent_->run("snmpbulkwalk -v2c -c public -On -Oq -Oe -Ot {agent} " + column);
        for (const std::string& line : kxe2e::Lines(full.out)) {
            size_t sp = line.find(' ');
            if (line.compare(0, column.size() + 1, column + ".") != 0 || sp == std::string::npos)
                continue;
            out[line.substr(column.size() + 1, sp - column.size() - 1)] = kxe2e::Trim(line.substr(sp + 1));
        }
        return out;
    }
};

const std::string kStorage = ".1.3.6.1.2.1.25.2.3.1";
const std::string kExt = ".1.3.6.1.4.1.1977.9.7";

TEST_F(SrstorageE2e, TablesFollowTheHostResourcesRows)
{
    Start("srstorage");
    // two readings of hostres around ours; sizes and units do not move, used
    // may: ours must lie between them
    Column units = Walk(kStorage + ".4"), size = Walk(kStorage + ".5"), used0 = Walk(kStorage + ".6");
    Column type = Walk(kStorage + ".2");
    Column mb = Walk(kExt + ".1.1.1"), pct = Walk(kExt + ".1.1.2"), logical = Walk(kExt + ".2.1.3");
    Column used1 = Walk(kStorage + ".6");
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(mb.size(), units.size());
    for (auto& [i, u] : units) {
        long long un = std::stoll(u), sz = std::stoll(size[i]);
        long long a = std::stoll(used0[i]), b = std::stoll(used1[i]);
        long long m = std::stoll(mb[i]), p = std::stoll(pct[i]);
        EXPECT_GE(m, std::min(a, b) * un >> 20) << i;
        EXPECT_LE(m, std::max(a, b) * un >> 20) << i;
        if (sz == 0) {
            EXPECT_EQ(p, -1) << i;
        } else {
            EXPECT_GE(p, (std::min(a, b) * 100 + sz - 1) / sz) << i;
            EXPECT_LE(p, (std::max(a, b) * 100 + sz - 1) / sz) << i;
        }
        // the logical table: type key then storage index
        const std::string t = type[i];
        const std::string prefix = ".1.3.6.1.2.1.25.2.1.";
        std::string key = t.compare(0, prefix.size(), prefix) == 0 && t.find('.', prefix.size()) == std::string::npos
                              ? t.substr(prefix.size())
                              : "100";
        EXPECT_TRUE(logical.count(key + "." + i)) << i << " " << t;
    }
    EXPECT_EQ(logical.size(), units.size());

    // inodes of "/" agree with statvfs
    Column mounts = Walk(".1.3.6.1.2.1.25.3.8.1.2");
    std::string root;
    for (auto& [i, m] : mounts)
        if (m == "\"/\"")
            root = i;
    ASSERT_FALSE(root.empty());
    struct statvfs st {};
    ASSERT_EQ(statvfs("/", &st), 0);
    Column total = Walk(kExt + ".3.1.1"), usedInodes = Walk(kExt + ".3.1.2");
    EXPECT_EQ(std::stoull(total[root]), st.f_files);
    EXPECT_NEAR(double(std::stoll(usedInodes[root])), double(st.f_files - st.f_ffree), 1000.0);

    // two reads within 5 s see the same values
    EXPECT_EQ(Walk(kExt + ".1.1.2"), Walk(kExt + ".1.1.2"));
}

TEST(SrstorageWithoutHostres, DoesNotStart)
{
    char tmpl[] = "/tmp/srstorage-mods-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // a module directory with srstorage alone; its libraries found as in
    // the staged tree, beside it in ../lib
    const std::string dir = tmpl;
    fs::create_directory(dir + "/modules");
    fs::create_symlink(kxe2e::StageDir() + "/modules/srstorage.so", dir + "/modules/srstorage.so");
    fs::create_directory_symlink(kxe2e::StageDir() + "/lib", dir + "/lib");
    kxe2e::AgentProcess agent(std::vector<std::string>{"Modules=srstorage", "ModuleDir=" + dir + "/modules"});
    ASSERT_TRUE(agent.start()) << agent.log();
    EXPECT_TRUE(agent.waitForLog("srstorage does not start")) << agent.log();
    auto r = agent.run("snmpget -v2c -c public -On {agent} .1.3.6.1.4.1.1977.9.7.1.1.1.1");
    EXPECT_NE(r.out.find("No Such Object"), std::string::npos) << r.out;
    agent.stop();
    fs::remove_all(tmpl);
}

} // namespace
