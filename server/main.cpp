/* qlx-server main loop: binds every configured-server and relay address
   once per worker, reads datagrams in batches with a bounded wait so that a
   signal ends it promptly, and hands each batch to its handlers under
   gSrvMutex; what waits for a networked store is asked of it after the
   lock is let go, and answered under the lock again. */
#include "registry.h"

#if QLX_SERVER_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

bool Metrics_Start(const std::string &where, FILE *err);
void Metrics_Stop(void);

namespace {

/* Datagrams read in one call, and handled under one hold of the lock. */
enum { BATCH = 64 };

struct Worker {
    SrvSocket sock[SRV_MAX_SOCKETS];
    int count = 0;
    /* Receive buffers and the sends of one batch: per worker, so that
       workers share nothing outside the lock. */
    uint8_t bufs[BATCH][2048];
    /* The kernel's count of datagrams each socket dropped, as last read. */
    uint32_t drops[SRV_MAX_SOCKETS] = {};
    alignas(cmsghdr) uint8_t ctl[BATCH][CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(timeval))];
    SrvOutbox box;
    /* The datagrams of the batch that wait for the store. */
    SrvParked parked[BATCH];
};

/* What the kernel attached to a received datagram: its socket's count of
   drops (SO_RXQ_OVFL; left as it was when none is attached) and the
   wall-clock time it arrived (SO_TIMESTAMP; left when none). */
void ReadAttached(const msghdr &h, uint32_t *drops, timeval *arrived)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr *>(&h), c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SO_RXQ_OVFL) memcpy(drops, CMSG_DATA(c), sizeof *drops);
        if (c->cmsg_type == SCM_TIMESTAMP) memcpy(arrived, CMSG_DATA(c), sizeof *arrived);
    }
}

/* How long the datagram that arrived at arrived waited (0 when unknown or
   when the clock stepped back). */
uint64_t WaitedMs(const timeval &arrived)
{
    if (arrived.tv_sec == 0) return 0;
    timeval now;
    gettimeofday(&now, nullptr);
    int64_t us = ((int64_t)now.tv_sec - arrived.tv_sec) * 1000000 + (now.tv_usec - arrived.tv_usec);
    return us > 0 ? (uint64_t)us / 1000u : 0;
}

std::vector<std::unique_ptr<Worker>> sWorkers;
/* Set by the signal handler, read by every worker: a lock-free atomic,
   which a handler may write. */
std::atomic<bool> sStop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is written by a signal handler");

void OnSignal(int)
{
    sStop.store(true);
}

/* SIGHUP: read the configuration again (worker 0 does it between batches). */
std::atomic<bool> sReload{false};

void OnHangup(int)
{
    sReload.store(true);
}

/* The command line, kept for reading it again on a reload. */
int sArgc;
char **sArgv;

/* Readiness and reloads, for a service manager that asked for them
   (systemd's Type=notify sets NOTIFY_SOCKET); nothing otherwise. */
void Notify(const char *state)
{
#if QLX_SERVER_HAVE_SYSTEMD
    (void)sd_notify(0, state);
#else
    (void)state;
#endif
}

void Reload(void)
{
    Notify("RELOADING=1");
    SrvConfig fresh;
    char *errText = nullptr;
    size_t errLen = 0;
    FILE *err = open_memstream(&errText, &errLen);
    FILE *out = fopen("/dev/null", "w");
    int rc = err != nullptr && out != nullptr ? Srv_ParseArgs(sArgc, sArgv, &fresh, out, err) : -1;
    if (out != nullptr) fclose(out);
    if (err != nullptr) fclose(err);
    std::string why = errText != nullptr ? errText : "";
    free(errText);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    for (char &c : why)
        if (c == '\n') c = ' ';
    if (rc != 0) {
        std::lock_guard<std::mutex> g(gSrvMutex);
        Srv_Log(SRV_LOG_QUIET, "configuration not reloaded, the running one stays: %s", why.c_str());
        Notify("READY=1");
        return;
    }
    std::vector<std::string> fixed;
    std::string metricsWas;
    {
        std::lock_guard<std::mutex> g(gSrvMutex);
        metricsWas = gSrvCfg.metrics;
        Srv_ApplyReload(fresh, &fixed);
        Limits_Reconfigure();
    }
    if (fresh.metrics != metricsWas) {
        Metrics_Stop();
        bool served = fresh.metrics.empty() || Metrics_Start(fresh.metrics, stderr);
        gSrvCfg.metrics = served ? fresh.metrics : "";
    }
    std::lock_guard<std::mutex> g(gSrvMutex);
    std::string list;
    for (const std::string &f : fixed) list += (list.empty() ? "" : ", ") + f;
    if (list.empty()) Srv_Log(SRV_LOG_QUIET, "configuration reloaded");
    else Srv_Log(SRV_LOG_QUIET, "configuration reloaded; changed, but only at the next start: %s", list.c_str());
    Notify("READY=1");
}

