/*
 * Checks the adapter's entry points twice: linked directly for their answers, and through the
 * staged shared library for their exported names.
 */
#include <trap-adapter/trap_adapter.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <random>
#include <string>

namespace {

TEST(TrapAdapter, AnswersNeverChangeWhateverTheOrder)
{
    using Fn = int (*)();
    const struct {
        Fn fn;
        int answer;
    } entries[] = {{snmp2YaroAdapter_init, 2}, {snmp2YaroAdapter_nofity, 2}, {snmp2YaroAdapter_cleanup, 0}};
    // The fixed seed repeats the same 300 calls in every run, so a failure can be reproduced.
    std::mt19937 rng(3);
    for (int i = 0; i < 300; ++i) {
        const auto& e = entries[rng() % 3];
        EXPECT_EQ(e.fn(), e.answer);
    }
}

TEST(TrapAdapter, ExportsAreFoundByName)
{
    std::string path = std::string(KX_STAGE_DIR) + "/lib/libtrap-adapter.so";
    // RTLD_NOW makes unresolved functions fail here.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"snmp2YaroAdapter_init", "snmp2YaroAdapter_nofity", "snmp2YaroAdapter_cleanup"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    dlclose(lib);
}

}  // namespace
