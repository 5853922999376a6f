/* Load shedding, driven through its inputs: what makes a queue deep, how
   long a sign of overload lasts, and, while the server is overloaded,
   which datagrams are left unhandled (the starts of registrations) and
   which are still answered (the later steps and the traffic of known
   devices). The roles are called directly with the memory store, a clock
   of the test's own and the sends caught. */
#include "registry.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

const char kKey[] = "ShedTestKey_0001";
int sSent;

void Sent(const SrvSocket *, const Endpoint &, const uint8_t *, uint16_t)
{
    sSent++;
}

void Put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* DID field of ABC-<serial>-DEF. */
void PutDID(uint8_t *p, uint32_t serial)
{
    memset(p, 0, 20);
    memcpy(p, "ABC", 3);
    memcpy(p + 8, "DEF", 3);
    Put32(p + 16, serial);
}

/* GPSList, APSList or Alive: DID, version 6.4, probe flag at 46. */
std::vector<uint8_t> Request(uint32_t serial, uint8_t probe)
{
    std::vector<uint8_t> p(48, 0);
    PutDID(p.data(), serial);
    p[41] = 6;
    p[42] = 4;
    p[46] = probe;
    return p;
}

/* APSUpdate naming relay 1001 three times. */
std::vector<uint8_t> Update(uint32_t serial)
{
    std::vector<uint8_t> p(64, 0);
    PutDID(p.data(), serial);
    for (int i = 0; i < 3; i++) Put32(&p[24 + 4 * i], 1001);
    return p;
}

/* A Command of 4 bytes from a client with UCID 1:2. */
std::vector<uint8_t> Command(uint32_t serial)
{
    std::vector<uint8_t> p(64 + 4, 0);
    PutDID(p.data(), serial);
    Put32(&p[24], 1);
    Put32(&p[28], 2);
    Put32(&p[52], 7);
    p[57] = 4;
    return p;
}

std::vector<uint8_t> Packet(uint8_t type, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> pkt(QLX_PACKET_MAX);
    int n = __QLX_Proto_PacketWrite(pkt.data(), (uint16_t)pkt.size(), g__QLX_PE_Table, (const uint8_t *)kKey, type,
                                    payload.data(), (uint16_t)payload.size());
    pkt.resize(n < 0 ? 0 : (size_t)n);
    return pkt;
}

class Shed : public ::testing::Test {
protected:
    void SetUp() override
    {
        Srv_DefaultConfig(&gSrvCfg);
        memcpy(gSrvCfg.key, kKey, QLX_KEY_LEN);
        gSrvCfg.logLevel = SRV_LOG_QUIET;
        gSrvCfg.serverCount = 1;
        gSrvCfg.servers[0] = gSrvCfg.serverAdvertise[0] = 0x7F000001u;
        gSrvCfg.relayCount = 1;
        gSrvCfg.relays[0].id = 1001;
        gSrvCfg.relays[0].bind = gSrvCfg.relays[0].advertise = relay_.ep;
        gSrvCfg.relays[0].announced = false;
        gSrvSendHook = Sent;
        sSent = 0;
        ASSERT_TRUE(Srv_Setup(stderr));
    }
    void TearDown() override
    {
        Srv_Teardown();
        gSrvSendHook = nullptr;
    }
    /* Answers sent for one datagram. */
    int Handle(const SrvSocket &sock, uint8_t type, const std::vector<uint8_t> &payload, const Endpoint &from,
               uint64_t nowMs)
    {
        std::vector<uint8_t> pkt = Packet(type, payload);
        EXPECT_FALSE(pkt.empty());
        int before = sSent;
        std::lock_guard<std::mutex> g(gSrvMutex);
        Srv_HandleDatagram(&sock, pkt.data(), pkt.size(), from, nowMs);
        return sSent - before;
    }
    SrvSocket server_{-1, -1, Endpoint{0x7F000001u, QLX_SERVER_PORT}};
    SrvSocket relay_{-1, 0, Endpoint{0x7F000001u, 32801}};
};

