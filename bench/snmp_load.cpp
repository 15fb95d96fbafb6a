// snmp-load: an SNMPv2c load generator on Net-SNMP's asynchronous client
// API. It keeps many requests in flight against one agent and reports
// requests per second and latency percentiles.
//
//   snmp-load -t 127.0.0.1:16161 -m getnext -w 32 -d 5 -o .1.3.6.1.2.1.2:.1.3.6.1.2.1.3
//
// With -u it speaks SNMPv3 as that user: HMAC-SHA with the -A passphrase,
// and AES with the -X passphrase when one is given (authPriv).
//
// Modes: getnext and getbulk run walkers, each with one request in flight,
// over the ranges given with -o (start, or start:end with end excluded),
// starting again at the first range when they reach the end; get first
// walks the ranges once and then asks for the objects found, round-robin.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Oid = std::vector<oid>;

// The start itself is never a member: InRange wants names after it, which suits GETNEXT, whose
// first answer already lies beyond the name asked for.
struct Range {
    Oid start;
    Oid end;   // empty: everything below start
};

struct Options {
    std::string target;
    std::string community = "public";
    std::string user;          // SNMPv3 when set
    std::string authPass;
    std::string privPass;
    std::string mode = "getnext";
    int inflight = 32;
    double seconds = 5;
    int repetitions = 10;
    int perGet = 1;
    int timeoutMs = 1000;
    std::vector<Range> ranges;
};

// A walker's position is the last name accepted from an answer, or the start of its range when it
// has just entered one. The next request asks for what follows it.
struct Walker {
    size_t range = 0;
    Oid at;
};

// The callbacks run inside snmp_read and snmp_timeout, which Pump calls on the main thread, so
// these fields are changed without locks.
struct State {
    Options opt;
    netsnmp_session* session = nullptr;
    Clock::time_point begin;
    Clock::time_point stopAt;
    bool stopping = false;
    // Raised once a send is accepted and lowered at the head of OnResponse. Pump returns when it
    // reaches zero.
    int outstanding = 0;
    long long done = 0;
    long long varbinds = 0;
    long long timeouts = 0;
    long long errors = 0;
    // One entry per measured response, in microseconds. Timed-out requests add none, so the
    // percentiles describe answered requests.
    std::vector<double> latencyUs;
    std::vector<Walker> walkers;
    // get mode
    std::vector<Oid> objects;
    size_t nextObject = 0;
    bool collecting = false;   // the first walk of get mode
};

// Allocated by Send for one request and handed to the library as the callback's magic pointer.
// OnResponse deletes it, or Send does when the send fails.
struct Request {
    State* st;
    int walker;
    Clock::time_point sent;
};

State* g_state = nullptr;

// Reads dotted numbers with or without a leading dot, so ".1.3.6" gives {1, 3, 6}. An empty text
// fails the length check at the end, which makes "1.3:" a bad range instead of one without an end.
bool ParseOid(const std::string& text, Oid* out)
{
    out->clear();
    const char* p = text.c_str();
    if (*p == '.')
        ++p;
    while (*p) {
        char* end = nullptr;
        unsigned long v = strtoul(p, &end, 10);
        // No digits were consumed, as at the second dot of "1..3".
        if (end == p)
            return false;
        out->push_back(oid(v));
        p = end;
        if (*p == '.')
            ++p;
        else if (*p)
            return false;
    }
    return out->size() >= 2 && out->size() <= MAX_OID_LEN;
}

int Compare(const oid* a, size_t na, const Oid& b)
{
    return snmp_oid_compare(a, na, b.data(), b.size());
}

// With start 1.3.6.1.2.1.2 and end 1.3.6.1.2.1.3, the name 1.3.6.1.2.1.2.1.0 is inside, while both
// bounds themselves are outside.
bool InRange(const Range& r, const oid* name, size_t len)
{
    if (len < r.start.size() || Compare(name, len, r.start) <= 0)
        return false;
    // snmp_oidtree_compare looks only at the length the two names share. The length check above
    // ensures that this is the whole of start, so 0 means that name lies below it.
    if (r.end.empty())
        return snmp_oidtree_compare(r.start.data(), r.start.size(), name, len) == 0;
    return Compare(name, len, r.end) < 0;
}

void Send(State* st, int walker);

