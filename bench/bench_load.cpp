/* A registration storm and its keep-alives: up to 1,000,000 devices played
 * at wire level against qlx-server, beside the generator's own yardstick.
 *
 * Each device is a few dozen bytes of a table and an address and port of
 * its own: the addresses of 10.200.0.0/16, made local on lo, and up to 16
 * sockets per generator thread (sent from with IP_PKTINFO, each device's
 * source its own address; the answers told apart by the address they came
 * to). A device does what the library's device does, with its timers:
 *   Hello and GPSList to the three configured servers (GPSList again after
 *   5 s, three times at most); Alive with the probe flag to each relay of
 *   the list; once every relay answered (or 5 s passed with an answer) the
 *   set is chosen, a keep-alive cycle starts and APSUpdate goes to the three
 *   configured servers (again after 3 s to those that did not confirm, three
 *   cycles at most); then Alive every keep-alive period to each relay of
 *   its set, sent again after 1, 2 and 3 s to a relay that did not answer,
 *   the verdict after 4 s. A keep-alive answered with a request to report
 *   has the set reported again.
 * Devices start at --rate a second; a device is registered once the three
 * configured servers confirmed its report.
 *
 * The servers are the qlx-server of this build, started here, in two
 * layouts: the memory store, one process with --workers 4 serving the three
 * configured servers and two relays; and Redis, a redis-server of its own,
 * three configured-server processes and two relay processes (four with
 * --relays 4), each with the
 * same --workers (each worker asks Redis on a connection of its own). Tables are
 * sized for the population (--max-devices, --max-routes); every other limit
 * is qlx-server's default.
 *
 * Beside the storm, a few qlx-device processes (registered before it) are
 * sent a command through the relays by qlx-send, one after another, during
 * the storm and after it: real exchanges, ok of total.
 *
 * Reported: registrations a second, registration time p50 and p99,
 * refusals and devices that got no answer, keep-alive cycles answered,
 * store round trips per device (qlx_store_* of each process's /metrics), CPU
 * seconds and RSS of every server process; and the yardstick: the same
 * generator (threads, sockets, source addresses, codec, table) against a
 * plain UDP echo loop, so that the storm's datagram rate is also a ratio to
 * what the generator itself can push and read back.
 *
 *   tests/netns-run.sh build-bench/bench/bench_load [--devices N] [--rate R] [--seconds S]
 *       [--layout memory|redis|both] [--threads T] [--samples K] [--workers W] [--relays 2|4]
 *
 * It refuses to run outside that namespace. Every loop is bounded in count
 * and time; every child is ended by its process id.
 */
#include "metrics_fetch.h"
#include "bench_child.h"
#include "netns_guard.h"
#include "registry.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

const char kKey[] = "BenchLoadKey0016";
using Clock = std::chrono::steady_clock;

uint32_t gDevices = 100000;
uint32_t gRate = 10000;
double gSeconds = 40;
int gThreads = 4;
int gWorkers = 4;
int gSamples = 3;
/* Relay processes of the Redis layout (2 or 4). */
int gRelays = 2;
std::string gLayout = "both";

/* Where everything lives in the namespace. */
const uint32_t kDeviceNet = 0x0AC80000u; /* 10.200.0.0/16: the devices */
const uint32_t kAddrs = 65534;           /* 10.200.0.1 ... 10.200.255.254 */
const int kSlots = 16;                   /* sockets (ports) per generator thread */
const char *const kServers[3] = {"10.201.0.1", "10.201.0.2", "10.201.0.3"};
const char *const kRelays[4] = {"1001@10.201.0.11:32801", "1002@10.201.0.12:32802", "1003@10.201.0.13:32803",
                                "1004@10.201.0.14:32804"};
const char kEcho[] = "10.201.0.100";
const uint16_t kEchoPort = 40000;
const int kRedisPort = 16400;
const uint16_t kMetricsPort = 9300;

/* The library device's timers, in ms. */
const uint32_t kListWaitMs = 5000, kProbeWaitMs = 5000, kReportRetryMs = 3000;
const uint32_t kKeepAliveMs = 35000, kAliveWaitMs = 4000;
const int kTries = 3;

/* --- a child process, ended by its PID: bench_child.h --- */

/* Runs a tool to its end (bounded); its exit status, or -1. */
int RunTool(const std::vector<std::string> &args)
{
    Child c;
    if (!c.Start(args)) return -1;
    int rc = c.Wait(10000);
    if (rc != 0) fprintf(stderr, "%s: %s", args[0].c_str(), c.Log().c_str());
    return rc;
}

std::string Find(const char *tool)
{
    for (const char *dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/", "/usr/local/bin/"}) {
        std::string p = std::string(dir) + tool;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

/* --- what a process costs --- */

struct Usage {
    double cpu = 0; /* seconds, every thread */
    double rssMb = 0, hwmMb = 0;
};

/* CPU time from the scheduler's accounting of every thread (in ns, where
   /proc/PID/stat counts whole ticks), and the resident set. */
Usage UsageOf(pid_t pid)
{
    Usage u;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        double ns = 0;
        if (in >> ns) u.cpu += ns / 1e9;
    }
    if (d != nullptr) closedir(d);
    std::string line;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) u.rssMb = atof(line.c_str() + 6) / 1024.0;
        if (line.compare(0, 6, "VmHWM:") == 0) u.hwmMb = atof(line.c_str() + 6) / 1024.0;
    }
    return u;
}

/* Counters of one /metrics page: the store's requests (the latency
   histogram's count), every other qlx_store_*_total summed apart, and the
   datagrams the server read and those it dropped (any reason). */
struct StoreCount {
    double requests = 0, other = 0, received = 0, drops = 0, shed = 0, timeouts = 0;
    std::map<double, double> latency; /* round trips by upper bound (s), cumulative */
    std::map<std::string, double> dropsBy; /* by reason */
    std::string page;                      /* the whole page, for QLX_LOAD_METRICS */
};

StoreCount StoreCountOf(uint16_t port)
{
    StoreCount s;
    std::string body = Body(HttpGet(port, "/metrics"));
    s.page = body;
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, "qlx_") != 0) continue;
        size_t sp = line.rfind(' ');
        if (sp == std::string::npos) continue;
        double v = atof(line.c_str() + sp + 1);
        std::string name = line.substr(0, line.find_first_of(" {"));
        if (name == "qlx_received_total") s.received += v;
        else if (name == "qlx_shed_total") s.shed += v;
        else if (name == "qlx_drops_total") {
            s.drops += v;
            size_t q = line.find("reason=\"");
            if (q != std::string::npos) {
                size_t e = line.find('"', q + 8);
                s.dropsBy[line.substr(q + 8, e - q - 8)] += v;
            }
        }
        if (line.compare(0, 10, "qlx_store_") != 0) continue;
        if (name == "qlx_store_latency_seconds_count") s.requests += v;
        else if (name == "qlx_store_timeouts_total") s.timeouts += v;
        else if (name == "qlx_store_latency_seconds_bucket") {
            size_t q = line.find("le=\"");
            if (q != std::string::npos) {
                std::string le = line.substr(q + 4, line.find('"', q + 4) - q - 4);
                s.latency[le == "+Inf" ? 1e9 : atof(le.c_str())] += v;
            }
        }
        else if (name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0) s.other += v;
    }
    return s;
}

