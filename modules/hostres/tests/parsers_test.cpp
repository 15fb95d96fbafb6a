// The host-file parsers and value helpers of hostres, on fixture texts,
// hostile ones included.
#include "groups.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace tehostres;

// A clock within 3 of a multiple of 50 snaps to it, so 2397 gives 2400 and 2053 gives 2050, while
// 2054 is 4 away and stays. 1832 and 2667 go to 1833 and 2666, which are steps of 33.33 with the
// fraction cut off. Zero stays zero.
TEST(HostresParsers, MhzIsNormalisedToTheSoldClock)
{
    const std::pair<int, int> cases[] = {
        {2397, 2400}, {2001, 2000}, {1832, 1833}, {2667, 2666}, {2053, 2050},
        {2054, 2054}, {2394, 2394}, {1995, 1995}, {2099, 2100}, {2449, 2450}, {0, 0},
    };
    for (auto [in, want] : cases)
        EXPECT_EQ(NormaliseMhz(in), want) << in;
}

TEST(HostresParsers, CpuInfoGivesOneEntryPerProcessorBlock)
{
    // The two blocks list clock and cache size in opposite order, and the second model name has
    // extra leading blanks. The expected texts follow the order of the lines and drop the blanks;
    // "cpu family" adds nothing.
    const std::string text =
        "processor\t: 0\n"
        "vendor_id\t: GenuineIntel\n"
        "cpu family\t: 6\n"
        "model name\t: Intel(R) Xeon(R) CPU\n"
        "cpu MHz\t\t: 2397.221\n"
        "cache size\t: 4096 KB\n"
        "\n"
        "processor\t: 1\n"
        "vendor_id\t: GenuineIntel\n"
        "model name\t:   Intel(R) Xeon(R) CPU\n"
        "cache size\t: 4096 KB\n"
        "cpu MHz\t\t: 1832.000\n"
        "\n";
    std::vector<CpuInfo> cpus = ParseCpuInfo(text);
    // ASSERT rather than EXPECT, because indexing a shorter vector below would be undefined
    // behaviour.
    ASSERT_EQ(cpus.size(), 2u);
    EXPECT_EQ(cpus[0].number, 0);
    // 2397.221 loses its fraction and is then normalised, 2397 to 2400. Vendor and model are
    // joined by a space, later parts by a comma.
    EXPECT_EQ(cpus[0].text, "GenuineIntel Intel(R) Xeon(R) CPU, 2400 MHz, 4096 KB cache");
    EXPECT_EQ(cpus[1].number, 1);
    EXPECT_EQ(cpus[1].text, "GenuineIntel Intel(R) Xeon(R) CPU, 4096 KB cache, 1833 MHz");

    // other architectures: "cpu" and "clock" and "revision"
    cpus = ParseCpuInfo("processor\t: 3\ncpu\t\t: POWER9\nclock\t\t: 2166.000000MHz\nrevision\t: 2.2\n");
    ASSERT_EQ(cpus.size(), 1u);
    EXPECT_EQ(cpus[0].number, 3);
    // The "MHz" suffix in the input is not repeated, and a text without a vendor starts directly
    // with the cpu name.
    EXPECT_EQ(cpus[0].text, "POWER9, 2166 MHz, Revision 2.2");

    // a processor number out of range counts as none
    cpus = ParseCpuInfo("processor\t: 99999999999\nvendor_id\t: X\n\nprocessor\t: -4\n");
    // Neither number is usable, the first too large and the second negative, so the result is the
    // single fallback entry for processor 0.
    ASSERT_EQ(cpus.size(), 1u);
    EXPECT_EQ(cpus[0].number, 0);

    // no processor line at all: processor 0 with what was read
    cpus = ParseCpuInfo("");
    ASSERT_EQ(cpus.size(), 1u);
    EXPECT_EQ(cpus[0].number, 0);
    EXPECT_EQ(cpus[0].text, "");
}