// Ends one request and, unless the run is stopping, sends the next for the same slot. This
// chaining keeps the number in flight constant after main has sent the first batch.
int OnResponse(int op, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic)
{
    Request* req = static_cast<Request*>(magic);
    State* st = req->st;
    int w = req->walker;
    --st->outstanding;
    bool measured = !st->collecting;
    // The walker's position stays as it was, so the Send below asks for the same name again.
    if (op == NETSNMP_CALLBACK_OP_TIMED_OUT) {
        ++st->timeouts;
    } else if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu) {
        double us = std::chrono::duration<double, std::micro>(Clock::now() - req->sent).count();
        if (measured) {
            ++st->done;
            st->latencyUs.push_back(us);
        }
        // An error answer is still an answer: it has already been counted in done and in the
        // latencies.
        if (pdu->errstat != SNMP_ERR_NOERROR)
            ++st->errors;
        if (st->opt.mode != "get" || st->collecting) {
            // step the walker on: to the last binding still inside its range
            Walker& wk = st->walkers[size_t(w)];
            const Range& r = st->opt.ranges[wk.range];
            // An error status or an empty answer also moves the walker to the next range; staying
            // would repeat the same request.
            bool leave = pdu->errstat != SNMP_ERR_NOERROR || !pdu->variables;
            for (netsnmp_variable_list* v = pdu->variables; v && !leave; v = v->next_variable) {
                if (measured)
                    ++st->varbinds;
                // A GETBULK answer may run past the end of the range. The bindings before that
                // point have already advanced the walker, and the rest are ignored.
                if (v->type == SNMP_ENDOFMIBVIEW || !InRange(r, v->name, v->name_length)) {
                    leave = true;
                    break;
                }
                wk.at.assign(v->name, v->name + v->name_length);
                if (st->collecting)
                    st->objects.push_back(wk.at);
            }
            if (leave) {
                // With two ranges the index goes 0, 1, 0; with a single range it stays 0 and the
                // walk restarts there.
                wk.range = (wk.range + 1) % st->opt.ranges.size();
                wk.at = st->opt.ranges[wk.range].start;
                if (st->collecting && wk.range == 0)
                    st->stopping = true;   // one pass made
            }
        } else if (measured) {
            for (netsnmp_variable_list* v = pdu->variables; v; v = v->next_variable)
                ++st->varbinds;
        }
    } else {
        ++st->errors;
    }
    delete req;
    // Checked here as well as in Pump, because one snmp_read may deliver an answer after the
    // deadline, and that must not start another request.
    if (!st->stopping && Clock::now() >= st->stopAt)
        st->stopping = true;
    if (!st->stopping)
        Send(st, w);
    // Returning 1 tells Net-SNMP that the request is finished and can be dropped from its list.
    return 1;
}

// Builds and sends one request for a slot. It does not look at stopping, so callers decide whether
// to send. After a successful send the library owns the PDU and the callback owns the Request.
void Send(State* st, int walker)
{
    const Options& o = st->opt;
    netsnmp_pdu* pdu = nullptr;
    if (o.mode == "get" && !st->collecting) {
        // Also keeps the modulo below from dividing by zero.
        if (st->objects.empty())
            return;
        pdu = snmp_pdu_create(SNMP_MSG_GET);
        for (int i = 0; i < o.perGet; ++i) {
            // The counter is shared by all slots. With three objects and two bindings per request,
            // successive requests ask for objects 0 and 1, 2 and 0, then 1 and 2.
            const Oid& name = st->objects[st->nextObject++ % st->objects.size()];
            snmp_add_null_var(pdu, name.data(), name.size());
        }
    } else {
        const Walker& wk = st->walkers[size_t(walker)];
        // The collecting pass of get mode comes this way too, and uses GETNEXT.
        pdu = snmp_pdu_create(o.mode == "getbulk" && !st->collecting ? SNMP_MSG_GETBULK : SNMP_MSG_GETNEXT);
        if (pdu->command == SNMP_MSG_GETBULK) {
            pdu->non_repeaters = 0;
            pdu->max_repetitions = o.repetitions;
        }
        snmp_add_null_var(pdu, wk.at.data(), wk.at.size());
    }
    // The clock is read before the send, so the latency includes encoding and sending the request.
    auto* req = new Request{st, walker, Clock::now()};
    if (snmp_async_send(st->session, pdu, OnResponse, req) == 0) {
        // An SNMPv3 send whose engine discovery failed has released the PDU
        // already; the run stops here, so it is left alone.
        if (st->session->version != SNMP_VERSION_3)
            snmp_free_pdu(pdu);
        delete req;
        ++st->errors;
        // One refused send ends the whole run: the other slots send nothing more, and Pump waits
        // for what is still in flight.
        st->stopping = true;
        return;
    }
    ++st->outstanding;
}

