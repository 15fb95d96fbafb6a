// The protocol directory in process: built-in entries and their numbering,
// entries made and deleted with listener notices, keys and ordered
// lookups, the classification of decoded frames, and the saved lines with
// hostile ones among them; a state file that cannot be written is reported
// once until a write succeeds.
#include "agent/engine.h"
#include "engine_test_util.h"
#include "host/capture.h"
#include "host/protocol_dir.h"
#include "kx_pcap.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace kxtest;

namespace {

using Ids = std::vector<uint32_t>;

// The index of a layer path: each layer as its 4-octet identifier, with
// the given parameters (zeros when none are given).
Ids Index(std::vector<uint32_t> layers, std::vector<uint32_t> params = {})
{
    // The result is the octet count, the layer octets, the number of parameters and the
    // parameters. Index({E, IP}) gives 8, 0,0,0,1, 0,0,8,0, 2, 0,0.
    Ids out{uint32_t(4 * layers.size())};
    for (uint32_t id : layers)
        for (int s : {24, 16, 8, 0})
            out.push_back((id >> s) & 0xff);
    out.push_back(uint32_t(layers.size()));
    // This fills missing parameters with zeros and cuts surplus ones, so the result has one for
    // each layer.
    params.resize(layers.size(), 0);
    out.insert(out.end(), params.begin(), params.end());
    return out;
}

// E and ICMP are both 1. The position in the path tells them apart, since each layer's number is
// read within the layer below it.
constexpr uint32_t E = 1, IP = 0x0800, ARP = 0x0806, ICMP = 1, TCP = 6, UDP = 17;

// A malformed index and one without an entry both give null. Tests that care about the difference
// call Set themselves.
PDIR_ENTRY_T* Find(const Ids& ids)
{
    COctetString k;
    if (k.Set(ids.data(), int(ids.size())) != 0)
        return nullptr;
    return KXPDirGetTable()->Find(k);
}

// The description is copied during the notice, because a deleted entry cannot be read once the
// notice is over.
struct Heard {
    int kind;
    int localIndex;
    std::string descr;
};
std::vector<Heard> g_heard;
void Listen(int kind, PDIR_ENTRY_T* e, void*)
{
    g_heard.push_back({kind, e->localIndex, e->descr});
}

class PDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The directory is shared by the whole process, so entries and settings from an earlier
        // test would otherwise shift the numbers expected here.
        corvel::PDirResetForTests();
        g_heard.clear();
    }
};