bool OpenSocket(SrvSocket *s, const Endpoint &ep, int relay, bool shared)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(ep.ip);
    sin.sin_port = htons(ep.port);
    /* Room for bursts: a busy relay reads in rounds. */
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    /* Only with several workers: a lone process keeps its port to itself,
       so that a second one started by mistake fails to bind. */
    int one = 1;
    /* The count of datagrams the full queue dropped, with each datagram: a
       sign of overload (Srv_QueueDeep), and the time each arrived. */
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &one, sizeof one);
    if (shared && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        fprintf(stderr, "qlx-server: SO_REUSEPORT on %s: %s\n", Srv_EpText(ep), strerror(errno));
        close(fd);
        return false;
    }
    if (bind(fd, (const sockaddr *)&sin, sizeof sin) != 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        fprintf(stderr, "qlx-server: cannot bind %s: %s\n", Srv_EpText(ep), strerror(errno));
        close(fd);
        return false;
    }
    s->fd = fd;
    s->relay = relay;
    s->ep = ep;
    return true;
}

bool OpenAll(void)
{
    bool shared = gSrvCfg.workers > 1;
    for (int w = 0; w < gSrvCfg.workers; w++) {
        sWorkers.emplace_back(new Worker);
        Worker &wk = *sWorkers.back();
        for (int i = 0; i < gSrvCfg.serverCount; i++) {
            if (!OpenSocket(&wk.sock[wk.count], Endpoint{gSrvCfg.servers[i], QLX_SERVER_PORT}, -1, shared))
                return false;
            wk.count++;
        }
        for (int i = 0; i < gSrvCfg.relayCount; i++) {
            if (gSrvCfg.relays[i].announced) continue;
            if (!OpenSocket(&wk.sock[wk.count], gSrvCfg.relays[i].bind, i, shared)) return false;
            wk.count++;
        }
    }
    return true;
}

void CloseAll(void)
{
    for (auto &w : sWorkers)
        for (int i = 0; i < w->count; i++) close(w->sock[i].fd);
    sWorkers.clear();
}

/* The parked datagrams of a batch: the store asked for all of them without
   the lock (in shared round trips where it can), then each handled again under it, at the time taken then;
   again while any asks for more. Each run of a handler that waits asks
   for a request it had not made, so the rounds end by themselves within
   A_ASK_COUNT; the bound only guards that. */
void AnswerParked(Worker *w, int parked)
{
    int live[BATCH];
    SrvParked *waiting[BATCH];
    for (int i = 0; i < parked; i++) live[i] = i;
    for (int round = 0; parked > 0; round++) {
        for (int i = 0; i < parked; i++) waiting[i] = &w->parked[live[i]];
        Srv_StoreFetchAll(waiting, parked);
        int still = 0;
        {
            std::lock_guard<std::mutex> g(gSrvMutex);
            uint64_t now = Srv_SharedNowMs();
            Srv_OutboxOpen(&w->box);
            for (int i = 0; i < parked; i++) {
                SrvParked *p = &w->parked[live[i]];
                if (!Srv_Resume(p, now)) continue;
                if (round + 1 < A_ASK_COUNT) live[still++] = live[i];
                else Srv_GiveUp(p);
            }
        }
        Srv_OutboxSend(&w->box);
        parked = still;
    }
}

/* A few batches per socket per round, so that one busy socket does not
   starve the others. One clock reading per batch (the datagrams of a batch
   arrived together), taken once the lock is held: a worker that read the
   clock before waiting for the lock would handle its batch at a time
   earlier than what the batch before it had recorded. */