// Runs the event loop until every request has ended.
void Pump(State* st)
{
    // Stopping does not leave the loop. Requests already sent are still waited for until they are
    // answered or time out.
    while (st->outstanding > 0) {
        int fds = 0, block = 1;
        fd_set set;
        FD_ZERO(&set);
        timeval tv{};
        snmp_select_info(&fds, &set, &tv, &block);
        timeval cap{0, 100000};
        // A block value left non-zero means that the library has no timeout pending and tv holds
        // nothing useful. The cap of 100 ms also lets the deadline below be noticed while no
        // answers come in.
        if (block || timercmp(&tv, &cap, >))
            tv = cap;
        int n = select(fds, &set, nullptr, nullptr, &tv);
        // Both calls may run OnResponse, which may send again. When select fails neither is
        // called, and the next turn rebuilds the set and the time-out.
        if (n > 0)
            snmp_read(&set);
        else if (n == 0)
            snmp_timeout();
        if (!st->stopping && Clock::now() >= st->stopAt)
            st->stopping = true;
    }
}

void Usage()
{
    fprintf(stderr,
            "usage: snmp-load -t host:port [-c community] [-m get|getnext|getbulk] [-w in-flight]\n"
            "                 [-d seconds] [-r max-repetitions] [-b bindings-per-get]\n"
            "                 [-T timeout-ms] [-u user -A auth-pass [-X priv-pass]]\n"
            "                 [-o start[:end]]...\n");
}