/* Datagrams the namespace's kernel dropped for want of room in a
   receiving socket's buffer (Udp RcvbufErrors of /proc/net/snmp). */
double UdpRcvbufErrors()
{
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 4, "Udp:") != 0) continue;
        if (names.empty()) names = line;
        else values = line;
    }
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
        if (name == "RcvbufErrors") return atof(value.c_str());
    return 0;
}

/* --- sockets and packets --- */

sockaddr_in Sin(uint32_t ip, uint16_t port)
{
    sockaddr_in s;
    memset(&s, 0, sizeof s);
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    s.sin_addr.s_addr = htonl(ip);
    return s;
}

uint32_t Ip(const char *text)
{
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

/* A socket on any address, port chosen by the kernel, that tells the
   address each datagram came to. */
int DeviceSocket(uint16_t port = 0)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    int size = 16 << 20, one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    sockaddr_in s = Sin(0, port);
    if (bind(fd, (const sockaddr *)&s, sizeof s) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

void PutDid(uint8_t *p, uint32_t serial)
{
    memset(p, 0, DID_FIELD_SIZE);
    memcpy(p, "LOADGEN", 7);
    memcpy(p + 8, "DEV", 3);
    put32be(p + 16, serial);
}

/* --- the devices --- */

enum DevState : uint8_t { D_IDLE, D_LIST, D_PROBE, D_LIVE, D_FAILED };
enum Failure : uint8_t { F_NONE, F_LIST, F_PROBE, F_REPORT };

/* One device: its step, its timers (ms since the run began) and what the
   servers told it. */
struct Device {
    uint32_t startMs, doneMs, dueMs;
    uint32_t aliveMs; /* start of the current keep-alive cycle; 0: none */
    uint32_t reportMs;
    uint32_t listedMs, chosenMs; /* when its list came and its set was chosen; 0: not yet */
    uint32_t relayIp[3];
    uint32_t relayId[3];
    uint16_t relayPort[3];
    DevState state;
    Failure failure;
    uint8_t tries;              /* attempts of the current step */
    uint8_t listed;             /* relays in its list (at most 3 kept) */
    uint8_t answered;           /* probe: listed relays that answered */
    uint8_t order[3];           /* probe: listed relays, in the order of their answers */
    uint8_t chosen;             /* relays of its set, from order */
    uint8_t confirmed, refused; /* configured servers, one bit each */
    uint8_t reports;            /* report cycles sent */
    uint8_t alive;              /* keep-alive: relays of the set that answered */
    uint8_t aliveSends;         /* keep-alive: re-sends of the cycle */
};

struct Totals {
    std::atomic<uint64_t> sent{0}, received{0}, undecoded{0};
    std::atomic<uint64_t> registered{0}, failed{0}, refusedDevices{0};
    std::atomic<uint64_t> failedAt[4]{};
    std::atomic<uint64_t> cycles{0}, cyclesAnswered{0}, cyclesUnanswered{0}, askedToReport{0};
};

/* One generator thread: its sockets, its devices (every gThreads-th), its
   queue of datagrams per socket. */
struct Gen {
    int index = 0;
    uint32_t done = 0; /* the yardstick's devices through all their round trips */
    int fds[kSlots];
    int slots = 0;
    struct Out {
        uint8_t buf[128];
        uint16_t len;
        uint32_t src;
        sockaddr_in to;
    };
    std::vector<Out> out[kSlots];
};

std::vector<Device> gDev;
Totals gTot;
Clock::time_point gT0;
uint32_t gServerIp[3];
bool gEchoMode = false;
const int kEchoRounds = 13; /* datagrams a device sends for a registration */

uint32_t NowMs()
{
    return (uint32_t)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gT0).count() + 1;
}

/* Device d's address and slot: addresses first, so that a population
   smaller than the /16 has one device per address. */
uint32_t AddrOf(uint32_t d)
{
    return kDeviceNet + 1 + d % kAddrs;
}
int SlotOf(uint32_t d)
{
    return (int)(d / kAddrs);
}

void Flush(Gen *g, int slot)
{
    std::vector<Gen::Out> &q = g->out[slot];
    size_t at = 0;
    for (int rounds = 0; at < q.size() && rounds < 1000; rounds++) {
        mmsghdr msgs[64];
        iovec iov[64];
        alignas(cmsghdr) uint8_t ctl[64][CMSG_SPACE(sizeof(in_pktinfo))];
        unsigned n = (unsigned)std::min<size_t>(64, q.size() - at);
        for (unsigned i = 0; i < n; i++) {
            Gen::Out &o = q[at + i];
            iov[i] = {o.buf, o.len};
            memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &o.to;
            msgs[i].msg_hdr.msg_namelen = sizeof o.to;
            msgs[i].msg_hdr.msg_control = ctl[i];
            msgs[i].msg_hdr.msg_controllen = sizeof ctl[i];
            cmsghdr *c = CMSG_FIRSTHDR(&msgs[i].msg_hdr);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo pi;
            memset(&pi, 0, sizeof pi);
            pi.ipi_spec_dst.s_addr = htonl(o.src);
            memcpy(CMSG_DATA(c), &pi, sizeof pi);
        }
        int sent = sendmmsg(g->fds[slot], msgs, n, 0);
        if (sent <= 0) {
            /* The socket's buffer is full: wait for room, a little. */
            pollfd p = {g->fds[slot], POLLOUT, 0};
            poll(&p, 1, 5);
            continue;
        }
        at += (size_t)sent;
        gTot.sent.fetch_add((uint64_t)sent, std::memory_order_relaxed);
    }
    q.clear();
}

void Send(Gen *g, uint32_t d, uint32_t ip, uint16_t port, uint8_t type, const uint8_t *payload, uint16_t len)
{
    int slot = SlotOf(d);
    Gen::Out o;
    int n = __QLX_Proto_PacketWrite(o.buf, sizeof o.buf, g__QLX_PE_Table, (const uint8_t *)kKey, type, payload, len);
    if (n <= 0) return;
    o.len = (uint16_t)n;
    o.src = AddrOf(d);
    o.to = Sin(ip, port);
    g->out[slot].push_back(o);
    if (g->out[slot].size() >= 256) Flush(g, slot);
}

void SendRequest(Gen *g, uint32_t d, uint32_t ip, uint16_t port, uint8_t type, uint8_t probe)
{
    uint8_t p[REQ_SIZE];
    memset(p, 0, sizeof p);
    PutDid(p + REQ_DID, d);
    /* The library's version bytes and its own address as the device knows it. */
    p[REQ_VERSION + 1] = 0x06;
    p[REQ_VERSION + 2] = 0x04;
    put32be(p + REQ_LOCALADDR + 12, AddrOf(d));
    put16be(p + REQ_LOCALPORT, 0);
    p[REQ_PROBE] = probe;
    Send(g, d, ip, port, type, p, sizeof p);
}

void SendReports(Gen *g, uint32_t d, uint32_t now)
{
    Device &v = gDev[d];
    uint8_t p[UPD_SIZE];
    memset(p, 0, sizeof p);
    PutDid(p + UPD_DID, d);
    /* The library's identifier list: 0xFFFFFFFF, 0, 0 where the set has
       no entry. */
    put32be(p + UPD_IDS, QLX_NO_SERVER_ID);
    for (int i = 0; i < v.chosen; i++) put32be(p + UPD_IDS + 4 * i, v.relayId[v.order[i]]);
    for (int s = 0; s < 3; s++)
        if ((v.confirmed & (1 << s)) == 0) Send(g, d, gServerIp[s], QLX_SERVER_PORT, MSG_APSUPDATE, p, sizeof p);
    v.reports++;
    v.reportMs = now;
}

void KeepAlive(Gen *g, uint32_t d, bool again)
{
    Device &v = gDev[d];
    for (int i = 0; i < v.chosen; i++) {
        if (again && (v.alive & (1 << i))) continue;
        int r = v.order[i];
        SendRequest(g, d, v.relayIp[r], v.relayPort[r], MSG_ALIVE, 0);
    }
}

void StartCycle(Gen *g, uint32_t d, uint32_t now)
{
    Device &v = gDev[d];
    v.aliveMs = now;
    v.alive = 0;
    v.aliveSends = 0;
    gTot.cycles.fetch_add(1, std::memory_order_relaxed);
    KeepAlive(g, d, false);
}

void Fail(uint32_t d, Failure why)
{
    Device &v = gDev[d];
    v.state = D_FAILED;
    v.failure = why;
    gTot.failed.fetch_add(1, std::memory_order_relaxed);
    gTot.failedAt[why].fetch_add(1, std::memory_order_relaxed);
}

void AskList(Gen *g, uint32_t d, uint32_t now)
{
    Device &v = gDev[d];
    if (gEchoMode) {
        SendRequest(g, d, Ip(kEcho), (uint16_t)(kEchoPort + g->index), MSG_GPSLIST, 0);
        return;
    }
    for (int s = 0; s < 3; s++) SendRequest(g, d, gServerIp[s], QLX_SERVER_PORT, MSG_GPSLIST, 0);
    v.tries++;
    v.dueMs = now + kListWaitMs;
}

void Begin(Gen *g, uint32_t d, uint32_t now)
{
    Device &v = gDev[d];
    memset(&v, 0, sizeof v);
    v.startMs = now;
    v.state = D_LIST;
    if (!gEchoMode) {
        for (int s = 0; s < 3; s++) Send(g, d, gServerIp[s], QLX_SERVER_PORT, MSG_HELLO, nullptr, 0);
    }
    AskList(g, d, now);
}

/* The set is chosen: a keep-alive cycle starts and the set is reported. */
void Choose(Gen *g, uint32_t d, uint32_t now)
{
    Device &v = gDev[d];
    v.chosen = (uint8_t)std::min<int>(v.answered, 3);
    v.chosenMs = now;
    v.state = D_LIVE;
    StartCycle(g, d, now);
    SendReports(g, d, now);
}

void Registered(uint32_t d, uint32_t now)
{
    Device &v = gDev[d];
    if (v.doneMs != 0) return;
    v.doneMs = now;
    if (v.failure == F_REPORT) {
        /* Given up on, then asked to report again by a relay, and confirmed. */
        v.failure = F_NONE;
        gTot.failed.fetch_sub(1, std::memory_order_relaxed);
        gTot.failedAt[F_REPORT].fetch_sub(1, std::memory_order_relaxed);
    }
    gTot.registered.fetch_add(1, std::memory_order_relaxed);
}

/* What came to device d from ip. */
void Handle(Gen *g, uint32_t d, uint32_t ip, uint8_t type, const uint8_t *p, uint16_t len, uint32_t now)
{
    Device &v = gDev[d];
    if (gEchoMode) {
        if (v.state != D_LIST) return;
        if (++v.tries >= kEchoRounds) {
            v.state = D_LIVE;
            g->done++;
            Registered(d, now);
        } else {
            AskList(g, d, now);
        }
        return;
    }
    switch (type) {
    case MSG_GPSLIST_ACK: {
        if (v.state != D_LIST || len < GACK_ENTRIES || p[GACK_RESULT] != QLX_LIST_FOLLOWS) return;
        /* The library probes every relay of the list; the first three are
           kept here, which is every relay of these layouts. */
        int n = std::min<int>(get16be(p + GACK_COUNT), 3);
        if (n == 0 || len < GACK_ENTRIES + n * SERVER_ENTRY_SIZE) return;
        v.listed = 0;
        for (int i = 0; i < n; i++) {
            const uint8_t *e = p + GACK_ENTRIES + i * SERVER_ENTRY_SIZE;
            v.relayIp[v.listed] = get32be(e + SE_ADDR + 12);
            v.relayId[v.listed] = get32be(e + SE_ID);
            v.relayPort[v.listed] = get16be(e + SE_PORT);
            SendRequest(g, d, v.relayIp[v.listed], v.relayPort[v.listed], MSG_ALIVE, 1);
            v.listed++;
        }
        v.state = D_PROBE;
        v.listedMs = now;
        v.tries = 1;
        v.answered = 0;
        v.dueMs = now + kProbeWaitMs;
        break;
    }
    case MSG_ALIV_ACK:
    case MSG_ALIV_ACK_DO: {
        if (len < ALACK_ID + 4) return;
        uint32_t id = get32be(p + ALACK_ID);
        if (v.state == D_PROBE) {
            for (int i = 0; i < v.listed; i++) {
                if (v.relayId[i] != id) continue;
                bool seen = false;
                for (int k = 0; k < v.answered; k++) seen = seen || v.order[k] == i;
                if (!seen) v.order[v.answered++] = (uint8_t)i;
            }
            if (v.answered == v.listed) Choose(g, d, now);
            return;
        }
        if (v.state != D_LIVE || v.aliveMs == 0) return;
        for (int i = 0; i < v.chosen; i++) {
            if (v.relayId[v.order[i]] == id) v.alive |= (uint8_t)(1 << i);
        }
        if (type == MSG_ALIV_ACK_DO) {
            /* The relay found no registration: report again. */
            gTot.askedToReport.fetch_add(1, std::memory_order_relaxed);
            v.confirmed = 0;
            v.reports = 0;
            SendReports(g, d, now);
        }
        break;
    }
    case MSG_APSUPDATE_ACK: {
        if (v.state != D_LIVE || len < UACK_SIZE) return;
        for (int s = 0; s < 3; s++) {
            if (gServerIp[s] != ip) continue;
            if (p[UACK_RESULT] == 0) {
                v.confirmed |= (uint8_t)(1 << s);
            } else {
                if (v.refused == 0) gTot.refusedDevices.fetch_add(1, std::memory_order_relaxed);
                v.refused |= (uint8_t)(1 << s);
            }
        }
        if (v.confirmed == 7) Registered(d, now);
        break;
    }
    default: break;
    }
}

/* The timers of device d. */
void Tick(Gen *g, uint32_t d, uint32_t now)
{
    Device &v = gDev[d];
    switch (v.state) {
    case D_LIST:
        if (gEchoMode || now <= v.dueMs) return;
        if (v.tries >= kTries) Fail(d, F_LIST);
        else AskList(g, d, now);
        break;
    case D_PROBE:
        if (now <= v.dueMs) return;
        if (v.answered > 0) {
            Choose(g, d, now);
        } else if (v.tries >= kTries) {
            Fail(d, F_PROBE);
        } else {
            for (int i = 0; i < v.listed; i++) SendRequest(g, d, v.relayIp[i], v.relayPort[i], MSG_ALIVE, 1);
            v.tries++;
            v.dueMs = now + kProbeWaitMs;
        }
        break;
    case D_LIVE: {
        if (gEchoMode) return;
        if (v.confirmed != 7 && now > v.reportMs + kReportRetryMs) {
            if (v.reports < kTries) SendReports(g, d, now);
            else if (v.doneMs == 0 && v.failure == F_NONE) {
                v.failure = F_REPORT;
                gTot.failed.fetch_add(1, std::memory_order_relaxed);
                gTot.failedAt[F_REPORT].fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (v.aliveMs == 0) {
            if (now > v.dueMs) StartCycle(g, d, now);
            return;
        }
        uint8_t all = (uint8_t)((1 << v.chosen) - 1);
        if (v.alive == all) {
            gTot.cyclesAnswered.fetch_add(1, std::memory_order_relaxed);
            v.aliveMs = 0;
            v.dueMs = now + kKeepAliveMs;
        } else if (now > v.aliveMs + kAliveWaitMs) {
            gTot.cyclesUnanswered.fetch_add(1, std::memory_order_relaxed);
            v.aliveMs = 0;
            v.dueMs = now + kKeepAliveMs;
        } else if (v.aliveSends < 3 && now > v.aliveMs + 1000u * (v.aliveSends + 1)) {
            v.aliveSends++;
            KeepAlive(g, d, true);
        }
        break;
    }
    default: break;
    }
}

/* Reads what came to the thread's sockets; false when nothing did. */
bool Receive(Gen *g, uint32_t now)
{
    bool any = false;
    for (int slot = 0; slot < g->slots; slot++) {
        for (int rounds = 0; rounds < 16; rounds++) {
            /* Room for a server list of 56 relays. */
            static thread_local uint8_t bufs[64][QLX_PACKET_MAX];
            static thread_local uint8_t ctl[64][CMSG_SPACE(sizeof(in_pktinfo))];
            mmsghdr msgs[64];
            iovec iov[64];
            sockaddr_in from[64];
            for (int i = 0; i < 64; i++) {
                iov[i] = {bufs[i], sizeof bufs[i]};
                memset(&msgs[i], 0, sizeof msgs[i]);
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof from[i];
                msgs[i].msg_hdr.msg_control = ctl[i];
                msgs[i].msg_hdr.msg_controllen = sizeof ctl[i];
            }
            int got = recvmmsg(g->fds[slot], msgs, 64, MSG_DONTWAIT, nullptr);
            if (got <= 0) break;
            any = true;
            gTot.received.fetch_add((uint64_t)got, std::memory_order_relaxed);
            for (int i = 0; i < got; i++) {
                uint32_t to = 0;
                for (cmsghdr *c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                        in_pktinfo pi;
                        memcpy(&pi, CMSG_DATA(c), sizeof pi);
                        to = ntohl(pi.ipi_addr.s_addr);
                    }
                }
                if (to <= kDeviceNet || to > kDeviceNet + kAddrs) continue;
                uint32_t d = (uint32_t)slot * kAddrs + (to - kDeviceNet - 1);
                if (d >= gDev.size() || (int)(d % (uint32_t)gThreads) != g->index) continue;
                uint8_t type;
                uint8_t body[QLX_PAYLOAD_MAX];
                uint16_t len = sizeof body;
                if (__QLX_Proto_PacketRead(bufs[i], (uint16_t)msgs[i].msg_len, g__QLX_PE_Table, (const uint8_t *)kKey,
                                           &type, body, &len) != 0) {
                    gTot.undecoded.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                Handle(g, d, ntohl(from[i].sin_addr.s_addr), type, body, len, now);
            }
        }
    }
    return any;
}

/* One generator thread until endMs: starts its devices at its share of
   the rate (all at once, within a window of echo round trips, in the
   yardstick), runs their timers, reads their answers. */
void Generate(Gen *g, uint32_t endMs, const std::atomic<bool> *stop)
{
    uint32_t mine = ((uint32_t)gDev.size() + (uint32_t)(gThreads - 1 - g->index)) / (uint32_t)gThreads;
    uint32_t started = 0, scanAt = 0, lastScan = 0;
    const uint32_t kWindow = 2048;
    uint32_t t0 = NowMs();
    /* Bounded by endMs; the count only backs that up (a turn takes a
       microsecond or more: some hours). */
    for (uint64_t loops = 0; loops < 10000000000ull && !stop->load(std::memory_order_relaxed); loops++) {
        uint32_t now = NowMs();
        if (now >= endMs) break;
        uint32_t want;
        if (gEchoMode) {
            want = std::min<uint32_t>(mine, g->done + kWindow);
            if (g->done == mine) break;
        } else {
            want = (uint32_t)std::min<uint64_t>(mine, (uint64_t)(now - t0) * gRate / 1000 / (uint64_t)gThreads + 1);
        }
        for (int batch = 0; started < want && batch < 4096; batch++, started++)
            Begin(g, started * (uint32_t)gThreads + (uint32_t)g->index, now);
        if (!gEchoMode && now - lastScan >= 100) {
            /* A sweep over a tenth of the devices every 100 ms: each is
               looked at every second or faster. */
            lastScan = now;
            uint32_t n = started / 10 + 1;
            for (uint32_t k = 0; k < n && started > 0; k++) {
                scanAt = (scanAt + 1) % started;
                Tick(g, scanAt * (uint32_t)gThreads + (uint32_t)g->index, now);
            }
        }
        for (int s = 0; s < g->slots; s++) Flush(g, s);
        if (!Receive(g, now)) {
            std::vector<pollfd> p;
            for (int s = 0; s < g->slots; s++) p.push_back(pollfd{g->fds[s], POLLIN, 0});
            poll(p.data(), p.size(), 1);
        }
    }
    for (int s = 0; s < g->slots; s++) Flush(g, s);
}

/* The generator threads, started together; joined by Join. */
struct Generator {
    std::vector<Gen> gens;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    bool Open()
    {
        int slots = (int)((gDev.size() + kAddrs - 1) / kAddrs);
        gens.resize((size_t)gThreads);
        for (int t = 0; t < gThreads; t++) {
            gens[t].index = t;
            gens[t].slots = slots;
            for (int s = 0; s < slots; s++) {
                gens[t].fds[s] = DeviceSocket();
                if (gens[t].fds[s] < 0) return false;
                gens[t].out[s].reserve(512);
            }
        }
        return true;
    }
    void Run(uint32_t endMs)
    {
        for (Gen &g : gens) threads.emplace_back([&g, endMs, this] { Generate(&g, endMs, &stop); });
    }
    void Join()
    {
        stop = true;
        for (std::thread &t : threads) t.join();
        threads.clear();
        for (Gen &g : gens)
            for (int s = 0; s < g.slots; s++) close(g.fds[s]);
        gens.clear();
    }
};

void ResetTotals()
{
    gTot.sent = gTot.received = gTot.undecoded = 0;
    gTot.registered = gTot.failed = gTot.refusedDevices = 0;
    for (auto &f : gTot.failedAt) f = 0;
    gTot.cycles = gTot.cyclesAnswered = gTot.cyclesUnanswered = gTot.askedToReport = 0;
}

/* --- the yardstick: the generator against a plain UDP echo loop --- */

struct Yard {
    double datagramsPerSec = 0; /* sent and read back, together */
    double roundTripsPerSec = 0;
    uint32_t devices = 0;
};

Yard Yardstick()
{
    Yard y;
    std::atomic<bool> stop{false};
    std::vector<std::thread> echoes;
    std::vector<int> efds;
    for (int t = 0; t < gThreads; t++) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int size = 16 << 20;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in s = Sin(Ip(kEcho), (uint16_t)(kEchoPort + t));
        if (bind(fd, (const sockaddr *)&s, sizeof s) != 0) {
            fprintf(stderr, "yardstick: cannot bind the echo socket\n");
            close(fd);
            stop = true;
            break;
        }
        efds.push_back(fd);
        echoes.emplace_back([fd, &stop] {
            static thread_local uint8_t bufs[64][512];
            while (!stop.load(std::memory_order_relaxed)) {
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                mmsghdr msgs[64];
                iovec iov[64];
                sockaddr_in from[64];
                for (int i = 0; i < 64; i++) {
                    iov[i] = {bufs[i], sizeof bufs[i]};
                    memset(&msgs[i], 0, sizeof msgs[i]);
                    msgs[i].msg_hdr.msg_iov = &iov[i];
                    msgs[i].msg_hdr.msg_iovlen = 1;
                    msgs[i].msg_hdr.msg_name = &from[i];
                    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
                }
                int got = recvmmsg(fd, msgs, 64, MSG_DONTWAIT, nullptr);
                if (got <= 0) continue;
                for (int i = 0; i < got; i++) iov[i].iov_len = msgs[i].msg_len;
                sendmmsg(fd, msgs, (unsigned)got, 0);
            }
        });
    }
    if (!stop) {
        gEchoMode = true;
        y.devices = std::min<uint32_t>(gDevices, 50000);
        gDev.assign(y.devices, Device{});
        ResetTotals();
        Generator gen;
        if (gen.Open()) {
            gT0 = Clock::now();
            gen.Run(60000);
            for (int i = 0; i < 6000 && gTot.registered.load() < y.devices; i++) usleep(10000);
            double secs = std::chrono::duration<double>(Clock::now() - gT0).count();
            gen.Join();
            y.datagramsPerSec = (double)(gTot.sent.load() + gTot.received.load()) / secs;
            y.roundTripsPerSec = (double)gTot.received.load() / secs;
        }
        gEchoMode = false;
    }
    stop = true;
    for (std::thread &t : echoes) t.join();
    for (int fd : efds) close(fd);
    return y;
}

/* --- the servers --- */

struct Proc {
    std::string name;
    Child child;
    uint16_t metrics = 0; /* 0: none */
    Usage before;
};

std::string ServerPath = QLX_SERVER_PATH;

/* Table sizes for the population: what an operator sets for it. */
std::vector<std::string> Tables()
{
    uint32_t devs = gDevices + gDevices / 4 + 1000;
    return {"--max-devices", std::to_string(devs), "--max-routes", std::to_string(2 * devs)};
}

bool StartServer(std::vector<Proc> *procs, const std::string &name, std::vector<std::string> args)
{
    procs->emplace_back();
    Proc &p = procs->back();
    p.name = name;
    p.metrics = (uint16_t)(kMetricsPort + procs->size());
    const char *level = getenv("QLX_LOAD_SERVER_LOG");
    std::vector<std::string> all = {ServerPath,
                                    "--key",
                                    kKey,
                                    "--log-level",
                                    level != nullptr && level[0] != 0 ? level : "quiet",
                                    "--metrics",
                                    "127.0.0.1:" + std::to_string(p.metrics)};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> t = Tables();
    all.insert(all.end(), t.begin(), t.end());
    return p.child.Start(all);
}

/* One datagram to ip:port and its answer of type want; bounded. */
bool Ask(uint32_t ip, uint16_t port, uint8_t type, uint8_t want, std::vector<uint8_t> *answer, int tries = 50)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = Sin(Ip("10.201.0.200"), 0), to = Sin(ip, port);
    bind(fd, (const sockaddr *)&me, sizeof me);
    uint8_t p[REQ_SIZE];
    memset(p, 0, sizeof p);
    PutDid(p, 0xFFFFFF00u);
    uint8_t pkt[256];
    int n = __QLX_Proto_PacketWrite(pkt, sizeof pkt, g__QLX_PE_Table, (const uint8_t *)kKey, type, p,
                                    type == MSG_HELLO ? 0 : sizeof p);
    bool ok = false;
    for (int i = 0; i < tries && !ok && n > 0; i++) {
        sendto(fd, pkt, (size_t)n, 0, (const sockaddr *)&to, sizeof to);
        pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, 200) <= 0) continue;
        uint8_t buf[2048], body[QLX_PAYLOAD_MAX];
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        uint8_t t;
        uint16_t len = sizeof body;
        if (got > 0 &&
            __QLX_Proto_PacketRead(buf, (uint16_t)got, g__QLX_PE_Table, (const uint8_t *)kKey, &t, body, &len) == 0 &&
            t == want) {
            if (answer) answer->assign(body, body + len);
            ok = true;
        }
    }
    close(fd);
    return ok;
}