TEST_F(PDir, BuiltinsAreNumberedInLocalIndexOrder)
{
    PDIR_ENTRY_T* ether2 = Find(Index({E}));
    PDIR_ENTRY_T* ip = Find(Index({E, IP}));
    PDIR_ENTRY_T* arp = Find(Index({E, ARP}));
    PDIR_ENTRY_T* tcp = Find(Index({E, IP, TCP}));
    PDIR_ENTRY_T* http = Find(Index({E, IP, TCP, 80}));
    PDIR_ENTRY_T* dns = Find(Index({E, IP, UDP, 53}));
    for (PDIR_ENTRY_T* e : {ether2, ip, arp, tcp, http, dns}) {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->status, 1);
        EXPECT_TRUE(e->undeletable);
        EXPECT_TRUE(e->committed);
        // A built-in refuses deletion with 0 and stays in place, which the checks on these
        // pointers below depend on.
        EXPECT_EQ(KXPDirDelete(e), 0) << e->descr;
    }
    EXPECT_STREQ(ether2->descr, "ether2");
    EXPECT_STREQ(http->descr, "http");
    EXPECT_EQ(ether2->kind, uint32_t(KX_PDIR_KIND_LINK));
    EXPECT_EQ(ip->kind, uint32_t(KX_PDIR_KIND_NETWORK));
    EXPECT_EQ(arp->kind, uint32_t(KX_PDIR_KIND_NETWORK));
    EXPECT_EQ(ip->addrLength, 4);
    EXPECT_EQ(ip->type, 0xC0);
    EXPECT_EQ(ether2->addressMapCfg, KX_PDIR_NOTSUPPORTED);
    EXPECT_EQ(ip->addressMapCfg, KX_PDIR_SUPPORTEDON);
    EXPECT_EQ(tcp->addressMapCfg, KX_PDIR_NOTSUPPORTED);
    EXPECT_EQ(http->hostCfg, KX_PDIR_SUPPORTEDON);
    EXPECT_EQ(KXPDirGetNlCount(), 2);
    EXPECT_FALSE(KXPDirIsTerminal(tcp));
    EXPECT_TRUE(KXPDirIsTerminal(http));

    // The ordering the table walks rely on: network-layer numbers grow with
    // the local index, so do application-layer numbers within a network
    // layer, and a network layer comes before its applications.
    int lastNl = -1;
    std::map<int, int> lastAl;
    // Right after a reset the local indexes run from 1 to the highest without a gap, so a null at
    // any step is an error.
    for (int i = 1; i <= KXPDirGetHighestIndex(); ++i) {
        PDIR_ENTRY_T* e = KXPDirFindProto(i);
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(e->localIndex, i);
        if (e->kind == KX_PDIR_KIND_NETWORK) {
            EXPECT_GT(e->nlNumber, lastNl);
            lastNl = e->nlNumber;
            EXPECT_EQ(e->alNumber, -1);
            EXPECT_EQ(KXPDirFindNetProto(e->nlNumber), e);
        } else if (e->layerCount > 2) {
            PDIR_ENTRY_T* net = KXPDirFindNetProto(e->nlNumber);
            ASSERT_NE(net, nullptr);
            EXPECT_LT(net->localIndex, e->localIndex);
            // The first application seen in a network layer has nothing to compare with; from the
            // second on, the number must be larger than the one before.
            auto it = lastAl.find(e->nlNumber);
            if (it != lastAl.end()) {
                EXPECT_GT(e->alNumber, it->second);
            }
            lastAl[e->nlNumber] = e->alNumber;
            EXPECT_EQ(KXPDirFindAppProto(e->nlNumber, e->alNumber), e);
        }
    }
    // The argument is the lowest local index to consider, so passing the last hit plus one walks
    // the network entries: ip, arp, then null.
    EXPECT_EQ(KXPDirFindFirstNetProto(0), ip);
    EXPECT_EQ(KXPDirFindFirstNetProto(ip->localIndex + 1), arp);
    EXPECT_EQ(KXPDirFindFirstNetProto(arp->localIndex + 1), nullptr);
    // The two built-in network layers hold numbers 0 and 1, so there is nothing at 2 or above.
    EXPECT_EQ(KXPDirFindNetProto(2), nullptr);
    EXPECT_EQ(KXPDirFindAppProto(-1, 0), nullptr);
}

TEST_F(PDir, KeysAndOrderedLookups)
{
    COctetString k;
    struct Case {
        Ids ids;
        int want;
    } cases[] = {
        {Index({E, IP}), 0},
        {{}, -1},
        {{8, 0, 0, 0, 1, 0, 0, 8, 0, 2, 0}, -1},                 // a parameter missing
        {{8, 0, 0, 0, 1, 0, 0, 8, 0, 2, 0, 0, 0}, -1},           // one too many
        {{7, 0, 0, 0, 1, 0, 0, 8, 1, 0}, -1},                    // not 4n
        {{4, 0, 0, 0, 256, 1, 0}, -1},                           // not an octet
        {{4, 0, 0, 0, 1, 2, 0, 0}, -1},                          // parameter count wrong
    };
    // In a valid key the first number is a multiple of 4, that many octets follow, then the
    // parameter count and one parameter for each group of four. Each rejected row breaks one of
    // these rules.
    for (const Case& c : cases)
        EXPECT_EQ(k.Set(c.ids.data(), int(c.ids.size())), c.want) << c.ids.size();

    CPDirTable* t = KXPDirGetTable();
    // Keys compare number by number from the front. The first number is the length of the layer
    // part, so paths with fewer layers come first.
    PDIR_ENTRY_T* first = t->FindFirst();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->descr, "ether2");   // 4... sorts before 8... and 12...
    Ids ether2 = Index({E});
    k.Set(ether2.data(), int(ether2.size()));
    EXPECT_EQ(t->Find(k), first);
    PDIR_ENTRY_T* after = t->FindAfter(k);
    ASSERT_NE(after, nullptr);
    EXPECT_STREQ(after->descr, "ip");   // 8.0.0.0.1.0.0.8.0... before 8.0.0.0.1.0.0.8.6...
    Ids partial{8, 0, 0, 0, 1, 0, 0, 8, 6};
    // The result of Set is not checked: a key cut off in the middle is no valid index, yet it must
    // still serve as a place in the order. Find has no match for it, while FindAtOrAfter gives the
    // first entry behind it.
    k.Set(partial.data(), int(partial.size()));
    EXPECT_EQ(t->Find(k), nullptr);
    EXPECT_STREQ(t->FindAtOrAfter(k)->descr, "arp");
    Ids huge{8, 0, 0, 0, 1, 0, 0, 8, 300};
    // 300 cannot be an octet but still counts as larger than the octets found there, so the search
    // passes the two-layer entries and lands on the first key that begins with 12.
    k.Set(huge.data(), int(huge.size()));
    PDIR_ENTRY_T* next = t->FindAtOrAfter(k);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->layerCount, 3);   // every two-layer entry sorts before
    Ids last{200};
    // No path in the directory is 200 octets long, so this key lies behind the last entry.
    k.Set(last.data(), 1);
    EXPECT_EQ(t->FindAtOrAfter(k), nullptr);
}

