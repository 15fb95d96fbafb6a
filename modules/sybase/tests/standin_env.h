// Temporary Sybase installation trees holding the stand-in client
// libraries, scenario files and the stand-in's call log.
#ifndef SYBASE_TESTS_STANDIN_ENV_H
#define SYBASE_TESTS_STANDIN_ENV_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sybtest {

// Builds throwaway trees under /tmp that are laid out like a client library installation, and
// reads and writes the text files kept in them. A test takes a root from TempDir, lets InstallLibs
// fill a lib directory below it with symlinks, adds its scenario with WriteFile and passes the
// root to RemoveTree at the end. Failed directories and links show up as gtest failures.
inline std::string TempDir(const char* tag)
{
    std::string tmpl = std::string("/tmp/sybase-") + tag + "-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable copy with its own
    // terminating null.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const char* d = mkdtemp(buf.data());
    EXPECT_NE(d, nullptr);
    return d ? d : "";
}

inline void RemoveTree(const std::string& dir)
{
    // Only a path with something after "/tmp/" is deleted, so the empty string TempDir returns on
    // failure never reaches rm.
    if (dir.size() > 5 && dir.rfind("/tmp/", 0) == 0) {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
}

inline void MakeDirs(const std::string& path)
{
    std::string cmd = "mkdir -p '" + path + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

inline void Link(const std::string& target, const std::string& path)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

struct LibSet {
    std::string cs = STANDIN_LIB;
    std::string ct = STANDIN_LIB;
    std::string stub = STANDIN_STUB_LIB;
    bool prefixed = true;   // libsybcs_r.so, else libcs_r.so
    bool withCt = true;
};

// home/sub/lib with the five libraries.
inline std::string InstallLibs(const std::string& home, const std::string& sub, const LibSet& libs = {})
{
    const std::string lib = home + "/" + sub + "/lib";
    MakeDirs(lib);
    const std::string p = libs.prefixed ? "libsyb" : "lib";
    for (const char* n : {"intl", "comn", "tcl"})
        Link(libs.stub, lib + "/" + p + n + "_r.so");
    // With the defaults and sub "OCS-15_0" this link is home/OCS-15_0/lib/libsybcs_r.so.
    Link(libs.cs, lib + "/" + p + "cs_r.so");
    if (libs.withCt)
        Link(libs.ct, lib + "/" + p + "ct_r.so");
    return lib;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

inline size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Stepping on by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// Whether a connect to server that stalled has gone through and its
// cancelled run was cleaned up after it, by the stand-in's call log.
inline bool StalledRunEnded(const std::string& calls, const std::string& server)
{
    const size_t done = calls.find("ct_connect " + server + " stalled done");
    // Searching from the finished connect onwards keeps a cancel logged before it from counting.
    return done != std::string::npos && calls.find("ct_cancel ALL", done) != std::string::npos;
}

}  // namespace sybtest

#endif
