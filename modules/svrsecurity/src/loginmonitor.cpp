/*
 * Follows authentication logs from a task and turns repeated failures into intrusions. Run calls
 * CheckAll, which lets each active instance's log file pick up new lines and passes the failures
 * to Judge. Judge adds them to one tracker shared by the instances, so failures for a user seen in
 * different logs are counted together.
 */
#include "loginmonitor.h"

#include <kx/kx.h>

namespace security {

CLoginMonitorInstance::CLoginMonitorInstance(CSecurityControlRow* row, CSecurityParamRow* param)
    : CInstance(row, param), m_file(std::make_unique<CLinuxLogFile>())
{
    // the follower starts at the end of the log as it is now
    m_file->Open(Params().paramA, DefaultPaths());
}

std::vector<std::string> CLoginMonitorInstance::DefaultPaths()
{
    // Debian and its kin log authentication to auth.log
    return {"/var/log/messages", "/var/log/secure", "/var/log/auth.log"};
}

CLoginMonitor::CLoginMonitor() : IMonitor(DETECTOR_LOGIN, "Login Monitor") {}

CLoginMonitor::~CLoginMonitor()
{
    // Stopped here rather than left to the base class, because Run uses m_tracker, which is gone
    // once this destructor has finished.
    Stop();
}

IDetector* CLoginMonitor::Create()
{
    return new CLoginMonitor();
}

CInstance* CLoginMonitor::CreateInstance(CSecurityControlRow* row, CSecurityParamRow* param)
{
    return new CLoginMonitorInstance(row, param);
}

void CLoginMonitor::Delete()
{
    delete this;
}

int CLoginMonitor::Run()
{
    MarkTaskThread();
    SetStatus(1);
    while (Running()) {
        Report(CheckAll(time(nullptr), true));
        if (!Pause(kPauseMs))
            break;
    }
    return 1;
}

std::vector<Intrusion> CLoginMonitor::CheckAll(time_t now, bool stopEarly)
{
    std::vector<Intrusion> found;
    Lock g(m_mutex);
    for (CInstance* i : m_active) {
        // Lets a stop request end the pass between two logs; a caller that leaves stopEarly false
        // gets a full pass even when the task isn't running.
        if (stopEarly && !Running())
            break;
        auto* inst = static_cast<CLoginMonitorInstance*>(i);
        inst->File().CheckLog();
        Judge(*inst, inst->File().TakeFailures(), now, &found);
    }
    return found;
}

void CLoginMonitor::Judge(const CInstance& inst, const std::vector<LoginFailure>& failures, time_t now,
                          std::vector<Intrusion>* out)
{
    for (const LoginFailure& f : failures) {
        KXLog(5, "svrsecurity: Found %d login failures for user (%s)", f.count, f.user.c_str());
        if (m_tracker.AddLoginFailure(f.user, f.count, now) < 3)
            continue;
        out->push_back(inst.Found(m_detectorIndex, "Excessive login failures for user (" + f.user + ")"));
        // Without this the same failures would be reported again with the user's next one.
        m_tracker.ClearLoginRecord(f.user);
    }
}

}  // namespace security
