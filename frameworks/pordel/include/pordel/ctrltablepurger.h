// CCtrlTablePurger: removes control rows that stay inactive for the time
// the init.cfg key "ControlRowTimeout" gives (seconds). The table hands
// each row over after every commit on it and takes it back before deleting
// it; the key is read again at every hand-over.
#ifndef PORDEL_CTRLTABLEPURGER_H
#define PORDEL_CTRLTABLEPURGER_H

#include <cstdint>
#include <map>

class CCtrlTable;
class CCtrlRow;

class CCtrlTablePurger {
public:
    explicit CCtrlTablePurger(CCtrlTable* table);
    ~CCtrlTablePurger();
    CCtrlTablePurger(const CCtrlTablePurger&) = delete;
    CCtrlTablePurger& operator=(const CCtrlTablePurger&) = delete;

    // Starts the row's time-out afresh; an active row is not timed.
    void Submit(CCtrlRow* row);
    // stops and forgets the row's timer
    void Remove(CCtrlRow* row);
    void Remove(int index);
    bool IsTimed(int index) const { return m_timers.count(index) > 0; }

private:
    static int TimerCallback(uint32_t id, uint32_t now, void* user);

    CCtrlTable* m_table;
    std::map<int, uint32_t> m_timers;  // row index -> timer id
    bool m_warned = false;
};

#endif