enum { ROUNDS = 4 };

void DrainSocket(Worker *w, const SrvSocket *sock)
{
    mmsghdr msgs[BATCH];
    iovec iov[BATCH];
    sockaddr_in from[BATCH];
    uint32_t &drops = w->drops[sock - w->sock];
    for (int round = 0; round < ROUNDS; round++) {
        for (int i = 0; i < BATCH; i++) {
            iov[i] = {w->bufs[i], sizeof w->bufs[i]};
            memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = w->ctl[i];
            msgs[i].msg_hdr.msg_controllen = sizeof w->ctl[i];
        }
        int got = recvmmsg(sock->fd, msgs, BATCH, MSG_DONTWAIT, nullptr);
        if (got <= 0) return;
        int parked = 0;
        uint32_t dropsNow = drops, unused = 0;
        timeval arrived = {0, 0}, later = {0, 0};
        ReadAttached(msgs[0].msg_hdr, &unused, &arrived);
        ReadAttached(msgs[got - 1].msg_hdr, &dropsNow, &later);
        bool deep = Srv_QueueDeep(WaitedMs(arrived), drops, dropsNow);
        drops = dropsNow;
        {
            std::lock_guard<std::mutex> g(gSrvMutex);
            uint64_t now = Srv_SharedNowMs();
            if (deep) Srv_NoteOverload(now);
            Srv_OutboxOpen(&w->box);
            for (int i = 0; i < got; i++) {
                Endpoint ep{ntohl(from[i].sin_addr.s_addr), ntohs(from[i].sin_port)};
                if (Srv_HandleOrPark(sock, w->bufs[i], msgs[i].msg_len, ep, now, &w->parked[parked])) parked++;
            }
        }
        /* What needed no store leaves before the store is waited for. */
        Srv_OutboxSend(&w->box);
        AnswerParked(w, parked);
        if (got < BATCH) return;
    }
}

/* Worker 0 also runs the tick. */
void RunWorker(Worker *w, int index)
{
    bool ticks = index == 0;
    Registry_MarkWorker(index);
    pollfd fds[SRV_MAX_SOCKETS];
    for (int i = 0; i < w->count; i++) {
        fds[i].fd = w->sock[i].fd;
        fds[i].events = POLLIN;
    }
    uint64_t lastTick = Srv_NowMs();
    while (!sStop.load()) {
        /* Bounded wait, so that a stop request is seen within a fifth of a
           second even when no signal interrupts the wait. */
        int r = poll(fds, (nfds_t)w->count, 200);
        if (ticks && sReload.exchange(false)) Reload();
        if (ticks) Srv_PollTestClock();
        if (ticks) {
            uint64_t now = Srv_NowMs();
            if (now - lastTick >= 200) {
                std::lock_guard<std::mutex> g(gSrvMutex);
                Srv_Tick(Srv_SharedNowMs());
                lastTick = now;
            }
        }
        if (r <= 0) continue;
        for (int i = 0; i < w->count; i++) {
            if (fds[i].revents & POLLIN) DrainSocket(w, &w->sock[i]);
        }
    }
}

void RunLoop(void)
{
    std::vector<std::thread> others;
    for (size_t i = 1; i < sWorkers.size(); i++) others.emplace_back(RunWorker, sWorkers[i].get(), (int)i);
    RunWorker(sWorkers[0].get(), 0);
    for (std::thread &t : others) t.join();
}

} // namespace

static uint64_t Total(int outcome)
{
    uint64_t n = 0;
    for (int k = 0; k < K_KIND_COUNT; k++) n += gSrvCount.byKind[k][outcome].load();
    return n;
}

static uint64_t ShedTotal(void)
{
    uint64_t n = 0;
    for (int k = 0; k < K_KIND_COUNT; k++) n += gSrvCount.shed[k].load();
    return n;
}

