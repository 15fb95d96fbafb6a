// sarn::CPTTaskManager: one thread per task, ids, cancel, detach, join and
// shutdown under real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sarn/taskmanager.h"
#include "kx_wait.h"

using namespace std::chrono;

namespace {

// Guards g_cancelOrder, which tasks append to from whichever thread calls Cancel.
std::mutex g_orderMutex;
std::vector<int> g_cancelOrder;

// Runs until cancelled or finished by the test; counts what the manager
// does to it.
class FakeTask : public sarn::ITask {
public:
    explicit FakeTask(int tag = 0, bool cancelAnswer = true) : m_tag(tag), m_cancelAnswer(cancelAnswer) {}

    int Run() override
    {
        runs++;
        std::unique_lock<std::mutex> l(m_mutex);
        // The wait tests m_stop, so a Finish or Cancel that comes before Run has started is not
        // lost: Run then returns at once.
        m_cv.wait(l, [&] { return m_stop; });
        ended = true;
        return 0;
    }
    bool Cancel() override
    {
        cancels++;
        {
            // The inner block gives up g_orderMutex before Finish takes m_mutex, so the two locks
            // are never held together.
            std::lock_guard<std::mutex> g(g_orderMutex);
            g_cancelOrder.push_back(m_tag);
        }
        Finish();
        // The answer is independent of the effect: a task built with false still ends.
        return m_cancelAnswer;
    }
    // 6 until Run has passed its wait, 7 from then on; tests use the two numbers to see that the
    // manager passes on the task's own status.
    int Status() const override { return ended ? 7 : 6; }
    // Only counts. The tasks are local variables of the tests, so freeing them here would be
    // wrong.
    void Delete() override { deletes++; }
    const std::string& Description() override { return m_description; }

    void Finish()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_stop = true;
        m_cv.notify_all();
    }

    std::atomic<int> runs{0}, cancels{0}, deletes{0};
    std::atomic<bool> ended{false};

private:
    int m_tag;
    bool m_cancelAnswer;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::string m_description = "fake";
};

using kxtest::Eventually;

// Threads of this process, task threads included.
int ThreadCount()
{
    // On Linux this directory has one entry for each thread of the process.
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

std::atomic<int> g_functionCalls{0};
void* CountCall(void*)
{
    ++g_functionCalls;
    return nullptr;
}

} // namespace

TEST(TaskManager, IdsStartAtOneAndAreNotReused)
{
    std::unique_ptr<sarn::ITaskManager> m(sarn::CTaskManagerFactory::Create("ids"));
    FakeTask a, b, c;
    EXPECT_EQ(m->Submit(a), 1);
    EXPECT_EQ(m->Submit(b), 2);
    a.Finish();
    // Finish has to come first: Join without cancel waits for Run to return, and Run does not end
    // by itself.
    EXPECT_TRUE(m->Join(1, false));
    EXPECT_EQ(m->Submit(c), 3);
    EXPECT_EQ(a.runs.load(), 1);
    EXPECT_EQ(a.deletes.load(), 0) << "Join never deletes the task";
    // The tasks are declared after the manager and so are destroyed before it. Shutdown has to end
    // their threads while the tasks still exist.
    m->Shutdown();
    EXPECT_EQ(m->Status(2), sarn::TASK_STATUS_UNKNOWN);
}

TEST(TaskManager, PlainFunctionsAreNotSupported)
{
    sarn::ITaskManager* m = sarn::CTaskManagerFactory::Create("fn");
    // A result of 0 means nothing was submitted, as real ids start at 1; the call counter confirms
    // that the function never ran.
    EXPECT_EQ(m->Submit(&CountCall, nullptr), 0);
    sarn::CTaskManagerFactory::Destroy(m);
    sarn::CTaskManagerFactory::Destroy(nullptr);
    EXPECT_EQ(g_functionCalls.load(), 0);
}

TEST(TaskManager, UnknownIdsChangeNothing)
{
    sarn::CPTTaskManager m("unknown");
    EXPECT_FALSE(m.Cancel(9));
    EXPECT_EQ(m.Status(9), sarn::TASK_STATUS_UNKNOWN);
    EXPECT_EQ(m.Detach(9), sarn::TASK_STATUS_UNKNOWN);
    EXPECT_FALSE(m.Join(9, true));
    EXPECT_EQ(m.Name(), "unknown");
}

