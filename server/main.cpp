/* qlx-server main loop: binds every configured-server and relay address,
   reads datagrams with a bounded wait so that a signal ends it promptly,
   decodes them with the library's codec, applies the receive length rules
   and hands each to its role. */
#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

SrvConfig gSrvCfg;
SrvCounters gSrvCount;

static SrvSocket sSock[SRV_MAX_SOCKETS];
static int sSockCount;
static volatile sig_atomic_t sStop;
static uint32_t sDropState = 1;

static void OnSignal(int)
{
    sStop = 1;
}

static uint64_t NowMs(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void Srv_Log(int level, const char *fmt, ...)
{
    if (level > gSrvCfg.logLevel) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
}

const char *Srv_AddrText(const st_IPa &a, uint16_t port)
{
    static char buf[4][32];
    static int next;
    char *s = buf[next];
    next = (next + 1) % 4;
    snprintf(s, sizeof buf[0], "%u.%u.%u.%u:%u", a.b[12], a.b[13], a.b[14], a.b[15], (unsigned)port);
    return s;
}

const char *Srv_DIDText(const st_DID &did)
{
    static char buf[4][40];
    static int next;
    char *s = buf[next];
    next = (next + 1) % 4;
    snprintf(s, sizeof buf[0], "%.8s-%u-%.8s", did.Prefix, (unsigned)did.SerialNo, did.Suffix);
    return s;
}

static sockaddr_in ToSockaddr(const st_IPa &a, uint16_t port)
{
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    memcpy(&sin.sin_addr.s_addr, &a.b[12], 4);
    sin.sin_port = htons(port);
    return sin;
}

static void SendBytes(const SrvSocket *sock, const st_IPa &to, uint16_t port, const uint8_t *bytes, uint16_t len)
{
    sockaddr_in sin = ToSockaddr(to, port);
    if (sendto(sock->fd, bytes, len, 0, (const sockaddr *)&sin, sizeof sin) < 0) {
        Srv_Log(SRV_LOG_DEBUG, "send to %s failed: %s", Srv_AddrText(to, port), strerror(errno));
    }
}

void Srv_Send(const SrvSocket *sock, const st_IPa &to, uint16_t port, uint8_t type, const uint8_t *payload,
              uint16_t len)
{
    uint8_t pkt[QLX_PACKET_MAX];
    int n = __QLX_Proto_PacketWrite(pkt, sizeof pkt, g__QLX_PE_Table, gSrvCfg.key, type, payload, len);
    if (n < 0) return;
    SendBytes(sock, to, port, pkt, (uint16_t)n);
    gSrvCount.answered++;
}

/* The loss of --drop: a small generator of its own, so that the packet
   salts keep coming from the codec's generator undisturbed. */
static bool DropThisOne(void)
{
    if (gSrvCfg.dropPercent <= 0) return false;
    sDropState ^= sDropState << 13;
    sDropState ^= sDropState >> 17;
    sDropState ^= sDropState << 5;
    return (int)(sDropState % 100u) < gSrvCfg.dropPercent;
}

void Srv_Forward(const SrvSocket *sock, const st_IPa &to, uint16_t port, const uint8_t *bytes, uint16_t len)
{
    if (DropThisOne()) {
        gSrvCount.dropped++;
        Srv_Log(SRV_LOG_DEBUG, "dropped on purpose: %u bytes to %s", (unsigned)len, Srv_AddrText(to, port));
        return;
    }
    SendBytes(sock, to, port, bytes, len);
    gSrvCount.forwarded++;
}

static bool OpenSocket(SrvSocket *s, const st_IPa &addr, uint16_t port, int relay)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in sin = ToSockaddr(addr, port);
    if (bind(fd, (const sockaddr *)&sin, sizeof sin) != 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        fprintf(stderr, "qlx-server: cannot bind %s: %s\n", Srv_AddrText(addr, port), strerror(errno));
        close(fd);
        return false;
    }
    s->fd = fd;
    s->relay = relay;
    s->addr = addr;
    s->port = port;
    return true;
}

static bool OpenAll(void)
{
    for (int i = 0; i < gSrvCfg.serverCount; i++) {
        if (!OpenSocket(&sSock[sSockCount], gSrvCfg.servers[i], QLX_SERVER_PORT, -1)) return false;
        sSockCount++;
    }
    for (int i = 0; i < gSrvCfg.relayCount; i++) {
        if (gSrvCfg.relays[i].announced) continue;
        if (!OpenSocket(&sSock[sSockCount], gSrvCfg.relays[i].addr, gSrvCfg.relays[i].port, i)) return false;
        sSockCount++;
    }
    return true;
}

/* The receive length rule of each type, as the library applies it: the
   exact size, or the fixed part plus the count or length the message
   itself states. Types without a rule are not accepted here. */
static bool LengthHolds(uint8_t type, const uint8_t *p, uint16_t len)
{
    switch (type) {
    case MSG_HELLO: return len == 0;
    case MSG_GPSLIST:
    case MSG_APSLIST:
    case MSG_ALIVE: return len == REQ_SIZE;
    case MSG_APSUPDATE: return len == UPD_SIZE;
    case MSG_COMMAND:
    case MSG_RESPONSE: return len >= CMD_DATA && len == CMD_DATA + get16be(p + CMD_LEN);
    case MSG_COMMAND_ACKD:
    case MSG_RESPONSE_ACKC: return len == ACK_SIZE;
    default: return true; /* counted as unexpected by the role */
    }
}