TEST_F(PDir, EntriesMadeChangedAndDeletedAreHeard)
{
    uint32_t id = KXPDirRegisterUser(Listen, nullptr);
    ASSERT_GT(id, 0u);
    // Taken before the first creation, so that the new entry's local index can be checked against
    // it.
    const int highest = KXPDirGetHighestIndex();

    // malformed, taken
    Ids bad{8, 0, 0, 0, 1, 0, 0, 8};
    EXPECT_EQ(KXPDirCreateProto(bad.data(), int(bad.size())), nullptr);
    Ids ip = Index({E, IP});
    EXPECT_EQ(KXPDirCreateProto(ip.data(), int(ip.size())), nullptr);
    // The preview refuses a taken index just as creation does, and a null result pointer is
    // accepted in that case.
    EXPECT_EQ(KXPDirPreviewProto(ip.data(), int(ip.size()), nullptr), 0);

    // an application the decoder can tell by its port
    Ids alt = Index({E, IP, TCP, 8080});
    PDIR_ENTRY_T preview;
    ASSERT_EQ(KXPDirPreviewProto(alt.data(), int(alt.size()), &preview), 1);
    EXPECT_EQ(Find(alt), nullptr);   // a preview adds nothing
    PDIR_ENTRY_T* e = KXPDirCreateProto(alt.data(), int(alt.size()));
    ASSERT_NE(e, nullptr);
    // A new entry starts with status 2, uncommitted and with host collection off, whereas the
    // built-in http is active and collecting.
    EXPECT_EQ(e->localIndex, highest + 1);
    EXPECT_EQ(e->status, 2);
    EXPECT_FALSE(e->committed);
    EXPECT_EQ(e->addressMapCfg, KX_PDIR_NOTSUPPORTED);
    EXPECT_EQ(e->hostCfg, KX_PDIR_SUPPORTEDOFF);
    EXPECT_EQ(preview.hostCfg, e->hostCfg);
    EXPECT_STREQ(e->descr, "ether2.ip.tcp.8080");
    EXPECT_EQ(e->nlNumber, Find(ip)->nlNumber);
    // Numbers follow creation and not key order: TCP 8080 sorts before UDP 514 because 6 is less
    // than 17, yet it gets the higher number.
    EXPECT_GT(e->alNumber, Find(Index({E, IP, UDP, 514}))->alNumber);
    EXPECT_EQ(e->kind, uint32_t(KX_PDIR_KIND_ABOVE_NETWORK));

    // settings: 2 or 3 only, never on notSupported
    EXPECT_EQ(KXPDirSetHostCfg(e, 3), 1);
    EXPECT_EQ(e->hostCfg, 3);
    // Refused settings return 0, leave the field alone and send no notice; the list of expected
    // notices below has no entry for them.
    EXPECT_EQ(KXPDirSetHostCfg(e, 1), 0);
    EXPECT_EQ(KXPDirSetAddressMapCfg(e, 3), 0);
    EXPECT_EQ(e->addressMapCfg, KX_PDIR_NOTSUPPORTED);
    EXPECT_EQ(KXPDirActivate(e), 1);
    EXPECT_EQ(KXPDirSetDescr(e, "alt-http"), 1);

    // a protocol the decoder does not know: nothing to collect
    Ids ipx = Index({E, 0x8137});
    PDIR_ENTRY_T* u = KXPDirCreateProto(ipx.data(), int(ipx.size()));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hostCfg, KX_PDIR_NOTSUPPORTED);
    EXPECT_EQ(u->addressMapCfg, KX_PDIR_NOTSUPPORTED);
    EXPECT_EQ(u->kind, uint32_t(KX_PDIR_KIND_NETWORK));
    // ip and arp hold 0 and 1, so the third network layer gets 2.
    EXPECT_EQ(u->nlNumber, 2);
    EXPECT_EQ(KXPDirGetNlCount(), 3);
    EXPECT_EQ(KXPDirFindNetProto(2), u);
    // The 1 is the parameter of the ip layer. The decoder could tell port 8081, but a parameter
    // that is not offered leaves the entry with nothing to collect.
    Ids withParam = Index({E, IP, TCP, 8081}, {0, 1, 0, 0});
    PDIR_ENTRY_T* p = KXPDirCreateProto(withParam.data(), int(withParam.size()));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->hostCfg, KX_PDIR_NOTSUPPORTED);   // no parameter bit is offered

    // deletion is heard while the entry is readable; numbers are not reused
    EXPECT_EQ(KXPDirDelete(u), 1);
    EXPECT_EQ(Find(ipx), nullptr);
    EXPECT_EQ(KXPDirFindNetProto(2), nullptr);
    // The count tells how many network numbers were given out, not how many entries are left, so
    // deletion does not lower it.
    EXPECT_EQ(KXPDirGetNlCount(), 3);
    PDIR_ENTRY_T* u2 = KXPDirCreateProto(ipx.data(), int(ipx.size()));
    ASSERT_NE(u2, nullptr);
    EXPECT_EQ(u2->nlNumber, 3);
    // A lookup for a number that is gone gives the next higher one in use: 2 was deleted, so the
    // entry numbered 3 answers.
    EXPECT_EQ(KXPDirFindNetProto(2), u2);   // the next number in use

    // The three changes come from SetHostCfg, Activate and SetDescr, in that order, and the last
    // already carries the new text. 33079 is 0x8137 in decimal.
    const std::vector<std::pair<int, std::string>> want = {
        {KX_PDIR_CREATED, "ether2.ip.tcp.8080"}, {KX_PDIR_CHANGED, "ether2.ip.tcp.8080"},
        {KX_PDIR_CHANGED, "ether2.ip.tcp.8080"}, {KX_PDIR_CHANGED, "alt-http"},
        {KX_PDIR_CREATED, "ether2.33079"},        {KX_PDIR_CREATED, "ether2.ip.tcp.8081"},
        {KX_PDIR_DELETED, "ether2.33079"},        {KX_PDIR_CREATED, "ether2.33079"},
    };
    std::vector<std::pair<int, std::string>> got;
    for (const Heard& h : g_heard)
        got.push_back({h.kind, h.descr});
    EXPECT_EQ(got, want);
    KXPDirDeregisterUser(id);
    // Listener numbers start above 0, so removing 0 must do nothing. The deactivation that follows
    // would be heard if the listener were still registered.
    KXPDirDeregisterUser(0);
    KXPDirDeactivate(e);
    EXPECT_EQ(g_heard.size(), want.size());
}

