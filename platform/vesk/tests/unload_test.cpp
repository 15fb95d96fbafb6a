// The grace thread of VeskBackgroundKill outlives the last user of the
// library: closing the last handle within the grace leaves the library
// mapped, and the thread still ends the process on time. The library is
// the build without GNU unique symbols, which alone would keep it mapped.
#include <kx_wait.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

TEST(VeskUnload, GraceThreadOutlivesTheLastUser)
{
    const std::string lib = KX_VESK_LIBRARY;
    ASSERT_EQ(dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the test must not link the library";
    void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto backgroundKill = reinterpret_cast<int (*)(int, int)>(dlsym(handle, "VeskBackgroundKill"));
    ASSERT_NE(backgroundKill, nullptr);

    // a child that ignores SIGTERM, so only the late SIGKILL ends it (and
    // its alarm, should that never come)
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGTERM, SIG_IGN);
        alarm(30);
        (void)!write(ready[1], "r", 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    ASSERT_EQ(backgroundKill(child, 1000), 0);
    ASSERT_EQ(dlclose(handle), 0);
    void* still = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr) << "unmapped while its thread waits out the grace";
    if (still)
        dlclose(still);
    int status = 0;
    ASSERT_TRUE(kxtest::Eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 10000));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}
