// The arithmetic of the storage extension: megabytes, rounded-up percentages
// and the storage-type key.
#include "srstorage.h"

#include <gtest/gtest.h>

using namespace srstorage;

TEST(Srstorage, MegabytesAndPercent)
{
    EXPECT_EQ(UsedMegabytes(4096, 500), 1);
    EXPECT_EQ(UsedMegabytes(65536, 0xffffffffu), 268435455);   // the product needs 64 bits
    EXPECT_EQ(UsedMegabytes(1 << 30, 0xffffffffu), 2147483647);   // and the result is clamped
    EXPECT_EQ(UsedMegabytes(1024, 1u << 30), 1048576);
    struct {
        uint32_t used, size;
        int32_t percent;
    } cases[] = {{500, 1000, 50}, {1, 3, 34}, {0, 3, 0}, {5, 0, -1}, {7, 5, 100},
                 {0xffffffffu, 0xffffffffu, 100}, {0x80000000u, 0xffffffffu, 51}};
    for (auto& c : cases)
        EXPECT_EQ(UsedPercent(c.used, c.size), c.percent) << c.used << "/" << c.size;
}

TEST(Srstorage, StorageTypeKey)
{
    KX_OBJID_T o;
    KXObjidInit(&o);
    KXObjidSetStr(&o, ".1.3.6.1.2.1.25.2.1.4");
    EXPECT_EQ(StorageTypeKey(o), 4u);
    KXObjidSetStr(&o, ".1.3.6.1.4.1.1977.2.1.4");
    EXPECT_EQ(StorageTypeKey(o), 100u);
    KXObjidSetStr(&o, ".1.3.6.1.2.1.25.2.1.4.1");
    EXPECT_EQ(StorageTypeKey(o), 100u);
}
