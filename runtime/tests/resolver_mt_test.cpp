// sarn::CKXResolver: queued lookups answered in order on the resolver's
// thread, cancellation and teardown. Lookups come from the hosts fixture.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_hosts.h"
#include "sarn/resolver.h"

using namespace std::chrono;
using sarn::CKXResolver;
using sarn::CKXResolverRequest;

namespace {

// One callback, copied in full, so that nothing points into the hostent after the callback has
// returned.
struct Answer {
    unsigned id;
    std::string address;
    bool found;
    std::string name;
    std::vector<std::string> addrs;
};

// Collects answers on the resolver's thread for the test thread to read, with the mutex guarding
// the list. It has to outlive the resolver that calls back into it, so the tests declare it first.
struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Answer> answers;

    // Returns false if fewer than n answers arrive in time. Answers that came before the call
    // count as well. More than n also satisfies it, so a test that cares about extra answers must
    // check the size afterwards.
    bool WaitFor(size_t n, int ms = 5000)
    {
        std::unique_lock<std::mutex> l(mutex);
        return cv.wait_for(l, milliseconds(ms), [&] { return answers.size() >= n; });
    }
    // Returns a copy, which the test can go through without the lock while callbacks may still
    // arrive.
    std::vector<Answer> Get()
    {
        std::lock_guard<std::mutex> l(mutex);
        return answers;
    }
};

// The callback given to each request, with the Recorder as its user pointer. A null result means
// that nothing was found, and is recorded like any other answer.
void Record(std::string address, const hostent* result, void* user, unsigned id)
{
    Recorder* r = static_cast<Recorder*>(user);
    Answer a{id, address, result != nullptr, "", {}};
    if (result) {
        a.name = result->h_name;
        // The address list ends with a null pointer. Its entries are raw bytes, read here as IPv4.
        for (char** p = result->h_addr_list; *p; ++p) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, *p, text, sizeof text);
            a.addrs.push_back(text);
        }
    }
    std::lock_guard<std::mutex> l(r->mutex);
    r->answers.push_back(a);
    r->cv.notify_all();
}

std::string Raw(const char* dotted)
{
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return std::string(reinterpret_cast<const char*>(&a), 4);
}

class ResolverTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The gate is shared by the tests, so it is opened again in case one returned early with
        // it closed.
        fakehosts::OpenGate();
        EXPECT_EQ(fakehosts::nonReentrantCalls.load(), 0);
    }
};

} // namespace

TEST_F(ResolverTest, NameRequestsAreAnsweredInOrder)
{
    Recorder rec;
    CKXResolver resolver(nullptr);
    // Numbers start at 1 and rise with each request; 0 is kept for a refused one.
    EXPECT_EQ(resolver.Request("alpha", sarn::RESOLVER_ADDR_NAME, &Record, &rec), 1u);
    EXPECT_EQ(resolver.Request("beta.example.test", sarn::RESOLVER_ADDR_NAME, &Record, &rec), 2u);
    EXPECT_EQ(resolver.Request("missing.test", sarn::RESOLVER_ADDR_NAME, &Record, &rec), 3u);
    ASSERT_TRUE(rec.WaitFor(3));
    auto a = rec.Get();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].id, 1u);
    // The answer repeats the address as it was requested, while the name is the full one from the
    // hosts entry.
    EXPECT_EQ(a[0].address, "alpha");
    EXPECT_EQ(a[0].name, "alpha.example.test");
    EXPECT_EQ(a[0].addrs, (std::vector<std::string>{"10.20.30.1"}));
    EXPECT_EQ(a[1].id, 2u);
    EXPECT_EQ(a[1].addrs, (std::vector<std::string>{"10.20.30.2", "10.20.30.3"}));
    EXPECT_EQ(a[2].id, 3u);
    EXPECT_FALSE(a[2].found);
}

