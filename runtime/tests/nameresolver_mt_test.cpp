// zeb::NameResolver and zeb::CHostEnt: one-host lookups from the hosts
// fixture, run directly, as a pool task and read from several threads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <thread>
#include <vector>

#include "fake_hosts.h"
#include "zeb/nameresolver.h"
#include "zeb/thread.h"

namespace {

// Gives address i as dotted text, or an empty string when the entry has no such address, so a
// missing address shows up as a plain mismatch in the caller's comparison.
std::string AddrText(const zeb::CHostEnt& h, size_t i)
{
    char text[INET_ADDRSTRLEN] = "";
    if (h.Addr(i))
        inet_ntop(AF_INET, h.Addr(i), text, sizeof text);
    return text;
}

// Builds the network-order form that Create() takes. The text must be valid dotted IPv4, because
// the result is set only by a successful inet_pton().
in_addr Addr(const char* dotted)
{
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a;
}

} // namespace

TEST(NameResolver, DottedTextMakesAnAddressLookup)
{
    std::unique_ptr<zeb::NameResolver> r(zeb::NameResolver::Create(std::string("localhost")));
    // Description() is called through the implementation type. The cast is unchecked and relies on
    // Create() having made a NameResolverImp.
    auto* imp = static_cast<zeb::NameResolverImp*>(r.get());
    EXPECT_EQ(imp->Description(), "resolver (localhost)");
    struct Case {
        const char* text;
        int kindIsAddress;
        const char* name;
    } cases[] = {
        {"10.0.0.1", 1, "10.0.0.1"},
        {"localhost", 0, "localhost"},
        {"255.255.255.255", 0, "255.255.255.255"},   // all ones: handled as a name
        {"10.20.30.1", 1, "10.20.30.1"},
    };
    for (const auto& c : cases) {
        // Renaming starts no lookup, so the state is still NEW after each name. The lookup happens
        // once, after the loop, with the last name set.
        r->SetName(c.text);
        EXPECT_EQ(r->Name(), c.name);
        EXPECT_EQ(r->State(), zeb::NameResolver::STATE_NEW);
    }
    // The last one resolves by address.
    r->Resolve();
    EXPECT_EQ(r->State(), zeb::NameResolver::STATE_FOUND);
    EXPECT_EQ(r->HostEnt().Name(), "alpha.example.test");
    EXPECT_EQ(imp->Description(), "resolver (localhost)") << "does not follow later names";
}

TEST(NameResolver, NameLookupKeepsTheLastAnswerOnFailure)
{
    std::unique_ptr<zeb::NameResolver> r(zeb::NameResolver::Create(std::string("beta.example.test")));
    EXPECT_EQ(r->State(), zeb::NameResolver::STATE_NEW);
    // The state is read straight after Start() without any wait, so the lookup must have finished
    // by the time the call returns.
    r->Start();
    ASSERT_EQ(r->State(), zeb::NameResolver::STATE_FOUND);
    zeb::CHostEnt got;
    // Copies the entry into the caller's object, so got is unaffected by the second lookup further
    // down.
    r->GetHostEnt(got);
    EXPECT_EQ(got.Name(), "beta.example.test");
    EXPECT_EQ(got.Aliases(), (std::vector<std::string>{"beta"}));
    EXPECT_EQ(got.AddrType(), AF_INET);
    EXPECT_EQ(got.AddrLen(), 4);
    ASSERT_EQ(got.AddrCount(), 2u);
    EXPECT_EQ(AddrText(got, 0), "10.20.30.2");
    EXPECT_EQ(AddrText(got, 1), "10.20.30.3");

    // A failed lookup changes the state but not the stored entry. HostEnt() alone therefore can't
    // tell a fresh answer from an old one; the state has to be checked too.
    r->SetName("missing.test");
    r->Resolve();
    EXPECT_EQ(r->State(), zeb::NameResolver::STATE_FAILED);
    EXPECT_EQ(r->HostEnt().Name(), "beta.example.test") << "previous entry stays";
    EXPECT_EQ(r->HostEnt().AddrCount(), 2u);
    // The fixture counts non-reentrant calls, and neither the successful nor the failed lookup may
    // add to that count.
    EXPECT_EQ(fakehosts::nonReentrantCalls.load(), 0);
}

