/*
 * Checks the elapsed-time counter, the date formatter and the dynamic library wrapper of sarn. The
 * timing tests bracket each reading between clock readings taken before and after it, so the order
 * of those calls decides whether a bound is valid. The library tests open the staged libsarn.so by
 * its full path and follow the error text through success and failure.
 */
#include "sarn/dynlib.h"
#include "sarn/password.h"
#include "sarn/uptime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Both the division and the cast drop the remainder, so 299 ms gives 29. The tests allow one
// hundredth either way for this.
long Hundredths(Clock::time_point from, Clock::time_point to)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count() / 10);
}

} // namespace

// The bounds are the time measured around the calls, so a busy machine that
// sleeps longer than asked moves them instead of failing the test.
TEST(UpTime, CountsHundredthsSinceReset)
{
    // The count starts somewhere between beforeCreate and afterCreate. The shortest possible span
    // therefore runs from afterCreate, the longest from beforeCreate.
    const auto beforeCreate = Clock::now();
    std::unique_ptr<sarn::IUpTime> up(sarn::IUpTime::Create());
    const auto afterCreate = Clock::now();
    ASSERT_TRUE(up);
    EXPECT_LE(long(up->Ticks()), Hundredths(beforeCreate, Clock::now()) + 1);
    usleep(300000);
    const auto before = Clock::now();
    unsigned t = up->Ticks();
    const auto after = Clock::now();
    EXPECT_GE(long(t), Hundredths(afterCreate, before) - 1);
    EXPECT_GE(t, 29u);
    EXPECT_LE(long(t), Hundredths(beforeCreate, after) + 1);
    const auto beforeReset = Clock::now();
    up->Reset();
    EXPECT_LE(long(up->Ticks()), Hundredths(beforeReset, Clock::now()) + 1);
}

TEST(UpTime, RunsOnTheMonotonicClock)
{
    sarn::CGtodUpTime up;
    ASSERT_TRUE(up.Init());
    // For example 12 s and 345000000 ns give 1200 + 34 = 1234.
    auto hundredths = [] {
        timespec mono;
        clock_gettime(CLOCK_MONOTONIC, &mono);
        return mono.tv_sec * 100 + mono.tv_nsec / 10000000;
    };
    const long before = hundredths();
    long mine = 0;
    ASSERT_TRUE(up.GetTime(mine));
    const long after = hundredths();
    // No slack is needed, as both sides must cut the same clock down to hundredths in the same
    // way.
    EXPECT_GE(mine, before);
    EXPECT_LE(mine, after);
}

TEST(AsciiTime, FormatsWithoutNewline)
{
    tm t{};
    // tm counts years from 1900 and months from 0, so 113 and 4 mean May 2013.
    t.tm_year = 113;
    t.tm_mon = 4;
    t.tm_mday = 17;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 3;
    t.tm_wday = 5;
    std::string out = "old";
    ASSERT_TRUE(sarn::AsciiTime(t, out));
    EXPECT_EQ(out, "Fri May 17 09:05:03 2013");
    EXPECT_EQ(out.size(), 24u);

    // A year that does not fit the fixed text is refused, not overrun.
    tm huge = t;
    huge.tm_year = 2000000000;
    std::string kept = "kept";
    EXPECT_FALSE(sarn::AsciiTime(huge, kept));
    EXPECT_EQ(kept, "kept");
}

TEST(DynamicLibrary, NameRule)
{
    // With false the name is wrapped as lib + name + .so; with true it is used exactly as given.
    std::unique_ptr<sarn::IDynamicLibrary> byName(sarn::IDynamicLibrary::Create("sybdb", false));
    EXPECT_EQ(byName->Name(), "libsybdb.so");
    std::unique_ptr<sarn::IDynamicLibrary> exact(sarn::IDynamicLibrary::Create("/opt/x/libct.so.4", true));
    EXPECT_EQ(exact->Name(), "/opt/x/libct.so.4");
}

TEST(DynamicLibrary, OpenFindAndErrors)
{
    std::unique_ptr<sarn::IDynamicLibrary> missing(
        sarn::IDynamicLibrary::Create("/nonexistent/libnothing.so", true));
    EXPECT_FALSE(missing->Open(0));
    EXPECT_NE(missing->LastError().find("libnothing.so"), std::string::npos) << missing->LastError();
    EXPECT_EQ(missing->FindFunction("x"), nullptr);

    std::unique_ptr<sarn::IDynamicLibrary> lib(
        sarn::IDynamicLibrary::Create(KX_STAGE_DIR "/lib/libsarn.so", true));
    ASSERT_TRUE(lib->Open(RTLD_NOW | RTLD_GLOBAL)) << lib->LastError();
    EXPECT_EQ(lib->LastError(), "no error");
    void* fn = lib->FindFunction("KXPasswordEncrypt");
    EXPECT_EQ(fn, reinterpret_cast<void*>(&KXPasswordEncrypt));
    EXPECT_EQ(lib->LastError(), "no error");
    // A failed lookup must replace the "no error" text left by the successful one.
    EXPECT_EQ(lib->FindSymbol("NoSuchSymbolAnywhere"), nullptr);
    EXPECT_NE(lib->LastError(), "no error");
    EXPECT_NE(lib->FindSymbol("KXPasswordDecrypt"), nullptr);
}

TEST(DynamicLibrary, ForceOpenKeepsLibraryLoaded)
{
    const char* path = KX_STAGE_DIR "/lib/libsarn.so";
    {
        std::unique_ptr<sarn::IDynamicLibrary> lib(sarn::IDynamicLibrary::Create(path, true));
        EXPECT_TRUE(lib->ForceOpen());
        EXPECT_EQ(lib->LastError(), "");
    }
    // RTLD_NOLOAD yields a handle only if the library is already in the process, so this call
    // cannot load it by itself. A handle obtained this way still adds a reference, hence the
    // dlclose.
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(h, nullptr);
    if (h)
        dlclose(h);
    std::unique_ptr<sarn::IDynamicLibrary> bad(sarn::IDynamicLibrary::Create("/nonexistent.so", true));
    EXPECT_FALSE(bad->ForceOpen());
}
