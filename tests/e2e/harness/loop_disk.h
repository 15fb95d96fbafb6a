// A small loop disk a test attaches and detaches while an agent runs: a
// 2 MB image in a directory of its own under /var/tmp, detached and removed
// when the object goes, whatever the test did.
#ifndef KX_E2E_LOOP_DISK_H
#define KX_E2E_LOOP_DISK_H

#include "agent_process.h"
#include "text.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kxe2e {

class LoopDisk {
public:
    // Loop devices need root and the loop driver.
    static bool Possible() { return geteuid() == 0 && access("/dev/loop-control", F_OK) == 0; }

    explicit LoopDisk(const std::string& prefix)
    {
        std::string tmpl = "/var/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(tmpl.data())) {
            base_ = tmpl;
            std::ofstream(base_ + "/disk.img") << std::string(2 << 20, '\0');
        }
    }
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;
    ~LoopDisk()
    {
        Detach();
        if (!base_.empty())
            std::filesystem::remove_all(base_);
    }
    // Attaches the image; the result carries losetup's output on failure.
    RunResult Attach()
    {
        RunResult r = RunShell("losetup -f --show " + base_ + "/disk.img");
        if (r.exitCode == 0)
            device_ = Trim(r.out);
        return r;
    }
    // True when it was attached and losetup detached it.
    bool Detach()
    {
        if (device_.empty())
            return false;
        const bool ok = RunShell("losetup -d " + device_).exitCode == 0;
        device_.clear();
        return ok;
    }
    const std::string& device() const { return device_; }          // "/dev/loopN"
    std::string name() const { return device_.substr(5); }          // "loopN"

private:
    std::string base_, device_;
};

}  // namespace kxe2e

#endif
