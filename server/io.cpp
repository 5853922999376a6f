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
/* The share of starts shed, the last sign of overload and the last time
   the share was lowered, and the share added up over the starts;
   guarded by gSrvMutex. */
static int sShedShare;
static uint64_t sLastSignMs, sLastFallMs;
static uint32_t sStarts;
/* QLX_SERVER_NO_SHED: for measuring what shedding is worth. */
static bool sShedOff;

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

/* The groups of one flush: chains through next[] in the order of their
   heads. */
struct SendGroups {
    int head[SRV_OUTBOX_SIZE], tail[SRV_OUTBOX_SIZE], size[SRV_OUTBOX_SIZE], next[SRV_OUTBOX_SIZE];
    int count;
};

/* The messages to the kernel for one socket's groups, and the room their
   parts take. */
struct SendBatch {
    mmsghdr msgs[SRV_OUTBOX_SIZE];
    iovec iov[SRV_OUTBOX_SIZE];
    sockaddr_in sin[SRV_OUTBOX_SIZE];
    alignas(cmsghdr) uint8_t ctl[SRV_OUTBOX_SIZE][CMSG_SPACE(sizeof(uint16_t))];
};

/* Step 1: the n sends of the box into groups. The group of the last send
   is the likeliest; a few more are looked at. A send joins the latest group
   to its destination when that group's datagrams have its length, so that
   the sends to one destination keep their order. */
static void GroupSends(const SrvOutbox *box, int n, bool segments, SendGroups *gr)
{
    gr->count = 0;
    for (int i = 0; i < n; i++) {
        gr->next[i] = -1;
        int g = gr->count - 1, join = -1;
        for (int look = 0; segments && g >= 0 && look < 8; g--, look++) {
            int h = gr->head[g];
            if (box->fd[h] != box->fd[i] || box->to[h] != box->to[i]) continue;
            if (box->len[h] == box->len[i] && gr->size[g] < SegmentsOf(box->len[i])) join = g;
            break;
        }
        if (join < 0) {
            g = gr->count++;
            gr->head[g] = gr->tail[g] = i;
            gr->size[g] = 1;
            continue;
        }
        gr->next[gr->tail[join]] = i;
        gr->tail[join] = i;
        gr->size[join]++;
    }
}

/* Step 2: the messages of the groups from first on that share its socket,
   one per group (a group of several datagrams as one segmented message);
   returns how many. */
