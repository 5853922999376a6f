/* qlx-server alone, under load, with its yardstick in the same run.
 *
 * The yardstick is a plain UDP forwarding loop (recvfrom, sendto, on one
 * thread): what one core does with a datagram when it does nothing else.
 * It runs again before each block of rows, and each row is given as a
 * ratio to the run before it. Then qlx-server (the program of this build,
 * one process) is driven with datagrams of each kind, from this process,
 * both stores:
 *   - Alive: keep-alives of 1000 registered devices, answered by a relay;
 *   - APSList: one client's requests for the 1000 devices, answered by a
 *     configured server (a UCID grant and a registration read each);
 *   - Command: 100-byte commands forwarded by a relay to a device (and
 *     acknowledged to the client);
 *   - Response: 100-byte responses forwarded by a relay to a client (and
 *     acknowledged to the device);
 * the memory rows once more with every datagram sent on its own
 * (QLX_SERVER_NO_SEGMENTS), and Command forwarding from 6 clients to 6
 * devices with 1, 2 and 4 workers (also without segmented sends, so that
 * the server is what runs out).
 * Each flow of load has a sending thread that keeps a window of datagrams
 * in flight (batches of sendmmsg) and a receiving thread, so that it
 * measures what the receiver can take rather than what the kernel drops
 * or what the load can read back. Every row gives datagrams handled per
 * second, and per second of CPU time of the party under test (the loop's
 * thread, or every thread of qlx-server, from /proc/.../schedstat): per
 * core, whatever the number of threads. Each is also a ratio to the
 * yardstick.
 * Then, with the default limits: 1000 fresh clients behind one address,
 * 64 devices starting at once behind one address, and floods of forged
 * APSList, APSUpdate, probes and Hello from random sources at 10,000 a
 * second (or --flood-rate N; the shared budget of larger answers is spent
 * at some 31,000 forged APSLists a second) for --flood-seconds (default
 * 30), with how long a new device and
 * a new client take to register and to get relays during and after each.
 * Then registrations (four round trips each, each device a socket of its
 * own) offered at doubling rates until fewer than nine in ten complete (the
 * most completed is the capacity of one worker), and at twice that
 * capacity, with the starts shed while the server's queue is deep and
 * without.
 * With Redis, the same rows run through a Redis Cluster of three masters,
 * and registrations written by the store alone (24 threads, each with a
 * store of its own) are counted with one master and with three, in two
 * rounds, each with its ratio.
 * With Redis, the store is also filled with 1,000,000 registrations (or
 * --devices N) and APSList round trips are timed one at a time for p50 and
 * p99.
 *
 *   tests/netns-run.sh build-bench/bench/bench_server [--seconds S] [--devices N] [--flood-seconds S]
 *                                                     [--flood-rate N] [--only registrations]
 *
 * It refuses to run outside that namespace. Every loop is bounded in count
 * and time; every child is ended by its process id.
 */
#include "bench_child.h"
#include "registry.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

const char kKey[] = "BenchServerKey16";
using Clock = std::chrono::steady_clock;
double gSeconds = 2.0;
double gFloodSeconds = 30.0;
int gFloodRate = 10000;
uint32_t gDevices = 1000000;

/* --- a child process, ended by its PID: bench_child.h --- */

/* --- sockets and packets --- */

sockaddr_in Sin(const char *addr, uint16_t port)
{
    sockaddr_in s;
    memset(&s, 0, sizeof s);
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    inet_pton(AF_INET, addr, &s.sin_addr);
    return s;
}

int Udp(const char *addr, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in s = Sin(addr, port);
    if (bind(fd, (const sockaddr *)&s, sizeof s) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

uint16_t PortOf(int fd)
{
    sockaddr_in s;
    socklen_t l = sizeof s;
    getsockname(fd, (sockaddr *)&s, &l);
    return ntohs(s.sin_port);
}

std::vector<uint8_t> Packet(uint8_t type, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> pkt(QLX_PACKET_MAX);
    int n = __QLX_Proto_PacketWrite(pkt.data(), (uint16_t)pkt.size(), g__QLX_PE_Table, (const uint8_t *)kKey, type,
                                    payload.data(), (uint16_t)payload.size());
    pkt.resize(n > 0 ? (size_t)n : 0);
    return pkt;
}

void PutDid(uint8_t *p, uint32_t serial)
{
    memset(p, 0, 20);
    memcpy(p, "BENCH", 5);
    memcpy(p + 8, "DEV", 3);
    put32be(p + 16, serial);
}
std::vector<uint8_t> Request(uint32_t serial, uint8_t probe)
{
    std::vector<uint8_t> p(REQ_SIZE, 0);
    PutDid(p.data(), serial);
    p[REQ_PROBE] = probe;
    return p;
}
std::vector<uint8_t> Update(uint32_t serial, uint32_t relay)
{
    std::vector<uint8_t> p(UPD_SIZE, 0);
    PutDid(p.data(), serial);
    put32be(p.data() + UPD_IDS, relay);
    put32be(p.data() + UPD_IDS + 4, QLX_NO_SERVER_ID);
    return p;
}
std::vector<uint8_t> CmdResp(uint32_t serial, uint32_t u0, uint32_t u1, uint32_t index, uint16_t n)
{
    std::vector<uint8_t> p(CMD_DATA + n, 0x5A);
    PutDid(p.data(), serial);
    memset(p.data() + 20, 0, CMD_DATA - 20);
    put32be(p.data() + CMD_UCID, u0);
    put32be(p.data() + CMD_UCID + 4, u1);
    put32be(p.data() + CMD_INDEX, index);
    put16be(p.data() + CMD_LEN, n);
    return p;
}

/* Receives everything waiting on fd; the count. */
size_t Drain(int fd, std::vector<std::vector<uint8_t>> *keep = nullptr)
{
    size_t n = 0;
    static thread_local uint8_t bufs[64][2048];
    mmsghdr msgs[64];
    iovec iov[64];
    for (;;) {
        for (int i = 0; i < 64; i++) {
            iov[i] = {bufs[i], sizeof bufs[i]};
            memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int got = recvmmsg(fd, msgs, 64, MSG_DONTWAIT, nullptr);
        if (got <= 0) return n;
        if (keep) {
            for (int i = 0; i < got; i++) keep->emplace_back(bufs[i], bufs[i] + msgs[i].msg_len);
        }
        n += (size_t)got;
    }
}

/* Sends count datagrams (from the list, in turn) to dest from fd, in
   batches. */
void Blast(int fd, const sockaddr_in &dest, const std::vector<std::vector<uint8_t>> &pkts, size_t *next, int count)
{
    mmsghdr msgs[64];
    iovec iov[64];
    int n = count < 64 ? count : 64;
    for (int i = 0; i < n; i++) {
        const std::vector<uint8_t> &p = pkts[(*next + (size_t)i) % pkts.size()];
        iov[i] = {(void *)p.data(), p.size()};
        memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = (void *)&dest;
        msgs[i].msg_hdr.msg_namelen = sizeof dest;
    }
    int sent = sendmmsg(fd, msgs, (unsigned)n, 0);
    if (sent > 0) *next += (size_t)sent;
}

/* One stream of load: datagrams (from the list, in turn) from `from` to
   dest; what arrives at `at` (the answers or the forwarded datagrams) is
   counted, `also` (the other party's acknowledgements) is drained and not
   counted. */
struct Flow {
    int from;
    sockaddr_in dest;
    const std::vector<std::vector<uint8_t>> *pkts;
    int at;
    int also;
};

/* Keeps a window of datagrams in flight on every flow for gSeconds and
   counts what arrives. Each flow has a sending thread and a receiving
   thread, so that the load is not held back by its own receiving: what is
   measured is what the receiver can take. Handled per second, all flows
   together. */
double Load(const std::vector<Flow> &flows)
{
    const size_t kWindow = 512;
    struct State {
        std::atomic<size_t> sent{0}, seen{0};
    };
    std::vector<State> st(flows.size());
    for (const Flow &f : flows) {
        Drain(f.at);
        if (f.also >= 0) Drain(f.also);
    }
    std::atomic<bool> stop{false};
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gSeconds));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < flows.size(); i++) {
        const Flow &f = flows[i];
        State &s = st[i];
        threads.emplace_back([&f, &s, &stop] {
            size_t next = 0;
            size_t lastSeen = 0;
            auto lastProgress = Clock::now();
            while (!stop.load(std::memory_order_relaxed)) {
                size_t sent = s.sent.load(std::memory_order_relaxed), seen = s.seen.load(std::memory_order_relaxed);
                if (seen != lastSeen) {
                    lastSeen = seen;
                    lastProgress = Clock::now();
                } else if (Clock::now() - lastProgress > std::chrono::milliseconds(20)) {
                    /* Lost datagrams shrink the window for good: start it afresh. */
                    s.sent.store(seen, std::memory_order_relaxed);
                    lastProgress = Clock::now();
                    continue;
                }
                if (sent - seen < kWindow) {
                    size_t before = next;
                    Blast(f.from, f.dest, *f.pkts, &next, (int)(kWindow - (sent - seen)));
                    s.sent.fetch_add(next - before, std::memory_order_relaxed);
                } else {
                    std::this_thread::yield();
                }
            }
        });
        threads.emplace_back([&f, &s, &stop] {
            while (!stop.load(std::memory_order_relaxed)) {
                size_t got = Drain(f.at);
                if (f.also >= 0) Drain(f.also);
                s.seen.fetch_add(got, std::memory_order_relaxed);
                if (got == 0) {
                    pollfd p[2] = {{f.at, POLLIN, 0}, {f.also, POLLIN, 0}};
                    poll(p, f.also >= 0 ? 2 : 1, 1);
                }
            }
        });
    }
    while (Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    size_t seen = 0;
    for (State &s : st) seen += s.seen.load();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (std::thread &t : threads) t.join();
    return (double)seen / secs;
}

/* --- CPU time --- */

/* Seconds on a CPU of every thread of pid (tid < 0) or of one thread,
   from the scheduler's accounting. */
double CpuSeconds(pid_t pid, pid_t tid = -1)
{
    std::vector<std::string> files;
    if (tid >= 0) {
        files.push_back("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    } else {
        std::string dir = "/proc/" + std::to_string(pid) + "/task";
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) return 0;
        for (dirent *e; (e = readdir(d)) != nullptr;)
            if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name + "/schedstat");
        closedir(d);
    }
    double ns = 0;
    for (const std::string &f : files) {
        std::ifstream in(f);
        double v = 0;
        if (in >> v) ns += v;
    }
    return ns / 1e9;
}

