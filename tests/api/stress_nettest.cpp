/* Start-up and shutdown, fifty times in one process, while a peer keeps
   sending datagrams to the library's port (answers the library would take,
   and now and then one it cannot decode). Afterwards the process holds as
   many descriptors and threads as before; the address-sanitizer build checks
   the heap at exit. */
#include "lifecycle_support.h"
#include "netns.h"
#include "peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

const char kKey[] = "Key4567890123456";
const uint16_t kPort = 32770;

TEST(StressNetTest, FiftyCyclesUnderTrafficLeaveNothingBehind)
{
    QLX_REQUIRE_NETNS();
    TestPeer servers[3];
    const char *addrs[3] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(servers[i].Open(addrs[i], QLX_SERVER_PORT, kKey));
        servers[i].Start(PeerConfiguredServer({}, 1700000000u));
    }
    TestPeer flood;
    ASSERT_TRUE(flood.Open("127.0.0.1", 0, kKey));
    const std::string init = PeerInitString(addrs[0], addrs[1], addrs[2]);

    std::atomic<int> stop{0};
    std::thread sender([&] {
        uint8_t p[QLX_PAYLOAD_MAX];
        const uint16_t n = PeerBuild_Hello_Ack(p, PeerIP("203.0.113.5"), 1700000000u, 1234);
        /* Bounded in count as well, should the main loop never end. */
        for (int i = 0; i < 2000000 && stop.load() == 0; i++) {
            const char *key = i % 64 == 63 ? "NotTheKey0123456" : nullptr;
            flood.Send(PeerIP("127.0.0.1"), kPort, MSG_HELLO_ACK, p, n, key);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    const int fds = QLX_TestFdCount();
    const int threads = QLX_TestThreadCount();
    int ok = 0;
    for (int cycle = 0; cycle < 50; cycle++) {
        const char *did = cycle % 2 == 0 ? "ABC-123456-DEF" : nullptr;
        if (QLX_ZEPA_Initialize(init.c_str(), kPort, did, kKey) != QLX_OK) {
            ADD_FAILURE() << "Initialize failed in cycle " << cycle;
            break;
        }
        if (QLX_ZEPA_DeInitialize() != QLX_OK) {
            ADD_FAILURE() << "DeInitialize failed in cycle " << cycle;
            break;
        }
        ok++;
    }
    EXPECT_EQ(ok, 50);
    EXPECT_EQ(QLX_TestFdCount(), fds);
    EXPECT_EQ(QLX_TestSettledThreadCount(threads), threads);
    EXPECT_EQ(gState_ThreadEngine.load(), 0);
    EXPECT_EQ(_QLX_gSkt, -1);
    EXPECT_EQ(_QLX_gSkt_LanSearch, -1);

    stop.store(1);
    sender.join();
    for (TestPeer &s : servers) s.Close();
}

} // namespace
