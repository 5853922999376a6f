/* qlx-server's datagram handling, fed sequences of datagrams: each either
   raw bytes or a payload of a chosen type that the project's codec
   encrypts under the network's key, from one of a few sources, to the
   configured server or one of two relays, with the clock moved between
   them. The tables are tiny so that full tables, expiry and route moves
   are reached. Everything the server sends must decode under the key.

   Input: records of
     byte 0: bits 0-1 socket (configured server, relay 0, relay 1), bits 2-3
             source, bit 4 encrypt, bits 5-7 seconds to move the clock
     byte 1: payload length L (bytes 2.. then hold L bytes; when encrypted
             the first of them is the type) */
#include "registry.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char kKey[] = "FuzzServerKey_16";
SrvSocket sSockets[3];
uint64_t sNowMs;

void CheckSent(const SrvSocket *, const Endpoint &, const uint8_t *bytes, uint16_t len)
{
    uint8_t type;
    uint8_t payload[QLX_PAYLOAD_MAX];
    uint16_t n = sizeof payload;
    if (len < HDR_SIZE || len > QLX_PACKET_MAX) abort();
    uint8_t copy[QLX_PACKET_MAX];
    memcpy(copy, bytes, len);
    if (__QLX_Proto_PacketRead(copy, len, g__QLX_PE_Table, (const uint8_t *)kKey, &type, payload, &n) != 0) abort();
    if ((size_t)n + HDR_SIZE != len) abort();
}

void Configure()
{
    Srv_DefaultConfig(&gSrvCfg);
    memcpy(gSrvCfg.key, kKey, QLX_KEY_LEN);
    gSrvCfg.logLevel = SRV_LOG_QUIET;
    gSrvCfg.serverCount = 1;
    gSrvCfg.servers[0] = 0x7F000001u;
    gSrvCfg.serverAdvertise[0] = 0x7F000001u;
    gSrvCfg.relayCount = 2;
    for (int i = 0; i < 2; i++) {
        gSrvCfg.relays[i].id = 1001u + (uint32_t)i;
        gSrvCfg.relays[i].bind = Endpoint{0x7F000002u, (uint16_t)(32801 + i)};
        gSrvCfg.relays[i].advertise = gSrvCfg.relays[i].bind;
        gSrvCfg.relays[i].announced = false;
    }
    gSrvCfg.expireSec = 20;
    gSrvCfg.keepAliveSec = 10;
    gSrvCfg.maxDevices = gSrvCfg.maxRoutes = gSrvCfg.maxClients = gSrvCfg.maxGrants = 3;
    gSrvCfg.maxSources = 2;
    gSrvCfg.sourceRate = 50;
    gSrvCfg.sourceBurst = 20;
    gSrvCfg.ampBurst = 4;
    gSrvCfg.dropPercent = 10;
    sSockets[0] = SrvSocket{-1, -1, Endpoint{0x7F000001u, QLX_SERVER_PORT}};
    sSockets[1] = SrvSocket{-1, 0, gSrvCfg.relays[0].bind};
    sSockets[2] = SrvSocket{-1, 1, gSrvCfg.relays[1].bind};
    gSrvSendHook = CheckSent;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool configured = false;
    if (!configured) {
        Configure();
        configured = true;
    }
    if (!Srv_Setup(stderr)) abort();
    sNowMs = Srv_NowMs();
    size_t at = 0;
    for (int records = 0; at + 2 <= size && records < 64; records++) {
        uint8_t ctl = data[at];
        size_t len = data[at + 1];
        at += 2;
        if (len > size - at) len = size - at;
        const SrvSocket *sock = &sSockets[(ctl & 3) % 3];
        Endpoint from{0x0A000001u + ((ctl >> 2) & 3u), (uint16_t)(20000 + ((ctl >> 2) & 3u))};
        sNowMs += (uint64_t)(ctl >> 5) * 1000u;
        if (ctl & 0x10) {
            uint8_t pkt[QLX_PACKET_MAX];
            uint8_t type = len > 0 ? data[at] : 0;
            uint16_t n = len > 0 ? (uint16_t)(len - 1) : 0;
            int total = __QLX_Proto_PacketWrite(pkt, sizeof pkt, g__QLX_PE_Table, (const uint8_t *)kKey, type,
                                                n ? data + at + 1 : nullptr, n);
            if (total > 0) Srv_HandleDatagram(sock, pkt, (size_t)total, from, sNowMs);
        } else {
            Srv_HandleDatagram(sock, data + at, len, from, sNowMs);
        }
        at += len;
        if (records % 8 == 7) Srv_Tick(sNowMs);
    }
    Srv_Teardown();
    return 0;
}
