/* What each entry of qlx-server's tables costs in memory: the server's own
 * code, called directly (no socket is opened), fills N entries of one kind
 * at a time into the tables of the default configuration, and the growth of
 * the process's resident memory over N gives the bytes per entry. Also the
 * resident memory right after the start with the default table sizes: the
 * tables grow as they fill, so a server sized for a million devices starts
 * small.
 *
 *   bench_tables [N]       (default 200000)
 *
 * Kinds: a registration (a device's report to a configured server, memory
 * store), a device route (a device's probe to a relay), a source's answer
 * bucket and its bucket of larger answers (a device or client of its own
 * address), and a grant (a client's relay list request from an endpoint of
 * its own). Each kind grows its hash table through its rehashes, so a run
 * of 1,000,000 gives steadier figures than a short one. A device of the memory store costs a registration, one route on
 * each of its relays and the buckets of its address. */
#include "registry.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

const char kKey[] = "BenchTablesKey01";

void Discard(const SrvSocket *, const Endpoint &, const uint8_t *, uint16_t)
{
}

long RssKiB(void)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "VmRSS:", 6) == 0) kib = strtol(line + 6, nullptr, 10);
    }
    fclose(f);
    return kib;
}

void Put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

std::vector<uint8_t> Packet(uint8_t type, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> pkt(QLX_PACKET_MAX);
    int n = __QLX_Proto_PacketWrite(pkt.data(), (uint16_t)pkt.size(), g__QLX_PE_Table, (const uint8_t *)kKey, type,
                                    payload.data(), (uint16_t)payload.size());
    pkt.resize(n < 0 ? 0 : (size_t)n);
    return pkt;
}

/* Payload of type for device serial (DID BENCH-<serial>-TBL). */
std::vector<uint8_t> Payload(uint8_t type, uint32_t serial)
{
    std::vector<uint8_t> p(type == MSG_APSUPDATE ? (size_t)UPD_SIZE : (size_t)REQ_SIZE, 0);
    memcpy(p.data(), "BENCH", 5);
    memcpy(p.data() + 8, "TBL", 3);
    Put32(p.data() + 16, serial);
    if (type == MSG_APSUPDATE) {
        for (int i = 0; i < 3; i++) Put32(p.data() + UPD_IDS + 4 * i, 1001u + (uint32_t)i);
    } else {
        p[REQ_VERSION + 1] = 6;
        p[REQ_VERSION + 2] = 4;
        p[REQ_PROBE] = 1;
    }
    return p;
}

struct Figure {
    const char *what;
    double bytes;
};

} // namespace

int main(int argc, char **argv)
{
    uint32_t n = argc > 1 ? (uint32_t)strtoul(argv[1], nullptr, 0) : 200000u;
    if (n == 0) n = 200000u;
    long bare = RssKiB();
    Srv_DefaultConfig(&gSrvCfg);
    memcpy(gSrvCfg.key, kKey, QLX_KEY_LEN);
    gSrvCfg.logLevel = SRV_LOG_QUIET;
    gSrvCfg.serverCount = 1;
    gSrvCfg.servers[0] = gSrvCfg.serverAdvertise[0] = 0x7F000001u;
    gSrvCfg.relayCount = 1;
    gSrvCfg.relays[0].id = 1001;
    gSrvCfg.relays[0].bind = gSrvCfg.relays[0].advertise = Endpoint{0x7F000001u, 32801};
    /* The buckets are filled apart: here each kind alone. */
    uint32_t sourceRate = gSrvCfg.sourceRate;
    gSrvCfg.sourceRate = 0;
    gSrvSendHook = Discard;
    if (!Srv_Setup(stderr)) return 1;
    long started = RssKiB();
    printf("default tables: devices %u, routes %u, clients %u, grants %u, sources %u\n", gSrvCfg.maxDevices,
           gSrvCfg.maxRoutes, gSrvCfg.maxClients, gSrvCfg.maxGrants, gSrvCfg.maxSources);
    printf("resident at start: %.1f MiB (%.1f MiB before the tables were set up)\n", started / 1024.0, bare / 1024.0);

    SrvSocket server{-1, -1, Endpoint{0x7F000001u, QLX_SERVER_PORT}};
    SrvSocket relay{-1, 0, Endpoint{0x7F000001u, 32801}};
    uint64_t now = Srv_NowMs();
    std::vector<Figure> figures;
    auto fill = [&](const char *what, const SrvSocket &sock, uint8_t type) {
        long before = RssKiB();
        for (uint32_t i = 0; i < n; i++) {
            std::vector<uint8_t> pkt = Packet(type, Payload(type, i));
            /* Each device from an address of its own, as on the Internet. */
            Endpoint from{0x0B000000u + i, (uint16_t)(1024 + i % 60000)};
            std::lock_guard<std::mutex> g(gSrvMutex);
            Srv_HandleDatagram(&sock, pkt.data(), pkt.size(), from, now);
        }
        figures.push_back(Figure{what, (RssKiB() - before) * 1024.0 / n});
    };
    fill("registration (memory store)", server, MSG_APSUPDATE);
    fill("device route of a relay", relay, MSG_ALIVE);
    {
        gSrvCfg.sourceRate = sourceRate;
        long before = RssKiB();
        std::lock_guard<std::mutex> g(gSrvMutex);
        for (uint32_t i = 0; i < n; i++) {
            Limits_AllowAnswer(0x0C000000u + i, now);
            Limits_AllowLarger(Endpoint{0x0C000000u + i, 4000}, 16, now);
        }
        figures.push_back(Figure{"source (answer and larger-answer buckets)", (RssKiB() - before) * 1024.0 / n});
    }
    {
        /* The grants alone: no bucket is asked for. */
        gSrvCfg.sourceRate = gSrvCfg.ampRate = gSrvCfg.ampTotal = 0;
        long before = RssKiB();
        for (uint32_t i = 0; i < n; i++) {
            std::vector<uint8_t> pkt = Packet(MSG_APSLIST, Payload(MSG_APSLIST, i));
            std::lock_guard<std::mutex> g(gSrvMutex);
            Srv_HandleDatagram(&server, pkt.data(), pkt.size(), Endpoint{0x0D000000u + i, 5000}, now);
        }
        figures.push_back(Figure{"grant (memory store: by UCID and by client)", (RssKiB() - before) * 1024.0 / n});
    }
    printf("\n%u entries of each kind, resident memory grown per entry:\n", n);
    for (const Figure &f : figures) printf("  %-58s %6.0f B\n", f.what, f.bytes);
    double device = figures[0].bytes + 2 * figures[1].bytes + figures[2].bytes;
    printf("  %-58s %6.0f B\n", "a device: registration, routes on two relays, its source", device);
    printf("  %-58s %6.0f MiB\n", "so 1,000,000 devices", device * 1e6 / (1024.0 * 1024.0));
    Srv_Teardown();
    return 0;
}
