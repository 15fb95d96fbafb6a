// The log-in monitor: a task that reads the authentication log of each active
// instance every two seconds and reports users with three or more failed
// log-ins within five minutes.
#ifndef SVRSECURITY_LOGINMONITOR_H
#define SVRSECURITY_LOGINMONITOR_H

#include "detector.h"
#include "logfile.h"

#include <memory>

namespace security {

class CLoginMonitorInstance : public CInstance {
public:
    CLoginMonitorInstance(CSecurityControlRow* row, CSecurityParamRow* param);
    CLinuxLogFile& File() { return *m_file; }
    // Where the follower looks when paramA names nothing usable.
    static std::vector<std::string> DefaultPaths();

private:
    std::unique_ptr<CLinuxLogFile> m_file;
};

class CLoginMonitor : public IMonitor {
public:
    static constexpr int kPauseMs = 2000;

    CLoginMonitor();
    ~CLoginMonitor() override;
    static IDetector* Create();
    CInstance* CreateInstance(CSecurityControlRow* row, CSecurityParamRow* param) override;
    int Run() override;
    void Delete() override;

    // One pass over the active instances' logs, under the detector mutex.
    std::vector<Intrusion> CheckAll(time_t now, bool stopEarly = false);
    // The failures of one instance's new lines, counted and judged.
    void Judge(const CInstance& inst, const std::vector<LoginFailure>& failures, time_t now,
               std::vector<Intrusion>* out);

private:
    CLoginTracker m_tracker;
};

}  // namespace security

#endif