TEST(ShedSigns, WhatMakesAQueueDeep)
{
    struct Row {
        const char *what;
        uint64_t waitedMs;
        uint32_t dropsBefore, dropsNow;
        bool deep;
    } rows[] = {
        {"a batch read at once", 0, 0, 0, false},
        {"a burst: it waited a little", SRV_SHED_WAIT_MS - 1, 5, 5, false},
        {"it waited long", SRV_SHED_WAIT_MS, 5, 5, true},
        {"and longer", 10 * SRV_SHED_WAIT_MS, 5, 5, true},
        {"the kernel dropped datagrams", 0, 5, 6, true},
        {"its count wrapped", 0, 0xFFFFFFFFu, 2, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(Srv_QueueDeep(r.waitedMs, r.dropsBefore, r.dropsNow), r.deep);
    }
}

/* Signs of overload raise the share of starts shed, one step per sign at
   most every SRV_SHED_STEP_MS, up to all of them; quiet lowers it again. */
TEST_F(Shed, TheShareRisesWithSignsAndFallsInQuiet)
{
    const uint64_t t = 1000000;
    std::lock_guard<std::mutex> g(gSrvMutex);
    EXPECT_EQ(Srv_ShedShare(t), 0);
    Srv_NoteOverload(t);
    EXPECT_EQ(Srv_ShedShare(t), SRV_SHED_RISE);
    /* A second sign of the same moment (another batch) adds nothing. */
    Srv_NoteOverload(t + SRV_SHED_STEP_MS - 1);
    EXPECT_EQ(Srv_ShedShare(t + SRV_SHED_STEP_MS - 1), SRV_SHED_RISE);
    uint64_t at = t;
    for (int i = 0; i < 2 * SRV_SHED_FULL / SRV_SHED_RISE; i++) Srv_NoteOverload(at += SRV_SHED_STEP_MS);
    EXPECT_EQ(Srv_ShedShare(at), SRV_SHED_FULL);
    EXPECT_EQ(Srv_ShedShare(at + SRV_SHED_HOLD_MS - 1), SRV_SHED_FULL);
    EXPECT_EQ(Srv_ShedShare(at + SRV_SHED_HOLD_MS), SRV_SHED_FULL - SRV_SHED_FALL);
    EXPECT_EQ(Srv_ShedShare(at + 3 * SRV_SHED_HOLD_MS), SRV_SHED_FULL - 3 * SRV_SHED_FALL);
    EXPECT_EQ(Srv_ShedShare(at + 1000 * SRV_SHED_HOLD_MS), 0);
}

/* Of a run of starts, the share's part is shed, spread over the run. */
TEST_F(Shed, TheSharesPartOfTheStartsIsShed)
{
    const int shares[] = {SRV_SHED_RISE, 5 * SRV_SHED_RISE, SRV_SHED_FULL};
    uint64_t t = 1000000;
    for (int want : shares) {
        SCOPED_TRACE(want);
        std::lock_guard<std::mutex> g(gSrvMutex);
        t += 1000 * SRV_SHED_HOLD_MS;
        while (Srv_ShedShare(t) < want) Srv_NoteOverload(t += SRV_SHED_STEP_MS);
        ASSERT_EQ(Srv_ShedShare(t), want);
        int shed = 0, firstHalf = 0;
        for (int i = 0; i < SRV_SHED_FULL; i++) {
            bool s = Srv_ShedThisStart(t);
            shed += s;
            if (i < SRV_SHED_FULL / 2) firstHalf += s;
        }
        EXPECT_EQ(shed, want);
        EXPECT_NEAR(firstHalf, want / 2, 1);
    }
}

TEST_F(Shed, StartsAreShedAndLaterStepsAnswered)
{
    enum Before { NOTHING, PROBED, REGISTERED };
    struct Row {
        const char *what;
        bool atRelay;
        uint8_t type;
        uint8_t probe;
        Before before; /* what the device did before the server was overloaded */
        bool overloaded;
        bool shed;
    } rows[] = {
        {"Hello, not overloaded", false, MSG_HELLO, 0, NOTHING, false, false},
        {"Hello", false, MSG_HELLO, 0, NOTHING, true, true},
        {"Hello at a relay", true, MSG_HELLO, 0, NOTHING, true, true},
        {"GPSList, not overloaded", false, MSG_GPSLIST, 0, NOTHING, false, false},
        {"GPSList", false, MSG_GPSLIST, 0, NOTHING, true, true},
        {"probe of an unknown device, not overloaded", true, MSG_ALIVE, 1, NOTHING, false, false},
        {"probe of an unknown device", true, MSG_ALIVE, 1, NOTHING, true, true},
        {"probe again of a device that probed", true, MSG_ALIVE, 1, PROBED, true, false},
        {"keep-alive of a registered device", true, MSG_ALIVE, 0, REGISTERED, true, false},
        {"keep-alive of an unknown device", true, MSG_ALIVE, 0, NOTHING, true, false},
        {"report of a device's relays", false, MSG_APSUPDATE, 0, PROBED, true, false},
        {"a client's relay list", false, MSG_APSLIST, 0, REGISTERED, true, false},
        {"a command", true, MSG_COMMAND, 0, REGISTERED, true, false},
    };
    uint64_t now = Srv_NowMs();
    uint32_t serial = 100;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        /* Each row after the last one's overload is over, with a device of
           its own. */
        now += (SRV_SHED_FULL / SRV_SHED_FALL + 1) * SRV_SHED_HOLD_MS;
        serial++;
        Endpoint device{0x0A000001u, (uint16_t)(40000 + serial)};
        if (r.before != NOTHING) {
            ASSERT_EQ(Handle(relay_, MSG_ALIVE, Request(serial, 1), device, now), 1);
        }
        if (r.before == REGISTERED) {
            ASSERT_EQ(Handle(server_, MSG_APSUPDATE, Update(serial), device, now), 1);
            ASSERT_EQ(Handle(relay_, MSG_ALIVE, Request(serial, 0), device, now), 1);
        }
        std::vector<uint8_t> payload;
        if (r.type == MSG_GPSLIST || r.type == MSG_APSLIST || r.type == MSG_ALIVE) payload = Request(serial, r.probe);
        if (r.type == MSG_APSUPDATE) payload = Update(serial);
        if (r.type == MSG_COMMAND) payload = Command(serial);
        /* A client asks from an address of its own. */
        bool client = r.type == MSG_APSLIST || r.type == MSG_COMMAND;
        Endpoint from = client ? Endpoint{0x0A000002u, device.port} : device;
        uint64_t shedBefore = gSrvCount.shed[Srv_KindOf(r.type)].load();
        if (r.overloaded) {
            /* Signs in a row, until every start is shed. */
            std::lock_guard<std::mutex> g(gSrvMutex);
            for (uint64_t at = now - SRV_SHED_FULL / SRV_SHED_RISE * SRV_SHED_STEP_MS; at <= now;
                 at += SRV_SHED_STEP_MS)
                Srv_NoteOverload(at);
            ASSERT_EQ(Srv_ShedShare(now + 1), SRV_SHED_FULL);
        }
        int answers = Handle(r.atRelay ? relay_ : server_, r.type, payload, from, now + 1);
        EXPECT_EQ(answers == 0, r.shed) << answers << " answers";
        EXPECT_EQ(gSrvCount.shed[Srv_KindOf(r.type)].load() - shedBefore, r.shed ? 1u : 0u);
    }
}

} // namespace