/* Every configured server answers and lists both relays. */
bool ServersUp(std::string *why)
{
    for (int s = 0; s < 3; s++) {
        bool listed = false;
        for (int i = 0; i < 50 && !listed; i++) {
            std::vector<uint8_t> a;
            listed = Ask(gServerIp[s], QLX_SERVER_PORT, MSG_GPSLIST, MSG_GPSLIST_ACK, &a, 5) &&
                     a.size() >= GACK_ENTRIES && get16be(a.data() + GACK_COUNT) >= 2;
            if (!listed) usleep(200000);
        }
        if (!listed) {
            *why = std::string("configured server ") + kServers[s] + " does not list both relays";
            return false;
        }
    }
    return true;
}

/* --- real exchanges beside the storm --- */

std::string InitString()
{
    std::string plain = std::string(kServers[0]) + "," + kServers[1] + "," + kServers[2] + ",";
    std::vector<char> out(2 * plain.size() + 1, 0);
    QLX_InitStringEncode(plain.c_str(), out.data());
    return std::string(out.data());
}

std::string SampleDid(int i)
{
    char b[32];
    snprintf(b, sizeof b, "SAMPLE-%06d-DEV", 100 + i);
    return b;
}

/* One command to sample device i through the relays, answered with the
   same text. */
bool Exchange(int i, int n, int timeoutMs)
{
    Child c;
    std::string text = "load " + std::to_string(n);
    if (!c.Start({QLX_SEND_PATH, "--did", SampleDid(i), "--key", kKey, "--init", InitString(), "--relay-only",
                  "--timeout-ms", std::to_string(timeoutMs), text}))
        return false;
    int rc = c.Wait(timeoutMs + 5000);
    bool ok = rc == 0 && c.Log().find(text + "\n") != std::string::npos;
    /* The first failures of the run, whole, to tell why. */
    static std::atomic<int> told{0};
    if (!ok && (n < 0 || told.fetch_add(1) < 10))
        fprintf(stderr, "qlx-send to sample %d (exchange %d): %d: %s\n", i, n, rc, c.Log().c_str());
    return ok;
}