TEST_F(ResolverTest, AddressRequestsPassTheRawBytes)
{
    Recorder rec;
    CKXResolver resolver(nullptr);
    const std::string known = Raw("10.20.30.1"), unknown = Raw("10.99.0.1");
    unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // No length is passed, so the kind decides how many bytes are read: 4 for IPv4 and 16 for
    // IPv6. The buffer must hold that many.
    resolver.Request(known.data(), sarn::RESOLVER_ADDR_IPV4, &Record, &rec);
    resolver.Request(unknown.data(), sarn::RESOLVER_ADDR_IPV4, &Record, &rec);
    resolver.Request(reinterpret_cast<const char*>(v6), sarn::RESOLVER_ADDR_IPV6, &Record, &rec);
    ASSERT_TRUE(rec.WaitFor(3));
    auto a = rec.Get();
    EXPECT_EQ(a[0].address, known) << "4 raw bytes, not dotted text";
    EXPECT_EQ(a[0].name, "alpha.example.test");
    EXPECT_EQ(a[1].address, unknown);
    EXPECT_FALSE(a[1].found);
    EXPECT_EQ(a[2].address, std::string(reinterpret_cast<const char*>(v6), 16));
    // A request that isn't looked up still gets its callback, so a caller can count on an answer
    // for each kind.
    EXPECT_FALSE(a[2].found) << "IPv6 requests are never looked up";
}

TEST_F(ResolverTest, CancelledRequestGetsNoCallback)
{
    Recorder rec;
    CKXResolver resolver(nullptr);
    // Closed before the request is made, so that this lookup blocks and keeps the resolver's
    // thread busy.
    fakehosts::CloseGate();
    unsigned gate = resolver.Request("gate.test", sarn::RESOLVER_ADDR_NAME, &Record, &rec);
    // Once the lookup is known to be waiting, the next three requests must stay in the queue, and
    // b is cancelled before its turn for certain.
    ASSERT_TRUE(fakehosts::WaitAtGate());
    unsigned a = resolver.Request("alpha", sarn::RESOLVER_ADDR_NAME, &Record, &rec);
    unsigned b = resolver.Request("beta.example.test", sarn::RESOLVER_ADDR_NAME, &Record, &rec);
    unsigned c = resolver.Request("localhost", sarn::RESOLVER_ADDR_NAME, &Record, &rec);
    resolver.Cancel(b);
    resolver.Cancel(4711);   // unknown: nothing happens
    fakehosts::OpenGate();
    ASSERT_TRUE(rec.WaitFor(3));
    // The wait above ends at the third answer. This pause gives a wrong fourth one time to arrive
    // before the size is checked.
    std::this_thread::sleep_for(milliseconds(50));
    auto got = rec.Get();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, gate);
    EXPECT_EQ(got[1].id, a);
    EXPECT_EQ(got[2].id, c);
    EXPECT_EQ(got[2].addrs, (std::vector<std::string>{"127.0.0.1"}));
}

TEST_F(ResolverTest, DestroyDropsQueuedRequestsSilently)
{
    Recorder rec;
    // On the heap so that the destructor can run on a thread of its own while the test controls
    // the gate.
    auto* resolver = new CKXResolver(nullptr);
    fakehosts::CloseGate();
    resolver->Request("gate.test", sarn::RESOLVER_ADDR_NAME, &Record, &rec);
    ASSERT_TRUE(fakehosts::WaitAtGate());
    resolver->Request("alpha", sarn::RESOLVER_ADDR_NAME, &Record, &rec);
    resolver->Request("localhost", sarn::RESOLVER_ADDR_NAME, &Record, &rec);
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        delete resolver;
        destroyed = true;
    });
    // Gives the other thread time to enter the destructor. The flag is set only after delete has
    // returned, so it must still be false here.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(destroyed.load()) << "the destructor waits for the lookup in progress";
    fakehosts::OpenGate();
    destroyer.join();
    // Accepts an empty list too: the lookup in progress may or may not be answered, but neither
    // queued request may be.
    for (const auto& a : rec.Get())
        EXPECT_EQ(a.address, "gate.test") << "queued requests are dropped";
}