/* One datagram from sock: decoded, checked, handed to its role. */
static void HandleDatagram(const SrvSocket *sock, const uint8_t *wire, ssize_t n, const sockaddr_in &from)
{
    uint8_t buf[QLX_PACKET_MAX];
    uint8_t payload[QLX_PAYLOAD_MAX];
    SrvMsg m;
    memset(&m, 0, sizeof m);
    memcpy(&m.from.b[12], &from.sin_addr.s_addr, 4);
    m.fromPort = ntohs(from.sin_port);
    gSrvCount.received++;
    /* Longer than any packet, or not of the length its header states: the
       codec zero-fills a short datagram, so a stated length is only trusted
       when the datagram has exactly that many bytes. */
    if (n < HDR_SIZE || n > QLX_PACKET_MAX) goto bad;
    memset(buf, 0, sizeof buf);
    memcpy(buf, wire, (size_t)n);
    m.len = sizeof payload;
    if (__QLX_Proto_PacketRead(buf, (uint16_t)n, g__QLX_PE_Table, gSrvCfg.key, &m.type, payload, &m.len) != 0) goto bad;
    if (m.len + HDR_SIZE != n) goto bad;
    if (!LengthHolds(m.type, payload, m.len)) goto bad;
    m.sock = sock;
    m.p = payload;
    m.wire = buf;
    m.wireLen = (uint16_t)n;
    m.nowMs = NowMs();
    Srv_Log(SRV_LOG_DEBUG, "type %u, %u bytes from %s", m.type, (unsigned)m.len, Srv_AddrText(m.from, m.fromPort));
    if (sock->relay < 0) Configured_Handle(&m);
    else Relay_Handle(&m);
    return;
bad:
    gSrvCount.bad++;
    Srv_Log(SRV_LOG_DEBUG, "bad datagram of %d bytes from %s dropped", (int)n, Srv_AddrText(m.from, m.fromPort));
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
        HandleDatagram(sock, wire, n, from);
    }
}

static void RunLoop(void)
{
    pollfd fds[SRV_MAX_SOCKETS];
    for (int i = 0; i < sSockCount; i++) {
        fds[i].fd = sSock[i].fd;
        fds[i].events = POLLIN;
    }
    while (!sStop) {
        /* Bounded wait, so that a stop request is seen within a fifth of a
           second even when no signal interrupts the wait. */
        int r = poll(fds, (nfds_t)sSockCount, 200);
        if (r <= 0) continue;
        for (int i = 0; i < sSockCount; i++) {
            if (fds[i].revents & POLLIN) DrainSocket(&sSock[i]);
        }
    }
}

static void PrintCounters(void)
{
    printf("counters: received %llu, bad %llu, unexpected %llu, answered %llu, forwarded %llu, refused %llu, "
           "unroutable %llu, dropped %llu\n",
           (unsigned long long)gSrvCount.received, (unsigned long long)gSrvCount.bad,
           (unsigned long long)gSrvCount.unexpected, (unsigned long long)gSrvCount.answered,
           (unsigned long long)gSrvCount.forwarded, (unsigned long long)gSrvCount.refused,
           (unsigned long long)gSrvCount.unroutable, (unsigned long long)gSrvCount.dropped);
    fflush(stdout);
}

static void StartBanner(void)
{
    for (int i = 0; i < sSockCount; i++) {
        if (sSock[i].relay < 0) Srv_Log(SRV_LOG_INFO, "configured server on %s", Srv_AddrText(sSock[i].addr, sSock[i].port));
        else
            Srv_Log(SRV_LOG_INFO, "relay %u on %s", (unsigned)gSrvCfg.relays[sSock[i].relay].id,
                    Srv_AddrText(sSock[i].addr, sSock[i].port));
    }
    for (int i = 0; i < gSrvCfg.relayCount; i++) {
        const SrvRelayConf &r = gSrvCfg.relays[i];
        if (r.announced) Srv_Log(SRV_LOG_INFO, "relay %u on %s announced, served elsewhere", (unsigned)r.id,
                                 Srv_AddrText(r.addr, r.port));
    }
    Srv_Log(SRV_LOG_INFO, "ready");
}

int main(int argc, char **argv)
{
    int rc = Srv_ParseArgs(argc, argv, &gSrvCfg, stdout, stderr);
    if (rc != 0) return rc > 0 ? 0 : 2;

    uint32_t seed = (uint32_t)time(nullptr) ^ ((uint32_t)getpid() << 16);
    _QLX_srand(seed);
    sDropState = seed | 1u;
    Store_Init(seed);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!OpenAll()) rc = 1;
    if (rc == 0) {
        StartBanner();
        RunLoop();
        Srv_Log(SRV_LOG_INFO, "stopping");
        PrintCounters();
    }
    for (int i = 0; i < sSockCount; i++) close(sSock[i].fd);
    return rc;
}