/* A rate, and the datagrams handled per second of CPU time of the party
   under test: per core, whatever the number of its threads. */
struct Measure {
    double rate = 0, perCore = 0;
};

Measure Measured(pid_t pid, pid_t tid, const std::vector<Flow> &flows)
{
    double c0 = CpuSeconds(pid, tid);
    auto t0 = Clock::now();
    Measure m;
    m.rate = Load(flows);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = CpuSeconds(pid, tid) - c0;
    m.perCore = cpu > 0 ? m.rate * secs / cpu : 0;
    return m;
}

/* --- the yardstick --- */

Measure PlainLoop()
{
    int in = Udp("127.0.0.1", 0), out = Udp("127.0.0.1", 0), sink = Udp("127.0.0.1", 0), src = Udp("127.0.0.1", 0);
    sockaddr_in to = Sin("127.0.0.1", PortOf(sink));
    std::atomic<bool> stop{false};
    std::atomic<pid_t> tid{-1};
    std::thread loop([&] {
        tid = (pid_t)syscall(SYS_gettid);
        uint8_t buf[2048];
        while (!stop.load(std::memory_order_relaxed)) {
            pollfd p = {in, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            for (int i = 0; i < 64; i++) {
                sockaddr_in from;
                socklen_t fl = sizeof from;
                ssize_t n = recvfrom(in, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
                if (n < 0) break;
                sendto(out, buf, (size_t)n, 0, (const sockaddr *)&to, sizeof to);
            }
        }
    });
    while (tid.load() < 0) std::this_thread::yield();
    std::vector<std::vector<uint8_t>> pkts = {Packet(MSG_COMMAND, CmdResp(1, 1, 2, 3, 100))};
    Measure m = Measured(getpid(), tid.load(), {Flow{src, Sin("127.0.0.1", PortOf(in)), &pkts, sink, -1}});
    stop = true;
    loop.join();
    for (int fd : {in, out, sink, src}) close(fd);
    return m;
}

/* --- qlx-server --- */

struct Rates {
    Measure alive, apslist, command, response;
};

bool Exchange(int fd, const sockaddr_in &to, const std::vector<uint8_t> &pkt, uint8_t wantType,
              std::vector<uint8_t> *payload)
{
    for (int tries = 0; tries < 20; tries++) {
        sendto(fd, pkt.data(), pkt.size(), 0, (const sockaddr *)&to, sizeof to);
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t buf[2048];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
            uint8_t type;
            uint8_t body[QLX_PAYLOAD_MAX];
            uint16_t len = sizeof body;
            if (__QLX_Proto_PacketRead(buf, (uint16_t)n, g__QLX_PE_Table, (const uint8_t *)kKey, &type, body, &len) !=
                0)
                continue;
            if (type != wantType) continue;
            if (payload) payload->assign(body, body + len);
            return true;
        }
    }
    return false;
}

bool StartServer(Child *srv, const char *server, const std::string &store, int workers, std::string *why)
{
    if (!srv->Start({server,
                     "--key",
                     kKey,
                     "--server",
                     "127.0.0.1",
                     "--relay",
                     "7@127.0.0.2:40007",
                     "--log-level",
                     "quiet",
                     "--source-rate",
                     "0",
                     "--amp-rate",
                     "0",
                     "--amp-total",
                     "0",
                     "--store",
                     store,
                     "--store-prefix",
                     "qlx:bench:",
                     "--expire",
                     "600",
                     "--workers",
                     std::to_string(workers)})) {
        *why = "cannot start qlx-server";
        return false;
    }
    /* Quiet: no "ready" line; wait for the configured server to answer. */
    int probe = Udp("127.0.0.6", 0);
    bool up = Exchange(probe, Sin("127.0.0.1", QLX_SERVER_PORT), Packet(MSG_HELLO, {}), MSG_HELLO_ACK, nullptr);
    close(probe);
    if (!up) *why = "qlx-server did not answer: " + srv->Log();
    return up;
}

/* A device at dev registered as serial: a probe at the relay, a report. */
bool Register(int dev, uint32_t serial)
{
    return Exchange(dev, Sin("127.0.0.2", 40007), Packet(MSG_ALIVE, Request(serial, 1)), MSG_ALIV_ACK, nullptr) &&
           Exchange(dev, Sin("127.0.0.1", QLX_SERVER_PORT), Packet(MSG_APSUPDATE, Update(serial, 7)), MSG_APSUPDATE_ACK,
                    nullptr);
}

/* The UCID granted to the client at cli, which the relay then learns from
   a first command for serial. */
bool Grant(int cli, uint32_t serial, uint32_t *u0, uint32_t *u1)
{
    std::vector<uint8_t> ack;
    if (!Exchange(cli, Sin("127.0.0.1", QLX_SERVER_PORT), Packet(MSG_APSLIST, Request(serial, 0)), MSG_APSLIST_ACK,
                  &ack))
        return false;
    *u0 = get32be(ack.data() + AACK_UCID);
    *u1 = get32be(ack.data() + AACK_UCID + 4);
    return Exchange(cli, Sin("127.0.0.2", 40007), Packet(MSG_COMMAND, CmdResp(serial, *u0, *u1, 1, 100)),
                    MSG_COMMAND_ACKP, nullptr);
}

Rates RunServer(const char *server, const std::string &store, std::string *why)
{
    Rates r;
    Child srv;
    if (!StartServer(&srv, server, store, 1, why)) return r;
    int dev = Udp("127.0.0.3", 0), cli = Udp("127.0.0.4", 0);
    sockaddr_in cs = Sin("127.0.0.1", QLX_SERVER_PORT), relay = Sin("127.0.0.2", 40007);
    const uint32_t kDevices = 1000;
    std::vector<std::vector<uint8_t>> alive, lists;
    for (uint32_t i = 0; i < kDevices; i++) {
        if (!Register(dev, i)) {
            *why = "registration failed";
            return r;
        }
        alive.push_back(Packet(MSG_ALIVE, Request(i, 0)));
        lists.push_back(Packet(MSG_APSLIST, Request(i, 0)));
    }
    uint32_t u0, u1;
    if (!Grant(cli, 0, &u0, &u1)) {
        *why = "no relay list";
        return r;
    }
    r.alive = Measured(srv.pid, -1, {Flow{dev, relay, &alive, dev, -1}});
    r.apslist = Measured(srv.pid, -1, {Flow{cli, cs, &lists, cli, -1}});
    std::vector<std::vector<uint8_t>> cmds, resps;
    for (uint32_t i = 0; i < 256; i++) {
        cmds.push_back(Packet(MSG_COMMAND, CmdResp(i % kDevices, u0, u1, i + 1, 100)));
        resps.push_back(Packet(MSG_RESPONSE, CmdResp(i % kDevices, u0, u1, i + 1, 100)));
    }
    r.command = Measured(srv.pid, -1, {Flow{cli, relay, &cmds, dev, cli}});
    r.response = Measured(srv.pid, -1, {Flow{dev, relay, &resps, cli, dev}});
    close(dev);
    close(cli);
    return r;
}

/* Commands forwarded by a relay of `workers` threads, from kFlows clients
   (each on an address of its own) to kFlows devices, so that the kernel
   has several senders to spread over the workers. */
const int kFlows = 6;
Measure RunWorkers(const char *server, int workers, std::string *why)
{
    Measure m;
    Child srv;
    if (!StartServer(&srv, server, "memory", workers, why)) return m;
    int dev[kFlows], cli[kFlows];
    std::vector<std::vector<uint8_t>> cmds[kFlows];
    std::vector<Flow> flows;
    bool ok = true;
    for (int f = 0; f < kFlows; f++) {
        std::string d = "127.0.1." + std::to_string(10 + f), c = "127.0.2." + std::to_string(10 + f);
        dev[f] = Udp(d.c_str(), 0);
        cli[f] = Udp(c.c_str(), 0);
        uint32_t u0 = 0, u1 = 0;
        ok = ok && Register(dev[f], 5000 + (uint32_t)f) && Grant(cli[f], 5000 + (uint32_t)f, &u0, &u1);
        for (uint32_t i = 0; i < 256; i++)
            cmds[f].push_back(Packet(MSG_COMMAND, CmdResp(5000 + f, u0, u1, i + 2, 100)));
        flows.push_back(Flow{cli[f], Sin("127.0.0.2", 40007), &cmds[f], dev[f], cli[f]});
    }
    if (ok) m = Measured(srv.pid, -1, flows);
    else *why = "registration failed";
    for (int f = 0; f < kFlows; f++) {
        close(dev[f]);
        close(cli[f]);
    }
    return m;
}

/* --- Redis --- */

/* The key and value the server writes for a report (registry_redis.cpp):
   its key (Redis_RegistrationKey), "ID0 ID1 ID2 ADDR PORT". The run checks
   that the server reads them back. */
bool Fill(const std::string &host, int port, uint32_t count, std::string *why)
{
    redisContext *c = redisConnect(host.c_str(), port);
    if (c == nullptr || c->err) {
        *why = "cannot reach redis";
        return false;
    }
    const uint32_t kBatch = 2000;
    for (uint32_t base = 0; base < count; base += kBatch) {
        uint32_t n = std::min(kBatch, count - base);
        for (uint32_t i = 0; i < n; i++) {
            uint8_t f[20];
            PutDid(f, 1000000 + base + i);
            std::string key = Redis_RegistrationKey("qlx:bench:", Srv_DidKeyOf(f));
            redisAppendCommand(c, "SET %s %s PX %d", key.c_str(), "7 4294967295 0 127.0.0.3 30000", 3600000);
        }
        for (uint32_t i = 0; i < n; i++) {
            void *reply = nullptr;
            if (redisGetReply(c, &reply) != REDIS_OK) {
                *why = "redis write failed";
                redisFree(c);
                return false;
            }
            freeReplyObject(reply);
        }
    }
    redisFree(c);
    return true;
}

/* A cluster of n masters on 127.0.0.1, ports firstPort..: each node an
   equal range of slots, met through the first; true once every node sees
   every slot served. */
bool StartCluster(std::vector<Child> *nodes, int firstPort, int n, const std::string &prog, std::string *why)
{
    nodes->resize((size_t)n);
    std::vector<redisContext *> c;
    bool ok = true;
    for (int i = 0; i < n && ok; i++) {
        std::string port = std::to_string(firstPort + i);
        std::string conf = "qlx-bench-nodes-" + std::to_string(getpid()) + "-" + port + ".conf";
        ok = (*nodes)[(size_t)i].Start({prog, "--bind", "127.0.0.1", "--port", port, "--save", "", "--appendonly", "no",
                                        "--protected-mode", "no", "--dir", "/tmp", "--cluster-enabled", "yes",
                                        "--cluster-config-file", conf}) &&
             (*nodes)[(size_t)i].WaitFor("Ready to accept connections", 10000);
        redisContext *ctx = ok ? redisConnect("127.0.0.1", firstPort + i) : nullptr;
        ok = ok && ctx != nullptr && !ctx->err;
        if (ctx) c.push_back(ctx);
        if (ok) {
            redisReply *r = (redisReply *)redisCommand(ctx, "CLUSTER ADDSLOTSRANGE %d %d", i * 16384 / n,
                                                       (i + 1) * 16384 / n - 1);
            ok = r != nullptr && r->type != REDIS_REPLY_ERROR;
            if (r) freeReplyObject(r);
        }
    }
    for (int i = 1; i < n && ok; i++) {
        redisReply *r = (redisReply *)redisCommand(c[0], "CLUSTER MEET 127.0.0.1 %d", firstPort + i);
        ok = r != nullptr && r->type != REDIS_REPLY_ERROR;
        if (r) freeReplyObject(r);
    }
    bool up = false;
    for (int tries = 0; ok && !up && tries < 1000; tries++) {
        up = true;
        for (redisContext *ctx : c) {
            redisReply *r = (redisReply *)redisCommand(ctx, "CLUSTER INFO");
            up = up && r != nullptr && r->type == REDIS_REPLY_STRING && strstr(r->str, "cluster_state:ok") &&
                 strstr(r->str, ("cluster_known_nodes:" + std::to_string(n)).c_str());
            if (r) freeReplyObject(r);
        }
        if (!up) usleep(20 * 1000);
    }
    for (redisContext *ctx : c) redisFree(ctx);
    if (!up) *why = ok ? "the cluster did not come up" : "a cluster node did not start";
    return up;
}

/* Registrations a second written by the store alone (PutRegistration),
   from clients threads of this process, each with a store of its own, for
   gSeconds: what the store takes, without one qlx-server's lock between. */
Measure StoreRegistrations(const std::string &url, int clients, std::string *why)
{
    Measure m;
    RegistryLimits lim{};
    lim.registrationTtlMs = 60000;
    lim.grantTtlMs = 60000;
    lim.maxDevices = 1000000;
    lim.maxGrants = 1000;
    std::vector<std::unique_ptr<Registry>> regs;
    for (int t = 0; t < clients; t++) {
        regs.push_back(Registry_NewRedis(url, "qlx:rate:", lim, why));
        if (!regs.back()) return m;
    }
    std::atomic<uint64_t> done{0}, failed{0};
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gSeconds));
    for (int t = 0; t < clients; t++) {
        threads.emplace_back([&, t] {
            Registration r = {{7, 0xFFFFFFFFu, 0}, Endpoint{0x7F000003u, 30000}};
            uint64_t n = 0, bad = 0;
            for (uint32_t i = 0; i < 100000000u && Clock::now() < end; i++) {
                uint8_t f[20];
                PutDid(f, (uint32_t)t * 10000000u + i % 100000u);
                if (regs[(size_t)t]->PutRegistration(Srv_DidKeyOf(f), r, 0) == S_OK) n++;
                else bad++;
            }
            done += n;
            failed += bad;
        });
    }
    for (std::thread &th : threads) th.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failed.load() != 0) *why = std::to_string(failed.load()) + " registrations failed";
    m.rate = failed.load() == 0 ? (double)done.load() / secs : 0;
    return m;
}