// Picks the value at the rounded rank: for ten values and p = 90, 0.9 * 9 + 0.5 = 8.6 gives index
// 8, the ninth smallest. nth_element reorders the vector but keeps its values, so it can be called
// repeatedly on the same one.
double Percentile(std::vector<double>& v, double p)
{
    if (v.empty())
        return 0;
    size_t k = size_t(p / 100.0 * double(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
}

}  // namespace

int main(int argc, char** argv)
{
    State st;
    Options& o = st.opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the current option and advances i, so that the loop does not
        // read it as an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
                exit(2);
            }
            return argv[++i];
        };
        if (a == "-t")
            o.target = value();
        else if (a == "-c")
            o.community = value();
        else if (a == "-u")
            o.user = value();
        else if (a == "-A")
            o.authPass = value();
        else if (a == "-X")
            o.privPass = value();
        else if (a == "-m")
            o.mode = value();
        else if (a == "-w")
            o.inflight = atoi(value().c_str());
        else if (a == "-d")
            o.seconds = atof(value().c_str());
        else if (a == "-r")
            o.repetitions = atoi(value().c_str());
        else if (a == "-b")
            o.perGet = atoi(value().c_str());
        else if (a == "-T")
            o.timeoutMs = atoi(value().c_str());
        else if (a == "-o") {
            std::string r = value();
            size_t colon = r.find(':');
            Range range;
            // Without a colon, substr(0, npos) is the whole text and end stays empty.
            if (!ParseOid(r.substr(0, colon), &range.start) ||
                (colon != std::string::npos && !ParseOid(r.substr(colon + 1), &range.end))) {
                fprintf(stderr, "snmp-load: bad range %s\n", r.c_str());
                return 2;
            }
            o.ranges.push_back(range);
        } else {
            Usage();
            return 2;
        }
    }
    // atoi and atof give 0 for text that is not a number, so these lower bounds reject it as well.
    if (o.target.empty() || o.inflight < 1 || o.inflight > 10000 || o.seconds <= 0 ||
        o.repetitions < 1 || o.perGet < 1 || o.timeoutMs < 1 ||
        (o.mode != "get" && o.mode != "getnext" && o.mode != "getbulk")) {
        Usage();
        return 2;
    }
    if (o.ranges.empty()) {
        Range all;
        ParseOid(".1.3.6.1.2.1", &all.start);
        o.ranges.push_back(all);
    }

    // A client that reads no MIB files and no configuration of its own.
    setenv("MIBS", "", 1);
    // These settings have to precede init_snmp, which is where the library would read its
    // configuration.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    init_snmp("snmp-load");
    netsnmp_session s;
    snmp_sess_init(&s);
    // The session borrows the option strings; snmp_open makes its own copy, so they must stay
    // unchanged until then.
    s.peername = const_cast<char*>(o.target.c_str());
    static oid sha[] = {1, 3, 6, 1, 6, 3, 10, 1, 1, 3};
    static oid aes[] = {1, 3, 6, 1, 6, 3, 10, 1, 2, 4};
    if (o.user.empty()) {
        s.version = SNMP_VERSION_2c;
        s.community = reinterpret_cast<u_char*>(const_cast<char*>(o.community.c_str()));
        s.community_len = o.community.size();
    } else {
        s.version = SNMP_VERSION_3;
        s.securityName = const_cast<char*>(o.user.c_str());
        s.securityNameLen = o.user.size();
        s.securityLevel = o.privPass.empty() ? SNMP_SEC_LEVEL_AUTHNOPRIV : SNMP_SEC_LEVEL_AUTHPRIV;
        s.securityAuthProto = sha;
        s.securityAuthProtoLen = 10;
        // The length is the room in the key buffer on entry to generate_Ku and the length of the
        // key on return.
        s.securityAuthKeyLen = USM_AUTH_KU_LEN;
        if (generate_Ku(sha, 10, reinterpret_cast<const u_char*>(o.authPass.c_str()), o.authPass.size(),
                        s.securityAuthKey, &s.securityAuthKeyLen) != SNMPERR_SUCCESS) {
            fprintf(stderr, "snmp-load: no key from the authentication passphrase\n");
            return 2;
        }
        if (!o.privPass.empty()) {
            s.securityPrivProto = aes;
            s.securityPrivProtoLen = 10;
            s.securityPrivKeyLen = USM_PRIV_KU_LEN;
            // The privacy key is derived with the authentication hash too, as USM prescribes,
            // hence sha here and not aes.
            if (generate_Ku(sha, 10, reinterpret_cast<const u_char*>(o.privPass.c_str()), o.privPass.size(),
                            s.securityPrivKey, &s.securityPrivKeyLen) != SNMPERR_SUCCESS) {
                fprintf(stderr, "snmp-load: no key from the privacy passphrase\n");
                return 2;
            }
        }
    }
    // The library counts in microseconds: 1000 ms becomes 1000000.
    s.timeout = long(o.timeoutMs) * 1000;
    // Without retries a lost request is reported as one timeout, and no latency includes a resend.
    s.retries = 0;
    st.session = snmp_open(&s);
    if (!st.session) {
        snmp_perror("snmp-load: snmp_open");
        return 1;
    }
    g_state = &st;

    if (o.mode == "get") {
        // one pass over the ranges to find the objects
        st.collecting = true;
        // A single walker makes the pass sequential, so the objects are stored in the order of the
        // ranges; ranges that overlap store their shared objects twice.
        st.walkers.assign(1, Walker{0, o.ranges[0].start});
        // If the pass takes longer than a minute it stops, and the objects found so far are used.
        st.stopAt = Clock::now() + std::chrono::seconds(60);
        Send(&st, 0);
        Pump(&st);
        st.collecting = false;
        // The pass leaves stopping set. Were it not cleared, each slot would send its first
        // request and no more.
        st.stopping = false;
        if (st.objects.empty()) {
            fprintf(stderr, "snmp-load: no objects found in the ranges\n");
            return 1;
        }
        st.timeouts = st.errors = 0;
    }
    st.walkers.clear();
    for (int w = 0; w < o.inflight; ++w) {
        // walkers start spread over the ranges
        size_t r = size_t(w) % o.ranges.size();
        // With three ranges, five walkers start at ranges 0, 1, 2, 0 and 1.
        st.walkers.push_back(Walker{r, o.ranges[r].start});
    }
    st.begin = Clock::now();
    // Converting through microseconds keeps fractions: -d 2.5 becomes 2500000.
    st.stopAt = st.begin + std::chrono::microseconds(long(o.seconds * 1e6));
    for (int w = 0; w < o.inflight; ++w)
        Send(&st, w);
    Pump(&st);
    // Taken after the last requests have ended, so the rates are divided by the real duration,
    // which can exceed -d by the wait for late answers.
    double elapsed = std::chrono::duration<double>(Clock::now() - st.begin).count();
    snmp_close(st.session);

    std::vector<double>& lat = st.latencyUs;
    double p50 = Percentile(lat, 50), p90 = Percentile(lat, 90), p99 = Percentile(lat, 99);
    double max = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
    printf("mode=%s target=%s inflight=%d seconds=%.2f requests=%lld rps=%.0f varbinds_per_s=%.0f "
           "p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f max_ms=%.3f timeouts=%lld errors=%lld",
           o.mode.c_str(), o.target.c_str(), o.inflight, elapsed, st.done, double(st.done) / elapsed,
           double(st.varbinds) / elapsed, p50 / 1000, p90 / 1000, p99 / 1000, max / 1000,
           st.timeouts, st.errors);
    if (o.mode == "get")
        printf(" objects=%zu", st.objects.size());
    printf("\n");
    // The status is 0 when at least one measured request was answered, even if others timed out or
    // failed.
    return st.done > 0 ? 0 : 1;
}