static int BuildMessages(SrvOutbox *box, const SendGroups &gr, int first, SendBatch *b)
{
    int fd = box->fd[gr.head[first]];
    int m = 0, used = 0;
    for (int g = first; g < gr.count && box->fd[gr.head[g]] == fd; g++, m++) {
        mmsghdr &msg = b->msgs[m];
        memset(&msg, 0, sizeof msg);
        b->sin[m] = SinOf(box->to[gr.head[g]]);
        msg.msg_hdr.msg_name = &b->sin[m];
        msg.msg_hdr.msg_namelen = sizeof b->sin[m];
        msg.msg_hdr.msg_iov = &b->iov[used];
        for (int k = gr.head[g]; k >= 0; k = gr.next[k]) b->iov[used++] = {box->bytes[k], box->len[k]};
        msg.msg_hdr.msg_iovlen = (size_t)gr.size[g];
        if (gr.size[g] > 1) {
            msg.msg_hdr.msg_control = b->ctl[m];
            msg.msg_hdr.msg_controllen = sizeof b->ctl[m];
            cmsghdr *c = CMSG_FIRSTHDR(&msg.msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            uint16_t seg = box->len[gr.head[g]];
            memcpy(CMSG_DATA(c), &seg, sizeof seg);
        }
    }
    return m;
}

/* Step 3: the m messages in as few calls as the kernel takes. The message
   that fails: a segmented one goes again one by one (segments are not
   tried again where the kernel has none; a path whose MTU is below one
   datagram refuses only its own); a single datagram is given up. */
static void SendMessages(const SrvOutbox *box, const SendGroups &gr, int first, SendBatch *b, int m)
{
    int fd = box->fd[gr.head[first]];
    int members[SRV_OUTBOX_SIZE];
    int done = 0;
    while (done < m) {
        int r = sendmmsg(fd, b->msgs + done, (unsigned)(m - done), 0);
        if (r > 0) {
            done += r;
            continue;
        }
        int at = first + done;
        int err = errno;
        if (gr.size[at] > 1) {
            if (err == ENOPROTOOPT || err == EOPNOTSUPP) sSegmentsRefused.store(true, std::memory_order_relaxed);
            int count = 0;
            for (int k = gr.head[at]; k >= 0; k = gr.next[k]) members[count++] = k;
            SendOneByOne(box, members, count);
        } else {
            Srv_Log(SRV_LOG_DEBUG, "send to %s failed: %s", Srv_EpText(box->to[gr.head[at]]), strerror(err));
        }
        done++;
    }
}

static void Flush(SrvOutbox *box)
{
    int n = box->count;
    box->count = 0;
    if (n == 0) return;
    SendGroups gr;
    GroupSends(box, n, !sSegmentsRefused.load(std::memory_order_relaxed), &gr);
    SendBatch batch;
    for (int g = 0; g < gr.count;) {
        int m = BuildMessages(box, gr, g, &batch);
        SendMessages(box, gr, g, &batch, m);
        g += m;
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

/* The store's requests of the handlers. m->asks is null for the memory
   store, which is in-process and never waits, so it is asked under the
   lock at once; and where a datagram is handled without a worker (the fuzz
   target, unit tests). */

/* Called with gSrvMutex held. The answer to request k of m's datagram:
   true when it is there (fetched before); else the request is noted. */
static bool Fetched(const SrvMsg *m, int k)
{
    SrvStoreAsks *a = m->asks;
    uint32_t bit = 1u << k;
    if (a->done & bit) return true;
    a->wanted |= bit;
    return false;
}

bool Ask_FindGrant(const SrvMsg *m, StoreResult *rc, Ucid *u, bool *proven)
{
    if (m->asks == nullptr) {
        *rc = gRegistry->FindGrant(m->from, m->nowMs, u, proven);
        return true;
    }
    if (!Fetched(m, A_FIND_GRANT)) return false;
    *rc = m->asks->rc[A_FIND_GRANT];
    *u = m->asks->found;
    *proven = m->asks->foundProven;
    return true;
}

bool Ask_GrantUcid(const SrvMsg *m, StoreResult *rc, Ucid *u, bool *proven)
{
    if (m->asks == nullptr) {
        *rc = gRegistry->GrantUcid(m->from, m->nowMs, u, proven);
        return true;
    }
    if (!Fetched(m, A_GRANT_UCID)) return false;
    *rc = m->asks->rc[A_GRANT_UCID];
    *u = m->asks->granted;
    *proven = m->asks->grantedProven;
    return true;
}

bool Ask_GetRegistration(const SrvMsg *m, const DidKey &did, StoreResult *rc, Registration *out)
{
    if (m->asks == nullptr) {
        *rc = gRegistry->GetRegistration(did, m->nowMs, out);
        return true;
    }
    m->asks->did = did;
    if (!Fetched(m, A_GET_REGISTRATION)) return false;
    *rc = m->asks->rc[A_GET_REGISTRATION];
    *out = m->asks->reg;
    return true;
}

bool Ask_GetRegistrationForGrant(const SrvMsg *m, const DidKey &did, StoreResult *rc, Registration *out)
{
    if (m->asks != nullptr) m->asks->withHeld = true;
    return Ask_GetRegistration(m, did, rc, out);
}

bool Ask_PutRegistration(const SrvMsg *m, const DidKey &did, const Registration &r, StoreResult *rc)
{
    if (m->asks == nullptr) {
        *rc = gRegistry->PutRegistration(did, r, m->nowMs);
        return true;
    }
    m->asks->did = did;
    m->asks->put = r;
    if (!Fetched(m, A_PUT_REGISTRATION)) return false;
    *rc = m->asks->rc[A_PUT_REGISTRATION];
    return true;
}

bool Ask_GetGrant(const SrvMsg *m, const Ucid &u, StoreResult *rc, Grant *out)
{
    if (m->asks == nullptr) {
        *rc = gRegistry->GetGrant(u, m->nowMs, out);
        return true;
    }
    m->asks->ucid = u;
    if (!Fetched(m, A_GET_GRANT)) return false;
    *rc = m->asks->rc[A_GET_GRANT];
    *out = m->asks->grant;
    return true;
}

bool Ask_ProveGrant(const SrvMsg *m, const Ucid &u, StoreResult *rc)
{
    if (m->asks == nullptr) {
        *rc = gRegistry->ProveGrant(u, m->nowMs);
        return true;
    }
    m->asks->ucid = u;
    if (!Fetched(m, A_PROVE_GRANT)) return false;
    *rc = m->asks->rc[A_PROVE_GRANT];
    return true;
}

bool Ask_ClaimUcid(const SrvMsg *m, const Ucid &u, StoreResult *rc)
{
    if (m->asks == nullptr) {
        *rc = gRegistry->ClaimUcid(u, m->from, m->nowMs);
        return true;
    }
    m->asks->ucid = u;
    if (!Fetched(m, A_CLAIM_UCID)) return false;
    *rc = m->asks->rc[A_CLAIM_UCID];
    return true;
}

bool Ask_Refresh(const SrvMsg *m, RefreshItem *it)
{
    if (m->asks == nullptr) {
        gRegistry->RefreshRegistrations(it, 1, m->nowMs);
        return true;
    }
    if (!(m->asks->done & (1u << A_REFRESH))) m->asks->refresh = *it;
    if (!Fetched(m, A_REFRESH)) return false;
    it->rc = m->asks->refresh.rc;
    it->now = m->asks->refresh.now;
    it->rewritten = m->asks->refresh.rewritten;
    return true;
}

bool Ask_GetRoute(const SrvMsg *m, uint32_t relayId, const DidKey &did, StoreResult *rc, Endpoint *at, uint64_t *leftMs)
{
    if (m->asks == nullptr) {
        *rc = gRegistry->GetRoute(relayId, did, at, leftMs);
        return true;
    }
    m->asks->relayId = relayId;
    m->asks->did = did;
    if (!Fetched(m, A_GET_ROUTE)) return false;
    *rc = m->asks->rc[A_GET_ROUTE];
    *at = m->asks->routeAt;
    *leftMs = m->asks->routeLeftMs;
    return true;
}

bool Srv_StoreWaits(const SrvMsg *m)
{
    return m->asks != nullptr && (m->asks->wanted & ~m->asks->done) != 0;
}

/* In the order of StoreAsk: a datagram that asks for a grant and a
   registration at once has them asked in the order its handler reads
   them. Once one request failed, the rest fail without being made: the
   handler answers nothing for a store that failed. */
void Srv_StoreFetch(SrvParked *p)
{
    SrvStoreAsks &a = p->asks;
    const Endpoint &from = p->m.from;
    uint64_t now = Srv_NowMs();
    bool failed = false;
    for (int k = 0; k < A_ASK_COUNT; k++) {
        uint32_t bit = 1u << k;
        if (!(a.wanted & bit) || (a.done & bit)) continue;
        a.done |= bit;
        StoreResult rc = S_ERROR;
        if (failed) {
            a.rc[k] = S_ERROR;
            a.refresh.rc = S_ERROR;
            continue;
        }
        switch (k) {
        case A_FIND_GRANT: rc = gRegistry->FindGrant(from, now, &a.found, &a.foundProven); break;
        case A_GET_REGISTRATION:
            rc = a.withHeld ? gRegistry->GetRegistrationAndHeld(a.did, from, now, &a.reg, &a.heldKnown, &a.held)
                            : gRegistry->GetRegistration(a.did, now, &a.reg);
            break;
        case A_PUT_REGISTRATION: rc = gRegistry->PutRegistration(a.did, a.put, now); break;
        case A_GRANT_UCID:
            rc = gRegistry->GrantUcidHeld(from, now, a.heldKnown ? &a.held : nullptr, &a.granted, &a.grantedProven);
            break;
        case A_GET_GRANT: rc = gRegistry->GetGrant(a.ucid, now, &a.grant); break;
        case A_PROVE_GRANT: rc = gRegistry->ProveGrant(a.ucid, now); break;
        case A_CLAIM_UCID: rc = gRegistry->ClaimUcid(a.ucid, from, now); break;
        case A_REFRESH:
            gRegistry->RefreshRegistrations(&a.refresh, 1, now);
            rc = a.refresh.rc;
            break;
        case A_GET_ROUTE: rc = gRegistry->GetRoute(a.relayId, a.did, &a.routeAt, &a.routeLeftMs); break;
        default: break;
        }
        a.rc[k] = rc;
        failed = rc == S_ERROR;
    }
}

/* The one request p's datagram waits for, when it waits for exactly one
   (a handler's run notes one and returns); else -1. */
static int OnlyRequest(const SrvParked *p)
{
    uint32_t left = p->asks.wanted & ~p->asks.done;
    if (left == 0 || (left & (left - 1)) != 0) return -1;
    int k = 0;
    while ((left & (1u << k)) == 0) k++;
    return k;
}

/* A worker's batch of parked datagrams asks the store in rounds: one by
   one, a datagram's request would wait for the round trip of the one
   before, and a worker that waits for the store reads nothing meanwhile,
   so a storm of reports or of first keep-alives would keep it waiting a
   round trip per datagram. The reports to record and the refreshes go
   together instead, each kind in one call that shares the round trips;
   every other request is made one by one, as before. */
enum { FETCH_CHUNK = 64 };

void Srv_StoreFetchAll(SrvParked *const *parked, int n)
{
    PutItem puts[FETCH_CHUNK];
    RefreshItem refreshes[FETCH_CHUNK];
    SrvParked *putOf[FETCH_CHUNK], *refreshOf[FETCH_CHUNK];
    for (int from = 0; from < n; from += FETCH_CHUNK) {
        int to = n - from < FETCH_CHUNK ? n : from + FETCH_CHUNK;
        int np = 0, nr = 0;
        for (int i = from; i < to; i++) {
            SrvParked *p = parked[i];
            int k = OnlyRequest(p);
            if (k == A_PUT_REGISTRATION) {
                puts[np] = PutItem{p->asks.did, p->asks.put, S_ERROR};
                putOf[np++] = p;
            } else if (k == A_REFRESH) {
                refreshes[nr] = p->asks.refresh;
                refreshOf[nr++] = p;
            } else {
                Srv_StoreFetch(p);
            }
        }
        uint64_t now = Srv_NowMs();
        if (np > 0) gRegistry->PutRegistrations(puts, (size_t)np, now);
        for (int i = 0; i < np; i++) {
            putOf[i]->asks.done |= 1u << A_PUT_REGISTRATION;
            putOf[i]->asks.rc[A_PUT_REGISTRATION] = puts[i].rc;
        }
        if (nr > 0) gRegistry->RefreshRegistrations(refreshes, (size_t)nr, now);
        for (int i = 0; i < nr; i++) {
            SrvStoreAsks &a = refreshOf[i]->asks;
            a.done |= 1u << A_REFRESH;
            a.refresh = refreshes[i];
            a.rc[A_REFRESH] = refreshes[i].rc;
        }
    }
}

static void HandByRole(const SrvMsg *m)
{
    if (m->sock->relay < 0) Configured_Handle(m);
    else Relay_Handle(m);
}

bool Srv_Resume(SrvParked *p, uint64_t nowMs)
{
    p->m.nowMs = nowMs;
    HandByRole(&p->m);
    return Srv_StoreWaits(&p->m);
}

void Srv_GiveUp(SrvParked *p)
{
    Srv_Count(&p->m, O_STORE_ERROR);
    Srv_Log(SRV_LOG_INFO, "%s from %s not answered: it asked the store too often", Srv_KindName(Srv_KindOf(p->m.type)),
            Srv_EpText(p->m.from));
}

bool Srv_QueueDeep(uint64_t waitedMs, uint32_t dropsBefore, uint32_t dropsNow)
{
    /* The kernel's counter wraps; any change is a drop. */
    if (dropsNow != dropsBefore) return true;
    return waitedMs >= SRV_SHED_WAIT_MS;
}

void Srv_NoteOverload(uint64_t nowMs)
{
    if (sShedOff || (sShedShare > 0 && nowMs < sLastSignMs + SRV_SHED_STEP_MS)) return;
    (void)Srv_ShedShare(nowMs);
    sShedShare = sShedShare + SRV_SHED_RISE < SRV_SHED_FULL ? sShedShare + SRV_SHED_RISE : SRV_SHED_FULL;
    sLastSignMs = sLastFallMs = nowMs;
}

int Srv_ShedShare(uint64_t nowMs)
{
    if (sShedShare == 0 || nowMs < sLastFallMs + SRV_SHED_HOLD_MS) return sShedShare;
    uint64_t falls = (nowMs - sLastFallMs) / SRV_SHED_HOLD_MS;
    sShedShare = falls * SRV_SHED_FALL >= (uint64_t)sShedShare ? 0 : sShedShare - (int)(falls * SRV_SHED_FALL);
    sLastFallMs += falls * SRV_SHED_HOLD_MS;
    return sShedShare;
}

bool Srv_ShedThisStart(uint64_t nowMs)
{
    int share = Srv_ShedShare(nowMs);
    if (share == 0) return false;
    /* The share added up start by start: every time the sum passes a
       whole, one start is shed, so the shed ones are evenly spread. */
    sStarts += (uint32_t)share;
    if (sStarts < SRV_SHED_FULL) return false;
    sStarts -= SRV_SHED_FULL;
    return true;
}

/* A datagram that begins a registration, which an overloaded server leaves
   for later: checked on the decoded payload, before any table is looked
   at but the relay's own routes. */
static bool StartsRegistration(const SrvMsg *m)
{
    if (m->type == MSG_HELLO) return true;
    if (m->sock->relay < 0) return m->type == MSG_GPSLIST;
    return m->type == MSG_ALIVE && m->p[REQ_PROBE] != 0 && !Relay_KnowsDevice(m, m->p + REQ_DID);
}

void Srv_HandleDatagram(const SrvSocket *sock, const uint8_t *bytes, size_t n, const Endpoint &from, uint64_t nowMs)
{
    (void)Srv_HandleOrPark(sock, bytes, n, from, nowMs, nullptr);
}

bool Srv_HandleOrPark(const SrvSocket *sock, const uint8_t *bytes, size_t n, const Endpoint &from, uint64_t nowMs,
                      SrvParked *park)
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
        return false;
    }
    if (rc != QLX_PACKET_READ) goto bad;
    if ((size_t)m.len + HDR_SIZE != n) goto bad;
    if (!LengthHolds(m.type, payload, m.len)) {
        Srv_Count(&m, O_BAD);
        Srv_Log(SRV_LOG_DEBUG, "%s (type %u) of %u bytes from %s breaks its length rule", QLX_MsgLayoutOf(m.type)->name,
                m.type, (unsigned)m.len, Srv_EpText(from));
        return false;
    }
    m.p = payload;
    m.wire = bytes;
    m.wireLen = (uint16_t)n;
    if (Srv_ShedShare(nowMs) > 0 && StartsRegistration(&m) && Srv_ShedThisStart(nowMs)) {
        gSrvCount.shed[Srv_KindOf(m.type)].fetch_add(1, std::memory_order_relaxed);
        Srv_Log(SRV_LOG_DEBUG, "%s from %s shed: the server is overloaded", Srv_KindName(Srv_KindOf(m.type)),
                Srv_EpText(from));
        return false;
    }
    if (!Limits_AllowAnswer(from, nowMs)) {
        Srv_Count(&m, O_LIMITED);
        Srv_Log(SRV_LOG_INFO, "%s from %s not handled: the source is over its budget of answers",
                Srv_KindName(Srv_KindOf(m.type)), Srv_EpText(from));
        return false;
    }
    Srv_Log(SRV_LOG_DEBUG, "type %u, %u bytes from %s", m.type, (unsigned)m.len, Srv_EpText(from));
    if (park != nullptr && gRegistry->Shared()) {
        memset(&park->asks, 0, sizeof park->asks);
        m.asks = &park->asks;
    }
    HandByRole(&m);
    if (!Srv_StoreWaits(&m)) return false;
    memcpy(park->payload, payload, m.len);
    memcpy(park->wire, bytes, n);
    park->m = m;
    park->m.p = park->payload;
    park->m.wire = park->wire;
    return true;
bad:
    gSrvCount.byKind[K_UNDECODED][O_BAD].fetch_add(1, std::memory_order_relaxed);
    Srv_Log(SRV_LOG_DEBUG, "bad datagram of %d bytes from %s dropped", (int)n, Srv_EpText(from));
    return false;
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
    lim.workers = gSrvCfg.workers;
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
    sShedShare = 0;
    sLastSignMs = sLastFallMs = 0;
    sStarts = 0;
    /* For measuring what the segmented sends save, or a path that
       mishandles them. */
    const char *noSegments = getenv("QLX_SERVER_NO_SEGMENTS");
    if (noSegments != nullptr && noSegments[0] != 0 && strcmp(noSegments, "0") != 0)
        sSegmentsRefused.store(true, std::memory_order_relaxed);
    const char *noShed = getenv("QLX_SERVER_NO_SHED");
    sShedOff = noShed != nullptr && noShed[0] != 0 && strcmp(noShed, "0") != 0;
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