TEST(HostresParsers, ProcStatIdleKeepsTheTotalLineApart)
{
    // Idle time is the fourth number after the label. The last four cpu lines must be dropped: a
    // suffix that is no number, too few fields, a negative number and one that overflows.
    const std::string text =
        "cpu  100 2 30 4000 5 0 1 0 0 0\n"
        "cpu0 50 1 15 2000 2 0 0 0 0 0\n"
        "cpu1 50 1 15 2100 3 0 1 0 0 0\n"
        "cpux 1 2 3 4\n"
        "cpu2 1 2\n"
        "cpu-3 1 2 3 4\n"
        "cpu99999999999999999999 1 2 3 4\n"
        "intr 12345 1 2 3\n";
    CpuIdle idle = ParseProcStatIdle(text);
    EXPECT_TRUE(idle.hasTotal);
    EXPECT_EQ(idle.total, 4000u);
    ASSERT_EQ(idle.perCpu.size(), 2u);
    EXPECT_EQ(idle.perCpu[0], 2000u);
    EXPECT_EQ(idle.perCpu[1], 2100u);
    EXPECT_FALSE(ParseProcStatIdle("garbage\n\0\ncpu").hasTotal);
}

TEST(HostresParsers, PartitionsStopAtTheFirstLineThatIsNotOne)
{
    const std::string text =
        "major minor  #blocks  name\n"
        "\n"
        "   8        0  1000000 sda\n"
        "   8        1   500000 sda1\n"
        "   9        0   400000 md0\n"
        "   3       65   100 hdb1\n"
        "oops\n"
        "   8       16  1000000 sdb\n";
    std::vector<PartitionLine> parts = ParsePartitions(text);
    // "oops" ends the list, so sdb after it is not read although its line is well formed. The
    // header and the blank line do not count as such an end.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].major, 8);
    EXPECT_EQ(parts[0].minor, 0);
    EXPECT_EQ(parts[0].kbytes, 1000000u);
    EXPECT_EQ(parts[0].name, "sda");
    EXPECT_EQ(parts[3].name, "hdb1");
    EXPECT_TRUE(ParsePartitions("").empty());
    EXPECT_TRUE(ParsePartitions("header\n-1 0 5 x\n").empty());
    // An over-long name rejects the line instead of giving a shortened name.
    EXPECT_TRUE(ParsePartitions("header\n8 0 5 " + std::string(4000, 'a') + "\n").empty());
}

TEST(HostresParsers, PrintcapEntriesAndContinuations)
{
    const std::string text =
        "# a comment \\\n"
        "this line continues the comment\n"
        "\n"
        "lp|Office laser:\\\n"
        "\t:sd=/var/spool/lpd/lp:\\\n"
        "\t:mx#0:\n"
        "color|  Colour printer\n"
        "plain:lp=/dev/lp0:\n"
        "\r\n";
    std::vector<std::string> printers = ParsePrintcap(text);
    // The text after "|" is taken with leading blanks removed, and an entry without "|" gives its
    // own name. The line holding only "\r" gives no printer.
    EXPECT_EQ(printers, (std::vector<std::string>{"Office laser", "Colour printer", "plain"}));
    // a long line is one line, not a printer per 255 bytes
    EXPECT_EQ(ParsePrintcap("lp|Long:" + std::string(600, 'x') + ":\n"), (std::vector<std::string>{"Long"}));
    EXPECT_TRUE(ParsePrintcap("").empty());
    EXPECT_TRUE(ParsePrintcap("#only\n").empty());
}

TEST(HostresParsers, MountOptionsRemoteTypesAndFsTypes)
{
    EXPECT_TRUE(HasMountOption("ro,relatime", "ro"));
    EXPECT_TRUE(HasMountOption("rw,ro", "ro"));
    // Options are compared whole: "errors=remount-ro" ends in "ro" but does not make the mount
    // read-only.
    EXPECT_FALSE(HasMountOption("rw,errors=remount-ro", "ro"));
    EXPECT_FALSE(HasMountOption("rw,relatime", "ro"));
    EXPECT_FALSE(HasMountOption("", "ro"));

    for (const char* t : {"nfs", "nfs3", "kolq", "smbfs", "nfs4", "cifs", "smb3"})
        EXPECT_TRUE(IsRemote(t)) << t;
    // The match is exact and case-sensitive, so neither "nfsd" nor "NFS" counts as remote.
    for (const char* t : {"ext4", "tmpfs", "nfsd", "NFS", ""})
        EXPECT_FALSE(IsRemote(t)) << t;

    // NFS, SMB, CIFS and SMB2/3 live on another host
    for (uint64_t m : {0x6969ull, 0x517Bull, 0xFF534D42ull, 0xFE534D42ull})
        EXPECT_TRUE(IsNetworkMagic(m)) << m;
    EXPECT_FALSE(IsNetworkMagic(0xEF53));

    EXPECT_EQ(FsTypeOf(0x2f), 1u);
    EXPECT_EQ(FsTypeOf(0xef53), 23u);
    EXPECT_EQ(FsTypeOf(0x6969), 14u);
    EXPECT_EQ(FsTypeOf(0x9660), 12u);
    EXPECT_EQ(FsTypeOf(0xf995e849), 6u);
    // A magic without an entry gives 2, which differs from the 1 that 0x2f maps to.
    EXPECT_EQ(FsTypeOf(0x01021994), 2u);   // tmpfs: not in the table
}