static void PrintCounters(void)
{
    printf("counters: received %llu, bad %llu, wrong key %llu, unexpected %llu, answered %llu, forwarded %llu, "
           "refused %llu, unroutable %llu, limited %llu, forged %llu, dropped %llu, shed %llu\n",
           (unsigned long long)gSrvCount.received.load(), (unsigned long long)Total(O_BAD),
           (unsigned long long)Total(O_WRONG_KEY), (unsigned long long)Total(O_UNEXPECTED),
           (unsigned long long)gSrvCount.answers.load(), (unsigned long long)gSrvCount.forwards.load(),
           (unsigned long long)Total(O_REFUSED), (unsigned long long)Total(O_UNROUTABLE),
           (unsigned long long)Total(O_LIMITED), (unsigned long long)Total(O_FORGED),
           (unsigned long long)Total(O_DROPPED), (unsigned long long)ShedTotal());
    fflush(stdout);
}

static void StartBanner(void)
{
    const Worker &w = *sWorkers[0];
    for (int i = 0; i < w.count; i++) {
        if (w.sock[i].relay < 0) {
            Srv_Log(SRV_LOG_INFO, "configured server on %s", Srv_EpText(w.sock[i].ep));
            continue;
        }
        const SrvRelayConf &r = gSrvCfg.relays[w.sock[i].relay];
        if (r.advertise != r.bind)
            Srv_Log(SRV_LOG_INFO, "relay %u on %s, advertised as %s", (unsigned)r.id, Srv_EpText(r.bind),
                    Srv_EpText(r.advertise));
        else Srv_Log(SRV_LOG_INFO, "relay %u on %s", (unsigned)r.id, Srv_EpText(r.bind));
    }
    for (int i = 0; i < gSrvCfg.relayCount; i++) {
        const SrvRelayConf &r = gSrvCfg.relays[i];
        if (r.announced)
            Srv_Log(SRV_LOG_INFO, "relay %u on %s announced, served elsewhere", (unsigned)r.id,
                    Srv_EpText(r.advertise));
    }
    Srv_Log(SRV_LOG_INFO, "store: %s", Srv_StoreForLog(gSrvCfg.store).c_str());
    if (gSrvCfg.workers > 1) Srv_Log(SRV_LOG_INFO, "%d workers on every address", gSrvCfg.workers);
    if (!gSrvCfg.metrics.empty()) Srv_Log(SRV_LOG_INFO, "metrics on http://%s/metrics", gSrvCfg.metrics.c_str());
    Srv_Log(SRV_LOG_INFO, "ready");
}

/* --check: the options are sound; what a start needs besides (every bind,
   the store, the metrics endpoint) is tried and let go again, without
   announcing anything to the store. */
static int CheckStart(void)
{
    bool ok = OpenAll() && Srv_CheckStore(stderr);
    if (ok && !gSrvCfg.metrics.empty()) {
        ok = Metrics_Start(gSrvCfg.metrics, stderr);
        if (ok) Metrics_Stop();
    }
    CloseAll();
    if (!ok) return 1;
    fputs("qlx-server: configuration ok\n", stdout);
    return 0;
}

int main(int argc, char **argv)
{
    sArgc = argc;
    sArgv = argv;
    int rc = Srv_ParseArgs(argc, argv, &gSrvCfg, stdout, stderr);
    if (rc == 2) return CheckStart();
    if (rc != 0) return rc > 0 ? 0 : 2;

    uint32_t seed;
    Srv_RandomBytes(&seed, sizeof seed);
    _QLX_srand(seed);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = OnHangup;
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    /* A parent that blocked these (some supervisors and shells do) would
       otherwise leave the server deaf to a reload or a stop; the threads
       started below inherit this mask. */
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);

    bool setUp = false, metrics = false;
    if (!OpenAll()) rc = 1;
    if (rc == 0 && !Srv_Setup(stderr)) rc = 1;
    setUp = rc == 0;
    if (rc == 0 && !gSrvCfg.metrics.empty()) {
        metrics = Metrics_Start(gSrvCfg.metrics, stderr);
        if (!metrics) rc = 1;
    }
    if (rc == 0) {
        StartBanner();
        Notify("READY=1");
        RunLoop();
        Notify("STOPPING=1");
        Srv_Log(SRV_LOG_INFO, "stopping");
        Srv_LogFlush(Srv_NowMs() + 1000);
        PrintCounters();
    }
    if (metrics) Metrics_Stop();
    if (setUp) Srv_Teardown();
    CloseAll();
    return rc;
}