struct Samples {
    std::vector<std::unique_ptr<Child>> devices;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<int> phase{0}; /* 0: storm, 1: keep-alives */
    std::atomic<int> ok[2]{}, total[2]{};
    bool ready = false;

    /* Starts the devices and waits (bounded) for an exchange with each. */
    bool Start()
    {
        for (int i = 0; i < gSamples; i++) {
            devices.emplace_back(new Child);
            if (!devices.back()->Start(
                    {QLX_DEVICE_PATH, "--did", SampleDid(i), "--key", kKey, "--init", InitString(), "--echo"}))
                return false;
        }
        for (int i = 0; i < gSamples; i++) {
            bool up = false;
            for (int k = 0; k < 10 && !up; k++) up = Exchange(i, -1, 3000);
            if (!up) {
                fprintf(stderr, "sample device %d:\n%s\n", i, devices[i]->Log().c_str());
                return false;
            }
        }
        ready = true;
        thread = std::thread([this] {
            for (int n = 0; n < 100000 && !stop.load(); n++) {
                int p = phase.load();
                bool good = Exchange(n % gSamples, n, 5000);
                total[p]++;
                ok[p] += good;
                for (int k = 0; k < 50 && !stop.load(); k++) usleep(10000);
            }
        });
        return true;
    }
    void Stop()
    {
        stop = true;
        if (thread.joinable()) thread.join();
        for (auto &d : devices) d->Stop();
        devices.clear();
    }
};

