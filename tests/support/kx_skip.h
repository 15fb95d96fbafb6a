// Skipping a test for something the machine lacks.
//
// Two kinds of lack:
// - What the project's scripts install (tmux, Net-SNMP's tools, the test
//   plug-ins, compilers): KX_REQUIRE(cond, what) skips on a developer's
//   machine but fails when KX_REQUIRE_ALL is set (scripts/test.sh sets it),
//   so CI never passes with a test that did not run.
// - What a machine may lack by nature (IPv6, a second file system, mount
//   namespaces, FUSE, root): plain GTEST_SKIP with the reason.
#ifndef KX_TESTS_SKIP_H
#define KX_TESTS_SKIP_H

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace kxtest {

// True when KX_REQUIRE_ALL is set to anything but "" or "0".
inline bool RequireAll()
{
    const char* v = std::getenv("KX_REQUIRE_ALL");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

} // namespace kxtest

// Goes on when cond holds; otherwise skips the test, or fails it under
// KX_REQUIRE_ALL. Use in a test body or SetUp.
#define KX_REQUIRE(cond, what)                                                                  \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            if (::kxtest::RequireAll())                                                         \
                GTEST_FAIL() << (what) << " is missing, and KX_REQUIRE_ALL is set: the "        \
                                          "project's scripts install or build it";              \
            GTEST_SKIP() << (what) << " is missing";                                            \
        }                                                                                       \
    } while (0)

#endif
