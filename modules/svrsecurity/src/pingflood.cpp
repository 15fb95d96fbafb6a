/*
 * Counts echo requests to the host per interface and reports periods with too many. OnPacket feeds
 * each active instance on the packet's interface, and the timer's Tick drives the instances' own
 * Tick, which runs Evaluate when the period is over. Evaluate compares the count with a fixed
 * limit or with ten recorded periods, then clears the count and sources for the next one.
 */
#include "pingflood.h"

#include "packet.h"

#include <cmath>
#include <cstring>

namespace security {

namespace {

const KX_NETIF_FILTER_T kIcmpFilter = {{{0x01000001, 0}, {0x800, 0}, {1, 0}}, 3, 2};

}  // namespace

uint32_t CPingFloodInstance::Period() const
{
    return Params().param1 < 1 ? 10 : uint32_t(Params().param1);
}

uint64_t CPingFloodInstance::Threshold() const
{
    return Params().param2 <= 0 ? 500 : uint64_t(Params().param2);
}

uint64_t CPingFloodInstance::LowerBound() const
{
    return Params().param3 <= 0 ? 100 : uint64_t(Params().param3);
}

void CPingFloodInstance::OnEchoRequest(uint32_t source)
{
    ++m_count;
    m_sources.insert(uint64_t(source));
    // The set is sorted, so dropping its last element keeps the 64 lowest values. The order is
    // that of the raw 32-bit number, not of the dotted text.
    if (m_sources.size() > kMaxSources)
        m_sources.erase(std::prev(m_sources.end()));
}

bool CPingFloodInstance::Tick(std::vector<std::string>* out)
{
    // With the default of 10, ten calls only count and the eleventh evaluates.
    if (Period() > m_ticks) {
        ++m_ticks;
        return false;
    }
    Evaluate(out);
    m_ticks = 0;
    return true;
}

void CPingFloodInstance::Evaluate(std::vector<std::string>* out)
{
    const uint64_t c = m_count;
    // Counts at or below the lower bound are neither reported nor recorded, so idle periods don't
    // drag the mean down.
    if (c > LowerBound()) {
        if (c > Threshold()) {
            out->push_back(FormatIntrusionMessage());
            KXLog(5, "Raising pingflood msg due to %llu pings in an update period", (unsigned long long)c);
        } else if (m_history.size() < 10) {
            m_history.push_back(c);
        } else {
            double sum = 0;
            for (uint64_t x : m_history)
                sum += double(x);
            // The history holds exactly ten entries here. Five of 200 and five of 220 give a mean
            // of 210 and a deviation of about 10.5, so 232 is reported and 231 is not.
            const double m = sum / 10.0;
            double v = 0;
            for (uint64_t x : m_history)
                v += (double(x) - m) * (double(x) - m);
            const double s = std::sqrt(v / 9.0);
            if (double(c) > m + 2 * s) {
                out->push_back(FormatIntrusionMessage());
                KXLog(5, "Raising pingflood msg (stddev %f mean %f sample %llu)", s, m, (unsigned long long)c);
            } else {
                KXLog(5, "NOT Raising pingflood msg (stddev %f mean %f sample %llu)", s, m, (unsigned long long)c);
                // The window moves only on unreported periods; a flood can't raise its own
                // baseline.
                m_history.pop_front();
                m_history.push_back(c);
            }
        }
    }
    // Must come after the message is built, which lists these sources.
    m_sources.clear();
    m_count = 0;
}

std::string CPingFloodInstance::FormatIntrusionMessage(size_t size) const
{
    // The heading takes 24 characters plus a terminator; a smaller size can't hold even that.
    if (size < 25)
        return std::string();
    std::string msg = "Ping flood from host(s):";
    char addr[20];
    for (uint64_t a : m_sources) {
        std::string piece = std::string(DottedAddress(uint32_t(a), addr, sizeof addr)) + ":";
        if (msg.size() + piece.size() >= size)
            break;
        msg += piece;
    }
    return msg;
}

CPingFlood::CPingFlood() : IPacketDetector(DETECTOR_PINGFLOOD, kIcmpFilter) {}

CPingFlood::~CPingFlood()
{
    OnStop();
}

IDetector* CPingFlood::Create()
{
    return new CPingFlood();
}

CInstance* CPingFlood::CreateInstance(CSecurityControlRow* row, CSecurityParamRow* param)
{
    return new CPingFloodInstance(row, param);
}

void CPingFlood::OnStart()
{
    StartTimer("pingflood", 135);
}

void CPingFlood::OnStop()
{
    StopTimer();
}

void CPingFlood::OnPacket(const KX_PACKET_T* pkt)
{
    // For a null packet GetICMPType gives -1, so pkt is not read further down.
    if (GetICMPType(pkt) != 8 || !IsIncoming(pkt))
        return;
    const uint32_t source = GetIPSourceAddress(pkt);
    const int ifIndex = pkt->netif ? int(pkt->netif->ifIndex) : -1;
    Lock g(m_mutex);
    for (CInstance* i : m_active)
        if (i->IfIndex() == ifIndex)
            static_cast<CPingFloodInstance*>(i)->OnEchoRequest(source);
}

void CPingFlood::Tick(std::vector<Intrusion>* found)
{
    std::vector<std::string> messages;
    for (CInstance* i : m_active) {
        messages.clear();
        static_cast<CPingFloodInstance*>(i)->Tick(&messages);
        for (std::string& m : messages)
            found->push_back(i->Found(m_detectorIndex, std::move(m)));
    }
}

}  // namespace security