/* --- one layout --- */

struct Phase {
    double secs = 0;
    double rcvbufErrors = 0;
    std::vector<Usage> usage; /* per process, at its end */
    std::vector<StoreCount> store;
};

void Snapshot(const std::vector<Proc> &procs, Phase *ph)
{
    ph->usage.clear();
    ph->store.clear();
    ph->rcvbufErrors = UdpRcvbufErrors();
    for (const Proc &p : procs) {
        ph->usage.push_back(UsageOf(p.child.pid));
        ph->store.push_back(p.metrics ? StoreCountOf(p.metrics) : StoreCount{});
    }
}

/* QLX_LOAD_METRICS=DIR: every process's /metrics page as the storm ended,
   one file each (DIR/<layout>-<n>.txt), for reading the counters by kind
   and outcome. */
std::string gLayoutNow;

void DumpPages(const std::vector<Proc> &procs, const Phase &ph)
{
    const char *dir = getenv("QLX_LOAD_METRICS");
    if (dir == nullptr || dir[0] == 0) return;
    for (size_t i = 0; i < procs.size() && i < ph.store.size(); i++) {
        if (procs[i].metrics == 0) continue;
        std::ofstream out(std::string(dir) + "/" + gLayoutNow + "-" + std::to_string(i) + ".txt");
        out << "# " << procs[i].name << "\n" << ph.store[i].page;
    }
}

