/* One datagram's way through the server: decoded with the library's codec,
   checked against its type's length rule and the source's answer budget,
   handed to its role; and the sends that come out of it. */
#include "registry.h"

#include <errno.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

SrvConfig gSrvCfg;
SrvCounters gSrvCount;
SrvSendHook gSrvSendHook;
Registry *gRegistry;
std::mutex gSrvMutex;

static thread_local SrvOutbox *tOutbox;

static std::unique_ptr<Registry> sRegistry;
static uint32_t sDropState = 1;
static uint64_t sLastHeartbeatMs, sLastRefreshMs, sLastGaugeMs;

void Srv_Count(const SrvMsg *m, int outcome)
{
    gSrvCount.byKind[Srv_KindOf(m->type)][outcome].fetch_add(1, std::memory_order_relaxed);
}

static sockaddr_in SinOf(const Endpoint &to)
{
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(to.ip);
    sin.sin_port = htons(to.port);
    return sin;
}

void Srv_OutboxOpen(SrvOutbox *box)
{
    box->count = 0;
    tOutbox = box;
}

/* The sends of a batch, grouped by socket, destination and length in the
   order each group first appears; the order of the sends to one
   destination is kept. A group is one message to the kernel: several
   datagrams of one length to one address go as one segmented send
   (UDP_SEGMENT), which the kernel splits into the datagrams again, so that
   the way through the stack is paid once for them. Every group of one
   socket goes in one call. Where segmented sends are refused, the
   datagrams go one by one from then on. */
static std::atomic<bool> sSegmentsRefused{false};

static void SendOneByOne(const SrvOutbox *box, const int *members, int n)
{
    for (int i = 0; i < n; i++) {
        int k = members[i];
        sockaddr_in sin = SinOf(box->to[k]);
        if (sendto(box->fd[k], box->bytes[k], box->len[k], 0, (const sockaddr *)&sin, sizeof sin) < 0)
            Srv_Log(SRV_LOG_DEBUG, "send to %s failed: %s", Srv_EpText(box->to[k]), strerror(errno));
    }
}

/* Datagrams of len bytes in one segmented send: at most 64, and together
   within the 64 KiB of one UDP datagram. */
static int SegmentsOf(uint16_t len)
{
    int n = len > 0 ? 60000 / len : 64;
    return n < 64 ? n : 64;
}