// A listener that removes itself and another during one notice.
uint32_t g_self = 0, g_other = 0;
int g_otherCalls = 0;
// Runs inside a notice and takes out both itself and a listener whose turn has not come yet.
void SelfRemover(int, PDIR_ENTRY_T*, void*)
{
    KXPDirDeregisterUser(g_self);
    KXPDirDeregisterUser(g_other);
}
void Other(int, PDIR_ENTRY_T*, void*)
{
    ++g_otherCalls;
}

TEST_F(PDir, ListenersMayLeaveDuringANotice)
{
    g_self = KXPDirRegisterUser(SelfRemover, nullptr);
    g_other = KXPDirRegisterUser(Other, nullptr);
    // SelfRemover was registered first and is called first, so Other must be skipped within this
    // same notice and not just from the next one on. The second change finds neither of them.
    KXPDirDeactivate(Find(Index({E, IP})));
    KXPDirActivate(Find(Index({E, IP})));
    EXPECT_EQ(g_otherCalls, 0);
}

std::vector<std::pair<uint32_t, uint32_t>> Layers(const KX_PACKET_T& p)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (int i = 0; i < p.layerCount; ++i)
        out.push_back({p.layerProto[i], p.layerOffset[i]});
    return out;
}

// A layer without an entry is shown as "-", so it cannot be mistaken for a missing layer.
std::vector<std::string> Names(const KX_PACKET_T& p)
{
    std::vector<std::string> out;
    for (int i = 0; i < p.layerCount; ++i) {
        auto* e = static_cast<const PDIR_ENTRY_T*>(p.pdirEntry[i]);
        out.push_back(e ? e->descr : "-");
    }
    return out;
}