TEST(NameResolver, AddressResolverFromInAddr)
{
    std::unique_ptr<zeb::NameResolver> r(zeb::NameResolver::Create(Addr("10.20.30.1")));
    EXPECT_EQ(static_cast<zeb::NameResolverImp*>(r.get())->Description(), "resolver (10.20.30.1)");
    EXPECT_EQ(r->Name(), "10.20.30.1");
    r->Resolve();
    EXPECT_EQ(r->State(), zeb::NameResolver::STATE_FOUND);
    EXPECT_EQ(r->HostEnt().Name(), "alpha.example.test");
    EXPECT_EQ(r->HostEnt().Aliases(), (std::vector<std::string>{"alpha"}));

    // This resolver has never had an answer, so its entry is empty after the failure, unlike one
    // that had succeeded before.
    std::unique_ptr<zeb::NameResolver> none(zeb::NameResolver::Create(Addr("10.99.0.1")));
    none->Resolve();
    EXPECT_EQ(none->State(), zeb::NameResolver::STATE_FAILED);
    EXPECT_EQ(none->HostEnt().AddrCount(), 0u);
}

TEST(NameResolver, RunsOnAThreadWhileOthersReadIt)
{
    std::unique_ptr<zeb::NameResolver> r(zeb::NameResolver::Create(std::string("alpha")));
    // The thread works on *r without owning it. Being declared after r, th is destroyed first, so
    // the resolver outlives it.
    std::unique_ptr<zeb::Thread> th(zeb::Thread::Create(*r));
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            // The readers start before the lookup does, so a copy may be taken before, during or
            // after it.
            for (int n = 0; n < 50; ++n) {
                zeb::CHostEnt copy;
                r->GetHostEnt(copy);
                // An empty copy is fine, as the answer may not be there yet. Once a copy has an
                // address it must have the matching name as well; an address without the name
                // would mean that the entry was read half written.
                if (copy.AddrCount()) {
                    EXPECT_EQ(copy.Name(), "alpha.example.test");
                }
            }
        });
    th->Start();
    th->Join();
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(r->State(), zeb::NameResolver::STATE_FOUND);
}

TEST(HostEnt, AddressLengthChangeDropsAddresses)
{
    zeb::CHostEnt h;
    EXPECT_EQ(h.AddrLen(), 4);
    EXPECT_EQ(h.AddrType(), AF_INET);
    const unsigned char a[4] = {10, 0, 0, 1}, b[4] = {10, 0, 0, 2};
    // AddAddr() is given no length. Both arrays hold the 4 bytes that AddrLen() reports for a new
    // entry.
    h.AddAddr(a);
    h.AddAddr(b);
    EXPECT_EQ(h.AddrCount(), 2u);
    h.SetAddrLen(4);
    EXPECT_EQ(h.AddrCount(), 2u) << "same length keeps them";
    // Stored addresses would have the wrong size under a new length, so 4 to 16 drops both. Going
    // back to 4 doesn't restore them, and Addr(0) is then null.
    h.SetAddrLen(16);
    EXPECT_EQ(h.AddrCount(), 0u);
    h.SetAddrLen(4);
    EXPECT_EQ(h.AddrCount(), 0u);
    EXPECT_EQ(h.AddrLen(), 4);
    EXPECT_EQ(h.Addr(0), nullptr);
}

TEST(HostEnt, CopiesAreDeep)
{
    // Made on the heap so that it can be deleted before the copies are read. A copy that shared
    // its names or address bytes would then point to freed memory.
    auto* src = new zeb::CHostEnt;
    src->SetName("host");
    src->AddAlias("h1");
    src->SetAddrType(AF_INET);
    const unsigned char a[4] = {192, 0, 2, 7};
    src->AddAddr(a);
    zeb::CHostEnt copy(*src);
    zeb::CHostEnt assigned;
    assigned = *src;
    EXPECT_NE(copy.Addr(0), src->Addr(0));
    delete src;
    for (const zeb::CHostEnt* h : {&copy, &assigned}) {
        EXPECT_EQ(h->Name(), "host");
        EXPECT_EQ(h->Aliases(), (std::vector<std::string>{"h1"}));
        EXPECT_EQ(AddrText(*h, 0), "192.0.2.7");
    }
    // Emptying one copy must leave the other with its address, so the two copies share nothing
    // with each other either.
    copy.ClearAliases();
    copy.ClearAddrs();
    EXPECT_TRUE(copy.Aliases().empty());
    EXPECT_EQ(copy.AddrCount(), 0u);
    EXPECT_EQ(assigned.AddrCount(), 1u);
}