static void Flush(SrvOutbox *box)
{
    int n = box->count;
    box->count = 0;
    if (n == 0) return;
    /* Groups as chains through next[], in the order of their heads. */
    int head[SRV_OUTBOX_SIZE], tail[SRV_OUTBOX_SIZE], size[SRV_OUTBOX_SIZE], next[SRV_OUTBOX_SIZE];
    int groups = 0;
    bool segments = !sSegmentsRefused.load(std::memory_order_relaxed);
    for (int i = 0; i < n; i++) {
        next[i] = -1;
        /* The group of the last send is the likeliest; a few more are looked
           at. A send joins the latest group to its destination when that
           group's datagrams have its length, so that the sends to one
           destination keep their order. */
        int g = groups - 1, join = -1;
        for (int look = 0; segments && g >= 0 && look < 8; g--, look++) {
            int h = head[g];
            if (box->fd[h] != box->fd[i] || box->to[h] != box->to[i]) continue;
            if (box->len[h] == box->len[i] && size[g] < SegmentsOf(box->len[i])) join = g;
            break;
        }
        if (join < 0) {
            g = groups++;
            head[g] = tail[g] = i;
            size[g] = 1;
            continue;
        }
        g = join;
        next[tail[g]] = i;
        tail[g] = i;
        size[g]++;
    }
    mmsghdr msgs[SRV_OUTBOX_SIZE];
    iovec iov[SRV_OUTBOX_SIZE];
    sockaddr_in sin[SRV_OUTBOX_SIZE];
    alignas(cmsghdr) uint8_t ctl[SRV_OUTBOX_SIZE][CMSG_SPACE(sizeof(uint16_t))];
    int members[SRV_OUTBOX_SIZE];
    int g = 0, used = 0;
    while (g < groups) {
        int fd = box->fd[head[g]];
        int first = g, m = 0;
        for (; g < groups && box->fd[head[g]] == fd; g++, m++) {
            mmsghdr &msg = msgs[m];
            memset(&msg, 0, sizeof msg);
            sin[m] = SinOf(box->to[head[g]]);
            msg.msg_hdr.msg_name = &sin[m];
            msg.msg_hdr.msg_namelen = sizeof sin[m];
            msg.msg_hdr.msg_iov = &iov[used];
            for (int k = head[g]; k >= 0; k = next[k]) iov[used++] = {box->bytes[k], box->len[k]};
            msg.msg_hdr.msg_iovlen = (size_t)size[g];
            if (size[g] > 1) {
                msg.msg_hdr.msg_control = ctl[m];
                msg.msg_hdr.msg_controllen = sizeof ctl[m];
                cmsghdr *c = CMSG_FIRSTHDR(&msg.msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                uint16_t seg = box->len[head[g]];
                memcpy(CMSG_DATA(c), &seg, sizeof seg);
            }
        }
        int done = 0;
        while (done < m) {
            int r = sendmmsg(fd, msgs + done, (unsigned)(m - done), 0);
            if (r > 0) {
                done += r;
                continue;
            }
            /* The message at done failed: a segmented one goes again one by
               one (segments are not tried again where the kernel has none;
               a path whose MTU is below one datagram refuses only its own);
               a single datagram is given up. */
            int at = first + done;
            int err = errno;
            if (size[at] > 1) {
                if (err == ENOPROTOOPT || err == EOPNOTSUPP) sSegmentsRefused.store(true, std::memory_order_relaxed);
                int count = 0;
                for (int k = head[at]; k >= 0; k = next[k]) members[count++] = k;
                SendOneByOne(box, members, count);
            } else {
                Srv_Log(SRV_LOG_DEBUG, "send to %s failed: %s", Srv_EpText(box->to[head[at]]), strerror(err));
            }
            done++;
        }
        used = 0;
    }
}

void Srv_OutboxSend(SrvOutbox *box)
{
    if (tOutbox == box) tOutbox = nullptr;
    Flush(box);
}

static void SendBytes(const SrvSocket *sock, const Endpoint &to, const uint8_t *bytes, uint16_t len)
{
    if (gSrvSendHook != nullptr) {
        gSrvSendHook(sock, to, bytes, len);
        return;
    }
    SrvOutbox *box = tOutbox;
    if (box != nullptr) {
        if (box->count == SRV_OUTBOX_SIZE) Flush(box);
        int i = box->count++;
        box->fd[i] = sock->fd;
        box->to[i] = to;
        box->len[i] = len;
        memcpy(box->bytes[i], bytes, len);
        return;
    }
    sockaddr_in sin = SinOf(to);
    if (sendto(sock->fd, bytes, len, 0, (const sockaddr *)&sin, sizeof sin) < 0) {
        Srv_Log(SRV_LOG_DEBUG, "send to %s failed: %s", Srv_EpText(to), strerror(errno));
    }
}

void Srv_Send(const SrvSocket *sock, const Endpoint &to, uint8_t type, const uint8_t *payload, uint16_t len)
{
    uint8_t pkt[QLX_PACKET_MAX];
    int n = __QLX_Proto_PacketWrite(pkt, sizeof pkt, g__QLX_PE_Table, gSrvCfg.key, type, payload, len);
    if (n < 0) return;
    SendBytes(sock, to, pkt, (uint16_t)n);
    gSrvCount.answers.fetch_add(1, std::memory_order_relaxed);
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

bool Srv_Forward(const SrvSocket *sock, const Endpoint &to, const uint8_t *bytes, uint16_t len)
{
    if (DropThisOne()) {
        Srv_Log(SRV_LOG_DEBUG, "dropped on purpose: %u bytes to %s", (unsigned)len, Srv_EpText(to));
        return false;
    }
    SendBytes(sock, to, bytes, len);
    gSrvCount.forwards.fetch_add(1, std::memory_order_relaxed);
    return true;
}

/* The length rule of each type the server reads, from the library's
   catalogue. Other types (unknown, or read only by the library) pass: the
   role counts them as unexpected. */
static bool LengthHolds(uint8_t type, const uint8_t *p, uint16_t len)
{
    const QLX_MsgLayout *layout = QLX_MsgLayoutOf(type);
    if (layout == nullptr || (layout->readBy & QLX_READ_BY_SERVER) == 0) return true;
    return QLX_MsgLengthHolds(layout, p, len);
}

void Srv_HandleDatagram(const SrvSocket *sock, const uint8_t *bytes, size_t n, const Endpoint &from, uint64_t nowMs)
{
    uint8_t payload[QLX_PAYLOAD_MAX];
    SrvMsg m;
    int rc;
    memset(&m, 0, sizeof m);
    m.from = from;
    m.nowMs = nowMs;
    m.sock = sock;
    m.type = 0xFF; /* counted as undecoded until it decodes */
    gSrvCount.received.fetch_add(1, std::memory_order_relaxed);
    /* Longer than any packet, or not of the length its header states: the
       codec zero-fills a short datagram, so a stated length is only trusted
       when the datagram has exactly that many bytes. */
    if (n < HDR_SIZE || n > QLX_PACKET_MAX) goto bad;
    m.len = sizeof payload;
    rc = __QLX_Proto_PacketRead(bytes, (uint16_t)n, g__QLX_PE_Table, gSrvCfg.key, &m.type, payload, &m.len);
    if (rc == QLX_PACKET_BAD_MAGIC || rc == QLX_PACKET_BAD_VERSION) {
        /* The header does not decipher to this protocol's magic and
           version: the sender holds another key (or none). */
        gSrvCount.byKind[K_UNDECODED][O_WRONG_KEY].fetch_add(1, std::memory_order_relaxed);
        Srv_Log(SRV_LOG_INFO, "datagram of %d bytes from %s is not under this network's key", (int)n, Srv_EpText(from));
        return;
    }
    if (rc != QLX_PACKET_READ) goto bad;
    if ((size_t)m.len + HDR_SIZE != n) goto bad;
    if (!LengthHolds(m.type, payload, m.len)) {
        Srv_Count(&m, O_BAD);
        Srv_Log(SRV_LOG_DEBUG, "%s (type %u) of %u bytes from %s breaks its length rule", QLX_MsgLayoutOf(m.type)->name,
                m.type, (unsigned)m.len, Srv_EpText(from));
        return;
    }
    m.p = payload;
    m.wire = bytes;
    m.wireLen = (uint16_t)n;
    if (!Limits_AllowAnswer(from.ip, nowMs)) {
        Srv_Count(&m, O_LIMITED);
        Srv_Log(SRV_LOG_INFO, "%s from %s not handled: the source is over its budget of answers",
                Srv_KindName(Srv_KindOf(m.type)), Srv_EpText(from));
        return;
    }
    Srv_Log(SRV_LOG_DEBUG, "type %u, %u bytes from %s", m.type, (unsigned)m.len, Srv_EpText(from));
    if (sock->relay < 0) Configured_Handle(&m);
    else Relay_Handle(&m);
    return;
bad:
    gSrvCount.byKind[K_UNDECODED][O_BAD].fetch_add(1, std::memory_order_relaxed);
    Srv_Log(SRV_LOG_DEBUG, "bad datagram of %d bytes from %s dropped", (int)n, Srv_EpText(from));
}

void Srv_Tick(uint64_t nowMs)
{
    /* A store on the network is the store thread's: its requests wait for
       no lock and hold none. */
    bool here = !gRegistry->Shared();
    if (here && (sLastHeartbeatMs == 0 || nowMs - sLastHeartbeatMs >= SRV_HEARTBEAT_MS)) {
        Net_Heartbeat(nowMs);
        sLastHeartbeatMs = nowMs;
    }
    if (here && (sLastRefreshMs == 0 || nowMs - sLastRefreshMs >= SRV_MEMBER_REFRESH_MS)) {
        Net_Refresh(nowMs);
        sLastRefreshMs = nowMs;
    }
    if (sLastGaugeMs == 0 || nowMs - sLastGaugeMs >= 1000) {
        Relay_Gauges(nowMs);
        if (here) gSrvCount.liveRegistrations.store(gRegistry->RegistrationCount(nowMs), std::memory_order_relaxed);
        sLastGaugeMs = nowMs;
    }
    Srv_LogFlush(nowMs);
}

/* The store of the configuration, connected; null with the reason on err
   when it cannot be had. */
static std::unique_ptr<Registry> NewRegistry(FILE *err)
{
    RegistryLimits lim;
    lim.registrationTtlMs = (uint64_t)gSrvCfg.expireSec * 1000u;
    lim.grantTtlMs = (uint64_t)gSrvCfg.grantTtlSec * 1000u;
    lim.unprovenTtlMs = (uint64_t)gSrvCfg.unprovenTtlSec * 1000u;
    lim.maxDevices = gSrvCfg.maxDevices;
    lim.maxGrants = gSrvCfg.maxGrants;
    if (gSrvCfg.store == "memory") return Registry_NewMemory(lim);
    std::string why;
    std::unique_ptr<Registry> r = Registry_NewRedis(gSrvCfg.store, gSrvCfg.storePrefix, lim, &why);
    if (!r) fprintf(err, "qlx-server: %s\n", why.c_str());
    return r;
}

bool Srv_CheckStore(FILE *err)
{
    return NewRegistry(err) != nullptr;
}

bool Srv_Setup(FILE *err)
{
    sRegistry = NewRegistry(err);
    if (!sRegistry) return false;
    gRegistry = sRegistry.get();
    sDropState = (uint32_t)Srv_NowMs() | 1u;
    Srv_RandomBytes(&sDropState, sizeof sDropState);
    sDropState |= 1u;
    sLastHeartbeatMs = sLastRefreshMs = sLastGaugeMs = 0;
    /* For measuring what the segmented sends save, or a path that
       mishandles them. */
    const char *noSegments = getenv("QLX_SERVER_NO_SEGMENTS");
    if (noSegments != nullptr && noSegments[0] != 0 && strcmp(noSegments, "0") != 0)
        sSegmentsRefused.store(true, std::memory_order_relaxed);
    Limits_Init();
    Relay_Init();
    Configured_Init();
    uint64_t now = Srv_NowMs();
    {
        std::lock_guard<std::mutex> g(gSrvMutex);
        /* The members are announced and read once before the first datagram
           is handled, with every store. */
        if (gRegistry->Shared()) {
            Net_Heartbeat(now);
            Net_Refresh(now);
        }
        Srv_Tick(now);
    }
    Store_Start();
    return true;
}

void Srv_Teardown(void)
{
    Store_Stop();
    Net_Leave();
    gRegistry = nullptr;
    sRegistry.reset();
}