/* One APSList at a time for random devices of the million: p50 and p99 in
   microseconds, and whether every answer named the relay. */
bool Latency(uint32_t count, double *p50, double *p99)
{
    int cli = Udp("127.0.0.5", 0);
    sockaddr_in cs = Sin("127.0.0.1", QLX_SERVER_PORT);
    std::vector<double> us;
    uint32_t state = 12345;
    bool all = true;
    for (int i = 0; i < 5000; i++) {
        state = state * 1103515245u + 12345u;
        uint32_t serial = 1000000 + (state >> 8) % count;
        std::vector<uint8_t> pkt = Packet(MSG_APSLIST, Request(serial, 0));
        std::vector<uint8_t> ack;
        auto t0 = Clock::now();
        if (!Exchange(cli, cs, pkt, MSG_APSLIST_ACK, &ack)) return false;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        all = all && ack.size() >= AACK_ENTRIES + SERVER_ENTRY_SIZE && get32be(ack.data() + AACK_ENTRIES + SE_ID) == 7;
    }
    close(cli);
    std::sort(us.begin(), us.end());
    *p50 = us[us.size() / 2];
    *p99 = us[us.size() * 99 / 100];
    return all;
}

bool InNamespace(std::string *why)
{
    const char *in = getenv("QLX_IN_NETNS");
    if (in == nullptr || strcmp(in, "1") != 0) {
        *why = "not started by tests/netns-run.sh";
        return false;
    }
    const char *no = getenv("QLX_NETNS_UNAVAILABLE");
    if (no != nullptr && no[0] != 0) {
        *why = no;
        return false;
    }
    return true;
}

