/* Small things every part of the server uses: addresses and their text,
   DID and UCID keys, random bytes, the names of counters. */
#include "registry.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>

#include <random>

SrvCounters::SrvCounters()
{
    for (auto &row : byKind)
        for (auto &c : row) c.store(0);
    for (auto &c : refusals) c.store(0);
    for (auto &c : shed) c.store(0);
    for (auto &c : storeLatency) c.store(0);
    for (auto &c : storeOpsFor) c.store(0);
}

const char *Srv_StoreForName(int what)
{
    static const char *const kNames[SF_COUNT] = {"devices", "clients", "upkeep"};
    return what >= 0 && what < SF_COUNT ? kNames[what] : "?";
}

// Upper bounds in ascending order. Too few values for SRV_LATENCY_BUCKETS would still compile and
// leave zeros at the end, so change both together.
const double kSrvLatencyBounds[SRV_LATENCY_BUCKETS] = {0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                                       0.005,   0.01,   0.025,   0.05,   0.1,   0.5};

/* The test clock's shift (Srv_PollTestClock), read by every thread. */
static std::atomic<uint64_t> sTestShiftMs{0};

uint64_t Srv_NowMs(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u + sTestShiftMs.load(std::memory_order_relaxed);
}

void Srv_PollTestClock(void)
{
    static const char *path = getenv("QLX_SERVER_TEST_CLOCK_FILE");
    if (path == nullptr || path[0] == 0) return;
    FILE *f = fopen(path, "r");
    if (f == nullptr) return;
    unsigned long long ms = 0;
    int got = fscanf(f, "%llu", &ms);
    fclose(f);
    if (got != 1 || ms <= sTestShiftMs.load(std::memory_order_relaxed)) return;
    sTestShiftMs.store(ms, std::memory_order_relaxed);
    Srv_Log(SRV_LOG_INFO, "test clock ahead by %llu ms", ms);
}

uint64_t Srv_SharedNowMs(void)
{
    static uint64_t sLatest = 0;
    uint64_t now = Srv_NowMs();
    if (now < sLatest) return sLatest;
    sLatest = now;
    return now;
}

Endpoint Srv_EndpointOf(const st_IPa &a, uint16_t port)
{
    Endpoint e;
    // Only the last four of the 16 bytes count; the first twelve are ignored.
    e.ip = get32be(&a.b[12]);
    e.port = port;
    return e;
}

st_IPa Srv_IPaOf(uint32_t ip)
{
    st_IPa a;
    memset(&a, 0, sizeof a);
    put32be(&a.b[12], ip);
    return a;
}

const char *Srv_EpText(const Endpoint &e)
{
    static thread_local char buf[8][24];
    static thread_local int next;
    char *s = buf[next];
    next = (next + 1) % 8;
    snprintf(s, sizeof buf[0], "%u.%u.%u.%u:%u", e.ip >> 24, (e.ip >> 16) & 255, (e.ip >> 8) & 255, e.ip & 255,
             (unsigned)e.port);
    return s;
}

const char *Srv_AddrText(const st_IPa &a, uint16_t port)
{
    return Srv_EpText(Srv_EndpointOf(a, port));
}

bool Srv_ParseIPv4(const char *text, uint32_t *ip)
{
    in_addr in;
    if (inet_pton(AF_INET, text, &in) != 1) return false;
    *ip = ntohl(in.s_addr);
    return true;
}

bool Srv_ParseEndpoint(const char *text, Endpoint *out)
{
    char buf[64];
    if (strlen(text) >= sizeof buf) return false;
    strcpy(buf, text);
    char *colon = strrchr(buf, ':');
    if (colon == nullptr) return false;
    *colon = 0;
    char *end = nullptr;
    // strtoul would read an empty port as 0 and wrap a negative number round to a positive one.
    if (colon[1] == 0 || colon[1] == '-') return false;
    unsigned long port = strtoul(colon + 1, &end, 10);
    // A number too large for strtoul comes back as ULONG_MAX and fails the range check here. The
    // port is stored only after the address parses, so a failure leaves *out untouched.
    if (*end != 0 || port == 0 || port > 65535) return false;
    if (!Srv_ParseIPv4(buf, &out->ip)) return false;
    out->port = (uint16_t)port;
    return true;
}

