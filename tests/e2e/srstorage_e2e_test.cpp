// srstorage in the running agent: its three tables derived from hostres's
// rows read at the same moment, inode use against statvfs, a tmpfs of known
// inode and block use mounted and unmounted in a private mount namespace, and
// a start refused when hostres cannot be loaded.
//
// The whole program runs in a private mount namespace (made before any test,
// when the kernel allows it), so its mounts are seen only by the agents it
// starts.
#include "agent_fixture.h"
#include "agent_process.h"
#include "kx_skip.h"
#include "text.h"

#include <gtest/gtest.h>

#include <kx_wait.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

bool g_privateMounts = false;

using Column = std::map<std::string, std::string>;   // instance -> value

class SrstorageE2e : public kxe2e::AgentFixture<> {
protected:
    Column Walk(const std::string& column) const
    {
        Column out;
        auto full = agent_->run("snmpbulkwalk -v2c -c public -On -Oq -Oe -Ot {agent} " + column);
        for (const std::string& line : kxe2e::Lines(full.out)) {
            size_t sp = line.find(' ');
            if (line.compare(0, column.size() + 1, column + ".") != 0 || sp == std::string::npos ||
                line.find(" No more variables left in this MIB View") != std::string::npos)
                continue;   // the end of the agent's whole MIB is no instance
            out[line.substr(column.size() + 1, sp - column.size() - 1)] = kxe2e::Trim(line.substr(sp + 1));
        }
        return out;
    }
};

const std::string kStorage = ".1.3.6.1.2.1.25.2.3.1";
const std::string kFsMount = ".1.3.6.1.2.1.25.3.8.1.2";
const std::string kExt = ".1.3.6.1.4.1.1977.9.7";

std::string IndexOf(const Column& c, const std::string& value)
{
    for (auto& [i, v] : c)
        if (v == value)
            return i;
    return "";
}

// The storage-type key of an hrStorageType value: its last arc under
// hrStorageTypes, 100 for any other type.
std::string TypeKey(const std::string& type)
{
    const std::string prefix = ".1.3.6.1.2.1.25.2.1.";
    return type.compare(0, prefix.size(), prefix) == 0 && type.find('.', prefix.size()) == std::string::npos
               ? type.substr(prefix.size())
               : "100";
}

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
        long long m = std::stoll(mb[i]);
        EXPECT_GE(m, std::min(a, b) * un >> 20) << i;
        EXPECT_LE(m, std::max(a, b) * un >> 20) << i;
        // the logical table: type key then storage index
        const std::string key = TypeKey(type[i]) + "." + i;
        ASSERT_TRUE(logical.count(key)) << i << " " << type[i];
        for (long long p : {std::stoll(pct[i]), std::stoll(logical[key])}) {
            if (sz == 0) {
                EXPECT_EQ(p, -1) << i;
            } else {
                EXPECT_GE(p, std::min(100LL, (std::min(a, b) * 100 + sz - 1) / sz)) << i;
                EXPECT_LE(p, std::min(100LL, (std::max(a, b) * 100 + sz - 1) / sz)) << i;
            }
        }
    }
    EXPECT_EQ(logical.size(), units.size());
    // a fixed disk, where the host has one, under 4.i
    for (auto& [i, t] : type) {
        if (t == ".1.3.6.1.2.1.25.2.1.4") {
            EXPECT_TRUE(logical.count("4." + i)) << i;
        }
    }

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

// A tmpfs of 1000 inodes holding 749 files (its root is the 750th) and 2 MiB
// of data out of 8 MiB, mounted from a block device node of major 8 so that
// hostres types it a fixed disk; unmounted, its rows go at the next refresh.
TEST_F(SrstorageE2e, TmpfsInodesAndUse)
{
    KX_REQUIRE(g_privateMounts, "a private mount namespace");
    char tmpl[] = "/tmp/srstorage-mnt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string base = tmpl, dir = base + "/mnt";
    struct Cleanup {
        std::string base, dir;
        ~Cleanup()
        {
            umount2(dir.c_str(), MNT_DETACH);
            fs::remove_all(base);
        }
    } cleanup{base, dir};
    fs::create_directory(dir);
    ASSERT_EQ(mknod((base + "/disk").c_str(), S_IFBLK | 0600, makedev(8, 250)), 0) << strerror(errno);
    ASSERT_EQ(mount((base + "/disk").c_str(), dir.c_str(), "tmpfs", 0, "size=8m,nr_inodes=1000"), 0)
        << strerror(errno);
    for (int i = 0; i < 749; ++i) {
        int fd = open((dir + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << i << " " << strerror(errno);
        close(fd);
    }
    {
        std::string data(2 << 20, 'x');
        int fd = open((dir + "/f0").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
        close(fd);
    }
    struct statvfs st {};
    ASSERT_EQ(statvfs(dir.c_str(), &st), 0);
    ASSERT_EQ(st.f_files, 1000u);
    ASSERT_EQ(st.f_files - st.f_ffree, 750u);   // as df -i shows

    Start("srstorage");
    const std::string quoted = "\"" + dir + "\"";
    const std::string fsIndex = IndexOf(Walk(kFsMount), quoted);
    ASSERT_NE(fsIndex, "");
    for (auto [column, value] : {std::pair{1, "1000"}, {2, "750"}, {3, "250"}, {4, "75"}})
        EXPECT_EQ(Walk(kExt + ".3.1." + std::to_string(column))[fsIndex], value) << column;

    // its storage row: 2 MB used, 25 percent, in both tables
    const std::string st_i = IndexOf(Walk(kStorage + ".3"), quoted);
    ASSERT_NE(st_i, "");
    EXPECT_EQ(Walk(kExt + ".1.1.1")[st_i], "2");
    EXPECT_EQ(Walk(kExt + ".1.1.2")[st_i], "25");
    const std::string type = Walk(kStorage + ".2")[st_i];
    ASSERT_EQ(type, ".1.3.6.1.2.1.25.2.1.4");   // hrStorageFixedDisk
    EXPECT_EQ(Walk(kExt + ".2.1.3")["4." + st_i], "25");

    ASSERT_EQ(umount2(dir.c_str(), MNT_DETACH), 0) << strerror(errno);
    // hostres lists file systems afresh at most every 10 s, srstorage every 5 s
    EXPECT_TRUE(kxtest::Eventually([&] { return Walk(kExt + ".3.1.1").count(fsIndex) == 0; }, 30000));
    EXPECT_TRUE(kxtest::Eventually(
        [&] { return Walk(kExt + ".2.1.3").count("4." + st_i) == 0; }, 30000));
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

// The whole program in a private mount namespace, made while it is still
// single-threaded.
class PrivateMounts : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_privateMounts = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new PrivateMounts);

} // namespace
