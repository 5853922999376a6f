/* A worker's batch of datagrams that wait for a store on the network: the
   reports of a storm and the first keep-alives of new devices, parked as a
   worker parks them, cost the store a few shared round trips for the whole
   batch, not one each, and every one of them is answered as when asked
   alone. The roles are called directly against a redis-server of the
   test's own on loopback, with the sends caught; no store thread runs, so
   every round trip counted is the batch's own. */
#include "netns.h"
#include "redis_child.h"
#include "registry.h"
#include "server_wire.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <vector>

namespace {

const char kKey[] = "BatchTestKey0001";
const int kDatagrams = 48;

struct Caught {
    uint8_t type;
    std::vector<uint8_t> payload;
};
std::vector<Caught> sCaught;

void Sent(const SrvSocket *, const Endpoint &, const uint8_t *bytes, uint16_t len)
{
    Caught c;
    uint8_t body[QLX_PAYLOAD_MAX];
    uint16_t n = sizeof body;
    if (__QLX_Proto_PacketRead(bytes, len, g__QLX_PE_Table, (const uint8_t *)kKey, &c.type, body, &n) != 0) return;
    c.payload.assign(body, body + n);
    sCaught.push_back(c);
}

class StoreBatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        if (ServerWithoutRedis()) GTEST_SKIP() << ServerWithoutRedis();
        std::string why;
        if (!redis_.Start("127.0.0.1", 16900 + (int)(getpid() % 90), &why)) GTEST_SKIP() << why;
        Srv_DefaultConfig(&gSrvCfg);
        memcpy(gSrvCfg.key, kKey, QLX_KEY_LEN);
        gSrvCfg.logLevel = SRV_LOG_QUIET;
        gSrvCfg.serverCount = 1;
        gSrvCfg.servers[0] = gSrvCfg.serverAdvertise[0] = 0x7F000001u;
        gSrvCfg.relayCount = 1;
        gSrvCfg.relays[0].id = 1001;
        gSrvCfg.relays[0].bind = gSrvCfg.relays[0].advertise = relay_.ep;
        gSrvCfg.relays[0].announced = false;
        RegistryLimits lim;
        lim.registrationTtlMs = 60000;
        lim.grantTtlMs = 60000;
        lim.maxDevices = 10000;
        lim.maxGrants = 10000;
        registry_ = Registry_NewRedis(redis_.Url(), "qlx:batch:", lim, &why);
        ASSERT_TRUE(registry_) << why;
        gRegistry = registry_.get();
        Limits_Init();
        Relay_Init();
        Configured_Init();
        gSrvSendHook = Sent;
        sCaught.clear();
    }
    void TearDown() override
    {
        gSrvSendHook = nullptr;
        gRegistry = nullptr;
        registry_.reset();
        EXPECT_EQ(redis_.Stop(), 0);
    }
    RedisChild redis_;
    std::unique_ptr<Registry> registry_;
    SrvSocket server_{-1, -1, Endpoint{0x7F000001u, QLX_SERVER_PORT}};
    SrvSocket relay_{-1, 0, Endpoint{0x7F000001u, 32801}};
};

/* Of each kind, a batch parked, asked for at once, and handled again: the
   round trips the store was asked in, and an answer of the expected type
   to every datagram: the reports recorded, and the keep-alives of the
   devices that reported answered as registered ones (a plain answer, no
   request to report). */
TEST_F(StoreBatch, ABatchOfParkedDatagramsSharesTheStoresRoundTrips)
{
    struct Row {
        const char *what;
        const SrvSocket *sock;
        uint8_t type;
        bool update; /* a report, else a keep-alive of a device new to the relay, reported by the row before */
        uint8_t answer;
    } rows[] = {
        {"reports to a configured server", &server_, MSG_APSUPDATE, true, MSG_APSUPDATE_ACK},
        {"first keep-alives to a relay", &relay_, MSG_ALIVE, false, MSG_ALIV_ACK},
    };
    const uint32_t serial = 5000;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<SrvParked> parked(kDatagrams);
        std::vector<SrvParked *> waiting;
        {
            std::lock_guard<std::mutex> g(gSrvMutex);
            uint64_t now = Srv_SharedNowMs();
            for (int i = 0; i < kDatagrams; i++) {
                std::vector<uint8_t> body = r.update ? srvwire::Update(serial + i, 1001, 0, 0)
                                                     : srvwire::Request(serial + i, 0);
                std::vector<uint8_t> pkt = srvwire::Packet(r.type, body, kKey);
                Endpoint from{0x7F000100u + (uint32_t)i, (uint16_t)(40000 + i)};
                if (Srv_HandleOrPark(r.sock, pkt.data(), pkt.size(), from, now, &parked[i]))
                    waiting.push_back(&parked[i]);
            }
        }
        ASSERT_EQ((int)waiting.size(), kDatagrams) << "each datagram waits for the store";
        ASSERT_TRUE(sCaught.empty());
        uint64_t before = gSrvCount.storeOps.load();
        Srv_StoreFetchAll(waiting.data(), (int)waiting.size());
        uint64_t rounds = gSrvCount.storeOps.load() - before;
        EXPECT_LE(rounds, (uint64_t)kDatagrams / 8) << "a round trip a datagram serialises the worker";
        {
            std::lock_guard<std::mutex> g(gSrvMutex);
            uint64_t now = Srv_SharedNowMs();
            for (SrvParked *p : waiting) EXPECT_FALSE(Srv_Resume(p, now)) << "it waits again";
        }
        ASSERT_EQ((int)sCaught.size(), kDatagrams);
        for (const Caught &c : sCaught) {
            EXPECT_EQ(c.type, r.answer);
            if (r.update) {
                EXPECT_EQ(c.payload[UACK_RESULT], 0) << "the report was recorded";
            }
        }
        if (r.update) {
            for (int i = 0; i < kDatagrams; i++) {
                uint8_t field[20];
                srvwire::PutDID(field, serial + i);
                Registration reg;
                ASSERT_EQ(gRegistry->GetRegistration(Srv_DidKeyOf(field), Srv_NowMs(), &reg), S_OK);
                EXPECT_EQ(reg.ids[0], 1001u);
            }
        }
        sCaught.clear();
    }
}

} // namespace
