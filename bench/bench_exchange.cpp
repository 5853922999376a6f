/* Exchange benchmark, with its yardsticks measured in the same run.
 *
 * Every library instance is a process of its own, all in the network
 * namespace of tests/netns-run.sh. The runs, in this order:
 *   - yardsticks, while no library instance exists yet: a plain UDP round
 *     trip on loopback to an echo in a second process and, when libcoap was
 *     found at build time, a confirmable CoAP POST answered (piggybacked)
 *     by a libcoap server in a second process; both sides pinned to two
 *     cores (and the UDP one once more on one core);
 *   - 1, 2, 4 and 8 pairs on the local-network path: threads of this (the
 *     client) process, each doing sequential exchanges (SendTo, Recv,
 *     SendBack, RecvFrom) of 100 bytes with a device process of its own, on
 *     a device handle that stays open;
 *   - 4 client processes (each its own library instance) to one device,
 *     once answering the commands in turn on its Recv thread, once
 *     answering each on a thread of a small pool while the Recv thread goes
 *     straight back to Recv (responses to different clients may run side
 *     by side);
 *   - the same exchange through two relays of qlx-server (SendTo option 1:
 *     relays only), with a device that registered with the server first;
 *   - the UDP round trip once more, after every library instance ended, to
 *     show how far the machine drifted during the run.
 * Every command carries a sequence number (identical bytes under a new
 * index within 60 s are acknowledged but not delivered). A client counts the
 * "device not receiving" (-23) answers of its SendTo; each device counts its
 * "client not receiving" (-24) answers of SendBack in memory shared with
 * this process, which reads them before and after every run.
 *
 * Output: one markdown table on stdout (progress on stderr), every figure
 * also as a ratio to the run of one pair, since this machine is shared and
 * absolute times drift.
 *
 *   tests/netns-run.sh build-bench/bench/bench_exchange [--quick]
 *       [--exchanges N] [--qlx-server PATH]
 *
 * It refuses to run outside that namespace (the library broadcasts its
 * search on every interface). Every loop is bounded in count and time;
 * every child is ended by its process id, and only while it is still ours.
 */
#include "QLX_API_ZEPA64.h"
#include "frame/frame_internal.h"
#include "netns_guard.h"
#include "qlx_tool.h"

#ifdef QLX_HAVE_COAP
#include <coap3/coap.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef QLX_SERVER_PATH
#define QLX_SERVER_PATH "qlx-server"
#endif

namespace {

const char *kKey = "BenchKey16Chars!";
/* The configured servers: qlx-server plays them for the relay run only;
   before it starts, nobody answers there. */
const char *kServers = "127.0.0.1,127.0.0.2,127.0.0.3,";
std::string gInit;

/* Device processes: 0..7 for the pairs, 8 for the four client processes,
   9 registered for the relay run. */
const int kPairDevices = 8;
const int kSharedDevice = 8;
const int kRelayDevice = 9;
const int kDevices = 10;
const int kManyClients = 4;
const int kMaxPerClient = 20000;

/* Fixed ports, each instance its own (inside the namespace nothing else
   uses them). */
const uint16_t kDevicePort0 = 20000;
const uint16_t kManyClientPort0 = 21000;
const uint16_t kPairClientPort = 22000;
const uint16_t kRelayClientPort = 22001;
const uint16_t kCoapPort = 5683;

const int kPayload = 100;
const int kSendToLimitMs = 5000;   /* a client retries -23 within this */
const int kSendBackLimitMs = 5000; /* a device retries -24 within this */
const int kSendBackCallMs = 3000;  /* each SendBack call, as qlx-device */
const int kRecvFromMs = 3000;
const double kSlowMs = 100;           /* an exchange this slow is told of */
const double kChildLifetimeSec = 600; /* no child outlives this, whatever happens */

using Clock = std::chrono::steady_clock;

/* Seconds on the monotonic clock, comparable between processes. */
double Now()
{
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}
void SleepMs(double ms)
{
    std::this_thread::sleep_for(std::chrono::microseconds((long)(ms * 1000)));
}

/* In the form qlx-server logs it (a serial of six digits), so that its log
   can be searched for the device. */
std::string DeviceDID(int i)
{
    char did[32];
    snprintf(did, sizeof did, "BENCH-%06d-DEV", 100 + i);
    return did;
}

/* ---- memory shared with the children (mapped before the forks) ---- */

struct DeviceSlot {
    std::atomic<int32_t> initRc{1}; /* 1: not yet */
    std::atomic<int> stop{0};
    std::atomic<uint64_t> commands{0};
    std::atomic<uint64_t> answered{0};
    std::atomic<uint64_t> notReceiving{0}; /* SendBack -24, each one retried */
    std::atomic<uint64_t> sendBackFailed{0};
    std::atomic<int32_t> lastSendBackFailure{0};
    std::atomic<uint64_t> recvErrors{0};
    std::atomic<int32_t> lastRecvError{0};
    /* Responses refused (-24) for longer than kSlowMs, and the longest. */
    std::atomic<uint64_t> longRefusals{0};
    std::atomic<uint64_t> longestRefusalUs{0};
    std::atomic<uint64_t> longestRefusalTries{0};
    /* Answer each command on a thread of the pool rather than in turn. */
    std::atomic<int> sideBySide{0};
};

struct ClientSlot {
    std::atomic<int32_t> initRc{1};
    std::atomic<int32_t> warmRc{1};
    /* Written before the child reports 'd'. */
    uint32_t count;
    uint32_t failures;
    int32_t lastFailure;
    uint64_t retries23;
    double start, end;
    double ms[kMaxPerClient];
};

struct Shared {
    std::atomic<int> coapStop{0};
    DeviceSlot dev[kDevices];
    ClientSlot cli[kManyClients];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "counters shared between processes must be lock-free");

Shared *gShared;
pid_t gParent;
double gRunStart;

/* ---- children and their channels ---- */

/* A child and this process's end of the stream socket pair that carries
   one-byte signals both ways. */
struct Child {
    pid_t pid = 0;
    int fd = -1;
};
std::vector<int> gChannelFds; /* this process's ends, closed in every later child */

bool Spawn(Child *c, const std::function<void(int)> &body)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        /* The child ends with the benchmark, even when that is killed. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != gParent) _exit(1);
        for (int fd : gChannelFds) close(fd);
        close(sv[0]);
        body(sv[1]);
        _exit(0);
    }
    close(sv[1]);
    if (pid < 0) {
        close(sv[0]);
        return false;
    }
    c->pid = pid;
    c->fd = sv[0];
    gChannelFds.push_back(sv[0]);
    return true;
}

void Tell(int fd, char b)
{
    if (fd >= 0) (void)send(fd, &b, 1, MSG_NOSIGNAL);
}

/* The next byte from the other side before untilSec, or 0 (time up, or the
   other side gone). */
char Hear(int fd, double untilSec)
{
    while (fd >= 0) {
        double left = untilSec - Now();
        if (left <= 0) return 0;
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, (int)std::min(left * 1000 + 1, 1000.0));
        if (r < 0 && errno != EINTR) return 0;
        if (r == 1) {
            char b = 0;
            return recv(fd, &b, 1, 0) == 1 ? b : 0;
        }
    }
    return 0;
}