TEST_F(PDir, EachLayerOfAFrameGetsItsEntry)
{
    const uint32_t a = Ip4("10.0.0.1"), b = Ip4("10.0.0.2");
    Ip4Opts frag2;
    // A fragment that is not the first has no transport header, so its payload must not be read as
    // TCP ports and the layers end at ip.
    frag2.fragOffset = 3;
    // Offsets add up the headers in front: 14 for Ethernet, 20 for IP giving 34, then 20 for TCP
    // giving 54 or 8 for UDP giving 42. A TCP header of 6 words is 24 octets, giving 58. The
    // packet holds the link layer as E + 0x01000000, not as the plain 1 of an index. A type field
    // of 0x05dc is a length of 1500, so that frame gets no layers.
    struct Case {
        const char* name;
        Bytes frame;
        std::vector<std::string> names;
        std::vector<std::pair<uint32_t, uint32_t>> layers;
    } cases[] = {
        {"http request", Frame::Tcp(a, 40000, b, 80, kSyn), {"ether2", "ip", "tcp", "http"},
         {{E + 0x01000000, 0}, {IP, 14}, {TCP, 34}, {80, 54}}},
        {"http answer with options", Frame::Ether(kMacB, kMacA, 0x0800,
                                                  Frame::Ipv4(b, a, 6, Frame::TcpHeader(80, 40000, kAck, {1, 2}, 6))),
         {"ether2", "ip", "tcp", "http"}, {{E + 0x01000000, 0}, {IP, 14}, {TCP, 34}, {80, 58}}},
        {"dns over udp", Frame::Udp(a, 5353, b, 53, Bytes(12, 0)), {"ether2", "ip", "udp", "dns"},
         {{E + 0x01000000, 0}, {IP, 14}, {UDP, 34}, {53, 42}}},
        {"both ports known: the lower", Frame::Udp(a, 68, b, 67), {"ether2", "ip", "udp", "bootps"},
         {{E + 0x01000000, 0}, {IP, 14}, {UDP, 34}, {67, 42}}},
        {"unknown ports", Frame::Tcp(a, 40000, b, 40001, kSyn), {"ether2", "ip", "tcp"},
         {{E + 0x01000000, 0}, {IP, 14}, {TCP, 34}}},
        {"icmp", Frame::Icmp(a, b, 8, 1), {"ether2", "ip", "icmp"}, {{E + 0x01000000, 0}, {IP, 14}, {ICMP, 34}}},
        {"arp", Frame::Arp(1, kMacA, a, Mac{}, b), {"ether2", "arp"}, {{E + 0x01000000, 0}, {ARP, 14}}},
        {"later fragment", Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(a, b, 6, Bytes(20, 0), frag2)),
         {"ether2", "ip"}, {{E + 0x01000000, 0}, {IP, 14}}},
        {"ipv6", Frame::Ether(kMacB, kMacA, 0x86dd, Bytes(60, 0)), {"ether2"}, {{E + 0x01000000, 0}}},
        {"802.3", Frame::Ether(kMacB, kMacA, 0x05dc, Bytes(46, 0)), {}, {}},
        {"short", Bytes(9, 0xff), {}, {}},
    };
    for (const Case& c : cases) {
        KX_PACKET_T p;
        // Filling the packet with a pattern makes a field that decoding should set but leaves
        // alone show up as a wrong value, where zeros might pass.
        memset(&p, 0xAB, sizeof p);
        corvel::DecodeFrame(c.frame.data(), uint32_t(c.frame.size()), &p);
        corvel::PDirClassify(&p);
        // without the application layer: the decoder's layers, each with its entry
        size_t decoded = std::min(c.layers.size(), size_t(3));
        // Only cases with an application layer differ between the two steps. For the others the
        // check after PDirAddApplicationLayer already covers the decoder's own layers.
        if (c.layers.size() == 4) {
            const std::vector<std::pair<uint32_t, uint32_t>> three(c.layers.begin(), c.layers.begin() + 3);
            EXPECT_EQ(Layers(p), three) << c.name;
            EXPECT_EQ(Names(p), std::vector<std::string>(c.names.begin(), c.names.begin() + decoded)) << c.name;
        }
        // Needs the entries that PDirClassify has set. It adds a fourth layer when a port has an
        // entry, and otherwise leaves the packet as it was.
        corvel::PDirAddApplicationLayer(&p);
        EXPECT_EQ(Names(p), c.names) << c.name;
        EXPECT_EQ(Layers(p), c.layers) << c.name;
    }

    // A port a manager adds is told from then on; deleting it stops that.
    Ids alt = Index({E, IP, TCP, 40001});
    // The same frame stood in the table above as "unknown ports" and ended at tcp, so the fourth
    // layer can only come from this entry.
    PDIR_ENTRY_T* e = KXPDirCreateProto(alt.data(), int(alt.size()));
    ASSERT_NE(e, nullptr);
    Bytes f = Frame::Tcp(a, 40000, b, 40001, kSyn);
    KX_PACKET_T p;
    corvel::DecodeFrame(f.data(), uint32_t(f.size()), &p);
    corvel::PDirClassify(&p);
    corvel::PDirAddApplicationLayer(&p);
    ASSERT_EQ(p.layerCount, 4);
    EXPECT_EQ(p.pdirEntry[3], e);
    KXPDirDelete(e);
    // The frame is decoded and classified again because the packet still points at the deleted
    // entry.
    corvel::DecodeFrame(f.data(), uint32_t(f.size()), &p);
    corvel::PDirClassify(&p);
    corvel::PDirAddApplicationLayer(&p);
    EXPECT_EQ(p.layerCount, 3);
}