TEST(TaskManager, StatusAndCancelReachTheTask)
{
    sarn::CPTTaskManager m("status");
    FakeTask t(0, false);
    int id = m.Submit(t);
    ASSERT_TRUE(Eventually([&] { return t.runs == 1; }));
    EXPECT_EQ(m.Status(id), 6);
    EXPECT_FALSE(m.Cancel(id)) << "the task's own answer";
    // Cancel only asks the task to stop, and its thread needs a moment to leave Run, so the status
    // is polled.
    EXPECT_TRUE(Eventually([&] { return m.Status(id) == 7; }));
    EXPECT_TRUE(m.Join(id, false));
}

TEST(TaskManager, DetachOfAFinishedTaskDeletesItAtOnce)
{
    sarn::CPTTaskManager m("detach");
    const int before = ThreadCount();
    FakeTask t;
    int id = m.Submit(t);
    t.Finish();
    // The task's thread has ended, so the record is marked finished.
    ASSERT_TRUE(Eventually([&] { return ThreadCount() == before; }));
    EXPECT_EQ(m.Detach(id), 7);
    EXPECT_EQ(t.deletes.load(), 1);
    EXPECT_EQ(m.Status(id), sarn::TASK_STATUS_UNKNOWN);
}

TEST(TaskManager, DetachedRunningTaskIsDeletedWhenRunReturns)
{
    sarn::CPTTaskManager m("detach-running");
    FakeTask t;
    int id = m.Submit(t);
    ASSERT_TRUE(Eventually([&] { return t.runs == 1; }));
    EXPECT_EQ(m.Detach(id), 6);
    EXPECT_EQ(t.deletes.load(), 0);
    t.Finish();
    EXPECT_TRUE(Eventually([&] { return t.deletes == 1; }));
    // Polled separately from the Delete count, since the record may disappear a moment after the
    // task is deleted.
    EXPECT_TRUE(Eventually([&] { return m.Status(id) == sarn::TASK_STATUS_UNKNOWN; }));
}

TEST(TaskManager, JoinTakesBackADetachedTask)
{
    sarn::CPTTaskManager m("take-back");
    FakeTask t;
    int id = m.Submit(t);
    ASSERT_TRUE(Eventually([&] { return t.runs == 1; }));
    m.Detach(id);
    // The task ends from its Cancel, which Join calls while it holds the
    // manager: the task's thread can only look at its record after Join
    // has taken the task back, whatever the machine's load.
    EXPECT_TRUE(m.Join(id, true));
    // Read without polling: once Join has returned, Run must be over.
    EXPECT_TRUE(t.ended.load());
    EXPECT_EQ(t.cancels.load(), 1);
    EXPECT_EQ(t.deletes.load(), 0) << "joined, so the manager no longer deletes it";
    EXPECT_EQ(m.Status(id), sarn::TASK_STATUS_UNKNOWN);
}

TEST(TaskManager, JoinWithCancelAnswersTheCancelAnswer)
{
    sarn::CPTTaskManager m("join-cancel");
    FakeTask yes(0, true), no(0, false);
    int a = m.Submit(yes), b = m.Submit(no);
    EXPECT_TRUE(m.Join(a, true));
    EXPECT_FALSE(m.Join(b, true));
    EXPECT_TRUE(yes.ended && no.ended);
}

TEST(TaskManager, ShutdownCancelsAndJoinsInIdOrder)
{
    {
        std::lock_guard<std::mutex> g(g_orderMutex);
        // The list is global and the Cancel calls of earlier tests add to it as well.
        g_cancelOrder.clear();
    }
    // Declared outside the inner block so that the tasks outlive the manager, whose destructor may
    // still reach them.
    FakeTask t1(1), t2(2), t3(3);
    {
        sarn::CPTTaskManager m("shutdown");
        // Submitted as 3, 1, 2 so that id order differs from tag order; sorted tags in the result
        // would show a wrong order.
        m.Submit(t3);
        m.Submit(t1);
        m.Submit(t2);
        ASSERT_TRUE(Eventually([&] { return t1.runs + t2.runs + t3.runs == 3; }));
        m.Shutdown();
        EXPECT_TRUE(t1.ended && t2.ended && t3.ended);
        // The destructor shuts down again: nothing left to do.
    }
    std::lock_guard<std::mutex> g(g_orderMutex);
    EXPECT_EQ(g_cancelOrder, (std::vector<int>{3, 1, 2})) << "ids 1, 2, 3 in submission order";
}