std::string RedisProgram()
{
    for (const char *p : {"/usr/bin/redis-server", "/usr/sbin/redis-server"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return "";
}

void Row(const char *what, const Measure &m, const Measure &yard)
{
    printf("| %-44s | %9.0f | %6.2f | %9.0f | %6.2f |\n", what, m.rate, yard.rate > 0 ? m.rate / yard.rate : 0.0,
           m.perCore, yard.perCore > 0 ? m.perCore / yard.perCore : 0.0);
}

void Yardstick(Measure *yard)
{
    fprintf(stderr, "yardstick: plain UDP forwarding loop\n");
    *yard = PlainLoop();
    Row("plain UDP forwarding loop", *yard, *yard);
}

void Rows(const char *store, const Rates &r, const Measure &yard)
{
    std::string s = store;
    Row((s + ": Alive answered").c_str(), r.alive, yard);
    Row((s + ": APSList answered").c_str(), r.apslist, yard);
    Row((s + ": Command forwarded").c_str(), r.command, yard);
    Row((s + ": Response forwarded").c_str(), r.response, yard);
}


/* --- a storm of registrations --- */

/* Each registration is a new device's four round trips: Hello and GPSList
   to the configured server, a probe to the relay, the report of its set.
   Every device is a socket of its own with one step in flight; a step
   without an answer is sent again after kStormRetryMs, three times at
   most, and the registration is then given up (the library waits 6 s
   between tries; here a second, so that a run of seconds sees them). */
const int kStormThreads = 6, kStormSockets = 3072;
const int kStormRetryMs = 1000, kStormTries = 3;

struct StormFigures {
    double completed = 0;     /* registrations finished per second */
    double started = 0;       /* begun per second */
    double refusedStarts = 0; /* offered per second while every device was busy */
    double resent = 0;        /* steps sent again per second */
    double abandoned = 0;     /* given up per second */
};

/* Offered registrations a second (0: each device starts another as soon as
   one is done, concurrency of them at a time) for seconds. */
StormFigures Storm(double offered, int concurrency, double seconds)
{
    struct Dev {
        int fd;
        int step = 0; /* 0 idle, 1 Hello, 2 GPSList, 3 probe, 4 report */
        int tries = 0;
        uint32_t serial = 0;
        Clock::time_point sentAt;
    };
    std::atomic<uint64_t> completed{0}, started{0}, refused{0}, resent{0}, abandoned{0};
    std::atomic<uint64_t> resentAt[5] = {};
    const sockaddr_in cs = Sin("127.0.0.1", QLX_SERVER_PORT), relay = Sin("127.0.0.2", 40007);
    static const uint8_t kWant[5] = {0, MSG_HELLO_ACK, MSG_GPSLIST_ACK, MSG_ALIV_ACK, MSG_APSUPDATE_ACK};
    auto send = [&](Dev &d) {
        std::vector<uint8_t> pkt;
        const sockaddr_in *to = &cs;
        if (d.step == 1) pkt = Packet(MSG_HELLO, {});
        else if (d.step == 2) pkt = Packet(MSG_GPSLIST, Request(d.serial, 0));
        else if (d.step == 3) {
            pkt = Packet(MSG_ALIVE, Request(d.serial, 1));
            to = &relay;
        } else pkt = Packet(MSG_APSUPDATE, Update(d.serial, 7));
        sendto(d.fd, pkt.data(), pkt.size(), 0, (const sockaddr *)to, sizeof *to);
        d.sentAt = Clock::now();
    };
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int t = 0; t < kStormThreads; t++) {
        threads.emplace_back([&, t] {
            int sockets = offered > 0 ? kStormSockets : concurrency / kStormThreads;
            std::vector<Dev> devs(sockets);
            std::vector<pollfd> fds(sockets);
            char addr[32];
            snprintf(addr, sizeof addr, "127.0.0.%d", 20 + t);
            for (int i = 0; i < sockets; i++) {
                devs[i].fd = Udp(addr, 0);
                fds[i] = {devs[i].fd, POLLIN, 0};
            }
            uint32_t serial = 0x10000000u * (uint32_t)(t + 1) + (uint32_t)(offered > 0 ? 0x8000000 : 0);
            double perThread = offered / kStormThreads, credit = 0;
            auto last = Clock::now();
            int idleFrom = 0;
            while (Clock::now() < end) {
                auto now = Clock::now();
                credit += perThread * std::chrono::duration<double>(now - last).count();
                last = now;
                /* Starts: offered ones on idle devices, or every idle one. */
                for (int i = 0; i < sockets && (offered <= 0 || credit >= 1); i++) {
                    Dev &d = devs[(idleFrom + i) % sockets];
                    if (d.step != 0) continue;
                    d.step = 1;
                    d.tries = 1;
                    d.serial = ++serial;
                    send(d);
                    started++;
                    if (offered > 0) credit -= 1;
                    idleFrom = (idleFrom + i + 1) % sockets;
                }
                if (offered > 0 && credit >= 1) {
                    refused += (uint64_t)credit;
                    credit -= (double)(uint64_t)credit;
                }
                if (poll(fds.data(), (nfds_t)sockets, 1) > 0) {
                    for (int i = 0; i < sockets; i++) {
                        if (!(fds[i].revents & POLLIN)) continue;
                        Dev &d = devs[i];
                        uint8_t buf[2048];
                        ssize_t n;
                        while ((n = recv(d.fd, buf, sizeof buf, 0)) > 0) {
                            uint8_t type;
                            uint8_t body[QLX_PAYLOAD_MAX];
                            uint16_t len = sizeof body;
                            if (__QLX_Proto_PacketRead(buf, (uint16_t)n, g__QLX_PE_Table, (const uint8_t *)kKey, &type,
                                                       body, &len) != 0 ||
                                d.step == 0 || type != kWant[d.step])
                                continue;
                            if (d.step == 4) {
                                completed++;
                                d.step = 0;
                                continue;
                            }
                            d.step++;
                            d.tries = 1;
                            send(d);
                        }
                    }
                }
                now = Clock::now();
                for (Dev &d : devs) {
                    if (d.step == 0 || now - d.sentAt < std::chrono::milliseconds(kStormRetryMs)) continue;
                    if (d.tries >= kStormTries) {
                        abandoned++;
                        d.step = 0;
                        continue;
                    }
                    d.tries++;
                    resent++;
                    resentAt[d.step]++;
                    send(d);
                }
            }
            for (Dev &d : devs) close(d.fd);
        });
    }
    for (std::thread &th : threads) th.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    StormFigures f;
    f.completed = (double)completed / secs;
    f.started = (double)started / secs;
    f.refusedStarts = (double)refused / secs;
    f.resent = (double)resent / secs;
    f.abandoned = (double)abandoned / secs;
    fprintf(stderr, "resent: Hello %llu, GPSList %llu, probe %llu, report %llu\n", (unsigned long long)resentAt[1],
            (unsigned long long)resentAt[2], (unsigned long long)resentAt[3], (unsigned long long)resentAt[4]);
    return f;
}

void StormRow(const char *what, const StormFigures &f, double capacity)
{
    printf("| %-44s | %9.0f | %6.2f | %9.0f | %9.0f | %9.0f | %9.0f |\n", what, f.completed,
           capacity > 0 ? f.completed / capacity : 0.0, f.started, f.refusedStarts, f.resent, f.abandoned);
}

/* Registrations completed a second by qlx-server (memory store, one
   worker): offered at rates that double until fewer than nine in ten
   complete (the most completed is its capacity), then offered at twice its
   capacity, with the starts shed while its queue is deep and without
   (QLX_SERVER_NO_SHED). */
void Registrations(const char *server, std::string *why)
{
    const double seconds = 5;
    printf("\nRegistrations (Hello, GPSList, probe, report; a step resent after %d ms, given up after %d tries), "
           "per second; ratio to the capacity row:\n\n",
           kStormRetryMs, kStormTries);
    printf("| %-44s | %9s | %6s | %9s | %9s | %9s | %9s |\n|---|---:|---:|---:|---:|---:|---:|\n", "run", "completed",
           "ratio", "started", "no device", "resent", "given up");
    auto run = [&](double offered, bool shed, StormFigures *f) {
        if (!shed) setenv("QLX_SERVER_NO_SHED", "1", 1);
        Child srv;
        bool up = StartServer(&srv, server, "memory", 1, why);
        unsetenv("QLX_SERVER_NO_SHED");
        if (!up) {
            printf("qlx-server did not start: %s\n", why->c_str());
            return false;
        }
        *f = Storm(offered, 0, seconds);
        srv.Stop();
        return true;
    };
    std::vector<std::pair<double, StormFigures>> ramp;
    StormFigures best;
    for (double offered = 8000; offered <= 512000; offered *= 2) {
        StormFigures f;
        if (!run(offered, true, &f)) return;
        ramp.push_back({offered, f});
        if (f.completed > best.completed) best = f;
        if (f.completed < 0.9 * offered) break;
    }
    for (const auto &r : ramp) {
        char what[64];
        snprintf(what, sizeof what, "offered %.0f a second", r.first);
        StormRow(what, r.second, best.completed);
    }
    StormRow("capacity: the most completed above", best, best.completed);
    for (int shed = 1; shed >= 0; shed--) {
        StormFigures f;
        if (!run(2 * best.completed, shed != 0, &f)) return;
        StormRow(shed ? "offered 2x capacity, starts shed" : "offered 2x capacity, nothing shed", f, best.completed);
    }
}

/* --- budgets and tables, with the default limits --- */

/* qlx-server with its default limits: what operators run. */
bool StartDefault(Child *srv, const char *server, std::string *why)
{
    if (!srv->Start(
            {server, "--key", kKey, "--server", "127.0.0.1", "--relay", "7@127.0.0.2:40007", "--log-level", "quiet"})) {
        *why = "cannot start qlx-server";
        return false;
    }
    int probe = Udp("127.0.0.6", 0);
    bool up = Exchange(probe, Sin("127.0.0.1", QLX_SERVER_PORT), Packet(MSG_HELLO, {}), MSG_HELLO_ACK, nullptr);
    close(probe);
    if (!up) *why = "qlx-server did not answer: " + srv->Log();
    return up;
}

/* Sends pkt from each of fds (in turns of 64) and waits for an answer of
   type on each, asking again those without one, three rounds at most: how
   many got one; their payloads in *got. */
int AskAll(const std::vector<int> &fds, const sockaddr_in &to, const std::function<std::vector<uint8_t>(int)> &make,
           uint8_t type, std::vector<std::vector<uint8_t>> *got)
{
    got->assign(fds.size(), {});
    int have = 0;
    for (int round = 0; round < 3 && have < (int)fds.size(); round++) {
        for (size_t i = 0; i < fds.size(); i++) {
            if (!(*got)[i].empty()) continue;
            std::vector<uint8_t> pkt = make((int)i);
            sendto(fds[i], pkt.data(), pkt.size(), 0, (const sockaddr *)&to, sizeof to);
            if (i % 64 == 63) usleep(2000);
        }
        auto until = Clock::now() + std::chrono::seconds(2);
        while (have < (int)fds.size() && Clock::now() < until) {
            std::vector<pollfd> p;
            for (int fd : fds) p.push_back(pollfd{fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 100) <= 0) continue;
            for (size_t i = 0; i < fds.size(); i++) {
                if ((p[i].revents & POLLIN) == 0) continue;
                uint8_t buf[2048], body[QLX_PAYLOAD_MAX];
                ssize_t n;
                while ((n = recv(fds[i], buf, sizeof buf, 0)) > 0) {
                    uint8_t t;
                    uint16_t len = sizeof body;
                    if (__QLX_Proto_PacketRead(buf, (uint16_t)n, g__QLX_PE_Table, (const uint8_t *)kKey, &t, body,
                                               &len) != 0 ||
                        t != type || !(*got)[i].empty())
                        continue;
                    (*got)[i].assign(body, body + len);
                    (*got)[i].push_back(0);
                    have++;
                }
            }
        }
    }
    return have;
}

std::vector<int> Sockets(const char *addr, int n)
{
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
        int fd = Udp(addr, 0);
        if (fd >= 0) fds.push_back(fd);
    }
    return fds;
}