TEST_F(PDir, SavedLinesBringBackEntriesAndSettings)
{
    Ids alt = Index({E, IP, TCP, 8080});
    PDIR_ENTRY_T* e = KXPDirCreateProto(alt.data(), int(alt.size()));
    ASSERT_NE(e, nullptr);
    // Only committed entries are saved. The entry for 8082 further down stays uncommitted, to show
    // that it is left out.
    e->committed = 1;
    // Quotes and a newline would break a line of words; texts are written in hex, so they must
    // come back unchanged.
    KXPDirSetDescr(e, "alt \"http\"\nx");
    KXPDirSetOwner(e, "monitor");
    KXPDirSetMatrixCfg(e, 3);
    KXPDirActivate(e);
    Ids never = Index({E, IP, TCP, 8082});
    ASSERT_NE(KXPDirCreateProto(never.data(), int(never.size())), nullptr);   // not committed: not kept
    PDIR_ENTRY_T* ip = Find(Index({E, IP}));
    // Built-in entries are saved too, so changed settings and a changed status on ip have to
    // survive along with the added entry.
    KXPDirSetAddressMapCfg(ip, 2);
    KXPDirDeactivate(ip);
    // Copied now because e must not be used after the reset; the entry is looked up anew once the
    // text is loaded.
    const int local = e->localIndex;
    std::string text = corvel::PDirSaveText();

    corvel::PDirResetForTests();
    EXPECT_EQ(Find(alt), nullptr);
    EXPECT_EQ(Find(Index({E, IP}))->addressMapCfg, KX_PDIR_SUPPORTEDON);
    // hostile lines around the real ones
    std::string hostile =
        "proto\n"
        "proto 99 1 2 2 2 zz - -\n"                                          // not hex
        "proto 99 1 2 2 2 0800000001000008 - -\n"                            // no whole index
        "proto 99 7 2 2 2 04000000010100 - -\n"                              // status out of range
        "proto 99 1 2 2 2 04000000010100 - - extra\n"                        // a word too many
        "proto 2147483647999 1 2 2 2 04000000010100 - -\n"                  // number too long
        "proto 98 1 2 2 2 04000000010100 6100 -\n"                           // a NUL in a text
        "proto 97 1 2 2 2 0400000001 - -\n"                                  // cut short
        "proto 1 1 2 2 2 04000000020100 - -\n"                               // local index taken
        "proto 96 1 2 2 2 " + std::string(400, 'a') + " - -\n";             // index too long
    // The bad lines stand in front of the real ones, so one bad line must not end the load. The
    // result counts accepted lines only. 04000000010100 is the index of ether2, which leaves the
    // fault named beside each of those lines as the reason for refusal.
    int taken = corvel::PDirLoadText(hostile + text);
    EXPECT_EQ(taken, 30);   // the built-ins and the one made entry
    PDIR_ENTRY_T* back = Find(alt);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->localIndex, local);
    EXPECT_STREQ(back->descr, "alt \"http\"\nx");
    EXPECT_STREQ(back->owner, "monitor");
    EXPECT_EQ(back->matrixCfg, 3);
    EXPECT_EQ(back->hostCfg, 2);
    EXPECT_EQ(back->status, 1);
    EXPECT_TRUE(back->committed);
    EXPECT_EQ(Find(never), nullptr);
    ip = Find(Index({E, IP}));
    EXPECT_EQ(ip->addressMapCfg, 2);
    EXPECT_EQ(ip->status, 2);
    // The uncommitted entry had the next local index, so a higher value here would mean that it,
    // or one of the bad lines, had been taken.
    EXPECT_EQ(KXPDirGetHighestIndex(), local);
    // loading the same lines again changes nothing and adds nothing
    EXPECT_EQ(corvel::PDirLoadText(text), 30);
    EXPECT_EQ(KXPDirGetHighestIndex(), local);
}