double Pct(std::vector<double> v, double q)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(q * (double)v.size()))];
}

/* The bound below which a share q of the round trips between two
   snapshots fell (the histogram's bucket), in ms; 0 without any. */
double LatencyQuantileMs(const StoreCount &a, const StoreCount &b, double q)
{
    double total = 0;
    for (const auto &e : b.latency) {
        auto was = a.latency.find(e.first);
        total = std::max(total, e.second - (was != a.latency.end() ? was->second : 0));
    }
    if (total <= 0) return 0;
    for (const auto &e : b.latency) {
        auto was = a.latency.find(e.first);
        if (e.second - (was != a.latency.end() ? was->second : 0) >= q * total) return e.first * 1000;
    }
    return 0;
}

/* What Redis spent its time on over the whole run (INFO commandstats, read
   with redis-cli): the commands that took most of it. */
void PrintRedisCommands(void)
{
    std::string cli = Find("redis-cli");
    if (cli.empty()) {
        printf("\n(redis-cli is not installed: Redis's commands not shown)\n");
        return;
    }
    std::string cmd = cli + " -h 127.0.0.1 -p " + std::to_string(kRedisPort) + " INFO commandstats";
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr) return;
    struct Row {
        std::string name;
        double calls, usec;
    };
    std::vector<Row> rows;
    double total = 0;
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr && rows.size() < 1000) {
        char name[128];
        double calls = 0, usec = 0;
        if (sscanf(line, "cmdstat_%127[^:]:calls=%lf,usec=%lf", name, &calls, &usec) != 3) continue;
        rows.push_back({name, calls, usec});
        total += usec;
    }
    pclose(f);
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.usec > b.usec; });
    printf("\n| Redis command | calls | µs per call | share of Redis's command time |\n|---|---:|---:|---:|\n");
    for (size_t i = 0; i < rows.size() && i < 8; i++)
        printf("| %s | %.0f | %.2f | %.0f %% |\n", rows[i].name.c_str(), rows[i].calls,
               rows[i].calls > 0 ? rows[i].usec / rows[i].calls : 0.0, total > 0 ? 100 * rows[i].usec / total : 0.0);
    printf("| (all) | | | %.1f s |\n", total / 1e6);
}

