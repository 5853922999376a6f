/* The client's LanSearch_Ack handler: where a device answered a running
   search from is recorded in its device entry. Driven through the
   dispatcher; the own local address is already known, so no socket is
   needed (the interface list is only read). */
#include "delivery/delivery_internal.h"
#include "peer.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

st_DID TargetDID(uint32_t serial)
{
    st_DID d;
    memset(&d, 0, sizeof(d));
    memcpy(d.Prefix, "XYZ", 3);
    memcpy(d.Suffix, "QRS", 3);
    d.SerialNo = serial;
    return d;
}

class LanSearchAck : public ::testing::Test {
protected:
    void SetUp() override { _QLX_gMyLocalIP = PeerIP("127.0.0.1"); }
    static void Answer(const st_DID &did, const char *from, uint16_t port, uint16_t statedPort)
    {
        uint8_t p[LS_SIZE];
        uint16_t len = PeerBuild_LanSearch_Ack(p, did, statedPort);
        QLX_RxMsg m{};
        m.p = p;
        m.len = len;
        m.from = PeerIP(from);
        m.port = port;
        m.key = _QLX_gAES128Key;
        QLX_Lock();
        m.now = _QLX_GetTimeCount();
        QLX_Dispatch(MSG_LANSEARCH_ACK, &m);
        QLX_Unlock();
    }
    static int32_t NewDevice(uint32_t serial)
    {
        QLX_Lock();
        int32_t k = AllocateDeviceInfo();
        gDeviceInfo[k].DID = TargetDID(serial);
        QLX_Unlock();
        return k;
    }
};

TEST_F(LanSearchAck, RecordsTheSourceNotTheStatedPort)
{
    int32_t other = NewDevice(1);
    int32_t k = NewDevice(2);
    gLanSearchRunning[other] = 1;
    gLanSearchRunning[k] = 1;
    Answer(TargetDID(2), "127.0.0.7", 23456, 11111);
    st_IPa expect = PeerIP("127.0.0.7");
    EXPECT_TRUE(_QLX_IPa_IsTheSame(&gDeviceInfo[k].LanAddr, &expect));
    EXPECT_EQ(gDeviceInfo[k].LanPort, 23456);
    EXPECT_EQ(gDeviceInfo[other].LanPort, 0);
    /* The own local address, once known, stays. */
    st_IPa own = PeerIP("127.0.0.1");
    EXPECT_TRUE(_QLX_IPa_IsTheSame(&_QLX_gMyLocalIP, &own));
    gLanSearchRunning[other] = 0;
    gLanSearchRunning[k] = 0;
}

TEST_F(LanSearchAck, WithoutADeviceEntryDropped)
{
    int32_t k = NewDevice(3);
    gLanSearchRunning[k] = 1;
    Answer(TargetDID(4), "127.0.0.7", 23456, 23456);
    EXPECT_EQ(gDeviceInfo[k].LanPort, 0);
    /* A freed entry is not found either. */
    QLX_Lock();
    FreeDeviceInfo(k);
    QLX_Unlock();
    Answer(TargetDID(3), "127.0.0.7", 23456, 23456);
    EXPECT_EQ(gDeviceInfo[k].LanPort, 0);
    gLanSearchRunning[k] = 0;
}

} // namespace