TEST_F(ResolverTest, StoppedResolverRefusesRequests)
{
    Recorder rec;
    CKXResolver resolver(nullptr);
    EXPECT_EQ(resolver.Status(), 1);
    EXPECT_EQ(resolver.Description(), "DNS Resolver");
    // Without a number, Cancel() stops the resolver itself instead of one request. The status goes
    // from 1 to 2, and requests made afterwards return 0.
    EXPECT_TRUE(resolver.Cancel());
    EXPECT_EQ(resolver.Status(), 2);
    EXPECT_EQ(resolver.Request("alpha", sarn::RESOLVER_ADDR_NAME, &Record, &rec), 0u);
    EXPECT_EQ(resolver.Request(nullptr, sarn::RESOLVER_ADDR_NAME, &Record, &rec), 0u);
}

TEST_F(ResolverTest, RunsOnTheCallersManager)
{
    Recorder rec;
    sarn::ITaskManager* m = sarn::CTaskManagerFactory::Create("DNS (Vector) Task Manager");
    auto* resolver = new CKXResolver(m);
    EXPECT_EQ(m->Status(1), 1) << "the resolver is task 1 of the given manager";
    resolver->Request("alpha", sarn::RESOLVER_ADDR_NAME, &Record, &rec);
    ASSERT_TRUE(rec.WaitFor(1));
    // The caller keeps ownership of the manager. The resolver is deleted first, as its task runs
    // there, and the manager is still there to be asked about the task before it is destroyed.
    delete resolver;
    EXPECT_EQ(m->Status(1), sarn::TASK_STATUS_UNKNOWN) << "its task was joined";
    sarn::CTaskManagerFactory::Destroy(m);
}

TEST(ResolverRequest, EqualityComparesWholeAddresses)
{
    // The numbers are equal here, so only the address can tell the requests apart. "abc" is the
    // start of "abcdef", and a comparison limited to the shorter length would call them equal.
    CKXResolverRequest abc("abc", sarn::RESOLVER_ADDR_NAME, nullptr, nullptr, 5);
    CKXResolverRequest abcdef("abcdef", sarn::RESOLVER_ADDR_NAME, nullptr, nullptr, 5);
    CKXResolverRequest abc2("abc", sarn::RESOLVER_ADDR_NAME, nullptr, nullptr, 5);
    CKXResolverRequest otherId("abc", sarn::RESOLVER_ADDR_NAME, nullptr, nullptr, 6);
    EXPECT_FALSE(abc == abcdef);
    EXPECT_TRUE(abc == abc2);
    EXPECT_FALSE(abc == otherId);

    const std::string raw = Raw("10.0.0.1");
    // The bytes are 10, 0, 0, 1. A copy that stopped at the first zero would hold one byte, not 4.
    CKXResolverRequest v4(raw.data(), sarn::RESOLVER_ADDR_IPV4, nullptr, nullptr, 1);
    EXPECT_EQ(v4.Address().size(), 4u);

    CKXResolverRequest def;
    EXPECT_EQ(def.Kind(), sarn::RESOLVER_ADDR_NAME);
    EXPECT_TRUE(def.Address().empty());
}

TEST(ResolverRequest, AssignmentKeepsTheCancelledFlag)
{
    CKXResolverRequest a("alpha", sarn::RESOLVER_ADDR_NAME, nullptr, nullptr, 1);
    CKXResolverRequest b("beta", sarn::RESOLVER_ADDR_NAME, nullptr, nullptr, 2);
    b.SetCancelled();
    // Assignment takes over the address and number but not the cancelled flag, so b stays
    // cancelled. Equality ignores the flag as well, as b and a compare equal with different flags.
    b = a;
    EXPECT_TRUE(b.IsCancelled());
    EXPECT_TRUE(b == a);
    // The other direction: assigning from a cancelled request doesn't cancel the target.
    a = b;
    EXPECT_FALSE(a.IsCancelled());
}
