/* The configured server's answers to relay-list requests, called directly
   with the memory store and a clock of the test's own: a request that the
   budget of larger answers holds back is granted nothing. */
#include "registry.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

const char kKey[] = "GrantsKey_000001";
std::vector<Endpoint> sAnsweredTo;

void Sent(const SrvSocket *, const Endpoint &to, const uint8_t *, uint16_t)
{
    sAnsweredTo.push_back(to);
}

std::vector<uint8_t> Packet(uint8_t type, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> pkt(QLX_PACKET_MAX);
    int n = __QLX_Proto_PacketWrite(pkt.data(), (uint16_t)pkt.size(), g__QLX_PE_Table, (const uint8_t *)kKey, type,
                                    payload.data(), (uint16_t)payload.size());
    pkt.resize(n < 0 ? 0 : (size_t)n);
    return pkt;
}

class Grants : public ::testing::Test {
protected:
    void SetUp() override
    {
        Srv_DefaultConfig(&gSrvCfg);
        memcpy(gSrvCfg.key, kKey, QLX_KEY_LEN);
        gSrvCfg.logLevel = SRV_LOG_QUIET;
        gSrvCfg.serverCount = 1;
        gSrvCfg.servers[0] = gSrvCfg.serverAdvertise[0] = 0x7F000001u;
        gSrvSendHook = Sent;
        sAnsweredTo.clear();
    }
    void TearDown() override
    {
        Srv_Teardown();
        gSrvSendHook = nullptr;
    }
    SrvSocket sock_{-1, -1, Endpoint{0x7F000001u, QLX_SERVER_PORT}};
};

TEST_F(Grants, ARequestHeldBackByTheBudgetIsGrantedNothing)
{
    /* A relay list is first taken from the budget as the shortest, one
       entry (104 bytes, 40 more than its request), before the store is
       read: a burst of 39 answers none. */
    gSrvCfg.ampBurst = 39;
    ASSERT_TRUE(Srv_Setup(stderr));
    std::vector<uint8_t> req(REQ_SIZE, 0);
    memcpy(req.data(), "ABC", 3);
    std::vector<uint8_t> pkt = Packet(MSG_APSLIST, req);
    ASSERT_FALSE(pkt.empty());
    const uint64_t now = Srv_NowMs();
    const int n = 5;
    for (int i = 0; i < n; i++) {
        Endpoint from{0x0A000001u, (uint16_t)(20000 + i)};
        Srv_HandleDatagram(&sock_, pkt.data(), pkt.size(), from, now);
    }
    ASSERT_TRUE(sAnsweredTo.empty());
    /* A burst of 40 answers a newcomer (the device is not registered: one
       entry marked empty), which is granted a UCID: the others were
       refused by the budget, not by something else. */
    {
        std::lock_guard<std::mutex> g(gSrvMutex);
        gSrvCfg.ampBurst = 40;
        Limits_Reconfigure();
    }
    const Endpoint newcomer{0x0A000001u, (uint16_t)(20000 + n)};
    Srv_HandleDatagram(&sock_, pkt.data(), pkt.size(), newcomer, now);
    ASSERT_EQ(sAnsweredTo.size(), 1u);
    EXPECT_EQ(sAnsweredTo[0], newcomer);
    for (int i = 0; i <= n; i++) {
        SCOPED_TRACE(i);
        Endpoint from{0x0A000001u, (uint16_t)(20000 + i)};
        Ucid u;
        bool proven;
        EXPECT_EQ(gRegistry->FindGrant(from, now, &u, &proven), from == newcomer ? S_OK : S_MISSING);
    }
}

} // namespace