// The protocol directory is saved with the agent's state, each in a file of
// its own. A directory in a file's place makes its rename fail, for root too;
// the failure is logged once however often the save is tried, and again
// only after a write has succeeded in between.
TEST_F(PDir, AFailedStateWriteIsLoggedOnceUntilOneSucceeds)
{
    enginetest::TempDir dir;
    enginetest::UseConfig(dir, "");
    // Both files go through the same steps, which shows that each save keeps to the rule for its
    // own path.
    const struct {
        const char* name;
        std::function<bool()> save;
    } files[] = {
        {"agent.save", [] { return corvel::SaveState(); }},
        {"protodir.save", [] { return corvel::PDirSave(); }},
    };
    for (const auto& f : files) {
        const std::string path = dir.File(f.name);
        // The end of the message is the system's text for the error that rename gives when its
        // target is a directory.
        const std::string failed = "State file " + path + " could not be written: Is a directory";
        const std::string again = "State file " + path + " is written again";
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        testing::internal::CaptureStderr();
        // Two failures in a row give one line, then two successes give one "written again" line,
        // and the failure after those is reported anew. That makes the 2 and 1 counted below.
        EXPECT_FALSE(f.save()) << f.name;
        EXPECT_FALSE(f.save()) << f.name;
        // rmdir works only on an empty directory, so this also shows that the failed saves left
        // nothing inside it.
        ASSERT_EQ(rmdir(path.c_str()), 0);
        EXPECT_TRUE(f.save()) << f.name;
        EXPECT_TRUE(f.save()) << f.name;
        // The successful saves left a regular file here, which has to go before a directory can
        // take its place again.
        std::filesystem::remove(path);
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        EXPECT_FALSE(f.save()) << f.name;
        const std::string err = testing::internal::GetCapturedStderr();
        auto count = [&err](const std::string& line) {
            size_t n = 0;
            // The search goes on behind each hit, so an occurrence is counted once.
            for (size_t at = 0; (at = err.find(line, at)) != std::string::npos; at += line.size())
                ++n;
            return n;
        };
        EXPECT_EQ(count(failed), 2u) << err;
        EXPECT_EQ(count(again), 1u) << err;
        ASSERT_EQ(rmdir(path.c_str()), 0);
    }
}

}  // namespace
