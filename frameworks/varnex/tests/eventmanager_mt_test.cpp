// Pulses on several threads while handlers register and deregister handlers
// and the event owner changes events: everything finishes, and every handler
// that stays registered sees every pulse.
#include <varnex/eventmanager.h>

#include "fake_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 4;
constexpr int kPulses = 200;

// Ends the program with a message instead of hanging when a lock cycle
// ever comes back.
class Watchdog {
public:
    explicit Watchdog(int seconds)
        : m_thread([this, seconds] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_done; })) {
                  std::fprintf(stderr, "deadlock: pulses did not finish\n");
                  std::_Exit(2);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_one();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

std::atomic<int> g_steady{0};
std::atomic<int> g_transient{0};
std::atomic<int> g_nested{0};

void Steady(int, void*, void*)
{
    g_steady.fetch_add(1, std::memory_order_relaxed);
}

void Transient(int, void*, void*)
{
    g_transient.fetch_add(1, std::memory_order_relaxed);
}

// registers a handler for event 2, pulses event 2 (nested) and deregisters it
void Churn(int, void*, void*)
{
    int id = KXEventRegister(2, Transient, nullptr);
    KXEventPulse(2, nullptr, nullptr, 0, nullptr, nullptr);
    if (id)
        KXEventDeregister(id);
}

void Nested(int index, void*, void*)
{
    g_nested.fetch_add(1, std::memory_order_relaxed);
    KXEventPulse(index, nullptr, nullptr, 0, nullptr, nullptr);
}

class Owner : public EventListener {
public:
    void Pulse(int) override { m_pulses.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<int> m_pulses{0};
};

TEST(EventManagerConcurrency, HandlersRegisterWhilePulsesRun)
{
    Watchdog dog(60);
    EventManager* em = EventManager::Instance();
    Owner owner;
    ASSERT_TRUE(em->RegisterListener(&owner));
    ASSERT_TRUE(em->AddEvent(1, 4, "talsom"));
    ASSERT_TRUE(em->AddEvent(2, 2, ""));
    ASSERT_NE(KXEventRegister(1, Steady, nullptr), 0);
    ASSERT_NE(KXEventRegister(1, Churn, nullptr), 0);

    std::atomic<bool> stop{false};
    // the event owner changing events while pulses run
    std::thread rmonc([&] {
        int round = 0;
        while (!stop.load()) {
            em->UpdateEvent(1, (round & 1) ? 3 : 4, (round & 1) ? "a" : "b");
            em->AddEvent(3, 2, "");
            em->RemoveEvent(3);
            ++round;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> pulsers;
    for (int t = 0; t < kThreads; ++t)
        pulsers.emplace_back([] {
            for (int i = 0; i < kPulses; ++i)
                KXEventPulse(1, nullptr, nullptr, 0, nullptr, nullptr);
        });
    for (auto& t : pulsers)
        t.join();
    stop = true;
    rmonc.join();

    EXPECT_EQ(g_steady.load(), kThreads * kPulses);
    EXPECT_GE(g_transient.load(), kThreads * kPulses);  // each Churn sees its own handler at least
    EXPECT_EQ(owner.m_pulses.load(), 2 * kThreads * kPulses);
    EXPECT_EQ((int)fake::Traps().size(), kThreads * kPulses);
    EventManager::Destroy();
}

TEST(EventManagerConcurrency, NestingIsCountedPerThread)
{
    Watchdog dog(60);
    fake::Reset();
    EventManager* em = EventManager::Instance();
    ASSERT_TRUE(em->AddEvent(4, 1, ""));
    ASSERT_NE(KXEventRegister(4, Nested, nullptr), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 20; ++i)
                KXEventPulse(4, nullptr, nullptr, 0, nullptr, nullptr);
        });
    for (auto& t : threads)
        t.join();
    // ten nested entries per outer pulse on every thread, the 11th skipped
    EXPECT_EQ(g_nested.load(), kThreads * 20 * 10);
    int warnings = 0;
    for (const auto& l : fake::Logs())
        warnings += l.level == 2;
    EXPECT_EQ(warnings, kThreads * 20);
    EventManager::Destroy();
}

}  // namespace
