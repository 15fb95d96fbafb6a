/*
 * Deletes control rows that are still inactive when a configured time-out ends. Submit cancels the
 * row's old timer and, if the row is inactive, starts a new one; TimerCallback maps the timer id
 * back to an index and deletes the row through the table. Timers are kept by row index, so code
 * that takes a row away must also call Remove.
 */
#include <pordel/ctrltablepurger.h>
#include <pordel/ctrltable.h>

#include <kx/kx.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {

// "ControlRowTimeout" in hundredths of a second; 0 when unset or not a
// decimal integer. Seconds are multiplied in 64 bits and clamped, so a huge
// value means "very long", never a wrapped short time-out.
int64_t ReadTimeout()
{
    const char* text = nullptr;
    if (!KXGetIniString("ControlRowTimeout", &text) || !text)
        return 0;
    while (isspace((unsigned char)*text))
        ++text;
    char* end = nullptr;
    errno = 0;
    long long seconds = strtoll(text, &end, 10);
    if (end == text)
        return 0;
    while (isspace((unsigned char)*end))
        ++end;
    // Trailing text such as in "30 s" makes the whole value count as unset.
    if (*end != '\0')
        return 0;
    constexpr int64_t kMaxTicks = 0x7FFFFFFF;
    // 30 becomes 3000 ticks, while 21474837 is the first value clamped. strtoll saturates on
    // overflow, so larger numbers end up here too.
    if (seconds > kMaxTicks / 100)
        return kMaxTicks;
    if (seconds < -kMaxTicks / 100)
        return -kMaxTicks;
    return seconds * 100;
}

}  // namespace

CCtrlTablePurger::CCtrlTablePurger(CCtrlTable* table) : m_table(table) {}

CCtrlTablePurger::~CCtrlTablePurger()
{
    // The timers hold this object as their user pointer.
    for (const auto& [index, timer] : m_timers)
        KXTimerRemove(timer);
}

void CCtrlTablePurger::Remove(int index)
{
    auto it = m_timers.find(index);
    if (it == m_timers.end())
        return;
    KXTimerRemove(it->second);
    m_timers.erase(it);
}

void CCtrlTablePurger::Remove(CCtrlRow* row)
{
    if (row)
        Remove(row->GetIndex());
}

void CCtrlTablePurger::Submit(CCtrlRow* row)
{
    if (!row)
        return;
    // Done before the activity test: a row that has become active loses its timer, and one still
    // inactive starts its wait afresh.
    Remove(row);
    if (row->IsActive())
        return;
    int64_t timeout = ReadTimeout();
    if (timeout > 0) {
        uint32_t id = KXTimerAddDebug(TimerCallback, (uint32_t)timeout, this, "COMPONENT", "ctrltablepurger", 132);
        // An id of 0 is not recorded, as no timer would answer to it.
        if (id)
            m_timers[row->GetIndex()] = id;
    } else if (timeout < 0 && !m_warned) {
        m_warned = true;
        KXError(3, L"ControlRowTimeout value is invalid - inactive control rows will not be removed");
    }
}

int CCtrlTablePurger::TimerCallback(uint32_t id, uint32_t, void* user)
{
    auto* purger = static_cast<CCtrlTablePurger*>(user);
    for (auto it = purger->m_timers.begin(); it != purger->m_timers.end(); ++it) {
        if (it->second != id)
            continue;
        int index = it->first;
        // Erased before DeleteRow, which calls Remove and would otherwise try to cancel the timer
        // now running.
        purger->m_timers.erase(it);
        // A row activated since its last commit (by the module, say) stays.
        CCtrlRow* row = purger->m_table->FindRow(index);
        if (row && !row->IsActive())
            purger->m_table->DeleteRow(index);
        break;
    }
    return -1;
}
