/* A library initialised as a device "ABC-123456-DEF" against three peers
   playing its configured servers on 127.0.0.1/.2/.3:32700, and a remote
   client peer; shared by the device-side networked tests. */
#ifndef QLX_TEST_RECV_DEVICE_FIXTURE_H
#define QLX_TEST_RECV_DEVICE_FIXTURE_H

#include "delivery/delivery_internal.h"
#include "netns.h"
#include "peer.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

static const char kDevKey[] = "0123456789ABCDEF";
static const char kOtherKey[] = "fedcba9876543210";
static const char kDevDIDText[] = "ABC-123456-DEF";

/* The own DID as its text reads, built by hand. */
static inline st_DID DevDID(uint32_t serial = 123456, const char *prefix = "ABC")
{
    st_DID d;
    memset(&d, 0, sizeof(d));
    memcpy(d.Prefix, prefix, strlen(prefix));
    memcpy(d.Suffix, "DEF", 3);
    d.SerialNo = serial;
    return d;
}

class DeviceLibrary : public ::testing::Test {
protected:
    TestPeer servers[3];
    TestPeer client;
    bool initialised = false;

    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        static const char *const addrs[3] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(servers[i].Open(addrs[i], QLX_SERVER_PORT, kDevKey));
            servers[i].Start(PeerConfiguredServer({}));
        }
        ASSERT_TRUE(client.Open("127.0.0.1", 0, kDevKey));
        client.AddKey(kOtherKey);
        client.Start();
        std::string init = PeerInitString(addrs[0], addrs[1], addrs[2]);
        ASSERT_EQ(QLX_ZEPA_Initialize(init.c_str(), 0, kDevDIDText, kDevKey), QLX_OK);
        initialised = true;
    }
    void TearDown() override
    {
        /* A test that played a waiting Recv through the mailbox leaves it
           as a returning Recv would, for the next test of the program. */
        QLX_Lock();
        gFlagRecv = RECV_IDLE;
        QLX_Unlock();
        if (initialised) QLX_ZEPA_DeInitialize();
        client.Close();
        for (TestPeer &s : servers) s.Close();
    }

    static st_IPa Loopback() { return PeerIP("127.0.0.1"); }
    uint16_t LibPort() const { return _QLX_gMyLocalPort; }
};

#endif
