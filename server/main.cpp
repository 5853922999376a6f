/* qlx-server main loop: binds every configured-server and relay address,
   reads datagrams with a bounded wait so that a signal ends it promptly,
   and hands each to Srv_HandleDatagram. */
#include "registry.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

bool Metrics_Start(const std::string &where, FILE *err);
void Metrics_Stop(void);

static SrvSocket sSock[SRV_MAX_SOCKETS];
static int sSockCount;
static volatile sig_atomic_t sStop;

static void OnSignal(int)
{
    sStop = 1;
}

static bool OpenSocket(SrvSocket *s, const Endpoint &ep, int relay)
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

static bool OpenAll(void)
{
    for (int i = 0; i < gSrvCfg.serverCount; i++) {
        if (!OpenSocket(&sSock[sSockCount], Endpoint{gSrvCfg.servers[i], QLX_SERVER_PORT}, -1)) return false;
        sSockCount++;
    }
    for (int i = 0; i < gSrvCfg.relayCount; i++) {
        if (gSrvCfg.relays[i].announced) continue;
        if (!OpenSocket(&sSock[sSockCount], gSrvCfg.relays[i].bind, i)) return false;
        sSockCount++;
    }
    return true;
}

/* At most a handful per socket per round, so that one busy socket does not
   starve the others. */
static void DrainSocket(const SrvSocket *sock)
{
    for (int i = 0; i < 64; i++) {
        uint8_t wire[2048];
        sockaddr_in from;
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(sock->fd, wire, sizeof wire, 0, (sockaddr *)&from, &fl);
        if (n < 0) return;
        Endpoint ep{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
        Srv_HandleDatagram(sock, wire, (size_t)n, ep, Srv_NowMs());
    }
}

static void RunLoop(void)
{
    pollfd fds[SRV_MAX_SOCKETS];
    for (int i = 0; i < sSockCount; i++) {
        fds[i].fd = sSock[i].fd;
        fds[i].events = POLLIN;
    }
    uint64_t lastTick = Srv_NowMs();
    while (!sStop) {
        /* Bounded wait, so that a stop request is seen within a fifth of a
           second even when no signal interrupts the wait. */
        int r = poll(fds, (nfds_t)sSockCount, 200);
        uint64_t now = Srv_NowMs();
        if (now - lastTick >= 200) {
            Srv_Tick(now);
            lastTick = now;
        }
        if (r <= 0) continue;
        for (int i = 0; i < sSockCount; i++) {
            if (fds[i].revents & POLLIN) DrainSocket(&sSock[i]);
        }
    }
}

static uint64_t Total(int outcome)
{
    uint64_t n = 0;
    for (int k = 0; k < K_KIND_COUNT; k++) n += gSrvCount.byKind[k][outcome].load();
    return n;
}

static void PrintCounters(void)
{
    printf("counters: received %llu, bad %llu, wrong key %llu, unexpected %llu, answered %llu, forwarded %llu, "
           "refused %llu, unroutable %llu, limited %llu, forged %llu, dropped %llu\n",
           (unsigned long long)gSrvCount.received.load(), (unsigned long long)Total(O_BAD),
           (unsigned long long)Total(O_WRONG_KEY), (unsigned long long)Total(O_UNEXPECTED),
           (unsigned long long)gSrvCount.answers.load(), (unsigned long long)gSrvCount.forwards.load(),
           (unsigned long long)Total(O_REFUSED), (unsigned long long)Total(O_UNROUTABLE),
           (unsigned long long)Total(O_LIMITED), (unsigned long long)Total(O_FORGED),
           (unsigned long long)Total(O_DROPPED));
    fflush(stdout);
}

static void StartBanner(void)
{
    for (int i = 0; i < sSockCount; i++) {
        if (sSock[i].relay < 0) {
            Srv_Log(SRV_LOG_INFO, "configured server on %s", Srv_EpText(sSock[i].ep));
            continue;
        }
        const SrvRelayConf &r = gSrvCfg.relays[sSock[i].relay];
        if (r.advertise != r.bind)
            Srv_Log(SRV_LOG_INFO, "relay %u on %s, advertised as %s", (unsigned)r.id, Srv_EpText(r.bind),
                    Srv_EpText(r.advertise));
        else
            Srv_Log(SRV_LOG_INFO, "relay %u on %s", (unsigned)r.id, Srv_EpText(r.bind));
    }
    for (int i = 0; i < gSrvCfg.relayCount; i++) {
        const SrvRelayConf &r = gSrvCfg.relays[i];
        if (r.announced) Srv_Log(SRV_LOG_INFO, "relay %u on %s announced, served elsewhere", (unsigned)r.id,
                                 Srv_EpText(r.advertise));
    }
    Srv_Log(SRV_LOG_INFO, "store: %s", gSrvCfg.store.c_str());
    if (!gSrvCfg.metrics.empty()) Srv_Log(SRV_LOG_INFO, "metrics on http://%s/metrics", gSrvCfg.metrics.c_str());
    Srv_Log(SRV_LOG_INFO, "ready");
}

int main(int argc, char **argv)
{
    int rc = Srv_ParseArgs(argc, argv, &gSrvCfg, stdout, stderr);
    if (rc != 0) return rc > 0 ? 0 : 2;

    uint32_t seed;
    Srv_RandomBytes(&seed, sizeof seed);
    _QLX_srand(seed);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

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
        RunLoop();
        Srv_Log(SRV_LOG_INFO, "stopping");
        Srv_LogFlush(Srv_NowMs() + 1000);
        PrintCounters();
    }
    if (metrics) Metrics_Stop();
    if (setUp) Srv_Teardown();
    for (int i = 0; i < sSockCount; i++) close(sSock[i].fd);
    return rc;
}
