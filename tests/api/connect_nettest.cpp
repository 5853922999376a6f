/* Initialize ties the engine to the layers above it: a program whose engine
   was never handed the dispatch table still answers a local-network search
   for its own DID once Initialize has run (the search's handler is
   delivery's, found only through the table Initialize hands over). */
#include "api/api_internal.h"
#include "netns.h"
#include "peer.h"

#include <gtest/gtest.h>

#include <string.h>
#include <string>

namespace {

const char kKey[] = "0123456789ABCDEF";
const char kDIDText[] = "ABC-123456-DEF";

TEST(ConnectEngine, InitializeHandsTheEngineDeliverysHandlers)
{
    QLX_REQUIRE_NETNS();
    /* As a program that never dispatched before Initialize: nothing handed
       over (the test program's own connection is undone). */
    QLX_EngineConnect(nullptr, 0, nullptr);

    static const char *const addrs[3] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    TestPeer servers[3];
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(servers[i].Open(addrs[i], QLX_SERVER_PORT, kKey));
        servers[i].Start(PeerConfiguredServer({}));
    }
    TestPeer searcher;
    ASSERT_TRUE(searcher.Open("127.0.0.1", 0, kKey));
    searcher.Start();
    std::string init = PeerInitString(addrs[0], addrs[1], addrs[2]);
    ASSERT_EQ(QLX_ZEPA_Initialize(init.c_str(), 0, kDIDText, kKey), QLX_OK);

    uint8_t p[LS_SIZE];
    memset(p, 0, sizeof p);
    st_DID own;
    ASSERT_EQ(__QLX_API_PharseDID(kDIDText, &own), 0);
    QLX_PutDIDField(p + LS_DID, &own);
    st_IPa lo = PeerIP("127.0.0.1");
    ASSERT_GT(searcher.Send(lo, QLX_LANSEARCH_PORT, MSG_LANSEARCH, p, LS_SIZE), 0);
    PeerMsg m;
    EXPECT_TRUE(searcher.Expect(MSG_LANSEARCH_ACK, &m, 5000)) << "the search reached no handler";

    EXPECT_EQ(QLX_ZEPA_DeInitialize(), QLX_OK);
    searcher.Close();
    for (TestPeer &s : servers) s.Close();
}

} // namespace