// Sizes beyond Integer32 keep their product exact up to the halving: the
// units double until the size fits.
TEST(HostresParsers, StorageScalesUnitsUntilTheSizeFits)
{
    StorageAmount a = ScaleStorage(4096, 1000, 10);
    EXPECT_EQ(a.units, 4096u);
    EXPECT_EQ(a.size, 1000u);
    EXPECT_EQ(a.used, 10u);

    // 32 TiB in 4 KiB blocks: 2^33 blocks
    a = ScaleStorage(4096, uint64_t(1) << 33, uint64_t(1) << 32);
    // 2^31 is still one above INT32_MAX, so three halvings are needed: size 2^33 becomes 2^30 and
    // units go from 4096 to 32768.
    EXPECT_LE(a.size, uint32_t(INT32_MAX));
    EXPECT_EQ(uint64_t(a.units) * a.size, uint64_t(1) << 45);
    // The used count is halved as often as the size, 2^32 to 2^29, and 2^15 * 2^29 is again 2^44.
    // The cast matters because the product needs more than 32 bits.
    EXPECT_EQ(uint64_t(a.units) * a.used, uint64_t(1) << 44);

    a = ScaleStorage(0, 5, 1);
    // A unit of zero is taken as 1, and the size is left as it is.
    EXPECT_EQ(a.units, 1u);
    EXPECT_EQ(a.size, 5u);
}

TEST(HostresParsers, ControlCharacters)
{
    EXPECT_FALSE(HasControlChar("/home/user/mnt point"));
    EXPECT_TRUE(HasControlChar("/mnt/a\nb"));
    EXPECT_TRUE(HasControlChar("/mnt/a\tb"));
    // The explicit length keeps the NUL and the "b" in the string; without it the literal would
    // end at "/mnt/a".
    EXPECT_TRUE(HasControlChar(std::string("/mnt/a\0b", 8)));
    EXPECT_TRUE(HasControlChar("/mnt/\x7f"));
}

TEST(HostresParsers, DeviceTypeLines)
{
    // The key is one byte, so major 264 is stored as 264 - 256 = 8. The first line for a major
    // wins: "8,4" does not replace "8,5". A line without a comma is skipped and reading goes on.
    struct Case {
        std::string text;
        std::map<uint8_t, int> want;
    } cases[] = {
        {"8,5\n200,9\nno comma here\n8,4\n", {{3, -4}, {8, 5}, {200, 9}}},
        {"264,7\n", {{3, -4}, {8, 7}}},
        // an over-long line is one line: its tail is not read as "77,8"
        {std::string(600, 'x') + "77,8\n9,4\n", {{3, -4}, {9, 4}}},
        // a NUL inside a line does not swallow the line after it
        {std::string("9,2\0junk\n11,6\n", 14), {{3, -4}, {9, 2}, {11, 6}}},
    };
    for (Case& c : cases) {
        // The stream reads straight from the string's buffer, so the text must outlive it. Passing
        // the size lets the reader get past an embedded NUL.
        FILE* f = fmemopen(c.text.data(), c.text.size(), "r");
        ASSERT_NE(f, nullptr);
        // Major 3 is filled in beforehand to show that reading adds to the map and leaves existing
        // entries alone.
        std::map<uint8_t, int> types = {{3, -4}};
        std::set<uint8_t> majors;
        ReadDeviceTypes(f, "hrdevicetypes.csv", &types, &majors);
        fclose(f);
        EXPECT_EQ(types, c.want) << c.text;
    }
}
