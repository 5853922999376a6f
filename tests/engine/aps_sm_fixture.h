/* Shared fixture of the server state machine tests: a real main socket, the
   three configured servers and five relays played by test peers, and helpers
   that run one step of a machine at a chosen engine time with the lock held.
   The answers of the servers are not sent: the tests write what the reply
   handlers would write into the globals directly. */
#ifndef QLX_TEST_APS_SM_FIXTURE_H
#define QLX_TEST_APS_SM_FIXTURE_H

#include "netns.h"
#include "peer.h"

#include <gtest/gtest.h>
#include <string.h>
#include <vector>

static const char kSmKey[] = "sm-test-key-0016";
static const uint16_t kSmLocalPort = 23456;
static const uint32_t kNoId = 0xFFFFFFFFu;
enum { kRelays = 5 };
static const char *const kCsAddr[3] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
/* Relay r listens on kRelayAddr[r]:kRelayPort[r]; its ServerID is 1001 + r. */
static const char *const kRelayAddr[kRelays] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.1", "127.0.0.2"};
static const uint16_t kRelayPort[kRelays] = {32711, 32712, 32713, 32714, 32715};

/* One step of one machine at engine time now, with the lock held as the
   scheduler holds it. */
static inline void StepAt(void (*machine)(void), uint32_t now)
{
    QLX_Lock();
    gTime_now = now;
    machine();
    QLX_Unlock();
}

/* One scheduler tick of a device: each machine runs when the one before it
   left the state it needs, tested after that one returned. */
static inline void TickAt(uint32_t now)
{
    QLX_Lock();
    gTime_now = now;
    RunSM_GPS_Update();
    if (gState_GPSUpdate == GPS_HELD) {
        RunSM_APS_Select();
    }
    if (gState_APSSelect > SEL_WAITING) {
        RunSM_APS_Alive();
    }
    QLX_Unlock();
}

static inline st_ServerEntry Entry(const char *addr, uint32_t id, uint16_t port)
{
    st_ServerEntry e;
    memset(&e, 0, sizeof(e));
    e.Addr = PeerIP(addr);
    e.ServerID = id;
    e.Port = port;
    return e;
}

/* The request part shared by GPSList and Alive, built by hand from the
   fixture's identity: DID "ABC"/"XYZ"/123456, local address 10.77.0.1,
   version 0.6.4.0, local port 23456. */
static inline std::vector<uint8_t> ExpectedRequest(uint8_t probeByte)
{
    std::vector<uint8_t> p(48, 0);
    memcpy(&p[0], "ABC", 3);
    memcpy(&p[8], "XYZ", 3);
    p[16] = 0x00;
    p[17] = 0x01;
    p[18] = 0xE2;
    p[19] = 0x40; /* 123456 */
    p[24 + 12] = 10;
    p[24 + 13] = 77;
    p[24 + 14] = 0;
    p[24 + 15] = 1;
    p[40] = 0;
    p[41] = 6;
    p[42] = 4;
    p[43] = 0;
    p[44] = 0x5B;
    p[45] = 0xA0; /* 23456 */
    p[46] = probeByte;
    return p;
}

class SmNetTest : public ::testing::Test {
public:
    TestPeer cs[3];
    TestPeer relay[kRelays];

    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        _QLX_Socket_Init();
        memcpy(_QLX_gAES128Key, kSmKey, 16);
        memset(&gzwqDID, 0, sizeof(gzwqDID));
        memcpy(gzwqDID.Prefix, "ABC", 3);
        memcpy(gzwqDID.Suffix, "XYZ", 3);
        gzwqDID.SerialNo = 123456;
        static const uint8_t version[4] = {0, 6, 4, 0};
        memcpy(gMyVersion, version, 4);
        _QLX_gMyLocalIP = PeerIP("10.77.0.1");
        _QLX_gMyLocalPort = kSmLocalPort;
        gGPSList_MaxNo = 56;
        _QLX_gSkt = _QLX_Socket_Create(0, 1, 0);
        ASSERT_GE(_QLX_gSkt, 0);
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(cs[i].Open(kCsAddr[i], 32700, kSmKey)) << kCsAddr[i];
            cs[i].Start();
            _QLX_gIP_CS[i] = cs[i].Addr();
        }
        for (int r = 0; r < kRelays; r++) {
            ASSERT_TRUE(relay[r].Open(kRelayAddr[r], kRelayPort[r], kSmKey));
            relay[r].Start();
        }
    }

    void TearDown() override
    {
        for (auto &p : cs) p.Stop();
        for (auto &p : relay) p.Stop();
        if (_QLX_gSkt >= 0) {
            _QLX_Socket_Close(_QLX_gSkt);
            _QLX_gSkt = -1;
        }
    }

    st_ServerEntry RelayEntry(int r) const { return Entry(kRelayAddr[r], 1001 + r, kRelayPort[r]); }

    /* The GPS list of the first n relays. */
    void SetGPSList(int n)
    {
        memset(gpGPSList, 0, sizeof(gpGPSList));
        for (int r = 0; r < n; r++) gpGPSList[r] = RelayEntry(r);
        gGPSList_Number = n;
    }

    /* Everything the library sent to p so far, of one type. A Hello marker
       sent after it on the same socket arrives after it on loopback, so once
       the marker is seen the capture is complete. */
    std::vector<PeerMsg> Got(TestPeer &p, int type)
    {
        PeerMsg marker;
        _QLX_Proto_Send_Hello(_QLX_gSkt, g__QLX_PE_Table, _QLX_gAES128Key, &p.Addr(), p.Port());
        EXPECT_TRUE(p.Expect(MSG_HELLO, &marker, 3000)) << "marker not seen";
        std::vector<PeerMsg> out;
        for (const PeerMsg &m : p.Captured()) {
            if (m.type == type && m.decode == 0) out.push_back(m);
        }
        return out;
    }

    /* Forgets everything sent so far, once it has all arrived. */
    void ClearAll()
    {
        for (auto &p : cs) {
            Got(p, MSG_HELLO);
            p.ClearCaptured();
        }
        for (auto &p : relay) {
            Got(p, MSG_HELLO);
            p.ClearCaptured();
        }
    }
};

static inline uint32_t IdAt(const PeerMsg &m, int k)
{
    return get32be(m.payload + UPD_IDS + 4 * k);
}

#endif