void CloseAll(const std::vector<int> &fds)
{
    for (int fd : fds) close(fd);
}

/* A fresh client at a new socket gets serial's relay list naming relay 7;
   a fresh device at another registers as serial (probe, report, and a
   keep-alive answered as a registered device's). Seconds each took, or -1
   when it did not within 10 s. */
double ClientGetsRelays(const char *addr, uint32_t serial)
{
    int fd = Udp(addr, 0);
    auto t0 = Clock::now();
    double took = -1;
    while (took < 0 && Clock::now() - t0 < std::chrono::seconds(10)) {
        std::vector<uint8_t> ack;
        if (Exchange(fd, Sin("127.0.0.1", QLX_SERVER_PORT), Packet(MSG_APSLIST, Request(serial, 0)), MSG_APSLIST_ACK,
                     &ack) &&
            ack.size() >= AACK_ENTRIES + SERVER_ENTRY_SIZE && get32be(ack.data() + AACK_ENTRIES + SE_ID) == 7 &&
            (get32be(ack.data() + AACK_UCID) | get32be(ack.data() + AACK_UCID + 4)) != 0)
            took = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    close(fd);
    return took;
}
double DeviceRegisters(const char *addr, uint32_t serial)
{
    int fd = Udp(addr, 0);
    auto t0 = Clock::now();
    double took = -1;
    while (took < 0 && Clock::now() - t0 < std::chrono::seconds(10)) {
        std::vector<uint8_t> ack;
        if (Exchange(fd, Sin("127.0.0.2", 40007), Packet(MSG_ALIVE, Request(serial, 1)), MSG_ALIV_ACK, nullptr) &&
            Exchange(fd, Sin("127.0.0.1", QLX_SERVER_PORT), Packet(MSG_APSUPDATE, Update(serial, 7)), MSG_APSUPDATE_ACK,
                     &ack) &&
            ack.size() > UACK_RESULT && ack[UACK_RESULT] == 0 &&
            Exchange(fd, Sin("127.0.0.2", 40007), Packet(MSG_ALIVE, Request(serial, 0)), MSG_ALIV_ACK, nullptr))
            took = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    close(fd);
    return took;
}

/* Forged datagrams from random sources (127.64.0.0/10, any port), sent
   with a raw socket at `rate` a second for `seconds` to dest. What was sent. */
uint64_t Flood(const sockaddr_in &dest, const std::function<std::vector<uint8_t>(uint32_t)> &make, int rate,
               double seconds, std::atomic<bool> *stop)
{
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (raw < 0) return 0;
    uint32_t state = 0x9E3779B9u;
    uint64_t sent = 0;
    auto t0 = Clock::now();
    const int kTick = 10; /* ms */
    int perTick = rate * kTick / 1000;
    for (int tick = 0; !stop->load() && tick < (int)(seconds * 1000 / kTick); tick++) {
        for (int i = 0; i < perTick; i++) {
            state = state * 1664525u + 1013904223u;
            uint32_t src = 0x7F400000u | (state >> 10);
            std::vector<uint8_t> pkt = make((uint32_t)sent);
            uint8_t d[28 + QLX_PACKET_MAX];
            memset(d, 0, 28);
            d[0] = 0x45;
            d[8] = 64;
            d[9] = IPPROTO_UDP;
            put32be(d + 12, src);
            memcpy(d + 16, &dest.sin_addr, 4);
            put16be(d + 20, (uint16_t)(1024 + (state & 0x7FFF)));
            memcpy(d + 22, &dest.sin_port, 2);
            put16be(d + 24, (uint16_t)(8 + pkt.size()));
            memcpy(d + 28, pkt.data(), pkt.size());
            put16be(d + 2, (uint16_t)(28 + pkt.size()));
            if (sendto(raw, d, 28 + pkt.size(), 0, (const sockaddr *)&dest, sizeof dest) > 0) sent++;
        }
        auto next = t0 + std::chrono::milliseconds(kTick * (tick + 1));
        std::this_thread::sleep_until(next);
    }
    close(raw);
    return sent;
}

struct FloodFigures {
    double rate = 0;        /* forged datagrams a second */
    double worstDuring = 0; /* slowest new device or client during it, s */
    double worstAfter = 0;  /* and in the 10 s after it */
    int failed = 0;         /* new devices or clients that got nowhere in 10 s */
    int tried = 0;          /* new device and client pairs */
};

FloodFigures RunFlood(const char *server, const sockaddr_in &dest,
                      const std::function<std::vector<uint8_t>(uint32_t)> &make, double seconds, std::string *why)
{
    FloodFigures f;
    Child srv;
    if (!StartDefault(&srv, server, why)) return f;
    std::atomic<bool> stop{false};
    uint64_t sent = 0;
    auto t0 = Clock::now();
    std::thread flood([&] { sent = Flood(dest, make, gFloodRate, seconds, &stop); });
    uint32_t serial = 700000;
    auto measure = [&](double *worst) {
        char dev[32], cli[32];
        snprintf(dev, sizeof dev, "127.0.5.%u", 1 + serial % 200);
        snprintf(cli, sizeof cli, "127.0.6.%u", 1 + serial % 200);
        double d = DeviceRegisters(dev, serial);
        double c = d < 0 ? -1 : ClientGetsRelays(cli, serial);
        serial++;
        f.tried++;
        if (d < 0 || c < 0) f.failed++;
        *worst = std::max(*worst, std::max(d, c));
    };
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
        measure(&f.worstDuring);
        usleep(500000);
    }
    stop = true;
    flood.join();
    double floodSecs = std::chrono::duration<double>(Clock::now() - t0).count();
    f.rate = floodSecs > 0 ? (double)sent / floodSecs : 0;
    auto t1 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t1).count() < 10) {
        measure(&f.worstAfter);
        usleep(500000);
    }
    return f;
}