void RunLayout(const std::string &layout, const Yard &yard)
{
    std::vector<Proc> procs;
    procs.reserve(8);
    gLayoutNow = layout;
    std::string why;
    fprintf(stderr, "layout %s: starting the servers\n", layout.c_str());
    bool started = true;
    if (layout == "memory") {
        started = StartServer(&procs,
                              "qlx-server (3 servers, 2 relays, " + std::to_string(gWorkers) +
                                  (gWorkers == 1 ? " worker)" : " workers)"),
                              {"--server", kServers[0], "--server", kServers[1], "--server", kServers[2], "--relay",
                               kRelays[0], "--relay", kRelays[1], "--workers", std::to_string(gWorkers)});
    } else {
        std::string prog = Find("redis-server");
        if (prog.empty()) {
            printf("\nlayout redis: not measured, redis-server is not installed\n");
            return;
        }
        procs.emplace_back();
        procs.back().name = "redis-server";
        started = procs.back().child.Start({prog, "--bind", "127.0.0.1", "--port", std::to_string(kRedisPort), "--save",
                                            "", "--appendonly", "no", "--protected-mode", "no", "--dir", "/tmp"}) &&
                  procs.back().child.WaitFor("Ready to accept connections", 10000);
        std::vector<std::string> store = {"--store",        "redis://127.0.0.1:" + std::to_string(kRedisPort),
                                          "--store-prefix", "qlx:load:",
                                          "--workers",      std::to_string(gWorkers)};
        for (int s = 0; s < 3 && started; s++) {
            std::vector<std::string> a = {"--server", kServers[s]};
            a.insert(a.end(), store.begin(), store.end());
            started = StartServer(&procs, std::string("configured server ") + kServers[s], a);
        }
        for (int r = 0; r < gRelays && started; r++) {
            std::vector<std::string> a = {"--relay", kRelays[r]};
            a.insert(a.end(), store.begin(), store.end());
            started = StartServer(&procs, std::string("relay ") + kRelays[r], a);
        }
    }
    if (!started || !ServersUp(&why)) {
        printf("\nlayout %s: the servers did not come up: %s\n", layout.c_str(), why.c_str());
        for (Proc &p : procs) fprintf(stderr, "--- %s\n%s\n", p.name.c_str(), p.child.Log().c_str());
        return;
    }
    Samples samples;
    if (gSamples > 0 && !samples.Start())
        fprintf(stderr, "layout %s: the sample devices did not answer\n", layout.c_str());

    gDev.assign(gDevices, Device{});
    ResetTotals();
    Generator gen;
    if (!gen.Open()) {
        printf("\nlayout %s: cannot open the generator's sockets\n", layout.c_str());
        samples.Stop();
        return;
    }
    Phase p0, p1, p2;
    Snapshot(procs, &p0);
    gT0 = Clock::now();
    double stormOffer = (double)gDevices / (double)gRate;
    /* The storm, and the time for the last to finish its steps (three
       tries of 5 s at most each): bounded. */
    uint32_t stormEndMs = (uint32_t)(stormOffer * 1000) + 3 * 3 * 5000 + 5000;
    uint32_t endMs = stormEndMs + (uint32_t)(gSeconds * 1000) + 1000;
    fprintf(stderr, "layout %s: %u devices at %u/s\n", layout.c_str(), gDevices, gRate);
    gen.Run(endMs);
    for (uint32_t i = 0; i < stormEndMs / 100; i++) {
        if (NowMs() > stormOffer * 1000 && gTot.registered.load() + gTot.failed.load() >= gDevices) break;
        usleep(100000);
    }
    p1.secs = std::chrono::duration<double>(Clock::now() - gT0).count();
    uint64_t sent1 = gTot.sent.load(), recv1 = gTot.received.load();
    uint64_t cycles1 = gTot.cycles.load(), ans1 = gTot.cyclesAnswered.load(), unans1 = gTot.cyclesUnanswered.load();
    Snapshot(procs, &p1);
    samples.phase = 1;
    fprintf(stderr, "layout %s: storm over after %.1f s, keep-alives for %.0f s\n", layout.c_str(), p1.secs, gSeconds);
    for (int i = 0; i < (int)(gSeconds * 10); i++) usleep(100000);
    p2.secs = std::chrono::duration<double>(Clock::now() - gT0).count() - p1.secs;
    Snapshot(procs, &p2);
    gen.Join();
    DumpPages(procs, p1);
    samples.Stop();

    std::vector<double> took, listWait, probeWait, reportWait;
    uint32_t firstMs = UINT32_MAX, lastMs = 0;
    for (const Device &v : gDev) {
        if (v.doneMs == 0) continue;
        took.push_back((double)(v.doneMs - v.startMs));
        if (v.listedMs != 0 && v.chosenMs >= v.listedMs && v.doneMs >= v.chosenMs) {
            listWait.push_back((double)(v.listedMs - v.startMs));
            probeWait.push_back((double)(v.chosenMs - v.listedMs));
            reportWait.push_back((double)(v.doneMs - v.chosenMs));
        }
        firstMs = std::min(firstMs, v.startMs);
        lastMs = std::max(lastMs, v.doneMs);
    }
    uint64_t reg = gTot.registered.load();
    double regSecs = lastMs > firstMs ? (lastMs - firstMs) / 1000.0 : 0;
    double regRate = regSecs > 0 ? (double)reg / regSecs : 0;
    double dgRate = (double)(sent1 + recv1) / p1.secs;
    printf("\n### layout %s%s: %u devices offered at %u/s, keep-alives for %.0f s\n\n", layout.c_str(),
           layout == "redis" && gRelays != 2 ? " (4 relays)" : "", gDevices, gRate, gSeconds);
    printf("| figure | value |\n|---|---|\n");
    printf("| registered | %llu of %u (%.1f s from the first start to the last registration) |\n",
           (unsigned long long)reg, gDevices, regSecs);
    printf("| registrations/s | %.0f (%.2f of the offered rate) |\n", regRate, regRate / gRate);
    printf("| registration time p50 / p99 / max | %.0f / %.0f / %.0f ms |\n", Pct(took, 0.5), Pct(took, 0.99),
           Pct(took, 1.0));
    printf("| its steps p50 / p99: server list, probes answered, report confirmed | %.0f / %.0f, %.0f / %.0f, %.0f / "
           "%.0f ms |\n",
           Pct(listWait, 0.5), Pct(listWait, 0.99), Pct(probeWait, 0.5), Pct(probeWait, 0.99), Pct(reportWait, 0.5),
           Pct(reportWait, 0.99));
    printf("| devices refused (APSUpdate_Ack result not 0) | %llu |\n", (unsigned long long)gTot.refusedDevices.load());
    printf("| unanswered: no server list / no probe answer / report not confirmed (refused or unanswered) | %llu / "
           "%llu / %llu |\n",
           (unsigned long long)gTot.failedAt[F_LIST].load(), (unsigned long long)gTot.failedAt[F_PROBE].load(),
           (unsigned long long)gTot.failedAt[F_REPORT].load());
    printf("| generator datagrams/s in the storm (sent + read) | %.0f (%.3f of the yardstick's %.0f) |\n", dgRate,
           yard.datagramsPerSec > 0 ? dgRate / yard.datagramsPerSec : 0.0, yard.datagramsPerSec);
    printf("| datagrams per registration (sent + read) | %.1f |\n", reg > 0 ? (double)(sent1 + recv1) / reg : 0.0);
    printf("| undecodable answers | %llu |\n", (unsigned long long)gTot.undecoded.load());
    printf("| keep-alive cycles in the storm: answered / unanswered of started | %llu / %llu of %llu |\n",
           (unsigned long long)ans1, (unsigned long long)unans1, (unsigned long long)cycles1);
    printf("| keep-alive cycles after it: answered / unanswered of started | %llu / %llu of %llu |\n",
           (unsigned long long)(gTot.cyclesAnswered.load() - ans1),
           (unsigned long long)(gTot.cyclesUnanswered.load() - unans1),
           (unsigned long long)(gTot.cycles.load() - cycles1));
    printf("| keep-alives answered with a request to report | %llu |\n", (unsigned long long)gTot.askedToReport.load());
    printf("| real exchanges ok / total, in the storm | %d / %d%s |\n", samples.ok[0].load(), samples.total[0].load(),
           samples.ready ? "" : " (sample devices did not come up)");
    printf("| real exchanges ok / total, after it | %d / %d |\n", samples.ok[1].load(), samples.total[1].load());
    double storeStorm = 0, storeAfter = 0, otherStorm = 0, readStorm = 0, dropStorm = 0, shedStorm = 0;
    for (size_t i = 0; i < procs.size(); i++) {
        shedStorm += p1.store[i].shed - p0.store[i].shed;
        storeStorm += p1.store[i].requests - p0.store[i].requests;
        storeAfter += p2.store[i].requests - p1.store[i].requests;
        otherStorm += p1.store[i].other - p0.store[i].other;
        readStorm += p1.store[i].received - p0.store[i].received;
        dropStorm += p1.store[i].drops - p0.store[i].drops;
    }
    std::map<std::string, double> by;
    for (size_t i = 0; i < procs.size(); i++) {
        for (const auto &r : p1.store[i].dropsBy) by[r.first] += r.second;
        for (const auto &r : p0.store[i].dropsBy) by[r.first] -= r.second;
    }
    std::string reasons;
    for (const auto &r : by) {
        if (r.second < 0.5) continue;
        char b[96];
        snprintf(b, sizeof b, "%s%s %.0f", reasons.empty() ? "" : ", ", r.first.c_str(), r.second);
        reasons += b;
    }
    printf("| servers' datagrams read / dropped by them (qlx_drops_total), storm | %.0f / %.0f%s%s%s |\n", readStorm,
           dropStorm, reasons.empty() ? "" : " (", reasons.c_str(), reasons.empty() ? "" : ")");
    printf("| starts of registrations shed by the servers (qlx_shed_total), storm | %.0f |\n", shedStorm);
    printf("| datagrams dropped by the kernel for a full receive buffer, storm / after | %.0f / %.0f |\n",
           p1.rcvbufErrors - p0.rcvbufErrors, p2.rcvbufErrors - p1.rcvbufErrors);
    if (layout != "memory") {
        printf("| store round trips per registered device, storm | %.2f |\n", reg > 0 ? storeStorm / reg : 0.0);
        printf("| store round trips per device per keep-alive period, after it | %.2f |\n",
               reg > 0 && p2.secs > 0 ? storeAfter / reg * (kKeepAliveMs / 1000.0) / p2.secs : 0.0);
        printf("| other qlx_store_*_total counters, storm | %.0f |\n", otherStorm);
    }
    /* Per core: registrations per CPU second of the process in the storm,
       and the devices one core of it would keep alive at the keep-alive
       period (registered devices over the share of a core it used after). */
    printf("\n| process | CPU s storm (%% of a core) | registrations per CPU s | CPU s after (%% of a core) | "
           "devices kept alive per core | RSS MB (peak) | storm: starts shed, store round trip p99 (bucket), "
           "time-outs |\n"
           "|---|---:|---:|---:|---:|---:|---|\n");
    for (size_t i = 0; i < procs.size(); i++) {
        double c1 = p1.usage[i].cpu - p0.usage[i].cpu, c2 = p2.usage[i].cpu - p1.usage[i].cpu;
        double share = p2.secs > 0 ? c2 / p2.secs : 0;
        /* A process that hardly works after the storm keeps nothing alive. */
        char kept[32] = "–";
        if (share >= 0.005) snprintf(kept, sizeof kept, "%.0f", (double)reg / share);
        char store[96] = "";
        if (i < p1.store.size() && procs[i].metrics != 0)
            snprintf(store, sizeof store, "%.0f, %s%.0f ms, %.0f", p1.store[i].shed - p0.store[i].shed,
                     layout == "memory" ? "(no store) " : "", LatencyQuantileMs(p0.store[i], p1.store[i], 0.99),
                     p1.store[i].timeouts - p0.store[i].timeouts);
        printf("| %s | %.1f (%.0f %%) | %.0f | %.1f (%.1f %%) | %s | %.0f (%.0f) | %s |\n", procs[i].name.c_str(), c1,
               100 * c1 / p1.secs, c1 > 0 ? (double)reg / c1 : 0.0, c2, 100 * share, kept, p2.usage[i].rssMb,
               p2.usage[i].hwmMb, store);
    }
    if (layout != "memory") PrintRedisCommands();
    fflush(stdout);
    /* With QLX_LOAD_SERVER_LOG set, what the servers said of the sample
       devices. */
    if (getenv("QLX_LOAD_SERVER_LOG") != nullptr) {
        for (Proc &p : procs) {
            std::istringstream in(p.child.Log());
            std::string line;
            for (int n = 0; std::getline(in, line) && n < 100000;)
                if (line.find("SAMPLE") != std::string::npos || line.find("more lines like") != std::string::npos ||
                    line.find("relays listed") != std::string::npos || line.find("store:") != std::string::npos) {
                    fprintf(stderr, "%s: %s\n", p.name.c_str(), line.c_str());
                    n++;
                }
        }
    }
    for (Proc &p : procs) p.child.Stop();
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--devices") == 0) gDevices = (uint32_t)strtoul(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--rate") == 0) gRate = (uint32_t)strtoul(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--seconds") == 0) gSeconds = atof(argv[i + 1]);
        else if (strcmp(argv[i], "--threads") == 0) gThreads = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--samples") == 0) gSamples = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--workers") == 0) gWorkers = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--relays") == 0) gRelays = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--layout") == 0) gLayout = argv[i + 1];
        else if (strcmp(argv[i], "--qlx-server") == 0) ServerPath = argv[i + 1];
        else gDevices = 0;
    }
    if (gDevices == 0 || gDevices > 1000000 || gRate == 0 || gRate > 1000000 || gSeconds < 0 || gSeconds > 600 ||
        gThreads < 1 || gThreads > 16 || gSamples < 0 || gSamples > 8 || gWorkers < 1 || gWorkers > 64 ||
        (gRelays != 2 && gRelays != 4) || (gLayout != "memory" && gLayout != "redis" && gLayout != "both")) {
        fprintf(stderr, "usage: tests/netns-run.sh bench_load [--devices 1..1000000] [--rate R] [--seconds 0..600]\n"
                        "       [--layout memory|redis|both] [--threads 1..16] [--samples 0..8] [--workers 1..64]\n"
                        "       [--relays 2|4] [--qlx-server PATH]\n");
        return 2;
    }
    std::string why;
    /* Also before the routes below are added: only the namespace's own
       interfaces may be there. */
    if (!InsideTestNamespace(&why)) {
        fprintf(stderr, "bench_load: %s; run it as\n  tests/netns-run.sh %s\n", why.c_str(), argv[0]);
        return 77;
    }
    signal(SIGPIPE, SIG_IGN);
    /* The devices' /16 and the servers' /24, local on lo inside the
       namespace. A program that does not choose its source (the sample
       devices, qlx-send) speaks from 10.201.0.250 to every server, as a host
       of one address does: by default a local route's source would be the
       destination itself, another address for each server. */
    std::string ip = Find("ip");
    if (ip.empty() || RunTool({ip, "route", "add", "local", "10.200.0.0/16", "dev", "lo"}) != 0 ||
        RunTool({ip, "addr", "add", "10.201.0.250/32", "dev", "lo"}) != 0 ||
        RunTool({ip, "route", "add", "local", "10.201.0.0/24", "dev", "lo", "src", "10.201.0.250"}) != 0) {
        fprintf(stderr, "bench_load: cannot make the addresses local\n");
        return 1;
    }
    for (int s = 0; s < 3; s++) gServerIp[s] = Ip(kServers[s]);

    char when[64];
    time_t t = time(nullptr);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M", gmtime(&t));
    double load[3] = {0, 0, 0};
    std::ifstream la("/proc/loadavg");
    la >> load[0] >> load[1] >> load[2];
    printf("bench_load, %s UTC: nproc %ld, load average %.2f %.2f %.2f; %u devices at %u/s, %d generator threads\n",
           when, sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2], gDevices, gRate, gThreads);

    fprintf(stderr, "yardstick: the generator against a UDP echo loop\n");
    Yard yard = Yardstick();
    printf("\nYardstick: the same generator against a plain UDP echo loop (%d threads), %u devices of %d round trips "
           "each: %.0f datagrams/s sent and read back (%.0f round trips/s)\n",
           gThreads, yard.devices, kEchoRounds, yard.datagramsPerSec, yard.roundTripsPerSec);
    fflush(stdout);
    if (gLayout != "redis") RunLayout("memory", yard);
    if (gLayout != "memory") RunLayout("redis", yard);
    return 0;
}