/* Waits (bounded) for a child of ours, sends it sig after the bound and
   SIGKILL two seconds later. The pid is cleared once reaped: no signal ever
   goes to a number that may have been given to another process. */
bool Reaped(pid_t pid)
{
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}
void Reap(pid_t &pid, int ms, int sig = SIGKILL)
{
    if (pid <= 0) return;
    for (int i = 0; i <= ms && !Reaped(pid); i++) SleepMs(1);
    if (waitpid(pid, nullptr, WNOHANG) == 0) { /* still running, still ours */
        kill(pid, sig);
        for (int i = 0; i <= 2000 && sig != SIGKILL && !Reaped(pid); i++) SleepMs(1);
        if (waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid = 0;
}
void End(Child &c, int ms)
{
    Reap(c.pid, ms);
    if (c.fd >= 0) {
        gChannelFds.erase(std::remove(gChannelFds.begin(), gChannelFds.end(), c.fd), gChannelFds.end());
        close(c.fd);
        c.fd = -1;
    }
}

/* ---- pinning of the yardsticks ---- */

/* The processors this process may use, in order. */
std::vector<int> AllowedCores()
{
    std::vector<int> cores;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set)) cores.push_back(c);
    return cores;
}
/* Pins the calling thread to one core; the previous mask in *old. */
void PinTo(int core, cpu_set_t *old)
{
    if (old) sched_getaffinity(0, sizeof *old, old);
    if (core < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    sched_setaffinity(0, sizeof one, &one);
}
void Unpin(const cpu_set_t &old)
{
    sched_setaffinity(0, sizeof old, &old);
}

/* ---- one exchange, the client side ---- */

struct Tally {
    std::vector<double> ms;
    uint32_t failures = 0;
    int32_t lastFailure = 0;
    uint64_t retries23 = 0;
    double start = 0, end = 0;
};

/* One exchange of a 100-byte command that names its run, thread and
   sequence number; true when the echo came back intact. */
bool Exchange(const std::string &did, uint32_t option, const char *tag, long seq, Tally *t)
{
    uint8_t cmd[kPayload];
    uint8_t resp[1280];
    memset(cmd, '.', sizeof cmd);
    int n = snprintf((char *)cmd, sizeof cmd, "%s seq %ld", tag, seq);
    if (n > 0 && n < (int)sizeof cmd) cmd[n] = '.';
    auto t0 = Clock::now();
    auto until = t0 + std::chrono::milliseconds(kSendToLimitMs);
    int32_t handle;
    /* A device still busy with the last command: tried again after the
       tools' pauses, as an application would. */
    for (unsigned retry = 1;; retry++) {
        handle = QLX_ZEPA_SendTo(did.c_str(), cmd, sizeof cmd, option);
        if (handle != QLX_ERR_DEVICE_NOT_RECEIVING || Clock::now() >= until) break;
        t->retries23++;
        tool_sleep_ms(tool_retry_pause_ms(retry, tool_random()));
    }
    if (handle < 0) {
        t->failures++;
        t->lastFailure = handle;
        return false;
    }
    uint16_t size = sizeof resp;
    int32_t rc = QLX_ZEPA_RecvFrom(handle, resp, &size, kRecvFromMs);
    if (rc != QLX_OK || size != sizeof cmd || memcmp(resp, cmd, sizeof cmd) != 0) {
        t->failures++;
        t->lastFailure = rc != QLX_OK ? rc : 1; /* 1: wrong bytes */
        return false;
    }
    t->ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return true;
}

/* count exchanges with one device, or fewer when the time is up. */
void ExchangeLoop(const std::string &did, uint32_t option, const std::string &tag, int count, double budgetSec,
                  Tally *t)
{
    t->ms.reserve((size_t)count);
    t->start = Now();
    double deadline = t->start + budgetSec;
    for (int n = 0; n < count && Now() < deadline; n++) Exchange(did, option, tag.c_str(), n, t);
    t->end = Now();
}

/* A first exchange (the local-network search, or the relay list), tried a
   few times within limitSec; its result. */
int32_t WarmUp(const std::string &did, uint32_t option, const std::string &tag, int tries, double limitSec)
{
    double deadline = Now() + limitSec;
    Tally t;
    for (int k = 0; k < tries && Now() < deadline; k++) {
        if (Exchange(did, option, tag.c_str(), -1 - k, &t)) return QLX_OK;
        SleepMs(100);
    }
    return t.lastFailure ? t.lastFailure : QLX_ERR_TIMEOUT;
}

/* ---- the children's lives ---- */

/* Echoes one command to its client. A response that reaches the client
   before its RecvFrom waits is refused (-24): sent again within the
   device's own limit, and counted. */
void AnswerCommand(DeviceSlot &d, int32_t client, const uint8_t *buf, uint16_t size)
{
    double first = Now(), until = first + kSendBackLimitMs / 1000.0;
    uint64_t tries = 0;
    int32_t rc;
    for (;;) {
        rc = QLX_ZEPA_SendBack(client, buf, size, kSendBackCallMs);
        if (rc != QLX_ERR_CLIENT_NOT_RECEIVING || Now() >= until || d.stop.load()) break;
        d.notReceiving++;
        tries++;
        tool_sleep_ms(tool_retry_pause_ms((unsigned)tries, tool_random()));
    }
    double refusedUs = (Now() - first) * 1e6;
    if (tries > 0 && refusedUs > kSlowMs * 1000) {
        d.longRefusals++;
        if ((uint64_t)refusedUs > d.longestRefusalUs.load()) {
            d.longestRefusalUs.store((uint64_t)refusedUs);
            d.longestRefusalTries.store(tries);
        }
    }
    if (rc == QLX_OK) {
        d.answered++;
    } else {
        d.sendBackFailed++;
        d.lastSendBackFailure.store(rc);
    }
}

/* The answering threads of a device that answers side by side: the Recv
   thread queues each command and goes back to Recv. A client's next
   command can reach Recv before the SendBack of its last response has
   returned, under the same handle; so all of one handle's commands go to
   the same thread, in order, and the handles stay open. */
struct AnswerPool {
    struct Job {
        int32_t client;
        uint16_t size;
        uint8_t buf[1280];
    };
    struct Lane {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<Job> jobs;
        bool ending = false;
        std::thread thread;
    };
    Lane lanes[kManyClients];
    bool started = false;

    void Start(DeviceSlot &d)
    {
        for (Lane &l : lanes)
            l.thread = std::thread([&l, &d] {
                for (;;) {
                    Job j;
                    {
                        std::unique_lock<std::mutex> lk(l.mu);
                        l.cv.wait(lk, [&l] { return l.ending || !l.jobs.empty(); });
                        if (l.jobs.empty()) return;
                        j = l.jobs.front();
                        l.jobs.pop_front();
                    }
                    AnswerCommand(d, j.client, j.buf, j.size);
                }
            });
        started = true;
    }
    void Queue(int32_t client, const uint8_t *buf, uint16_t size)
    {
        Lane &l = lanes[client % kManyClients];
        Job j;
        j.client = client;
        j.size = size;
        memcpy(j.buf, buf, size);
        {
            std::lock_guard<std::mutex> g(l.mu);
            l.jobs.push_back(j);
        }
        l.cv.notify_one();
    }
    void End()
    {
        if (!started) return;
        for (Lane &l : lanes) {
            {
                std::lock_guard<std::mutex> g(l.mu);
                l.ending = true;
            }
            l.cv.notify_all();
        }
        for (Lane &l : lanes) l.thread.join();
    }
};

/* A device: echoes every command, in turn and closing the client's handle
   after each, as qlx-device does, or (when its slot says so) on the threads
   of a pool, one per client of the many-to-one run. The relay device starts
   only when told ('g'), once qlx-server runs. */
void DeviceLife(int i, int fd)
{
    DeviceSlot &d = gShared->dev[i];
    double deadline = Now() + kChildLifetimeSec;
    if (i == kRelayDevice && Hear(fd, deadline) != 'g') return;
    std::string did = DeviceDID(i);
    int32_t rc = QLX_ZEPA_Initialize(gInit.c_str(), kDevicePort0 + (uint16_t)i, did.c_str(), kKey);
    d.initRc.store(rc);
    if (rc != QLX_OK) return;
    AnswerPool pool;
    if (i == kSharedDevice) pool.Start(d);
    while (!d.stop.load() && Now() < deadline) {
        uint8_t buf[1280];
        uint16_t size = sizeof buf;
        int32_t client = QLX_ZEPA_Recv(buf, &size, 200, 0);
        if (client < 0) {
            if (client != QLX_ERR_TIMEOUT) {
                d.recvErrors++;
                d.lastRecvError.store(client);
                SleepMs(1);
            }
            continue;
        }
        d.commands++;
        if (d.sideBySide.load()) {
            pool.Queue(client, buf, size);
        } else {
            AnswerCommand(d, client, buf, size);
            QLX_ZEPA_CloseHandle(client);
        }
    }
    pool.End();
    QLX_ZEPA_DeInitialize();
}

/* One of the client processes of the many-to-one runs: '1' initialise and
   find the device, answer 'r'; each '2' measure, answer 'd'; '3' (or
   silence) end. */
void ManyClientLife(int k, int fd, int count, double budgetSec)
{
    ClientSlot &c = gShared->cli[k];
    double deadline = Now() + kChildLifetimeSec;
    if (Hear(fd, deadline) != '1') return;
    int32_t rc = QLX_ZEPA_Initialize(gInit.c_str(), kManyClientPort0 + (uint16_t)k, nullptr, kKey);
    c.initRc.store(rc);
    std::string did = DeviceDID(kSharedDevice);
    std::string tag = "many c" + std::to_string(k);
    if (rc == QLX_OK) c.warmRc.store(WarmUp(did, 2, tag, 5, 10));
    Tell(fd, 'r');
    while (rc == QLX_OK && Hear(fd, deadline) == '2') {
        Tally t;
        ExchangeLoop(did, 2, tag, std::min(count, kMaxPerClient), budgetSec, &t);
        c.count = (uint32_t)std::min(t.ms.size(), (size_t)kMaxPerClient);
        std::copy(t.ms.begin(), t.ms.begin() + c.count, c.ms);
        c.failures = t.failures;
        c.lastFailure = t.lastFailure;
        c.retries23 = t.retries23;
        c.start = t.start;
        c.end = t.end;
        Tell(fd, 'd');
    }
    if (rc == QLX_OK) QLX_ZEPA_DeInitialize();
}

#ifdef QLX_HAVE_COAP
/* CoAP server: POST /echo answers 2.04 with the request's payload,
   piggybacked on the acknowledgement of the confirmable request. */
void CoapEcho(coap_resource_t *, coap_session_t *, const coap_pdu_t *request, const coap_string_t *,
              coap_pdu_t *response)
{
    size_t len = 0;
    const uint8_t *data = nullptr;
    coap_pdu_set_code(response, COAP_RESPONSE_CODE_CHANGED);
    if (coap_get_data(request, &len, &data) && len > 0) coap_add_data(response, len, data);
}

void CoapAddress(coap_address_t *a)
{
    coap_address_init(a);
    a->addr.sin.sin_family = AF_INET;
    a->addr.sin.sin_port = htons(kCoapPort);
    a->addr.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->size = sizeof(struct sockaddr_in);
}

/* Answers 'r' once it listens ('f' if it cannot), serves until told. */
void CoapServerLife(int fd, int core)
{
    PinTo(core, nullptr);
    coap_startup();
    coap_set_log_level(LOG_ERR);
    coap_context_t *ctx = coap_new_context(nullptr);
    coap_address_t addr;
    CoapAddress(&addr);
    coap_endpoint_t *ep = ctx ? coap_new_endpoint(ctx, &addr, COAP_PROTO_UDP) : nullptr;
    if (!ep) {
        Tell(fd, 'f');
        return;
    }
    coap_resource_t *r = coap_resource_init(coap_make_str_const("echo"), 0);
    coap_register_request_handler(r, COAP_REQUEST_POST, CoapEcho);
    coap_add_resource(ctx, r);
    Tell(fd, 'r');
    double deadline = Now() + kChildLifetimeSec;
    while (!gShared->coapStop.load() && Now() < deadline) coap_io_process(ctx, 100);
    coap_free_context(ctx);
    coap_cleanup();
}
#endif

/* ---- results ---- */

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Row {
    std::string name;
    bool ran = false;
    std::string why;      /* when it did not run */
    bool retries = false; /* has -23/-24 columns */
    size_t n = 0;
    uint32_t failures = 0;
    double rate = 0, p50 = 0, p99 = 0, max = 0;
    double r23 = 0, r24 = 0;
};

std::vector<std::string> gNotes;
void Note(const std::string &s)
{
    gNotes.push_back(s);
    fprintf(stderr, "[bench] note: %s\n", s.c_str());
}
void Progress(const std::string &s)
{
    fprintf(stderr, "[bench] %6.2f s  %s\n", Now() - gRunStart, s.c_str());
}

std::string Fmt(const char *fmt, double v)
{
    char b[64];
    snprintf(b, sizeof b, fmt, v);
    return b;
}

Row MakeRow(const std::string &name, const std::vector<double> &ms, uint32_t failures, double seconds)
{
    Row r;
    r.name = name;
    r.ran = true;
    r.n = ms.size();
    r.failures = failures;
    r.rate = seconds > 0 ? (double)ms.size() / seconds : 0;
    r.p50 = Percentile(ms, 0.50);
    r.p99 = Percentile(ms, 0.99);
    r.max = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
    size_t slow = (size_t)std::count_if(ms.begin(), ms.end(), [](double v) { return v > kSlowMs; });
    if (slow) {
        double sum = 0;
        for (double v : ms) sum += v > kSlowMs ? v : 0;
        Note(name + ": " + std::to_string(slow) + " of " + std::to_string(ms.size()) + " exchanges took over " +
             Fmt("%.0f", kSlowMs) + " ms (" + Fmt("%.0f", sum) + " ms of the run's " + Fmt("%.0f", seconds * 1000) +
             " ms; the longest " + Fmt("%.0f", r.max) + " ms)");
    }
    return r;
}

Row NotRun(const std::string &name, const std::string &why)
{
    Row r;
    r.name = name;
    r.why = why;
    return r;
}

/* ---- device counters around a run ---- */

struct DevCounts {
    uint64_t notReceiving = 0, sendBackFailed = 0, recvErrors = 0, longRefusals = 0;
};
DevCounts ReadDevices(int first, int n)
{
    DevCounts c;
    for (int i = first; i < first + n; i++) {
        c.notReceiving += gShared->dev[i].notReceiving.load();
        c.sendBackFailed += gShared->dev[i].sendBackFailed.load();
        c.recvErrors += gShared->dev[i].recvErrors.load();
        c.longRefusals += gShared->dev[i].longRefusals.load();
    }
    return c;
}
void DeviceNotes(const std::string &run, int first, int n, const DevCounts &before, const DevCounts &after)
{
    if (after.sendBackFailed > before.sendBackFailed) {
        int32_t last = 0;
        for (int i = first; i < first + n; i++)
            if (gShared->dev[i].lastSendBackFailure.load()) last = gShared->dev[i].lastSendBackFailure.load();
        Note(run + ": " + std::to_string(after.sendBackFailed - before.sendBackFailed) +
             " responses of the devices given up (SendBack's last result " + std::to_string(last) + ", after " +
             std::to_string(kSendBackLimitMs) + " ms of retries)");
    }
    if (after.longRefusals > before.longRefusals) {
        uint64_t us = 0, tries = 0;
        for (int i = first; i < first + n; i++) {
            if (gShared->dev[i].longestRefusalUs.load() > us) {
                us = gShared->dev[i].longestRefusalUs.load();
                tries = gShared->dev[i].longestRefusalTries.load();
            }
        }
        Note(run + ": " + std::to_string(after.longRefusals - before.longRefusals) +
             " responses refused (-24) for over " + Fmt("%.0f", kSlowMs) + " ms on the devices (the longest " +
             Fmt("%.0f", (double)us / 1000) + " ms, " + std::to_string(tries) + " refusals)");
    }
    if (after.recvErrors > before.recvErrors)
        Note(run + ": " + std::to_string(after.recvErrors - before.recvErrors) + " Recv errors on the devices");
}
void FailureNote(const std::string &run, uint32_t failures, int32_t last)
{
    if (failures)
        Note(run + ": " + std::to_string(failures) + " exchanges failed (last result " + std::to_string(last) + ")");
}
/* The -23 and -24 columns of an exchange run. */
void Retries(Row *r, uint64_t r23, const DevCounts &before, const DevCounts &after, uint32_t failures)
{
    r->retries = true;
    double ex = (double)std::max<size_t>(1, r->n + failures);
    r->r23 = (double)r23 / ex;
    r->r24 = (double)(after.notReceiving - before.notReceiving) / ex;
}

/* ---- the runs ---- */

/* The UDP echo: a child pinned to its core, bound to 127.0.0.1:port,
   answering 'r' once it listens; it ends when its channel speaks or
   closes. */
void UdpEchoLife(int fd, int core, uint16_t port)
{
    PinTo(core, nullptr);
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (u < 0 || bind(u, (sockaddr *)&sa, sizeof sa) != 0) {
        Tell(fd, 'f');
        return;
    }
    Tell(fd, 'r');
    double deadline = Now() + kChildLifetimeSec;
    uint8_t buf[2048];
    while (Now() < deadline) {
        pollfd p[2] = {{u, POLLIN, 0}, {fd, POLLIN, 0}};
        if (poll(p, 2, 1000) < 0 && errno != EINTR) break;
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_in from;
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(u, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
        if (n > 0) sendto(u, buf, (size_t)n, 0, (sockaddr *)&from, fl);
    }
    close(u);
}

const uint16_t kUdpEchoPort = 5690;

/* Sequential round trips of 100 bytes to the echo process, this thread on
   clientCore, the echo on echoCore. */
Row UdpRoundTrip(const std::string &name, int count, double budgetSec, int clientCore, int echoCore)
{
    Child echo;
    if (!Spawn(&echo, [echoCore](int fd) { UdpEchoLife(fd, echoCore, kUdpEchoPort); }))
        return NotRun(name, "fork failed");
    if (Hear(echo.fd, Now() + 5) != 'r') {
        End(echo, 1000);
        return NotRun(name, "the echo process did not start");
    }
    int a = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in sb = sa;
    sb.sin_port = htons(kUdpEchoPort);
    if (a < 0 || bind(a, (sockaddr *)&sa, sizeof sa) != 0 || connect(a, (sockaddr *)&sb, sizeof sb) != 0) {
        if (a >= 0) close(a);
        End(echo, 1000);
        return NotRun(name, "cannot open a loopback socket");
    }
    timeval ta = {1, 0};
    setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &ta, sizeof ta);
    cpu_set_t old;
    PinTo(clientCore, &old);
    std::vector<double> ms;
    ms.reserve((size_t)count);
    uint32_t failures = 0;
    double t0 = Now(), deadline = t0 + budgetSec;
    for (int i = 0; i < count && Now() < deadline; i++) {
        uint8_t out[kPayload], in[2048];
        memset(out, '.', sizeof out);
        memcpy(out, &i, sizeof i);
        auto s = Clock::now();
        if (send(a, out, sizeof out, 0) != (ssize_t)sizeof out) {
            failures++;
            continue;
        }
        ssize_t n = recv(a, in, sizeof in, 0);
        if (n != (ssize_t)sizeof out || memcmp(in, out, sizeof out) != 0) {
            failures++;
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    double seconds = Now() - t0;
    Unpin(old);
    close(a);
    Tell(echo.fd, 'e');
    End(echo, 3000);
    FailureNote(name, failures, 0);
    return MakeRow(name, ms, failures, seconds);
}

#ifdef QLX_HAVE_COAP
int gCoapState; /* 0 waiting, 1 answer with the right bytes, -1 failed */
const uint8_t *gCoapExpect;

coap_response_t OnCoapResponse(coap_session_t *, const coap_pdu_t *, const coap_pdu_t *received, const coap_mid_t)
{
    size_t len = 0;
    const uint8_t *data = nullptr;
    bool ok = coap_pdu_get_code(received) == COAP_RESPONSE_CODE_CHANGED && coap_get_data(received, &len, &data) &&
              len == (size_t)kPayload && memcmp(data, gCoapExpect, len) == 0;
    gCoapState = ok ? 1 : -1;
    return COAP_RESPONSE_OK;
}
void OnCoapNack(coap_session_t *, const coap_pdu_t *, const coap_nack_reason_t, const coap_mid_t)
{
    gCoapState = -1;
}

Row CoapRoundTrip(const std::string &name, const Child &server, int count, double budgetSec, int clientCore)
{
    char ready = Hear(server.fd, Now() + 5);
    if (ready != 'r') return NotRun(name, "the libcoap server did not start");
    cpu_set_t old;
    PinTo(clientCore, &old);
    coap_startup();
    coap_set_log_level(LOG_ERR);
    coap_context_t *ctx = coap_new_context(nullptr);
    coap_address_t dst;
    CoapAddress(&dst);
    coap_session_t *session = ctx ? coap_new_client_session(ctx, nullptr, &dst, COAP_PROTO_UDP) : nullptr;
    if (!session) {
        Unpin(old);
        if (ctx) coap_free_context(ctx);
        coap_cleanup();
        return NotRun(name, "libcoap client session failed");
    }
    coap_register_response_handler(ctx, OnCoapResponse);
    coap_register_nack_handler(ctx, OnCoapNack);
    std::vector<double> ms;
    ms.reserve((size_t)count);
    uint32_t failures = 0;
    double t0 = Now(), deadline = t0 + budgetSec;
    for (int i = 0; i < count && Now() < deadline; i++) {
        uint8_t out[kPayload];
        memset(out, '.', sizeof out);
        memcpy(out, &i, sizeof i);
        gCoapExpect = out;
        gCoapState = 0;
        coap_pdu_t *pdu = coap_pdu_init(COAP_MESSAGE_CON, COAP_REQUEST_CODE_POST, coap_new_message_id(session),
                                        coap_session_max_pdu_size(session));
        if (!pdu) {
            failures++;
            continue;
        }
        uint8_t token[8];
        size_t tl = 0;
        coap_session_new_token(session, &tl, token);
        coap_add_token(pdu, tl, token);
        coap_add_option(pdu, COAP_OPTION_URI_PATH, 4, (const uint8_t *)"echo");
        coap_add_data(pdu, sizeof out, out);
        auto s = Clock::now();
        if (coap_send(session, pdu) == COAP_INVALID_MID) {
            failures++;
            continue;
        }
        double until = Now() + 2;
        while (gCoapState == 0 && Now() < until) coap_io_process(ctx, 100);
        if (gCoapState != 1) {
            failures++;
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    double seconds = Now() - t0;
    Unpin(old);
    coap_session_release(session);
    coap_free_context(ctx);
    coap_cleanup();
    FailureNote(name, failures, 0);
    return MakeRow(name, ms, failures, seconds);
}
#endif

/* pairs threads of this process, thread t with device t. */
Row Pairs(int pairs, int count, double budgetSec)
{
    std::string name = std::to_string(pairs) + (pairs == 1 ? " pair" : " pairs") + " (threads of 1 client process)";
    Progress(name);
    std::vector<Tally> tallies((size_t)pairs);
    DevCounts before = ReadDevices(0, pairs);
    std::vector<std::thread> workers;
    for (int t = 0; t < pairs; t++)
        workers.emplace_back(ExchangeLoop, DeviceDID(t), 2u, "pairs" + std::to_string(pairs) + " t" + std::to_string(t),
                             count, budgetSec, &tallies[(size_t)t]);
    for (std::thread &w : workers) w.join();
    DevCounts after = ReadDevices(0, pairs);
    std::vector<double> all;
    uint32_t failures = 0;
    int32_t last = 0;
    uint64_t r23 = 0;
    double start = tallies[0].start, end = tallies[0].end;
    for (const Tally &t : tallies) {
        all.insert(all.end(), t.ms.begin(), t.ms.end());
        failures += t.failures;
        if (t.lastFailure) last = t.lastFailure;
        r23 += t.retries23;
        start = std::min(start, t.start);
        end = std::max(end, t.end);
    }
    Row r = MakeRow(name, all, failures, end - start);
    Retries(&r, r23, before, after, failures);
    FailureNote(name, failures, last);
    DeviceNotes(name, 0, pairs, before, after);
    return r;
}

/* The four client processes initialise and find device 8; empty when they
   are ready, else why not. */
std::string ManyReady(std::vector<Child> &clients)
{
    Progress("client processes of the many-to-one runs");
    for (Child &c : clients) Tell(c.fd, '1');
    double limit = Now() + 20;
    std::string why;
    for (size_t k = 0; k < clients.size(); k++) {
        char b = Hear(clients[k].fd, limit);
        ClientSlot &c = gShared->cli[k];
        if (b != 'r' || c.initRc.load() != QLX_OK || c.warmRc.load() != QLX_OK) {
            why = "client process " + std::to_string(k) + " not ready (Initialize " + std::to_string(c.initRc.load()) +
                  ", first exchange " + std::to_string(c.warmRc.load()) + ")";
        }
    }
    if (why.empty() && (int)clients.size() != kManyClients) why = "client processes missing";
    if (!why.empty())
        for (Child &c : clients) Tell(c.fd, '3');
    return why;
}

std::string ManyName(bool sideBySide)
{
    return std::to_string(kManyClients) + " client processes -> 1 device" +
           (sideBySide ? " answering on " + std::to_string(kManyClients) + " threads side by side"
                       : " answering in turn");
}

/* The four client processes to device 8, once ready. */
Row ManyToOne(std::vector<Child> &clients, double budgetSec, bool sideBySide)
{
    std::string name = ManyName(sideBySide);
    Progress(name);
    gShared->dev[kSharedDevice].sideBySide.store(sideBySide ? 1 : 0);
    DevCounts before = ReadDevices(kSharedDevice, 1);
    for (Child &c : clients) Tell(c.fd, '2');
    double limit = Now() + budgetSec + 15;
    std::vector<bool> done(clients.size());
    for (size_t k = 0; k < clients.size(); k++) done[k] = Hear(clients[k].fd, limit) == 'd';
    DevCounts after = ReadDevices(kSharedDevice, 1);
    std::vector<double> all;
    uint32_t failures = 0;
    int32_t last = 0;
    uint64_t r23 = 0;
    double start = 1e300, end = 0;
    for (size_t k = 0; k < clients.size(); k++) {
        ClientSlot &c = gShared->cli[k];
        if (!done[k]) {
            Note(name + ": client process " + std::to_string(k) + " did not finish in time");
            continue;
        }
        all.insert(all.end(), c.ms, c.ms + c.count);
        failures += c.failures;
        if (c.lastFailure) last = c.lastFailure;
        r23 += c.retries23;
        start = std::min(start, c.start);
        end = std::max(end, c.end);
    }
    Row r = MakeRow(name, all, failures, end > start ? end - start : 0);
    Retries(&r, r23, before, after, failures);
    FailureNote(name, failures, last);
    DeviceNotes(name, kSharedDevice, 1, before, after);
    return r;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int CountLines(const std::string &log, const std::vector<std::string> &texts)
{
    std::istringstream in(log);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        bool all = true;
        for (const std::string &t : texts) all = all && line.find(t) != std::string::npos;
        n += all ? 1 : 0;
    }
    return n;
}

/* What a program prints (stdout and stderr) for one argument; bounded: a
   program that does not end within two seconds is killed. */
std::string Capture(const std::string &path, const char *arg)
{
    char out[] = "/tmp/qlx-bench-help-XXXXXX";
    int fd = mkstemp(out);
    if (fd < 0) return "";
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(path.c_str(), path.c_str(), arg, (char *)nullptr);
        _exit(127);
    }
    close(fd);
    if (pid > 0) Reap(pid, 2000);
    std::string text = ReadFile(out);
    unlink(out);
    return text;
}

/* The relay run: qlx-server with the three configured servers and two
   relays, the relay device registered with it, this process a client that
   sends through the relays only. */
Row Relayed(const std::string &serverPath, Child &device, int count, double budgetSec, double regLimitSec)
{
    std::string name = "through 2 relays of qlx-server (SendTo option 1)";
    Progress(name);
    if (access(serverPath.c_str(), X_OK) != 0) return NotRun(name, "qlx-server not found at " + serverPath);
    char logPath[] = "/tmp/qlx-bench-server-XXXXXX";
    int logFd = mkstemp(logPath);
    if (logFd < 0) return NotRun(name, "no temporary file for the server log");
    std::vector<std::string> args = {serverPath,
                                     "--key",
                                     kKey,
                                     "--log-level",
                                     "info",
                                     "--server",
                                     "127.0.0.1",
                                     "--server",
                                     "127.0.0.2",
                                     "--server",
                                     "127.0.0.3",
                                     "--relay",
                                     "1001@127.0.0.1:32801",
                                     "--relay",
                                     "1002@127.0.0.2:32802"};
    /* A server that limits its answers per source address would limit
       this benchmark, where every process has the address 127.0.0.1. */
    std::string help = Capture(serverPath, "--help");
    std::string unlimited;
    for (const char *opt : {"--source-rate", "--amp-rate"}) {
        if (help.find(opt) == std::string::npos) continue;
        args.push_back(opt);
        args.push_back("0");
        unlimited += std::string(unlimited.empty() ? "" : " ") + opt + " 0";
    }
    if (!unlimited.empty())
        Note("qlx-server started with " + unlimited +
             ": its per-address answer limits are meant for many addresses, and here every process is 127.0.0.1");
    std::vector<const char *> argv;
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    pid_t server = fork();
    if (server == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(logFd, 1);
        dup2(logFd, 2);
        execv(argv[0], (char *const *)argv.data());
        _exit(127);
    }
    close(logFd);
    Row r = NotRun(name, "");
    std::string did = DeviceDID(kRelayDevice);
    DeviceSlot &d = gShared->dev[kRelayDevice];
    bool initialized = false;
    do {
        if (server < 0) {
            r.why = "fork failed";
            break;
        }
        double limit = Now() + 5;
        while (CountLines(ReadFile(logPath), {"ready"}) == 0 && Now() < limit) SleepMs(10);
        if (CountLines(ReadFile(logPath), {"ready"}) == 0) {
            r.why = "qlx-server did not start: " + ReadFile(logPath).substr(0, 200);
            break;
        }
        /* The device starts now and registers: its set of both relays
           reported to the three configured servers, and its address known
           at both relays. */
        double t0 = Now();
        Tell(device.fd, 'g');
        limit = t0 + regLimitSec;
        bool registered = false;
        while (!registered && Now() < limit) {
            std::string log = ReadFile(logPath);
            registered = true;
            for (const char *s : {"127.0.0.1:32700", "127.0.0.2:32700", "127.0.0.3:32700"})
                registered = registered && CountLines(log, {"registered " + did + " relays", "1001", "1002",
                                                            std::string("at server ") + s}) > 0;
            for (const char *relay : {"via relay 1001", "via relay 1002"})
                registered = registered && CountLines(log, {"device " + did + " at", relay}) > 0;
            if (!registered) SleepMs(20);
        }
        if (!registered) {
            r.why = "the device did not register with both relays within " + Fmt("%.0f", regLimitSec) +
                    " s (device Initialize " + std::to_string(d.initRc.load()) + ")";
            break;
        }
        Note("the relay device registered (both relays, three configured servers) " + Fmt("%.2f", Now() - t0) +
             " s after it was started");
        int32_t rc = QLX_ZEPA_Initialize(gInit.c_str(), kRelayClientPort, nullptr, kKey);
        if (rc != QLX_OK) {
            r.why = "client Initialize " + std::to_string(rc);
            break;
        }
        initialized = true;
        rc = WarmUp(did, 1, "relay warm", 5, 20);
        if (rc != QLX_OK) {
            r.why = "first relayed exchange failed (" + std::to_string(rc) + ")";
            break;
        }
        DevCounts before = ReadDevices(kRelayDevice, 1);
        Tally t;
        ExchangeLoop(did, 1, "relay", count, budgetSec, &t);
        DevCounts after = ReadDevices(kRelayDevice, 1);
        r = MakeRow(name, t.ms, t.failures, t.end - t.start);
        Retries(&r, t.retries23, before, after, t.failures);
        FailureNote(name, t.failures, t.lastFailure);
        DeviceNotes(name, kRelayDevice, 1, before, after);
    } while (false);
    if (initialized) QLX_ZEPA_DeInitialize();
    d.stop.store(1);
    End(device, 3000);
    if (server > 0) {
        kill(server, SIGTERM);
        Reap(server, 3000);
    }
    /* Lines of the server that tell of trouble, a few quoted, and its
       closing counters. */
    std::istringstream lines(ReadFile(logPath));
    std::string line, quoted;
    int odd = 0;
    while (std::getline(lines, line)) {
        if (line.compare(0, 9, "counters:") == 0) Note("qlx-server at its end: " + line);
        if (line.find("refused:") == std::string::npos && line.find("dropped:") == std::string::npos &&
            line.find("not registered:") == std::string::npos)
            continue;
        if (++odd <= 3) quoted += (quoted.empty() ? "\"" : "; \"") + line + "\"";
    }
    if (odd)
        Note("qlx-server logged " + std::to_string(odd) +
             " lines of refused, dropped or unregistered traffic: " + quoted);
    unlink(logPath);
    return r;
}

/* What nproc prints: the processors this process may run on. */
int CoreCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return (int)sysconf(_SC_NPROCESSORS_ONLN);
}

std::string Ratio(double num, double den)
{
    if (den <= 0 || num <= 0) return "–";
    return Fmt("%.2f", num / den);
}

void PrintTable(const std::vector<Row> &rows, const Row &base, const std::string &header)
{
    printf("%s\n\n", header.c_str());
    printf("| run | exchanges | failed | exchanges/s | p50 ms | p99 ms | max ms | -23 / exchange | -24 / exchange | "
           "rate ÷ 1 pair | p50 ÷ 1 pair | p99 ÷ 1 pair |\n");
    printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Row &r : rows) {
        if (!r.ran) {
            printf("| %s | – | – | – | – | – | – | – | – | – | – | – |\n", (r.name + ": " + r.why).c_str());
            continue;
        }
        std::string r23 = r.retries ? Fmt("%.3f", r.r23) : "–";
        std::string r24 = r.retries ? Fmt("%.3f", r.r24) : "–";
        bool b = base.ran;
        printf("| %s | %zu | %u | %.0f | %.3f | %.3f | %.1f | %s | %s | %s | %s | %s |\n", r.name.c_str(), r.n,
               r.failures, r.rate, r.p50, r.p99, r.max, r23.c_str(), r24.c_str(),
               b ? Ratio(r.rate, base.rate).c_str() : "–", b ? Ratio(r.p50, base.p50).c_str() : "–",
               b ? Ratio(r.p99, base.p99).c_str() : "–");
    }
}

struct Options {
    bool quick = false;
    int exchanges = 0; /* per thread of the pair runs; 0: the mode's */
    int rounds = 0;    /* of the pair runs; 0: the mode's */
    std::string server = QLX_SERVER_PATH;
};

int Usage()
{
    fprintf(stderr,
            "usage: tests/netns-run.sh bench_exchange [--quick] [--exchanges N] [--rounds N] [--qlx-server PATH]\n"
            "  --quick          fewer exchanges, one round (about 8 s instead of about 20 s)\n"
            "  --exchanges N    exchanges per client thread in the pair runs (at most %d)\n"
            "  --rounds N       rounds of the pair runs, interleaved (default 3, 1 to 9)\n"
            "  --qlx-server P   the qlx-server program for the relay run (default %s)\n",
            kMaxPerClient, QLX_SERVER_PATH);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--quick") {
            o.quick = true;
        } else if (a == "--exchanges" && i + 1 < argc) {
            o.exchanges = atoi(argv[++i]);
        } else if (a == "--rounds" && i + 1 < argc) {
            o.rounds = atoi(argv[++i]);
            if (o.rounds < 1 || o.rounds > 9) return Usage();
        } else if (a == "--qlx-server" && i + 1 < argc) {
            o.server = argv[++i];
        } else if (!a.empty() && a[0] >= '0' && a[0] <= '9') {
            o.exchanges = atoi(a.c_str()); /* the older form: bench_exchange N */
        } else {
            return Usage();
        }
    }
    std::string why;
    if (!InsideTestNamespace(&why)) {
        fprintf(stderr,
                "bench_exchange: skipped, it must run in the test network namespace (%s):\n"
                "  tests/netns-run.sh %s\n",
                why.c_str(), argv[0]);
        return 77;
    }
    const int pairCount = std::min(kMaxPerClient, o.exchanges > 0 ? o.exchanges : (o.quick ? 200 : 2000));
    if (o.rounds == 0) o.rounds = o.quick ? 1 : 3;
    const int manyCount = o.quick ? 100 : 1000;
    const int relayCount = o.quick ? 50 : 500;
    const int udpCount = o.quick ? 2000 : 20000;
    const int coapCount = o.quick ? 500 : 5000;
    const double budget = o.quick ? 8 : 25; /* seconds, at most, per run */

    char init[256] = {0};
    _QLX_InitString_Encode(kServers, init);
    gInit = init;

    void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    gShared = new (mem) Shared();
    gParent = getpid();
    gRunStart = Now();

    std::vector<Row> rows;
    Row base;
    int exitCode = 0;

    /* Yardsticks, before any library instance exists: each side pinned to
       a core of its own (left to the scheduler, a loopback round trip is
       fast or slow by where it puts the two sides: one core or two), and
       once on one core for comparison. */
    std::vector<int> cores = AllowedCores();
    int coreA = cores.empty() ? -1 : cores[0];
    int coreB = cores.size() > 1 ? cores[1] : coreA;
    std::string onCores = coreA == coreB ? "1 core" : "2 cores";
    std::string udpName = "UDP round trip on loopback (2 processes on " + onCores + ")";
    Progress("UDP round trip");
    rows.push_back(UdpRoundTrip(udpName, udpCount, budget, coreA, coreB));
    rows.push_back(UdpRoundTrip("UDP round trip on loopback (2 processes on 1 core)", udpCount, budget, coreA, coreA));
#ifdef QLX_HAVE_COAP
    {
        Progress("CoAP round trip");
        Child coap;
        if (Spawn(&coap, [coreB](int fd) { CoapServerLife(fd, coreB); }))
            rows.push_back(CoapRoundTrip("libcoap CON POST round trip (2 processes on " + onCores + ")", coap,
                                         coapCount, budget, coreA));
        else rows.push_back(NotRun("libcoap CON POST round trip", "fork failed"));
        gShared->coapStop.store(1);
        End(coap, 3000);
    }
#else
    (void)coapCount;
    rows.push_back(NotRun("libcoap CON round trip", "not installed (libcoap-3 not found at build time)"));
#endif

    /* The library's processes; each initialises its own instance after the
       fork (this process has none yet, and no thread). */
    std::vector<Child> devices((size_t)kDevices), clients((size_t)kManyClients);
    bool forked = true;
    for (int i = 0; i < kDevices && forked; i++)
        forked = Spawn(&devices[(size_t)i], [i](int fd) { DeviceLife(i, fd); });
    for (int k = 0; k < kManyClients && forked; k++)
        forked = Spawn(&clients[(size_t)k],
                       [k, manyCount, budget](int fd) { ManyClientLife(k, fd, manyCount, budget); });
    if (!forked) {
        perror("fork");
        exitCode = 1;
    } else {
        int32_t rc = QLX_ZEPA_Initialize(gInit.c_str(), kPairClientPort, nullptr, kKey);
        if (rc != QLX_OK) {
            fprintf(stderr, "client: Initialize %d\n", rc);
            exitCode = 1;
        } else {
            double limit = Now() + 5;
            for (int i = 0; i < kDevices - 1; i++)
                while (gShared->dev[i].initRc.load() == 1 && Now() < limit) SleepMs(1);
            /* The first exchange with each pair device finds it on the local
               network; the measured ones reuse the open handle. */
            bool ready = true;
            for (int i = 0; i < kPairDevices; i++) {
                int32_t w = gShared->dev[i].initRc.load() == QLX_OK ? WarmUp(DeviceDID(i), 2, "pairs warm", 5, 10)
                                                                    : gShared->dev[i].initRc.load();
                if (w != QLX_OK) {
                    Note("device " + std::to_string(i) + " not reached (" + std::to_string(w) + ")");
                    ready = false;
                }
            }
            Progress("pair devices reached");
            if (ready) {
                /* The machine is shared and drifts within seconds, so the
                   series runs several rounds, interleaved; each row shows
                   the round of median rate, and the note every round's
                   ratio to its own one pair. */
                const int counts[4] = {1, 2, 4, 8};
                std::vector<Row> series[4];
                for (int round = 0; round < o.rounds; round++)
                    for (int c = 0; c < 4; c++) series[c].push_back(Pairs(counts[c], pairCount, budget));
                for (int c = 0; c < 4; c++) {
                    std::vector<Row> byRate = series[c];
                    std::sort(byRate.begin(), byRate.end(), [](const Row &a, const Row &b) { return a.rate < b.rate; });
                    rows.push_back(byRate[byRate.size() / 2]);
                    if (c == 0) base = rows.back();
                }
                if (o.rounds > 1) {
                    std::string each;
                    for (int c = 1; c < 4; c++) {
                        each += (c > 1 ? "; " : "") + std::to_string(counts[c]) + " pairs";
                        for (int round = 0; round < o.rounds; round++)
                            each += " " + Ratio(series[c][(size_t)round].rate, series[0][(size_t)round].rate);
                    }
                    Note("pair runs: " + std::to_string(o.rounds) +
                         " rounds, interleaved, each row the round of median rate; rate ÷ 1 pair of the same round: " +
                         each);
                }
            } else {
                rows.push_back(NotRun("pairs", "a device was not reached"));
                exitCode = 1;
            }
            QLX_ZEPA_DeInitialize();
            std::string why = gShared->dev[kSharedDevice].initRc.load() == QLX_OK
                                  ? ManyReady(clients)
                                  : "device Initialize " + std::to_string(gShared->dev[kSharedDevice].initRc.load());
            for (bool sideBySide : {false, true})
                rows.push_back(why.empty() ? ManyToOne(clients, budget, sideBySide)
                                           : NotRun(ManyName(sideBySide), why));
        }
        /* The local-network devices and clients end before the relay run. */
        Progress("ending the local-network devices and clients");
        for (Child &c : clients) Tell(c.fd, '3');
        for (int i = 0; i < kDevices - 1; i++) gShared->dev[i].stop.store(1);
        for (int i = 0; i < kDevices - 1; i++) End(devices[(size_t)i], 3000);
        for (Child &c : clients) End(c, 3000);

        if (exitCode == 0)
            rows.push_back(Relayed(o.server, devices[(size_t)kRelayDevice], relayCount, budget, o.quick ? 20 : 30));
        else rows.push_back(NotRun("through 2 relays of qlx-server", "skipped after the failure above"));
    }
    /* Whatever is left (bounded: a child that does not end is killed). */
    for (int i = 0; i < kDevices; i++) gShared->dev[i].stop.store(1);
    for (Child &c : devices) Tell(c.fd, 's'); /* the relay device, if its run did not come */
    for (Child &c : clients) Tell(c.fd, '3');
    for (Child &c : devices) End(c, 3000);
    for (Child &c : clients) End(c, 3000);

    Progress("UDP round trip, again");
    rows.push_back(UdpRoundTrip(udpName + ", again at the end", udpCount, budget, coreA, coreB));

    char date[64];
    time_t now = time(nullptr);
    strftime(date, sizeof date, "%Y-%m-%d %H:%M", localtime(&now));
    std::string load = ReadFile("/proc/loadavg");
    load = load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
    std::string version = QLX_ZEPA_GetAPIVersion(nullptr);
    std::string header = std::string("bench_exchange") + (o.quick ? " --quick" : "") + ", " + date + ": nproc " +
                         std::to_string(CoreCount()) + ", load average " + load + ", library " +
                         version.substr(0, version.find('\n')) + ", " + Fmt("%.0f", Now() - gRunStart) +
                         " s; commands of " + std::to_string(kPayload) + " bytes";
    PrintTable(rows, base, header);
    printf("\n");
    auto find = [&](const std::string &prefix) -> const Row * {
        for (const Row &r : rows)
            if (r.ran && r.name.compare(0, prefix.size(), prefix) == 0) return &r;
        return nullptr;
    };
    const Row *udp = find(udpName);
    const Row *coapRow = find("libcoap");
    const Row *relay = find("through 2 relays");
#ifdef QLX_HAVE_COAP
    const char *coapMissing = "– (the CoAP run failed)";
#else
    const char *coapMissing = "– (libcoap not installed)";
#endif
    if (base.ran) {
        printf("- LAN pair p50 / UDP round trip p50: %s\n", udp ? Ratio(base.p50, udp->p50).c_str() : "–");
        printf("- LAN pair p50 / CoAP CON round trip p50: %s\n",
               coapRow ? Ratio(base.p50, coapRow->p50).c_str() : coapMissing);
        printf("- relayed p50 / LAN pair p50: %s\n", relay ? Ratio(relay->p50, base.p50).c_str() : "–");
    }
    for (const std::string &n : gNotes) printf("- %s\n", n.c_str());
    /* A run that could not be done fails the program (a missing libcoap
       does not). */
    for (const Row &r : rows)
        if (!r.ran && r.why.compare(0, 13, "not installed") != 0) exitCode = 1;
    return exitCode;
}