void Budgets(const char *server, double floodSeconds, const Measure &yard)
{
    std::string why;
    printf("\nWith the default limits (every figure of one run; the yardstick's rate is above):\n\n");
    printf("| %-58s | %-28s |\n|---|---|\n", "run", "figure");
    {
        /* A thousand fresh clients behind one NAT address. */
        Child srv;
        if (StartDefault(&srv, server, &why)) {
            int dev = Udp("127.0.3.9", 0);
            bool reg = Register(dev, 1);
            std::vector<int> nat = Sockets("127.0.3.1", 1000);
            auto t0 = Clock::now();
            std::vector<std::vector<uint8_t>> hello, lists, acks;
            int h = AskAll(
                nat, Sin("127.0.0.1", QLX_SERVER_PORT), [](int) { return Packet(MSG_HELLO, {}); }, MSG_HELLO_ACK,
                &hello);
            int l = AskAll(
                nat, Sin("127.0.0.1", QLX_SERVER_PORT), [](int) { return Packet(MSG_APSLIST, Request(1, 0)); },
                MSG_APSLIST_ACK, &lists);
            int c = AskAll(
                nat, Sin("127.0.0.2", 40007),
                [&](int i) {
                    const auto &a = lists[i];
                    uint32_t u0 = a.size() > AACK_UCID + 8 ? get32be(a.data() + AACK_UCID) : 0;
                    uint32_t u1 = a.size() > AACK_UCID + 8 ? get32be(a.data() + AACK_UCID + 4) : 0;
                    return Packet(MSG_COMMAND, CmdResp(1, u0, u1, (uint32_t)i + 1, 100));
                },
                MSG_COMMAND_ACKP, &acks);
            int ok = 0;
            for (const auto &a : acks) ok += a.size() > ACK_RESULT && a[ACK_RESULT] == 0;
            double secs = std::chrono::duration<double>(Clock::now() - t0).count();
            char fig[64];
            snprintf(fig, sizeof fig, "%d/%d/%d of %zu in %.2f s%s", h, l, ok, nat.size(), secs,
                     reg ? "" : " (no device)");
            (void)c;
            printf("| %-58s | %-28s |\n", "1000 fresh clients, one address: Hello/APSList/Command ok", fig);
            CloseAll(nat);
            close(dev);
        } else {
            printf("| %-58s | %-28s |\n", "1000 fresh clients, one address", why.c_str());
        }
    }
    {
        /* 64 devices starting at once behind one address. */
        Child srv;
        if (StartDefault(&srv, server, &why)) {
            std::vector<int> nat = Sockets("127.0.3.2", 64);
            auto t0 = Clock::now();
            std::vector<std::vector<uint8_t>> got;
            sockaddr_in cs = Sin("127.0.0.1", QLX_SERVER_PORT), relay = Sin("127.0.0.2", 40007);
            int ok = AskAll(
                nat, cs, [](int) { return Packet(MSG_HELLO, {}); }, MSG_HELLO_ACK, &got);
            ok = std::min(ok, AskAll(
                                  nat, cs, [](int i) { return Packet(MSG_GPSLIST, Request(300 + i, 0)); },
                                  MSG_GPSLIST_ACK, &got));
            ok = std::min(ok, AskAll(
                                  nat, relay, [](int i) { return Packet(MSG_ALIVE, Request(300 + i, 1)); },
                                  MSG_ALIV_ACK, &got));
            AskAll(
                nat, cs, [](int i) { return Packet(MSG_APSUPDATE, Update(300 + i, 7)); }, MSG_APSUPDATE_ACK, &got);
            int taken = 0;
            for (const auto &a : got) taken += a.size() > UACK_RESULT && a[UACK_RESULT] == 0;
            ok = std::min(ok, taken);
            ok = std::min(ok, AskAll(
                                  nat, relay, [](int i) { return Packet(MSG_ALIVE, Request(300 + i, 0)); },
                                  MSG_ALIV_ACK, &got));
            double secs = std::chrono::duration<double>(Clock::now() - t0).count();
            char fig[64];
            snprintf(fig, sizeof fig, "%d of %zu in %.2f s", ok, nat.size(), secs);
            printf("| %-58s | %-28s |\n", "64 devices at once, one address: registered", fig);
            CloseAll(nat);
        }
    }
    struct {
        const char *name;
        sockaddr_in dest;
        std::function<std::vector<uint8_t>(uint32_t)> make;
    } floods[] = {
        {"forged APSList", Sin("127.0.0.1", QLX_SERVER_PORT),
         [](uint32_t) { return Packet(MSG_APSLIST, Request(1, 0)); }},
        {"forged APSUpdate", Sin("127.0.0.1", QLX_SERVER_PORT),
         [](uint32_t i) { return Packet(MSG_APSUPDATE, Update(2000000 + i, 7)); }},
        {"forged probes", Sin("127.0.0.2", 40007),
         [](uint32_t i) { return Packet(MSG_ALIVE, Request(2000000 + i, 1)); }},
        {"forged Hello", Sin("127.0.0.1", QLX_SERVER_PORT), [](uint32_t) { return Packet(MSG_HELLO, {}); }},
    };
    for (const auto &fl : floods) {
        fprintf(stderr, "flood of %s, %.0f s\n", fl.name, floodSeconds);
        FloodFigures f = RunFlood(server, fl.dest, fl.make, floodSeconds, &why);
        char what[96], fig[96];
        snprintf(what, sizeof what, "%s at %.0f/s (%.2f of yardstick), %.0f s", fl.name, f.rate,
                 yard.rate > 0 ? f.rate / yard.rate : 0.0, floodSeconds);
        snprintf(fig, sizeof fig, "new ones worst %.2f s / after %.2f s, %d of %d failed", f.worstDuring, f.worstAfter,
                 f.failed, f.tried);
        printf("| %-58s | %-28s |\n", what, fig);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *server = QLX_SERVER_PATH;
    std::string only; /* "registrations": that block alone */
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--seconds") == 0) gSeconds = atof(argv[i + 1]);
        else if (strcmp(argv[i], "--devices") == 0) gDevices = (uint32_t)strtoul(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--qlx-server") == 0) server = argv[i + 1];
        else if (strcmp(argv[i], "--flood-seconds") == 0) gFloodSeconds = atof(argv[i + 1]);
        else if (strcmp(argv[i], "--flood-rate") == 0) gFloodRate = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    }
    if (gSeconds <= 0 || gSeconds > 60 || gDevices == 0 || gDevices > 5000000 || gFloodSeconds < 0 ||
        gFloodSeconds > 120 || gFloodRate < 100 || gFloodRate > 200000) {
        fprintf(stderr, "usage: tests/netns-run.sh bench_server [--seconds 0..60] [--devices N] [--flood-seconds "
                        "0..120] [--flood-rate 100..200000] [--only registrations] [--qlx-server PATH]\n");
        return 2;
    }
    std::string why;
    if (!InNamespace(&why)) {
        fprintf(stderr, "bench_server: %s; run it as\n  tests/netns-run.sh %s\n", why.c_str(), argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (only == "registrations") {
        Registrations(server, &why);
        return 0;
    }

    printf("Datagrams handled per second (rate), and per second of CPU time of the party under test (per core);\n"
           "each block is measured against a run of the yardstick made just before it.\n\n");
    printf("| %-44s | %9s | %6s | %9s | %6s |\n|---|---:|---:|---:|---:|\n", "run", "rate", "ratio", "per core",
           "ratio");
    Measure yard;
    Yardstick(&yard);
    fprintf(stderr, "qlx-server, memory store\n");
    Rates mem = RunServer(server, "memory", &why);
    if (mem.alive.rate == 0) fprintf(stderr, "memory store: %s\n", why.c_str());
    Rows("memory", mem, yard);

    /* Every datagram a send of its own: what a batch costs when no two of
       its datagrams go to one address with one length. */
    Yardstick(&yard);
    fprintf(stderr, "qlx-server, memory store, no segmented sends\n");
    setenv("QLX_SERVER_NO_SEGMENTS", "1", 1);
    Rates single = RunServer(server, "memory", &why);
    unsetenv("QLX_SERVER_NO_SEGMENTS");
    if (single.alive.rate == 0) fprintf(stderr, "memory store, no segmented sends: %s\n", why.c_str());
    Rows("memory, no segmented sends", single, yard);

    /* Without segmented sends, so that the server and not the load is
       what runs out: what more workers add to it. */
    Yardstick(&yard);
    Measure one;
    for (int workers : {1, 2, 4}) {
        fprintf(stderr, "qlx-server, %d workers\n", workers);
        setenv("QLX_SERVER_NO_SEGMENTS", "1", 1);
        Measure w = RunWorkers(server, workers, &why);
        unsetenv("QLX_SERVER_NO_SEGMENTS");
        if (w.rate == 0) fprintf(stderr, "%d workers: %s\n", workers, why.c_str());
        if (workers == 1) one = w;
        char what[64];
        snprintf(what, sizeof what, "no segments: Command, %d flows, %d worker%s", kFlows, workers,
                 workers > 1 ? "s" : "");
        Row(what, w, yard);
        if (workers > 1 && one.rate > 0)
            printf("| %-44s | %9s | %6.2f | %9s | %6.2f |\n", "  the same, to 1 worker", "", w.rate / one.rate, "",
                   one.perCore > 0 ? w.perCore / one.perCore : 0.0);
    }

    /* A storm of registrations at twice what the server completes. */
    Registrations(server, &why);

    /* Budgets and tables with the default limits: fresh clients and devices
       behind one address, and floods of forged requests (0 s: not run). */
    if (gFloodSeconds > 0) {
        Yardstick(&yard);
        Budgets(server, gFloodSeconds, yard);
        printf("\n");
    }

    std::string redisProg = RedisProgram();
    if (redisProg.empty()) {
        printf("\nRedis store: not measured, redis-server is not installed\n");
        return 0;
    }
    Child redis;
    if (!redis.Start({redisProg, "--bind", "127.0.0.1", "--port", "16399", "--save", "", "--appendonly", "no",
                      "--protected-mode", "no", "--dir", "/tmp"}) ||
        !redis.WaitFor("Ready to accept connections", 10000)) {
        printf("\nRedis store: redis-server did not start\n");
        return 1;
    }
    Yardstick(&yard);
    fprintf(stderr, "qlx-server, redis store\n");
    Rates red = RunServer(server, "redis://127.0.0.1:16399", &why);
    if (red.alive.rate == 0) fprintf(stderr, "redis store: %s\n", why.c_str());
    Rows("redis", red, yard);

    /* The same through a Redis Cluster of three masters, and registrations
       written by the store alone with one master and with three. */
    std::vector<Child> nodes;
    if (!StartCluster(&nodes, 16401, 3, redisProg, &why)) {
        printf("\nRedis Cluster: not measured, %s\n", why.c_str());
    } else {
        const std::string cluster = "redis-cluster://127.0.0.1:16401";
        Yardstick(&yard);
        fprintf(stderr, "qlx-server, redis cluster store\n");
        Rates cl = RunServer(server, cluster, &why);
        if (cl.alive.rate == 0) fprintf(stderr, "redis cluster store: %s\n", why.c_str());
        Rows("redis cluster of 3", cl, yard);
        /* Two rounds, one master and three in turn, since a shared machine
           drifts within seconds; each round's ratio. */
        const int kClients = 24;
        for (int round = 1; round <= 2; round++) {
            Yardstick(&yard);
            fprintf(stderr, "store alone, %d clients, round %d\n", kClients, round);
            Measure one = StoreRegistrations("redis://127.0.0.1:16399", kClients, &why);
            if (one.rate == 0) fprintf(stderr, "store alone, 1 master: %s\n", why.c_str());
            Measure three = StoreRegistrations(cluster, kClients, &why);
            if (three.rate == 0) fprintf(stderr, "store alone, 3 masters: %s\n", why.c_str());
            char what[64];
            snprintf(what, sizeof what, "store, %d clients: registrations, 1 master", kClients);
            Row(what, one, yard);
            snprintf(what, sizeof what, "store, %d clients: registrations, 3 masters", kClients);
            Row(what, three, yard);
            if (one.rate > 0)
                printf("| %-44s | %9s | %6.2f | %9s | %6s |\n", "  3 masters, to 1 master", "", three.rate / one.rate,
                       "", "");
        }
    }
    for (Child &n : nodes) n.Stop();
    for (int i = 0; i < 3; i++)
        unlink(
            ("/tmp/qlx-bench-nodes-" + std::to_string(getpid()) + "-" + std::to_string(16401 + i) + ".conf").c_str());

    fprintf(stderr, "filling redis with %u registrations\n", gDevices);
    auto t0 = Clock::now();
    if (!Fill("127.0.0.1", 16399, gDevices, &why)) {
        printf("\nfill failed: %s\n", why.c_str());
        return 1;
    }
    double fillSecs = std::chrono::duration<double>(Clock::now() - t0).count();
    Child srv;
    srv.Start({server,
               "--key",
               kKey,
               "--server",
               "127.0.0.1",
               "--relay",
               "7@127.0.0.2:40007",
               "--log-level",
               "quiet",
               "--source-rate",
               "0",
               "--amp-rate",
               "0",
               "--amp-total",
               "0",
               "--store",
               "redis://127.0.0.1:16399",
               "--store-prefix",
               "qlx:bench:",
               "--max-grants",
               "100000"});
    double p50 = 0, p99 = 0;
    int probe = Udp("127.0.0.6", 0);
    bool up = Exchange(probe, Sin("127.0.0.1", QLX_SERVER_PORT), Packet(MSG_HELLO, {}), MSG_HELLO_ACK, nullptr);
    close(probe);
    bool named = up && Latency(gDevices, &p50, &p99);
    printf("\n%u registrations in Redis (written in %.1f s); APSList one at a time, 5000 random devices:\n"
           "p50 %.0f us, p99 %.0f us%s\n",
           gDevices, fillSecs, p50, p99, named ? "" : " (NOT every answer named the device's relay)");
    return named ? 0 : 1;
}