const char *Srv_DIDText(const st_DID &did)
{
    static thread_local char buf[4][40];
    static thread_local int next;
    char *s = buf[next];
    next = (next + 1) % 4;
    /* The form the tools print and the library reads back as the same
       device: the serial number with at least six digits, so that a DID
       written "PYD-000001-DEV" is found in the log as it was written. */
    snprintf(s, sizeof buf[0], "%.8s-%06u-%.8s", did.Prefix, (unsigned)did.SerialNo, did.Suffix);
    return s;
}

DidKey Srv_DidKeyOf(const uint8_t *didField)
{
    DidKey k;
    // Zero fill makes equal DIDs equal in every byte, whatever followed the terminators.
    memset(&k, 0, sizeof k);
    /* Each text up to its terminator: the library compares at most 8
       characters with strncmp, so what follows a terminator is not part of
       the DID. */
    for (int i = 0; i < 8 && didField[i] != 0; i++) k.b[i] = didField[i];
    for (int i = 0; i < 8 && didField[8 + i] != 0; i++) k.b[8 + i] = didField[8 + i];
    memcpy(k.b + 16, didField + 16, 4);
    return k;
}

st_DID Srv_DidOf(const DidKey &k)
{
    st_DID d;
    // This works because the key keeps the field's layout: prefix at 0, suffix at 8, serial number
    // at 16.
    QLX_GetDIDField(k.b, &d);
    return d;
}

bool Srv_UcidGrantable(const Ucid &u)
{
    // All zero is refused, and so is a top byte of 0xFF in the first word: 0xFF000001 fails,
    // 0xFE000001 passes.
    if (u.w[0] == 0 && u.w[1] == 0) return false;
    return (u.w[0] & 0xFF000000u) != 0xFF000000u;
}

void Srv_RandomBytes(void *out, size_t n)
{
    uint8_t *p = (uint8_t *)out;
    while (n > 0) {
        // getrandom may deliver fewer bytes than asked, so the loop goes on with the rest.
        ssize_t got = getrandom(p, n, 0);
        if (got > 0) {
            p += got;
            n -= (size_t)got;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        /* No getrandom: the standard library's source of entropy. */
        static std::random_device rd;
        while (n > 0) {
            *p++ = (uint8_t)rd();
            n--;
        }
    }
}

// Indexed by the K_ constants, so the order must follow theirs.
static const char *const kKindNames[K_KIND_COUNT] = {"hello",         "gpslist", "apslist",  "alive",
                                                     "apsupdate",     "command", "response", "command_ackd",
                                                     "response_ackc", "other",   "undecoded"};
static const char *const kOutcomeNames[O_OUTCOME_COUNT] = {"answered",   "forwarded",   "refused", "unroutable",
                                                           "limited",    "forged",      "bad",     "wrong_key",
                                                           "unexpected", "store_error", "dropped"};
static const char *const kTableNames[T_TABLE_COUNT] = {"devices", "routes", "clients", "grants", "sources"};

const char *Srv_KindName(int kind)
{
    // No range check: the caller passes 0 to K_KIND_COUNT - 1.
    return kKindNames[kind];
}
const char *Srv_OutcomeName(int outcome)
{
    return kOutcomeNames[outcome];
}
const char *Srv_TableName(int table)
{
    return kTableNames[table];
}

int Srv_KindOf(uint8_t type)
{
    switch (type) {
    case MSG_HELLO: return K_HELLO;
    case MSG_GPSLIST: return K_GPSLIST;
    case MSG_APSLIST: return K_APSLIST;
    case MSG_ALIVE: return K_ALIVE;
    case MSG_APSUPDATE: return K_APSUPDATE;
    case MSG_COMMAND: return K_COMMAND;
    case MSG_RESPONSE: return K_RESPONSE;
    case MSG_COMMAND_ACKD: return K_COMMAND_ACKD;
    case MSG_RESPONSE_ACKC: return K_RESPONSE_ACKC;
    // Unlisted types share one kind, so a type byte from the network always gives a valid index.
    default: return K_OTHER;
    }
}
